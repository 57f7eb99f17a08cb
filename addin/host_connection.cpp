#include "host_connection.h"

#include "com_util.h"
#include "contract.h"
#include "zummer_mod.h"

namespace zummer {
namespace {

// Looks `name` up on the connection and invokes it as a method with `args` (last argument
// first, as dispatch calls take them). Any result is discarded; a failure comes back as it
// came. The local reference keeps the connection alive for the whole call, even if the host
// re-enters the component and empties objConnection meanwhile.
HRESULT InvokeByName(const wchar_t* name, VARIANTARG* args, UINT count) {
    ComPtr<IDispatch> connection = ZummerMod::Connection();
    if (!connection) return E_POINTER;

    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID dispid = DISPID_UNKNOWN;
    HRESULT hr = connection->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid);
    if (FAILED(hr)) return hr;

    DISPPARAMS params = {args, nullptr, count, 0};
    UniqueVariant result;
    EXCEPINFO exception = {};
    UINT argError = 0;
    hr = connection->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                            result.get(), &exception, &argError);
    if (hr == DISP_E_EXCEPTION) {
        if (exception.pfnDeferredFillIn) exception.pfnDeferredFillIn(&exception);
        SysFreeString(exception.bstrSource);
        SysFreeString(exception.bstrDescription);
        SysFreeString(exception.bstrHelpFile);
    }
    return hr;
}

void SetShort(VARIANTARG& v, short value) {
    V_VT(&v) = VT_I2;
    V_I2(&v) = value;
}

}  // namespace

HRESULT RegisterProfile() {
    UniqueBstr profile(SysAllocString(kProfileName));
    if (!profile.get()) return E_OUTOFMEMORY;
    VARIANTARG args[1];
    V_VT(&args[0]) = VT_BSTR;
    V_BSTR(&args[0]) = profile.get();
    return InvokeByName(kRegisterProfileAs, args, 1);
}

HRESULT PostMessageToHost(short code, const wchar_t* text, short status) {
    UniqueBstr source(SysAllocString(kMessageSource));
    UniqueBstr message(SysAllocString(text));
    if (!source.get() || !message.get()) return E_OUTOFMEMORY;
    VARIANTARG args[4];  // AddError(code, source, text, status), last argument first
    SetShort(args[0], status);
    V_VT(&args[1]) = VT_BSTR;
    V_BSTR(&args[1]) = message.get();
    V_VT(&args[2]) = VT_BSTR;
    V_BSTR(&args[2]) = source.get();
    SetShort(args[3], code);
    return InvokeByName(kAddError, args, 4);
}

}  // namespace zummer
