#include "host_connection.h"

#include "contract.h"
#include "error_info.h"
#include "owners.h"
#include "zummer_mod.h"

namespace zummer {
namespace {

struct HostMethod {
    const wchar_t* name;
    const wchar_t* noConnection;  // descriptions of the failures, for the error object
    const wchar_t* unknown;
    const wchar_t* failed;
};

const HostMethod kRegisterProfileMethod = {kRegisterProfileAs, kErrNoConnectionGiven, kErrNoRegisterProfileAs,
                                           kErrRegisterProfileAsFailed};
const HostMethod kAddErrorMethod = {kAddError, kErrNoConnection, kErrNoAddError, kErrAddErrorFailed};

// Looks the method up on the connection and invokes it with `args` (last argument first, as
// dispatch calls take them). Any result is discarded; a failure comes back with the host's
// own code and an error object that says what went wrong (the host's words for an exception
// it raised). The local reference keeps the connection alive for the whole call, even if the
// host re-enters the component and empties objConnection meanwhile.
HRESULT InvokeByName(const HostMethod& method, VARIANTARG* args, UINT count) {
    ComPtr<IDispatch> connection = ZummerMod::Connection();
    if (!connection) return Fail(E_POINTER, method.noConnection);

    LPOLESTR names[] = {const_cast<LPOLESTR>(method.name)};
    DISPID dispid = DISPID_UNKNOWN;
    HRESULT hr = connection->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &dispid);
    if (FAILED(hr)) return Fail(hr, hr == DISP_E_UNKNOWNNAME ? method.unknown : method.failed);

    DISPPARAMS params = {args, nullptr, count, 0};
    UniqueVariant result;
    EXCEPINFO exception = {};
    UINT argError = 0;
    hr = connection->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                            result.get(), &exception, &argError);
    if (hr == DISP_E_EXCEPTION) return FailFromHost(exception, method.failed);
    return Reported(hr, hr == DISP_E_MEMBERNOTFOUND ? method.unknown : method.failed);
}

void SetShort(VARIANTARG& v, short value) {
    V_VT(&v) = VT_I2;
    V_I2(&v) = value;
}

}  // namespace

HRESULT RegisterProfile() {
    UniqueBstr profile(SysAllocString(kProfileName));
    if (!profile.get()) return Fail(E_OUTOFMEMORY, kErrNoMemory);
    VARIANTARG args[1];
    V_VT(&args[0]) = VT_BSTR;
    V_BSTR(&args[0]) = profile.get();
    return InvokeByName(kRegisterProfileMethod, args, 1);
}

HRESULT PostMessageToHost(short code, const wchar_t* text, short status) {
    UniqueBstr source(SysAllocString(kMessageSource));
    UniqueBstr message(SysAllocString(text));
    if (!source.get() || !message.get()) return Fail(E_OUTOFMEMORY, kErrNoMemory);
    VARIANTARG args[4];  // AddError(code, source, text, status), last argument first
    SetShort(args[0], status);
    V_VT(&args[1]) = VT_BSTR;
    V_BSTR(&args[1]) = message.get();
    V_VT(&args[2]) = VT_BSTR;
    V_BSTR(&args[2]) = source.get();
    SetShort(args[3], code);
    return InvokeByName(kAddErrorMethod, args, 4);
}

}  // namespace zummer
