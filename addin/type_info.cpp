#include "type_info.h"

#include <atomic>

#include "AddIn.h"
#include "com_util.h"
#include "module.h"
#include "module_path.h"

namespace zummer {
namespace {

struct Kept {
    ITypeLib* library;
    ITypeInfo* dispatchSide;
    ITypeInfo* interfaceSide;
    UINT memberCount;
    MemberShape* members;  // in the same block, after the Kept
};

std::atomic<Kept*> kept{nullptr};

void Free(Kept* k) {
    k->interfaceSide->Release();
    k->dispatchSide->Release();
    k->library->Release();
    HeapFree(GetProcessHeap(), 0, k);
}

// A function description of a type info, given back when it goes.
class FuncDescOwner {
public:
    FuncDescOwner(ITypeInfo* typeInfo, UINT index) : typeInfo_(typeInfo) {
        if (FAILED(typeInfo->GetFuncDesc(index, &desc_))) desc_ = nullptr;
    }
    FuncDescOwner(const FuncDescOwner&) = delete;
    FuncDescOwner& operator=(const FuncDescOwner&) = delete;
    ~FuncDescOwner() { if (desc_) typeInfo_->ReleaseFuncDesc(desc_); }
    const FUNCDESC* get() const { return desc_; }
private:
    ITypeInfo* typeInfo_;
    FUNCDESC* desc_ = nullptr;
};

// True for the types whose value a VT_BYREF variant can point at in a variant of that type.
bool IsPlainValueType(VARTYPE vt) {
    switch (vt) {
    case VT_I1: case VT_UI1: case VT_I2: case VT_UI2: case VT_I4: case VT_UI4: case VT_INT: case VT_UINT:
    case VT_I8: case VT_UI8: case VT_R4: case VT_R8: case VT_CY: case VT_DATE: case VT_BSTR: case VT_BOOL:
    case VT_ERROR: case VT_DISPATCH: case VT_UNKNOWN:
        return true;
    default:
        return false;
    }
}

ParamShape ShapeOf(ITypeInfo* typeInfo, const ELEMDESC& element) {
    const TYPEDESC& type = element.tdesc;
    if (element.paramdesc.wParamFlags & PARAMFLAG_FRETVAL) {
        const TYPEDESC* target = type.vt == VT_PTR ? type.lptdesc : nullptr;
        const bool known = target && (target->vt == VT_VARIANT || (IsPlainValueType(target->vt) &&
                                                                   target->vt != VT_DISPATCH && target->vt != VT_UNKNOWN));
        return {ParamKind::RetVal, known ? target->vt : static_cast<VARTYPE>(VT_EMPTY)};
    }
    if (type.vt != VT_PTR) return {ParamKind::Value, type.vt};
    const TYPEDESC* target = type.lptdesc;
    if (!target) return {ParamKind::Other, VT_EMPTY};
    if (target->vt == VT_VARIANT) return {ParamKind::Variant, VT_VARIANT};
    if (target->vt == VT_SAFEARRAY && target->lptdesc &&
        (target->lptdesc->vt == VT_VARIANT || IsPlainValueType(target->lptdesc->vt)))
        return {ParamKind::Typed, static_cast<VARTYPE>(VT_ARRAY | target->lptdesc->vt)};
    if (IsPlainValueType(target->vt) && target->vt != VT_DISPATCH && target->vt != VT_UNKNOWN)
        return {ParamKind::Typed, target->vt};
    if (target->vt == VT_USERDEFINED) {  // an interface pointer is passed by value
        ComPtr<ITypeInfo> referenced;
        TYPEATTR* attr = nullptr;
        ParamShape shape = {ParamKind::Other, VT_EMPTY};
        if (SUCCEEDED(typeInfo->GetRefTypeInfo(target->hreftype, &referenced)) &&
            SUCCEEDED(referenced->GetTypeAttr(&attr))) {
            if (attr->typekind == TKIND_DISPATCH || (attr->typekind == TKIND_INTERFACE && attr->guid == IID_IDispatch))
                shape = {ParamKind::Value, VT_DISPATCH};
            else if (attr->typekind == TKIND_INTERFACE)
                shape = {ParamKind::Value, VT_UNKNOWN};
            referenced->ReleaseTypeAttr(attr);
        }
        return shape;
    }
    return {ParamKind::Other, VT_EMPTY};
}

// The shape of function `index` of the interface side.
HRESULT ReadMember(ITypeInfo* typeInfo, UINT index, MemberShape* member) {
    FuncDescOwner func(typeInfo, index);
    if (!func.get()) return E_UNEXPECTED;
    const FUNCDESC& desc = *func.get();
    // Members with more parameters, or a variable number, are beyond what the checks know.
    if (desc.cParams < 0 || static_cast<UINT>(desc.cParams) > MemberShape::kMaxParams || desc.cParamsOpt < 0)
        return TYPE_E_UNSUPFORMAT;
    member->id = desc.memid;
    member->invokeKinds = static_cast<WORD>(desc.invkind);
    member->paramCount = static_cast<BYTE>(desc.cParams);
    BYTE args = 0, optional = 0;
    for (SHORT p = 0; p < desc.cParams; ++p) {
        member->params[p] = ShapeOf(typeInfo, desc.lprgelemdescParam[p]);
        if (member->params[p].kind == ParamKind::RetVal) continue;
        ++args;
        if (desc.lprgelemdescParam[p].paramdesc.wParamFlags & (PARAMFLAG_FOPT | PARAMFLAG_FHASDEFAULT))
            ++optional;
        else
            optional = 0;  // only trailing optional parameters may be left out
    }
    member->maxArgs = args;
    member->minArgs = static_cast<BYTE>(args - optional);
    // What the object can call through the virtual table itself (DispCallFunc): every
    // parameter of a kind it knows, values only of the types that pass in one register.
    member->vtableOffset = desc.oVft;
    member->direct = desc.callconv == CC_STDCALL && desc.elemdescFunc.tdesc.vt == VT_HRESULT &&
                     (desc.funckind == FUNC_PUREVIRTUAL || desc.funckind == FUNC_VIRTUAL);
    for (SHORT p = 0; p < desc.cParams; ++p) {
        const ParamShape& shape = member->params[p];
        if (shape.kind == ParamKind::Other || (shape.kind == ParamKind::RetVal && shape.type == VT_EMPTY) ||
            (shape.kind == ParamKind::Value && shape.type != VT_I4 && shape.type != VT_BSTR &&
             shape.type != VT_DISPATCH && shape.type != VT_UNKNOWN))
            member->direct = false;
    }
    return S_OK;
}

HRESULT Load(Kept** out) {
    PathBuffer path;
    HRESULT hr = LoadableModulePath(Module::Handle(), path);
    if (FAILED(hr)) return hr;

    ComPtr<ITypeLib> library;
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

    TYPEATTR* attr = nullptr;
    hr = interfaceSide->GetTypeAttr(&attr);
    if (FAILED(hr)) return hr;
    const UINT count = attr->cFuncs;
    interfaceSide->ReleaseTypeAttr(attr);

    Kept* k = static_cast<Kept*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Kept) + count * sizeof(MemberShape)));
    if (!k) return E_OUTOFMEMORY;
    MemberShape* members = reinterpret_cast<MemberShape*>(k + 1);
    for (UINT i = 0; i < count; ++i) {
        hr = ReadMember(interfaceSide.Get(), i, &members[i]);
        if (FAILED(hr)) {
            HeapFree(GetProcessHeap(), 0, k);
            return hr;
        }
    }
    *k = Kept{library.Detach(), dispatchSide.Detach(), interfaceSide.Detach(), count, members};
    *out = k;
    return S_OK;
}

HRESULT Get(Kept** out) {
    *out = kept.load(std::memory_order_acquire);
    if (*out) return S_OK;
    Kept* loaded = nullptr;
    HRESULT hr = Load(&loaded);
    if (FAILED(hr)) return hr;
    Kept* expected = nullptr;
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
    if (SUCCEEDED(hr)) *typeInfo = k->interfaceSide;
    return hr;
}

HRESULT ZummerDocDispatchTypeInfo(ITypeInfo** typeInfo) {
    *typeInfo = nullptr;
    Kept* k = nullptr;
    HRESULT hr = Get(&k);
    if (SUCCEEDED(hr)) *typeInfo = k->dispatchSide;
    return hr;
}

HRESULT ZummerDocMember(MEMBERID id, ITypeInfo** typeInfo, const MemberShape** member) {
    *typeInfo = nullptr;
    *member = nullptr;
    Kept* k = nullptr;
    HRESULT hr = Get(&k);
    if (FAILED(hr)) return hr;
    *typeInfo = k->interfaceSide;
    // The DISPIDs run on from the first member's; the search covers any other order.
    const UINT guess = k->memberCount ? static_cast<UINT>(id) - static_cast<UINT>(k->members[0].id) : 0;
    if (guess < k->memberCount && k->members[guess].id == id) {
        *member = &k->members[guess];
        return S_OK;
    }
    for (UINT i = 0; i < k->memberCount; ++i)
        if (k->members[i].id == id) *member = &k->members[i];
    return S_OK;
}

void ReleaseTypeInfo() {
    if (Kept* k = kept.exchange(nullptr)) Free(k);
}

}  // namespace zummer
