// The type information of _ZummerDoc, which drives the object's IDispatch, and the shapes of
// an interface's members that the dispatch code checks calls against.
#pragma once

#include <windows.h>
#include <oaidl.h>

namespace zummer {

// How a parameter of a member takes its argument, as the type library declares it.
enum class ParamKind : BYTE {
    Value,      // an [in] value of a type the object converts (long, double, BSTR, an enumeration,
                // an interface pointer)
    AsIs,       // an [in] VARIANT (or another value the object does not convert): any argument,
                // handed on as the platform would copy it
    Typed,      // a pointer to a value of `type` (BSTR*, long*, SAFEARRAY(VARIANT)*)
    Variant,    // VARIANT*
    Other,      // a pointer to anything else: handed on as it came
    RetVal,     // [retval]: no argument stands for it
};

struct ParamShape {
    ParamKind kind;
    bool optional;  // [optional] or [defaultvalue]: a call may leave it out
    VARTYPE type;   // Value: its variant type; Typed and RetVal: the type of the value pointed at
                    // (VT_ARRAY | VT_VARIANT for arrays); Variant and AsIs: VT_VARIANT
};

// What a call of one member must bring: read once from the interface side, so that a call's
// shape is checked without asking the type information again.
struct MemberShape {
    static constexpr UINT kMaxDirectParams = 4;  // _ZummerDoc's members take at most three
    MEMBERID id;
    WORD invokeKinds;   // the DISPATCH_* flags it answers to
    USHORT minArgs;     // arguments a call may bring, without the [retval] one
    USHORT maxArgs;     // with varArgs: the fixed ones, after which any number may follow
    USHORT paramCount;  // parameters, [retval] included
    USHORT lastParam;   // the last one a call brings (not [retval])
    bool varArgs;       // [vararg]: parameter lastParam, a SAFEARRAY(VARIANT), takes every further argument
    // The object calls the member itself (a __stdcall method returning HRESULT, with at most
    // kMaxDirectParams parameters, none optional, of kinds and types it passes itself); any
    // other member goes to ITypeInfo::Invoke after the same checks.
    bool direct;
    SHORT vtableOffset;
    const ParamShape* params;  // paramCount of them
};

// The members of an interface (its interface side), read once. One block of the process heap.
struct MemberTable {
    ITypeInfo* interfaceSide;  // with a reference of the table's own
    UINT count;
    const MemberShape* members;

    // The member `id` that answers to `flags`, as ITypeInfo::Invoke chooses it (a property's
    // get and put share an id); null when there is none.
    const MemberShape* Find(MEMBERID id, WORD flags) const;
};

// Reads every function of `interfaceSide`. A member the object cannot call itself is kept,
// marked not direct; only a type information that cannot be read fails.
HRESULT ReadMemberTable(ITypeInfo* interfaceSide, MemberTable** table);
void FreeMemberTable(MemberTable* table);

// Both sides of the dual interface _ZummerDoc, loaded once from the module's own file (so
// they work unregistered) and kept with their type library. Returned without a reference for
// the caller: they stay valid while the DLL is loaded.
//   ZummerDocTypeInfo: the interface side (TKIND_INTERFACE), which ITypeInfo::Invoke needs
//                      to call through the object's virtual table.
//   ZummerDocDispatchTypeInfo: the dispatch side (TKIND_DISPATCH), as the type library
//                      gives it for IID__ZummerDoc; what IDispatch::GetTypeInfo hands out.
HRESULT ZummerDocTypeInfo(ITypeInfo** typeInfo);
HRESULT ZummerDocDispatchTypeInfo(ITypeInfo** typeInfo);

// The members of the interface side, kept as long as the type information.
HRESULT ZummerDocMembers(const MemberTable** members);

// Gives back everything kept (both type infos and the type library); the next use loads
// them anew. Called at FreeLibrary, when no object lives and no other thread is inside the
// functions above.
void ReleaseTypeInfo();

}  // namespace zummer
