#include "by_reference.h"

#include "com_util.h"

namespace zummer {
namespace {

constexpr VARTYPE kVariantReference = VT_BYREF | VT_VARIANT;

// The variant type that a parameter of type `type` takes by reference, or VT_EMPTY when the
// parameter is not one of the typed in/out kinds.
VARTYPE ReferencedType(const TYPEDESC& type) {
    if (type.vt != VT_PTR || !type.lptdesc) return VT_EMPTY;
    const TYPEDESC& target = *type.lptdesc;
    switch (target.vt) {
    case VT_BSTR: return VT_BSTR;
    case VT_I4: return VT_I4;
    case VT_SAFEARRAY: return target.lptdesc && target.lptdesc->vt == VT_VARIANT ? VT_ARRAY | VT_VARIANT : VT_EMPTY;
    default: return VT_EMPTY;
    }
}

// Where the value of a variant of type `type` sits (the union member that `type` names).
void* ValueOf(VARIANT* v, VARTYPE type) {
    switch (type) {
    case VT_BSTR: return &V_BSTR(v);
    case VT_I4: return &V_I4(v);
    default: return &V_ARRAY(v);
    }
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

}  // namespace

bool HasVariantReference(const DISPPARAMS& params) {
    if (!params.rgvarg) return false;
    for (UINT i = 0; i < params.cArgs; ++i)
        if (V_VT(&params.rgvarg[i]) == kVariantReference) return true;
    return false;
}

ByReference::~ByReference() { Finish(false); }

HRESULT ByReference::Prepare(ITypeInfo* typeInfo, DISPID dispid, DISPPARAMS& params, UINT* argError) {
    params_ = &params;
    // More arguments than any member takes, or an unknown member: ITypeInfo::Invoke answers.
    if (params.cArgs > kMaxArgs || params.cNamedArgs > params.cArgs || (params.cNamedArgs && !params.rgdispidNamedArgs))
        return S_OK;
    ComPtr<ITypeInfo2> typeInfo2;
    UINT index = 0;
    if (FAILED(typeInfo->QueryInterface(IID_PPV_ARGS(&typeInfo2))) ||
        FAILED(typeInfo2->GetFuncIndexOfMemId(dispid, INVOKE_FUNC, &index)))
        return S_OK;
    FuncDescOwner func(typeInfo, index);
    if (!func.get()) return S_OK;

    copy_ = params;
    for (UINT i = 0; i < params.cArgs; ++i) args_[i] = params.rgvarg[i];
    copy_.rgvarg = args_;
    params_ = &copy_;

    const FUNCDESC& desc = *func.get();
    for (UINT i = 0; i < params.cArgs; ++i) {
        if (V_VT(&args_[i]) != kVariantReference || !V_VARIANTREF(&args_[i])) continue;
        // Named arguments come first; the positional ones follow, the last parameter first.
        const LONG param = i < params.cNamedArgs ? params.rgdispidNamedArgs[i] : static_cast<LONG>(params.cArgs - 1 - i);
        if (param < 0 || param >= desc.cParams) continue;
        const ELEMDESC& element = desc.lprgelemdescParam[param];
        if (element.paramdesc.wParamFlags & PARAMFLAG_FRETVAL) continue;
        const VARTYPE type = ReferencedType(element.tdesc);
        if (type == VT_EMPTY) continue;
        HRESULT hr = Convert(i, type, argError);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

HRESULT ByReference::Convert(UINT index, VARTYPE type, UINT* argError) {
    VARIANTARG& arg = args_[index];
    VARIANT* callers = V_VARIANTREF(&arg);
    if (V_VT(callers) == type) {  // the variant holds the type: the member works on it directly
        V_VT(&arg) = VT_BYREF | type;
        V_BYREF(&arg) = ValueOf(callers, type);
        return S_OK;
    }
    if (V_VT(callers) == (VT_BYREF | type)) {  // a reference to a variable of the type
        V_VT(&arg) = VT_BYREF | type;
        V_BYREF(&arg) = V_BYREF(callers);
        return S_OK;
    }
    Converted& c = converted_[convertedCount_];
    VariantInit(&c.value);
    HRESULT hr = VariantChangeType(&c.value, callers, 0, type);
    if (FAILED(hr)) {
        if (argError) *argError = index;
        return hr;
    }
    c.callers = callers;
    ++convertedCount_;
    V_VT(&arg) = VT_BYREF | type;
    V_BYREF(&arg) = ValueOf(&c.value, type);
    return S_OK;
}

void ByReference::Finish(bool memberRan) {
    for (UINT i = 0; i < convertedCount_; ++i) {
        Converted& c = converted_[i];
        // What the caller's variant held is freed first; a variant that cannot be cleared
        // (an array locked by its owner) keeps its value and the member's is dropped.
        if (memberRan && SUCCEEDED(VariantClear(c.callers))) {
            *c.callers = c.value;  // moved: the caller owns the value now
        } else {
            VariantClear(&c.value);
        }
    }
    convertedCount_ = 0;
}

}  // namespace zummer
