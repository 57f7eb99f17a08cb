// The type information of _ZummerDoc, which drives the object's IDispatch.
#pragma once

#include <windows.h>
#include <oaidl.h>

namespace zummer {

// Both sides of the dual interface _ZummerDoc, loaded once from the module's own file (so
// they work unregistered) and kept with their type library. Returned without a reference for
// the caller: they stay valid while the DLL is loaded.
//   ZummerDocTypeInfo: the interface side (TKIND_INTERFACE), which ITypeInfo::Invoke needs
//                      to call through the object's virtual table.
//   ZummerDocDispatchTypeInfo: the dispatch side (TKIND_DISPATCH), as the type library
//                      gives it for IID__ZummerDoc; what IDispatch::GetTypeInfo hands out.
HRESULT ZummerDocTypeInfo(ITypeInfo** typeInfo);
HRESULT ZummerDocDispatchTypeInfo(ITypeInfo** typeInfo);

// Gives back everything kept (both type infos and the type library); the next use loads
// them anew. Called at FreeLibrary, when no object lives and no other thread is inside the
// functions above.
void ReleaseTypeInfo();

}  // namespace zummer
