// IDispatch::Invoke over a member table (type_info.h), for any interface that the table
// describes: ZummerDoc's _ZummerDoc, and the tests' own interfaces.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include "type_info.h"

namespace zummer {

// Calls member `dispid` of `object` (the interface `members` describes) as IDispatch::Invoke
// does, after checking the call's shape (by_reference.h). A member the object calls itself
// goes through the virtual table; any other one to ITypeInfo::Invoke of the interface side,
// with copies of the arguments. Every failure comes with an error object (error_info.h); a
// member's own failure comes as DISP_E_EXCEPTION, described by the member.
HRESULT InvokeMember(const MemberTable& members, void* object, DISPID dispid, WORD flags, DISPPARAMS* params,
                     VARIANT* result, EXCEPINFO* exception, UINT* argError);

}  // namespace zummer
