#include "dispatch.h"

#include "by_reference.h"
#include "contract.h"
#include "error_info.h"

namespace zummer {
namespace {

// The description of a failure that ITypeInfo::Invoke itself reports (not the member's).
const wchar_t* InvokeFailure(HRESULT hr) {
    switch (hr) {
    case DISP_E_TYPEMISMATCH: case DISP_E_OVERFLOW: case DISP_E_BADVARTYPE: return kErrArgumentType;
    case DISP_E_BADPARAMCOUNT: return kErrBadParamCount;
    case DISP_E_PARAMNOTFOUND: return kErrParamNotFound;
    case DISP_E_MEMBERNOTFOUND: return kErrNoSuchMember;
    case E_INVALIDARG: return kErrBadDispParams;
    case E_OUTOFMEMORY: return kErrNoMemory;
    default: return kErrInvokeFailed;
    }
}

}  // namespace

HRESULT InvokeMember(const MemberTable& members, void* object, DISPID dispid, WORD flags, DISPPARAMS* params,
                     VARIANT* result, EXCEPINFO* exception, UINT* argError) {
    const MemberShape* member = members.Find(dispid, flags);
    if (!member) return Fail(DISP_E_MEMBERNOTFOUND, kErrNoSuchMember);
    if (!params) return Fail(E_INVALIDARG, kErrBadDispParams);

    // The call's shape is checked here, and every argument made one of the parameter's type.
    // A direct member is then called through the virtual table as ITypeInfo::Invoke would
    // call it, without the platform's second look-up and copies of every argument; any other
    // goes to ITypeInfo::Invoke, which gets only calls it handles safely, in arrays of ours.
    DispatchArguments args;
    HRESULT hr = args.Prepare(*member, *params, argError);
    if (FAILED(hr)) return Fail(hr, args.Failure());
    hr = member->direct ? args.CallDirect(object, *member, result, exception)
                        : members.interfaceSide->Invoke(object, dispid, flags, args.PlatformParams(), result,
                                                        exception, argError);
    // Variables converted for the member get its values only when it succeeded. A member that
    // failed (DISP_E_EXCEPTION) has described its failure itself.
    args.Finish(hr == S_OK);
    if (FAILED(hr) && hr != DISP_E_EXCEPTION) return Fail(hr, InvokeFailure(hr));
    return hr;
}

}  // namespace zummer
