// The type information of _ZummerDoc, which drives the object's IDispatch.
#pragma once

#include <windows.h>
#include <oaidl.h>

namespace zummer {

// The vtable-side ITypeInfo of _ZummerDoc, loaded once from the module's own file (so it
// works unregistered) and kept. Returned without a reference for the caller: it stays valid
// while any object lives.
HRESULT ZummerDocTypeInfo(ITypeInfo** typeInfo);

// Drops the kept type information; only when no object lives.
void ReleaseTypeInfo();

}  // namespace zummer
