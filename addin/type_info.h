// The type information of _ZummerDoc, which drives the object's IDispatch.
#pragma once

#include <windows.h>
#include <oaidl.h>

namespace zummer {

// The vtable-side ITypeInfo of _ZummerDoc, loaded once from the module's own file (so it
// works unregistered) and kept. Returned without a reference for the caller: it stays valid
// while the DLL is loaded.
HRESULT ZummerDocTypeInfo(ITypeInfo** typeInfo);

// Drops everything kept for the type information; at FreeLibrary, when no object can use it.
void ReleaseTypeInfo();

}  // namespace zummer
