// DLL entry point, the class object of ZummerDoc and the exported functions.
#include <windows.h>
#include <ole2.h>

#include "module.h"
#include "registration.h"
#include "zummer_doc.h"

namespace {

// The one class object. It is static: its own references do not keep the DLL loaded.
class ZummerDocFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return zummer::CreateZummerDoc(iid, object);
    }

    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock)
            zummer::Module::Lock();
        else
            zummer::Module::Unlock();
        return S_OK;
    }
};

ZummerDocFactory factory;

}  // namespace

// Records the module handle and nothing else: no COM, no release, no registry under the
// loader lock.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) zummer::Module::SetHandle(instance);
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_ZummerDoc) return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(iid, object);
}

STDAPI DllCanUnloadNow() { return zummer::Module::CanUnload() ? S_OK : S_FALSE; }

STDAPI DllRegisterServer() { return zummer::RegisterServer(); }

STDAPI DllUnregisterServer() { return zummer::UnregisterServer(); }
