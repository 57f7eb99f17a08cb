// IInitDone and the settings hooks: the object's life under the host.
#include "zummer_doc.h"

#include "contract.h"
#include "error_info.h"
#include "host_connection.h"
#include "owners.h"
#include "variant_array.h"
#include "zummer_mod.h"

namespace zummer {

// Every failure returned here has set the thread's error object: the host calls set it
// themselves (host_connection), the rest through Fail.
//
// Init and Done hold a reference on the object itself while the host runs inside them: a host
// that releases the object from its callback must not free it under the call.

HRESULT ZummerDoc::Init(IDispatch* Obj) {
    ComPtr<IInitDone> self(this);
    ZummerMod::SetConnection(Obj);
    HRESULT hr = RegisterProfile();  // fails with E_POINTER when Obj was null
    if (FAILED(hr)) return hr;

    VARIANT_BOOL loaded = VARIANT_FALSE;
    hr = LoadProperties(&loaded);
    if (FAILED(hr)) return hr;
    if (loaded != VARIANT_TRUE) {
        hr = PostMessageToHost(kLoadFailedCode, kLoadFailedText, kLoadFailedStatus);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT ZummerDoc::Done() {
    ComPtr<IInitDone> self(this);
    HRESULT hr = PostMessageToHost(kUnloadCode, kUnloadText, kUnloadStatus);  // E_POINTER when none held
    if (FAILED(hr)) return hr;
    hr = SaveProperties();
    if (FAILED(hr)) return hr;
    ZummerMod::ClearConnection();
    return S_OK;
}

HRESULT ZummerDoc::GetInfo(SAFEARRAY** pInfoItems) {
    if (!pInfoItems) return Fail(E_POINTER, kErrNoArray);
    SAFEARRAY* items = *pInfoItems;
    HRESULT hr = CheckVariantArray(items);
    if (FAILED(hr)) return Fail(hr, hr == DISP_E_BADINDEX ? kErrNoArray : kErrNotVariantArray);
    SafeArrayLockGuard lock(items);
    if (!lock.locked()) return Fail(E_UNEXPECTED, kErrArrayLocked);
    VARIANT* version = ElementAt(items, 0);
    if (!version) return Fail(DISP_E_BADINDEX, kErrNoInfoIndex);

    BSTR text = SysAllocString(kInfoVersion);
    if (!text) return Fail(E_OUTOFMEMORY, kErrNoMemory);
    VariantClear(version);
    V_VT(version) = VT_BSTR;
    V_BSTR(version) = text;
    return S_OK;
}

HRESULT ZummerDoc::LoadProperties(VARIANT_BOOL* Result) {
    if (!Result) return Fail(E_POINTER, kErrNoPointer);
    *Result = VARIANT_TRUE;  // nothing to load
    return S_OK;
}

HRESULT ZummerDoc::SaveProperties() { return S_OK; }  // nothing to save

}  // namespace zummer
