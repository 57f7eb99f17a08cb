#include "shipped.h"

#include <gtest/gtest.h>

#include <utility>

#include "shipped_dll.h"

namespace test {

Shipped& Shipped::Get() {
    static Shipped shipped;
    return shipped;
}

Shipped::Shipped() {
    module_ = LoadLibraryW(ShippedDllPath().c_str());
    if (!module_) {
        ADD_FAILURE() << "cannot load Zummer.dll beside the test program";
        return;
    }
    const DllEntryPoints found = FindEntryPoints(module_);
    canUnloadNow_ = found.canUnloadNow;
    getClassObject_ = found.getClassObject;
    if (!canUnloadNow_ || !getClassObject_ || !factory()) ADD_FAILURE() << "Zummer.dll gives no class object";
}

ComPtr<IClassFactory> Shipped::factory() const {
    ComPtr<IClassFactory> factory;
    if (getClassObject_) getClassObject_(CLSID_ZummerDoc, IID_PPV_ARGS(&factory));
    return factory;
}

Doc NewDoc() {
    Doc doc;
    doc.initDone = Shipped::Get().New<IInitDone>();
    if (doc.initDone) {
        doc.initDone.As(&doc.extender);
        doc.initDone.As(&doc.automation);
    }
    return doc;
}

HRESULT CallByName(IDispatch* object, const wchar_t* name, std::vector<VARIANT> args, VARIANT* result,
                   SCODE* scode) {
    const LateOutcome out = LateCall(object, name, std::move(args), result, LOCALE_USER_DEFAULT);
    if (out.hr == DISP_E_EXCEPTION && scode) *scode = out.scode;
    return out.hr;
}

}  // namespace test

#include <psapi.h>

#include <vector>

namespace test {

namespace {

// The process's handles as the system's handle table lists them, for platforms whose
// GetProcessHandleCount answers 0 (Wine's does), so the process's own handle table is probed
// value by value. (The system-wide handle list is not used: enumerating it while other
// processes come and go has crashed Wine 8's wineserver.) Handles are multiples of 4 and are
// handed out lowest first, so the first 8192 values show any growth a leak could make here.
DWORD CountOwnHandles() {
    DWORD mine = 0;
    for (UINT_PTR value = 4; value <= 4 * 8192; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++mine;
    }
    return mine;
}

}  // namespace

ProcessFigures MeasureProcess() {
    ProcessFigures figures;
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof(counters);
    if (GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof(counters)))
        // Wine leaves PrivateUsage at 0; its PagefileUsage counts the same private memory.
        figures.privateBytes = counters.PrivateUsage ? counters.PrivateUsage : counters.PagefileUsage;
    if (!GetProcessHandleCount(GetCurrentProcess(), &figures.handles) || figures.handles == 0)
        figures.handles = CountOwnHandles();
    return figures;
}

}  // namespace test
