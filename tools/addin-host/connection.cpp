/*
 * Serves an add-in's late-bound calls and keeps a record of them. GetIDsOfNames turns the two
 * known names into DISPIDs, and Invoke checks a call, converts its arguments to text and stores it
 * as a message, printing it if asked. Calls of the two methods that break the rules are stored
 * too, with the reason, while unknown names, DISPIDs and interfaces go to a separate list.
 */
#include "connection.h"

#include "text.h"

namespace host {

HRESULT Connection::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IDispatch) {
        // COM asks these of any object it meets; they say nothing about the add-in.
        if (iid != IID_IMarshal && iid != IID_INoMarshal && iid != IID_IAgileObject)
            others_.push_back(L"QueryInterface(" + GuidText(iid) + L")");
        return E_NOINTERFACE;
    }
    *object = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
}

ULONG Connection::AddRef() { return InterlockedIncrement(&refs_); }
// Reaching zero deletes nothing: the count only shows what others still hold, so the owner must
// keep the object alive until they let go.
ULONG Connection::Release() { return InterlockedDecrement(&refs_); }

HRESULT Connection::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
}

HRESULT Connection::GetTypeInfo(UINT, LCID, ITypeInfo** typeInfo) {
    if (typeInfo) *typeInfo = nullptr;
    others_.push_back(L"GetTypeInfo");
    return DISP_E_BADINDEX;
}

// The first name is the member and the rest name its arguments. A known member asked for with
// argument names still gets its DISPID in ids[0], but the call as a whole fails and is recorded.
HRESULT Connection::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
    if (!names || !ids) return E_POINTER;
    if (count == 0) return S_OK;
    // Automation names ignore case. Named arguments are not supported.
    ids[0] = DISPID_UNKNOWN;
    if (names[0] && lstrcmpiW(names[0], kRegisterProfileAs) == 0) ids[0] = kDispRegisterProfileAs;
    if (names[0] && lstrcmpiW(names[0], kAddError) == 0) ids[0] = kDispAddError;
    for (UINT i = 1; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    if (ids[0] == DISPID_UNKNOWN || count != 1)
        others_.push_back(L"GetIDsOfNames(\"" + std::wstring(names[0] ? names[0] : L"") + L"\"" +
                          (count != 1 ? L" and " + std::to_wstring(count - 1) + L" more names" : L"") + L")");
    return ids[0] != DISPID_UNKNOWN && count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
}

// Records the refused call and hands `hr` back for the caller to return. The message has no types
// or arguments, even if some were already converted, so readers must look at `malformed` before
// indexing `args`.
HRESULT Connection::Refuse(const std::wstring& name, const std::wstring& why, HRESULT hr) {
    Message message;
    message.name = name;
    message.malformed = why;
    messages_.push_back(message);
    return hr;
}

HRESULT Connection::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                           UINT* argError) {
    if (id != kDispRegisterProfileAs && id != kDispAddError) {
        others_.push_back(L"Invoke(DISPID " + std::to_wstring(id) + L")");
        return DISP_E_MEMBERNOTFOUND;
    }
    const std::wstring name = id == kDispRegisterProfileAs ? kRegisterProfileAs : kAddError;
    if (!(flags & DISPATCH_METHOD)) return Refuse(name, L"not invoked as a method", DISP_E_MEMBERNOTFOUND);
    if (!params) return Refuse(name, L"no arguments", E_INVALIDARG);
    if (params->cNamedArgs != 0) return Refuse(name, L"named arguments", DISP_E_NONAMEDARGS);
    const UINT expected = id == kDispRegisterProfileAs ? 1 : 4;
    // An exact count keeps the rgvarg indexing below in bounds and guarantees the args[0] to
    // args[3] that the printing uses.
    if (params->cArgs != expected)
        return Refuse(name, std::to_wstring(params->cArgs) + L" arguments, not " + std::to_wstring(expected),
                      DISP_E_BADPARAMCOUNT);
    if (result) VariantInit(result);

    // Arguments arrive last first; each is shown as text, whatever its type.
    Message message;
    message.name = name;
    for (UINT i = 0; i < expected; ++i) {
        // With four arguments, i = 0 reads rgvarg[3] and i = 3 reads rgvarg[0].
        const VARIANT& arg = params->rgvarg[expected - 1 - i];
        message.types.push_back(V_VT(&arg));
        Variant text;
        // The invariant locale makes numbers and dates read the same whatever the user's settings,
        // and the separate target leaves the caller's argument unchanged.
        const HRESULT hr = VariantChangeTypeEx(text.get(), const_cast<VARIANT*>(&arg), LOCALE_INVARIANT, 0, VT_BSTR);
        if (FAILED(hr)) {
            // argError takes the position in rgvarg, while the text counts from the first
            // argument: if the first of four fails, argError is 3 and the text says "argument 1".
            if (argError) *argError = expected - 1 - i;
            return Refuse(name, L"argument " + std::to_wstring(i + 1) + L" of type " + TypeName(V_VT(&arg)) +
                                    L" cannot be shown as text",
                          hr);
        }
        message.args.push_back(Plain(*text));
    }
    messages_.push_back(message);
    if (!print_) return S_OK;
    const std::vector<std::wstring>& args = message.args;
    if (id == kDispRegisterProfileAs)
        Out(std::wstring(kRegisterProfileAs) + L": " + args[0]);
    else
        Out(std::wstring(kAddError) + L": code " + args[0] + L", source " + args[1] + L", text " + args[2] +
            L", status " + args[3]);
    return S_OK;
}

}  // namespace host
