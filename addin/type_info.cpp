/*
 * Loads the module's own type library on first use, finds both sides of the dual interface in it,
 * and flattens each function of the interface side into a table of call shapes. ShapeOf classifies
 * one parameter, ReadMember turns those shapes into argument counts and a direct-call decision,
 * and ReadMemberTable packs the results into one heap block. Load gathers the pieces and Get
 * publishes them through a single atomic pointer that the three public getters share. What the
 * getters return is borrowed from that shared state, so it must not be used after ReleaseTypeInfo.
 */
#include "type_info.h"

#include <atomic>

#include "AddIn.h"
#include "module.h"
#include "module_path.h"
#include "owners.h"

namespace zummer {
namespace {

// Owns one reference on each of the two interfaces, and the table. The interface side has no field
// here because the table holds its reference.
struct Kept {
    ITypeLib* library;
    ITypeInfo* dispatchSide;
    MemberTable* members;  // with the interface side
};

// Null until a load succeeds; a failed load leaves it null, so the next call tries again.
std::atomic<Kept*> kept{nullptr};

// Needs a fully filled Kept: no pointer is tested, and Load hands out only complete ones.
void Free(Kept* k) {
    FreeMemberTable(k->members);
    k->dispatchSide->Release();
    k->library->Release();
    HeapFree(GetProcessHeap(), 0, k);
}

// True for the types whose value a VT_BYREF variant can point at in a variant of that type.
bool IsPlainValueType(VARTYPE vt) {
    // VT_VARIANT and VT_DECIMAL are absent, so callers that accept them test for them separately.
    // Interface pointers are listed, and ShapeOf excludes them again where they stand behind a
    // pointer.
    switch (vt) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_INT: case VT_UINT:
    case VT_I8: case VT_UI8: case VT_R4: case VT_R8: case VT_CY: case VT_DATE: case VT_BSTR: case VT_BOOL:
    case VT_ERROR: case VT_DISPATCH: case VT_UNKNOWN:
        return true;
    default:
        return false;
    }
}

// The variant type that stands for a user-defined type passed by value: an enumeration is a
// long, an alias what it names; VT_EMPTY for anything else (a record).
VARTYPE ValueTypeOf(ITypeInfo* typeInfo, const TYPEDESC& type, int depth = 0) {
    // Built-in types come back unchanged, even ones the caller cannot convert, so the caller still
    // has to check the result.
    if (type.vt != VT_USERDEFINED) return type.vt;
    ComPtr<ITypeInfo> referenced;
    // The depth limit ends a circular or very long alias chain: depths 0 to 8 allow nine lookups,
    // and a tenth gives VT_EMPTY.
    if (depth > 8 || FAILED(typeInfo->GetRefTypeInfo(type.hreftype, &referenced))) return VT_EMPTY;
    TypeAttr attr;
    if (FAILED(attr.Read(referenced.Get()))) return VT_EMPTY;
    if (attr->typekind == TKIND_ENUM) return VT_I4;
    // A type reference has meaning only within the type information that holds it, so the
    // recursion continues with the alias's own, not with the caller's.
    if (attr->typekind == TKIND_ALIAS) return ValueTypeOf(referenced.Get(), attr->tdescAlias, depth + 1);
    return VT_EMPTY;
}

// Looks through one pointer level. For example, a BSTR becomes Value with VT_BSTR, a long* becomes
// Typed with VT_I4, and a VARIANT* becomes Variant.
ParamShape ShapeOf(ITypeInfo* typeInfo, const ELEMDESC& element) {
    const TYPEDESC& type = element.tdesc;
    const bool optional = (element.paramdesc.wParamFlags & (PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT)) != 0;
    // Tested first, because a [retval] is itself a pointer and would otherwise be taken for a
    // Typed or Variant argument.
    if (element.paramdesc.wParamFlags & PARAMFLAG_FRETVAL) {
        const TYPEDESC* target = type.vt == VT_PTR ? type.lptdesc : nullptr;
        // A result of another type, such as an interface pointer or an enumeration, gets VT_EMPTY,
        // which makes ReadMember mark the member not direct.
        const bool known = target && (target->vt == VT_VARIANT || (IsPlainValueType(target->vt) &&
                                                                   target->vt != VT_DISPATCH && target->vt != VT_UNKNOWN));
        return {ParamKind::RetVal, false, known ? target->vt : static_cast<VARTYPE>(VT_EMPTY)};
    }
    if (type.vt == VT_SAFEARRAY) {  // an array by value
        // Elements are resolved too, so an array of an enumeration becomes VT_ARRAY | VT_I4.
        const VARTYPE held = type.lptdesc ? ValueTypeOf(typeInfo, *type.lptdesc) : VARTYPE{VT_EMPTY};
        if (held == VT_VARIANT || IsPlainValueType(held))
            return {ParamKind::Value, optional, static_cast<VARTYPE>(VT_ARRAY | held)};
        return {ParamKind::AsIs, optional, VT_VARIANT};
    }
    if (type.vt != VT_PTR) {
        const VARTYPE vt = ValueTypeOf(typeInfo, type);
        if (IsPlainValueType(vt) || vt == VT_DECIMAL) return {ParamKind::Value, optional, vt};
        return {ParamKind::AsIs, optional, VT_VARIANT};  // VARIANT, a record: the platform's to copy
    }
    const TYPEDESC* target = type.lptdesc;
    if (!target) return {ParamKind::Other, optional, VT_EMPTY};
    if (target->vt == VT_VARIANT) return {ParamKind::Variant, optional, VT_VARIANT};
    if (target->vt == VT_SAFEARRAY && target->lptdesc &&
        (target->lptdesc->vt == VT_VARIANT || IsPlainValueType(target->lptdesc->vt)))
        return {ParamKind::Typed, optional, static_cast<VARTYPE>(VT_ARRAY | target->lptdesc->vt)};
    if (IsPlainValueType(target->vt) && target->vt != VT_DISPATCH && target->vt != VT_UNKNOWN)
        return {ParamKind::Typed, optional, target->vt};
    if (target->vt == VT_USERDEFINED) {  // an interface pointer is passed by value
        ComPtr<ITypeInfo> referenced;
        TypeAttr attr;
        ParamShape shape = {ParamKind::Other, optional, VT_EMPTY};
        if (SUCCEEDED(typeInfo->GetRefTypeInfo(target->hreftype, &referenced)) &&
            SUCCEEDED(attr.Read(referenced.Get()))) {
            // Only a dispinterface or IDispatch itself counts as VT_DISPATCH; other interfaces are
            // VT_UNKNOWN. A pointer to an enumeration, record or alias keeps the shape Other.
            if (attr->typekind == TKIND_DISPATCH || (attr->typekind == TKIND_INTERFACE && attr->guid == IID_IDispatch))
                shape = {ParamKind::Value, optional, VT_DISPATCH};
            else if (attr->typekind == TKIND_INTERFACE)
                shape = {ParamKind::Value, optional, VT_UNKNOWN};
        }
        return shape;
    }
    return {ParamKind::Other, optional, VT_EMPTY};
}

// The shape of function `index` of an interface side; its parameters go to `params`.
HRESULT ReadMember(ITypeInfo* typeInfo, UINT index, MemberShape* member, ParamShape* params) {
    FuncDesc func;
    if (FAILED(func.Read(typeInfo, index))) return E_UNEXPECTED;
    const FUNCDESC& desc = *func;
    // Checked before the cast to USHORT, which would turn a negative count into a large one.
    if (desc.cParams < 0) return TYPE_E_UNSUPFORMAT;
    member->id = desc.memid;
    member->invokeKinds = static_cast<WORD>(desc.invkind);
    member->paramCount = static_cast<USHORT>(desc.cParams);
    member->params = params;
    member->lastParam = 0;
    USHORT args = 0, optional = 0;
    for (SHORT p = 0; p < desc.cParams; ++p) {
        params[p] = ShapeOf(typeInfo, desc.lprgelemdescParam[p]);
        // Skipped before the counting, so a [retval] is no argument and does not break a run of
        // optional parameters.
        if (params[p].kind == ParamKind::RetVal) continue;
        member->lastParam = static_cast<USHORT>(p);
        ++args;
        // Any required parameter restarts the run. For required, optional, required, optional,
        // optional it goes 0, 1, 0, 1, 2, giving minArgs 3 and maxArgs 5.
        optional = params[p].optional ? optional + 1 : 0;  // only trailing optional parameters may be left out
    }
    // [vararg]: the last parameter a call brings is the array of every further argument.
    member->varArgs = desc.cParamsOpt == -1 && args > 0;
    // The array itself is not a fixed argument: with one parameter before it, args drops from 2 to
    // 1 and both limits become 1.
    if (member->varArgs) {
        --args;
        optional = 0;
    }
    member->maxArgs = args;
    member->minArgs = static_cast<USHORT>(args - optional);

    // What the object can call through the virtual table itself (DispCallFunc): a fixed list
    // of at most kMaxDirectParams parameters of kinds it knows, values only of the types that
    // pass in one register.
    member->vtableOffset = desc.oVft;
    // The limit on parameters includes the [retval] one. Equal minimum and maximum mean that no
    // trailing argument can be left out.
    member->direct = desc.callconv == CC_STDCALL && desc.elemdescFunc.tdesc.vt == VT_HRESULT &&
                     (desc.funckind == FUNC_PUREVIRTUAL || desc.funckind == FUNC_VIRTUAL) &&
                     member->paramCount <= MemberShape::kMaxDirectParams && !member->varArgs &&
                     member->minArgs == member->maxArgs;
    // This pass can only clear the flag. A double by value clears it, for instance, while a Typed
    // pointer to a double does not.
    for (SHORT p = 0; p < desc.cParams; ++p) {
        const ParamShape& shape = params[p];
        if (shape.kind == ParamKind::Other || shape.kind == ParamKind::AsIs ||
            (shape.kind == ParamKind::RetVal && shape.type == VT_EMPTY) ||
            (shape.kind == ParamKind::Value && shape.type != VT_I4 && shape.type != VT_BSTR &&
             shape.type != VT_DISPATCH && shape.type != VT_UNKNOWN))
            member->direct = false;
    }
    return S_OK;
}

}  // namespace

const MemberShape* MemberTable::Find(MEMBERID id, WORD flags) const {
    // Kinds are matched by overlap, so flags that combine a method call with a property get find
    // either; flags of zero find nothing.
    auto answers = [id, flags](const MemberShape& m) { return m.id == id && (m.invokeKinds & flags) != 0; };
    // The DISPIDs run on from the first member's; the search covers any other order.
    const UINT guess = count ? static_cast<UINT>(id) - static_cast<UINT>(members[0].id) : 0;
    // The subtraction is unsigned, so an id below the first wraps to a huge guess and fails the
    // range test. With a first id of 1, id 3 tries index 2. A get and put sharing an id shift
    // later members, which the loop then finds.
    if (guess < count && answers(members[guess])) return &members[guess];
    for (UINT i = 0; i < count; ++i)
        if (answers(members[i])) return &members[i];
    return nullptr;
}

HRESULT ReadMemberTable(ITypeInfo* interfaceSide, MemberTable** table) {
    *table = nullptr;
    TypeAttr attr;
    HRESULT hr = attr.Read(interfaceSide);
    if (FAILED(hr)) return hr;
    const UINT count = attr->cFuncs;
    attr.reset();
    // One block: the table, its members, then every member's parameters.
    SIZE_T params = 0;
    // The first pass only sizes the block. It must count parameters as the second pass consumes
    // them, or the last shapes would run past the end.
    for (UINT i = 0; i < count; ++i) {
        FuncDesc func;
        if (FAILED(func.Read(interfaceSide, i))) return E_UNEXPECTED;
        params += func->cParams > 0 ? static_cast<SIZE_T>(func->cParams) : 0;
    }
    MemberTable* t = static_cast<MemberTable*>(HeapAlloc(
        GetProcessHeap(), 0, sizeof(MemberTable) + count * sizeof(MemberShape) + params * sizeof(ParamShape)));
    if (!t) return E_OUTOFMEMORY;
    // The three parts follow each other without padding, which works because no part needs
    // stricter alignment than the one before it.
    MemberShape* members = reinterpret_cast<MemberShape*>(t + 1);
    ParamShape* next = reinterpret_cast<ParamShape*>(members + count);
    for (UINT i = 0; i < count; ++i) {
        hr = ReadMember(interfaceSide, i, &members[i], next);
        // No reference has been taken yet, so freeing the block undoes everything.
        if (FAILED(hr)) {
            HeapFree(GetProcessHeap(), 0, t);
            return hr;
        }
        next += members[i].paramCount;
    }
    // Taken once nothing can fail any more; FreeMemberTable gives it back.
    interfaceSide->AddRef();
    *t = MemberTable{interfaceSide, count, members};
    *table = t;
    return S_OK;
}

// Members and parameters lie in the table's own block, so one HeapFree covers them all.
void FreeMemberTable(MemberTable* table) {
    if (!table) return;
    table->interfaceSide->Release();
    HeapFree(GetProcessHeap(), 0, table);
}

namespace {

HRESULT Load(Kept** out) {
    PathBuffer path;
    HRESULT hr = LoadableModulePath(Module::Handle(), path);
    if (FAILED(hr)) return hr;

    ComPtr<ITypeLib> library;
    // REGKIND_NONE loads the library without writing to the registry.
    hr = LoadTypeLibEx(path.get(), REGKIND_NONE, &library);
    if (FAILED(hr)) return hr;
    ComPtr<ITypeInfo> dispatchSide;
    hr = library->GetTypeInfoOfGuid(IID__ZummerDoc, &dispatchSide);
    if (FAILED(hr)) return hr;
    // A dual interface's reference -1 leads from the dispatch side to the interface side.
    HREFTYPE vtableSide = 0;
    hr = dispatchSide->GetRefTypeOfImplType(-1, &vtableSide);
    if (FAILED(hr)) return hr;
    ComPtr<ITypeInfo> interfaceSide;
    hr = dispatchSide->GetRefTypeInfo(vtableSide, &interfaceSide);
    if (FAILED(hr)) return hr;

    MemberTable* members = nullptr;
    hr = ReadMemberTable(interfaceSide.Get(), &members);
    if (FAILED(hr)) return hr;
    Kept* k = static_cast<Kept*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Kept)));
    // The table is a raw pointer and must be freed by hand here, while the ComPtr objects release
    // themselves on every early return.
    if (!k) {
        FreeMemberTable(members);
        return E_OUTOFMEMORY;
    }
    *k = Kept{library.Detach(), dispatchSide.Detach(), members};
    *out = k;
    return S_OK;
}

// Takes no lock: threads that meet an empty pointer may each load a copy, but only one copy is
// published.
HRESULT Get(Kept** out) {
    *out = kept.load(std::memory_order_acquire);
    if (*out) return S_OK;
    Kept* loaded = nullptr;
    HRESULT hr = Load(&loaded);
    if (FAILED(hr)) return hr;
    Kept* expected = nullptr;
    // On failure the exchange writes the winner's pointer into `expected`, so every caller ends up
    // with the same copy.
    if (!kept.compare_exchange_strong(expected, loaded, std::memory_order_acq_rel)) {
        Free(loaded);  // another thread was first
        loaded = expected;
    }
    *out = loaded;
    return S_OK;
}

}  // namespace

HRESULT ZummerDocTypeInfo(ITypeInfo** typeInfo) {
    *typeInfo = nullptr;
    Kept* k = nullptr;
    HRESULT hr = Get(&k);
    if (SUCCEEDED(hr)) *typeInfo = k->members->interfaceSide;
    return hr;
}

// A caller that passes this pointer on must add a reference first, as ZummerDoc::GetTypeInfo does.
HRESULT ZummerDocDispatchTypeInfo(ITypeInfo** typeInfo) {
    *typeInfo = nullptr;
    Kept* k = nullptr;
    HRESULT hr = Get(&k);
    if (SUCCEEDED(hr)) *typeInfo = k->dispatchSide;
    return hr;
}

HRESULT ZummerDocMembers(const MemberTable** members) {
    *members = nullptr;
    Kept* k = nullptr;
    HRESULT hr = Get(&k);
    if (SUCCEEDED(hr)) *members = k->members;
    return hr;
}

// The pointer is emptied before the memory is freed, so a repeated call finds null and does
// nothing.
void ReleaseTypeInfo() {
    if (Kept* k = kept.exchange(nullptr)) Free(k);
}

}  // namespace zummer
