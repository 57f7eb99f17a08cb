// The shipped Zummer.dll loaded into the test process without registration, the way COM
// loads it: LoadLibrary, then its class object from DllGetClassObject.
#pragma once

#include <windows.h>
#include <objbase.h>

#include "AddIn.h"
#include <gtest/gtest.h>

#include <vector>

#include "automation.h"
#include "shipped_dll.h"

namespace test {

class Shipped {
public:
    // The DLL loaded once for the process (never unloaded: objects may outlive a test).
    static Shipped& Get();

    HMODULE module() const { return module_; }
    // The class object, fetched anew with a reference for the caller: a reference to it is a
    // lock of the DLL, so the suite keeps none beyond the call that needs it.
    ComPtr<IClassFactory> factory() const;
    HRESULT CanUnloadNow() const { return canUnloadNow_(); }
    HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object) const {
        return getClassObject_(clsid, iid, object);
    }

    // A new ZummerDoc object, asked for interface T (null on failure, with a test failure).
    template <class T>
    ComPtr<T> New() const {
        ComPtr<T> object;
        HRESULT hr = factory()->CreateInstance(nullptr, __uuidof(T), reinterpret_cast<void**>(object.GetAddressOf()));
        if (FAILED(hr)) ADD_FAILURE_AT(__FILE__, __LINE__) << "CreateInstance: 0x" << std::hex << hr;
        return object;
    }

private:
    Shipped();
    HMODULE module_ = nullptr;
    CanUnloadNowFn canUnloadNow_ = nullptr;
    GetClassObjectFn getClassObject_ = nullptr;
};

// One ZummerDoc object seen through all three of its interfaces.
struct Doc {
    ComPtr<IInitDone> initDone;
    ComPtr<ILanguageExtender> extender;
    ComPtr<_ZummerDoc> automation;
};
Doc NewDoc();

// Late-bound call of `name` on `object` with `args` given first argument first. Returns the
// HRESULT of Invoke; `scode` receives EXCEPINFO.scode when Invoke reports DISP_E_EXCEPTION.
HRESULT CallByName(IDispatch* object, const wchar_t* name, std::vector<VARIANT> args, VARIANT* result = nullptr,
                   SCODE* scode = nullptr);

}  // namespace test

namespace test {

// Private bytes and handle count of this process.
struct ProcessFigures {
    SIZE_T privateBytes = 0;
    DWORD handles = 0;
};
ProcessFigures MeasureProcess();

}  // namespace test
