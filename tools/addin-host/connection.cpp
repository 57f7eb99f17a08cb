#include "connection.h"

#include <vector>

#include "text.h"

namespace host {

HRESULT Connection::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IDispatch) return E_NOINTERFACE;
    *object = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
}

ULONG Connection::AddRef() { return InterlockedIncrement(&refs_); }
ULONG Connection::Release() { return InterlockedDecrement(&refs_); }

HRESULT Connection::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
}

HRESULT Connection::GetTypeInfo(UINT, LCID, ITypeInfo** typeInfo) {
    if (typeInfo) *typeInfo = nullptr;
    return DISP_E_BADINDEX;
}

HRESULT Connection::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    if (!names || !ids) return E_POINTER;
    if (count == 0) return S_OK;
    // Automation names ignore case. Named arguments are not supported.
    ids[0] = DISPID_UNKNOWN;
    if (names[0] && lstrcmpiW(names[0], kRegisterProfileAs) == 0) ids[0] = kDispRegisterProfileAs;
    if (names[0] && lstrcmpiW(names[0], kAddError) == 0) ids[0] = kDispAddError;
    for (UINT i = 1; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    return ids[0] != DISPID_UNKNOWN && count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
}

HRESULT Connection::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                           UINT* argError) {
    if (id != kDispRegisterProfileAs && id != kDispAddError) return DISP_E_MEMBERNOTFOUND;
    if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
    if (!params) return E_INVALIDARG;
    if (params->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
    const UINT expected = id == kDispRegisterProfileAs ? 1 : 4;
    if (params->cArgs != expected) return DISP_E_BADPARAMCOUNT;
    if (result) VariantInit(result);

    // Arguments arrive last first; each is shown as text, whatever its type.
    std::vector<std::wstring> args;
    for (UINT i = 0; i < expected; ++i) {
        const VARIANT& arg = params->rgvarg[expected - 1 - i];
        Variant text;
        const HRESULT hr = VariantChangeTypeEx(text.get(), const_cast<VARIANT*>(&arg), LOCALE_INVARIANT, 0, VT_BSTR);
        if (FAILED(hr)) {
            if (argError) *argError = expected - 1 - i;
            return hr;
        }
        args.push_back(Plain(*text));
    }
    if (id == kDispRegisterProfileAs)
        Out(std::wstring(kRegisterProfileAs) + L": " + args[0]);
    else
        Out(std::wstring(kAddError) + L": code " + args[0] + L", source " + args[1] + L", text " + args[2] +
            L", status " + args[3]);
    return S_OK;
}

}  // namespace host
