// The type information of _ZummerDoc, which drives the object's IDispatch.
#pragma once

#include <windows.h>
#include <oaidl.h>

namespace zummer {

// How a parameter of a _ZummerDoc member takes its argument, as the type library declares it.
enum class ParamKind : BYTE {
    Value,      // an [in] value (long, BSTR, an interface pointer)
    Typed,      // a pointer to a value of `type` (BSTR*, long*, SAFEARRAY(VARIANT)*)
    Variant,    // VARIANT*
    Other,      // a pointer to anything else: handed on as it came
    RetVal,     // [retval]: no argument stands for it
};

struct ParamShape {
    ParamKind kind;
    VARTYPE type;  // Value: its variant type; Typed and RetVal: the type of the value pointed at
                   // (VT_ARRAY | VT_VARIANT for arrays); Variant: VT_VARIANT
};

// What a call of one member must bring: read once from the interface side, so that a call's
// shape is checked without asking the type information again.
struct MemberShape {
    static constexpr UINT kMaxParams = 4;  // _ZummerDoc's members take at most three
    MEMBERID id;
    WORD invokeKinds;  // the DISPATCH_* flags it answers to
    BYTE minArgs;      // arguments a call may bring, without the [retval] one
    BYTE maxArgs;
    BYTE paramCount;   // parameters, [retval] included
    bool direct;       // a __stdcall method returning HRESULT whose parameters the object can pass itself
    SHORT vtableOffset;
    ParamShape params[kMaxParams];
};

// Both sides of the dual interface _ZummerDoc, loaded once from the module's own file (so
// they work unregistered) and kept with their type library. Returned without a reference for
// the caller: they stay valid while the DLL is loaded.
//   ZummerDocTypeInfo: the interface side (TKIND_INTERFACE), which ITypeInfo::Invoke needs
//                      to call through the object's virtual table.
//   ZummerDocDispatchTypeInfo: the dispatch side (TKIND_DISPATCH), as the type library
//                      gives it for IID__ZummerDoc; what IDispatch::GetTypeInfo hands out.
HRESULT ZummerDocTypeInfo(ITypeInfo** typeInfo);
HRESULT ZummerDocDispatchTypeInfo(ITypeInfo** typeInfo);

// The interface side and the shape of its member `id` (null when it has none), kept as
// long as the type information.
HRESULT ZummerDocMember(MEMBERID id, ITypeInfo** typeInfo, const MemberShape** member);

// Gives back everything kept (both type infos and the type library); the next use loads
// them anew. Called at FreeLibrary, when no object lives and no other thread is inside the
// functions above.
void ReleaseTypeInfo();

}  // namespace zummer
