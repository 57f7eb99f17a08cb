#include "by_reference.h"

#include "contract.h"

namespace zummer {
namespace {

constexpr VARTYPE kVariantReference = VT_BYREF | VT_VARIANT;

// Makes `arg` a reference to the value that variant `v` of type `type` holds. Every member
// of the variant union that a typed parameter takes starts at the same place.
void ReferTo(VARIANTARG& arg, VARIANT* v, VARTYPE type) {
    V_VT(&arg) = VT_BYREF | type;
    V_BYREF(&arg) = &V_UI1(v);
}

void ReferToVariant(VARIANTARG& arg, VARIANT* v) {
    V_VT(&arg) = kVariantReference;
    V_VARIANTREF(&arg) = v;
}

}  // namespace

// What each argument after a [vararg] member's fixed parameters stands for: an element of
// the array the platform makes of them.
constexpr ParamShape kVarArgElement = {ParamKind::AsIs, false, VT_VARIANT};

DispatchArguments::~DispatchArguments() {
    Finish(false);
    if (heap_) HeapFree(GetProcessHeap(), 0, heap_);
}

HRESULT DispatchArguments::Refuse(HRESULT hr, const wchar_t* failure, UINT index, UINT* argError) {
    failure_ = failure;
    if (argError) *argError = index;
    return hr;
}

HRESULT DispatchArguments::ReserveHeap(UINT args, UINT params) {
    if (args >= kNoArgument) return E_OUTOFMEMORY;  // positions are kept in 16 bits
    // One block, each array aligned for what it holds: the widest first.
    const SIZE_T bytes = args * (sizeof(VARIANTARG) + sizeof(Temporary) + sizeof(DISPID) + sizeof(USHORT)) +
                         params * sizeof(USHORT);
    BYTE* block = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, bytes));
    if (!block) return E_OUTOFMEMORY;
    heap_ = block;
    args_ = reinterpret_cast<VARIANTARG*>(block);
    temporaries_ = reinterpret_cast<Temporary*>(args_ + args);
    named_ = reinterpret_cast<DISPID*>(temporaries_ + args);
    paramOf_ = reinterpret_cast<USHORT*>(named_ + args);
    argOf_ = paramOf_ + args;
    return S_OK;
}

VARIANTARG& DispatchArguments::Own(UINT index) {
    if (params_ != &copy_) {
        copy_ = *callers_;
        for (UINT i = 0; i < callers_->cArgs; ++i) args_[i] = callers_->rgvarg[i];  // shallow: the caller still owns them
        copy_.rgvarg = args_;
        params_ = &copy_;
    }
    return args_[index];
}

DISPPARAMS* DispatchArguments::PlatformParams() {
    if (callers_->cArgs) Own(0);
    copy_.cArgs = callers_->cArgs;
    copy_.cNamedArgs = callers_->cNamedArgs;
    copy_.rgvarg = args_;
    copy_.rgdispidNamedArgs = callers_->cNamedArgs ? named_ : nullptr;
    return &copy_;
}

DispatchArguments::Temporary& DispatchArguments::NewTemporary(VARIANT* target) {
    Temporary& t = temporaries_[temporaryCount_++];
    t.target = target;
    VariantInit(&t.value);
    return t;
}

HRESULT DispatchArguments::Prepare(const MemberShape& member, const DISPPARAMS& params, UINT* argError) {
    callers_ = &params;
    params_ = const_cast<DISPPARAMS*>(&params);
    if ((params.cArgs && !params.rgvarg) || params.cNamedArgs > params.cArgs ||
        (params.cNamedArgs && !params.rgdispidNamedArgs)) {
        failure_ = kErrBadDispParams;
        return E_INVALIDARG;
    }
    if (params.cArgs < member.minArgs || (params.cArgs > member.maxArgs && !member.varArgs)) {
        failure_ = kErrBadParamCount;
        return DISP_E_BADPARAMCOUNT;
    }
    HRESULT hr = Reserve(params.cArgs, member.paramCount);
    if (FAILED(hr)) {
        failure_ = kErrNoMemory;
        return hr;
    }
    for (UINT p = 0; p < member.paramCount; ++p) argOf_[p] = kNoArgument;

    // The parameter each argument stands for. Positional arguments come last in rgvarg, the
    // first parameter last; those beyond a [vararg] member's fixed parameters go to its array.
    // Named ones come first and name their parameter's position.
    const UINT positional = params.cArgs - params.cNamedArgs;
    UINT position = 0;
    for (USHORT p = 0; p < member.paramCount && position < positional; ++p) {
        if (member.params[p].kind == ParamKind::RetVal) continue;
        if (member.varArgs && p == member.lastParam) break;
        const UINT index = params.cArgs - 1 - position++;
        paramOf_[index] = p;
        argOf_[p] = static_cast<USHORT>(index);
    }
    while (position < positional) paramOf_[params.cArgs - 1 - position++] = kNoArgument;
    for (UINT i = 0; i < params.cNamedArgs; ++i) {
        DISPID named = params.rgdispidNamedArgs[i];
        // The value of a property put: the last parameter, as the platform binds it.
        if (named == DISPID_PROPERTYPUT && member.paramCount) named = member.paramCount - 1;
        if (named >= 0 && named < member.paramCount && member.params[named].kind == ParamKind::RetVal) {
            failure_ = kErrBadParamCount;  // an argument for [retval], which takes none
            return DISP_E_BADPARAMCOUNT;
        }
        if (named < 0 || named >= member.paramCount || (member.varArgs && named == member.lastParam) ||
            argOf_[named] != kNoArgument)
            return Refuse(DISP_E_PARAMNOTFOUND, kErrParamNotFound, i, argError);
        paramOf_[i] = static_cast<USHORT>(named);
        argOf_[named] = static_cast<USHORT>(i);
        named_[i] = named;
    }
    // Named arguments may leave out a parameter that a call must bring (positional ones, as
    // many as the count check let through, cover every such parameter).
    for (USHORT p = 0; params.cNamedArgs && p < member.paramCount; ++p) {
        const ParamShape& param = member.params[p];
        if (param.kind != ParamKind::RetVal && !param.optional && argOf_[p] == kNoArgument &&
            !(member.varArgs && p == member.lastParam)) {
            failure_ = kErrParamNotFound;
            return DISP_E_PARAMNOTFOUND;
        }
    }

    for (UINT i = 0; i < params.cArgs; ++i) {
        const ParamShape& param = paramOf_[i] == kNoArgument ? kVarArgElement : member.params[paramOf_[i]];
        hr = PrepareArgument(i, param, argError);
        if (FAILED(hr)) {
            Finish(false);
            params_ = const_cast<DISPPARAMS*>(&params);
            return hr;
        }
    }
    return S_OK;
}

HRESULT DispatchArguments::PrepareArgument(UINT index, const ParamShape& param, UINT* argError) {
    VARIANTARG& arg = callers_->rgvarg[index];
    const VARTYPE vt = V_VT(&arg);
    // A parameter that may be left out, marked missing: the platform supplies what stands for it.
    if (param.optional && vt == VT_ERROR && V_ERROR(&arg) == DISP_E_PARAMNOTFOUND) return S_OK;
    if (vt & VT_BYREF) {
        if (!V_BYREF(&arg)) return Refuse(DISP_E_TYPEMISMATCH, kErrBadReference, index, argError);
        if (vt == kVariantReference) return PrepareVariantReference(index, param, argError);
        switch (param.kind) {
        case ParamKind::Typed:  // the caller's variable: only one of the parameter's type is written
            if (vt != (VT_BYREF | param.type)) return Refuse(DISP_E_TYPEMISMATCH, kErrBadReference, index, argError);
            return S_OK;
        case ParamKind::Variant:  // a variant written there would replace the caller's reference
            return Refuse(DISP_E_TYPEMISMATCH, kErrBadReference, index, argError);
        case ParamKind::Value:
            return PrepareValue(index, &arg, 0, param, argError);
        default:
            return S_OK;
        }
    }
    switch (param.kind) {
    case ParamKind::Typed: {
        // A value for a pointer parameter: the member works on a converted copy, dropped after.
        Temporary& t = NewTemporary(nullptr);
        HRESULT hr = VariantChangeType(&t.value, &arg, 0, param.type);
        if (FAILED(hr)) return Refuse(hr, kErrArgumentType, index, argError);
        ReferTo(Own(index), &t.value, param.type);
        return S_OK;
    }
    case ParamKind::Variant: {
        Temporary& t = NewTemporary(nullptr);
        HRESULT hr = VariantCopy(&t.value, &arg);
        if (FAILED(hr)) return Refuse(hr, kErrArgumentType, index, argError);
        ReferToVariant(Own(index), &t.value);
        return S_OK;
    }
    case ParamKind::Value:
        return PrepareValue(index, &arg, 0, param, argError);
    case ParamKind::AsIs: {
        // Copied here: a copy that fails (an unknown type) fails before the platform has made
        // copies of other arguments, which it would keep.
        Temporary& t = NewTemporary(nullptr);
        HRESULT hr = VariantCopy(&t.value, &arg);
        if (FAILED(hr)) return Refuse(hr, kErrArgumentType, index, argError);
        Own(index) = t.value;
        return S_OK;
    }
    default:
        // A pointer to a type the checks do not know: no value can stand for it safely.
        return Refuse(DISP_E_TYPEMISMATCH, kErrArgumentType, index, argError);
    }
}

HRESULT DispatchArguments::PrepareValue(UINT index, VARIANT* source, UINT references, const ParamShape& param,
                                        UINT* argError) {
    // The platform copies a value of the parameter's type (or reads it through one typed
    // reference) without fail. Any other it converts, and when a conversion fails after an
    // earlier argument's, it keeps the copies it made: so the conversion is made here first.
    const VARTYPE vt = V_VT(source);
    if (vt == param.type || vt == (VT_BYREF | param.type)) {
        if (references == 0) return S_OK;  // the argument itself
        if (vt & VT_BYREF)
            Own(index) = *source;  // the typed reference at the chain's end
        else if (references > 1)
            ReferToVariant(Own(index), source);  // the platform reads through one variant reference only
        return S_OK;
    }
    Temporary& t = NewTemporary(nullptr);
    HRESULT hr = VariantChangeType(&t.value, source, 0, param.type);
    if (FAILED(hr)) return Refuse(hr, kErrArgumentType, index, argError);
    Own(index) = t.value;  // read and copied by the platform; this one is cleared after the call
    return S_OK;
}

HRESULT DispatchArguments::PrepareVariantReference(UINT index, const ParamShape& param, UINT* argError) {
    // Follows the chain to the variant that holds the value (or a typed reference to it).
    VARIANT* end = V_VARIANTREF(&callers_->rgvarg[index]);
    UINT depth = 1;
    while (V_VT(end) == kVariantReference) {
        end = V_VARIANTREF(end);
        if (!end || ++depth > kMaxChain) return Refuse(DISP_E_TYPEMISMATCH, kErrBadReference, index, argError);
    }
    const bool typedReference = (V_VT(end) & VT_BYREF) != 0;
    if (typedReference && !V_BYREF(end)) return Refuse(DISP_E_TYPEMISMATCH, kErrBadReference, index, argError);

    switch (param.kind) {
    case ParamKind::Typed:
        if (typedReference) {  // the caller's own variable of the parameter's type: written in place
            if (V_VT(end) != (VT_BYREF | param.type))
                return Refuse(DISP_E_TYPEMISMATCH, kErrBadReference, index, argError);
            Own(index) = *end;
        } else if (V_VT(end) == param.type) {  // the variant holds the type: the member works on it
            ReferTo(Own(index), end, param.type);
        } else {
            Temporary& t = NewTemporary(end);
            HRESULT hr = VariantChangeType(&t.value, end, 0, param.type);
            if (FAILED(hr)) {
                t.target = nullptr;
                return Refuse(hr, kErrArgumentType, index, argError);
            }
            ReferTo(Own(index), &t.value, param.type);
        }
        return S_OK;
    case ParamKind::Variant:
        // The member writes a variant of its own choice: into the variable, never over a
        // typed reference the caller made.
        if (typedReference) return Refuse(DISP_E_TYPEMISMATCH, kErrBadReference, index, argError);
        if (depth > 1) ReferToVariant(Own(index), end);
        return S_OK;
    case ParamKind::Value:
        return PrepareValue(index, end, depth, param, argError);
    default:
        return S_OK;
    }
}

HRESULT DispatchArguments::CallDirect(void* object, const MemberShape& member, VARIANT* result,
                                      EXCEPINFO* exception) {
    if (member.paramCount > MemberShape::kMaxDirectParams) return E_UNEXPECTED;
    VARTYPE types[MemberShape::kMaxDirectParams];
    VARIANTARG* values[MemberShape::kMaxDirectParams];
    VARIANTARG read[MemberShape::kMaxDirectParams];  // values read through a reference, for value parameters
    VARIANT retVal;                            // what a [retval] parameter receives
    ZeroMemory(&retVal, sizeof retVal);
    VARIANTARG retRef;
    bool hasRetVal = false;
    for (UINT p = 0; p < member.paramCount; ++p) {
        const ParamShape& param = member.params[p];
        if (param.kind == ParamKind::RetVal) {
            hasRetVal = true;
            if (param.type == VT_VARIANT) {
                ReferToVariant(retRef, &retVal);
            } else {
                V_VT(&retVal) = param.type;
                ReferTo(retRef, &retVal, param.type);
            }
            types[p] = V_VT(&retRef);
            values[p] = &retRef;
            continue;
        }
        if (argOf_[p] == kNoArgument) return DISP_E_PARAMNOTFOUND;  // direct members leave none out
        VARIANTARG* arg = &params_->rgvarg[argOf_[p]];
        if (param.kind == ParamKind::Value) {
            // Prepare left a value of the parameter's type, or a typed or variant reference to one.
            if (V_VT(arg) == kVariantReference) arg = V_VARIANTREF(arg);
            if (V_VT(arg) == (VT_BYREF | param.type)) {
                ZeroMemory(&read[p], sizeof read[p]);
                V_VT(&read[p]) = param.type;
                if (param.type == VT_I4)
                    V_I4(&read[p]) = *V_I4REF(arg);
                else  // BSTR and interface pointers: one pointer, read and not owned
                    V_BYREF(&read[p]) = *static_cast<void**>(V_BYREF(arg));
                arg = &read[p];
            }
            if (V_VT(arg) != param.type) return DISP_E_TYPEMISMATCH;
        } else if (V_VT(arg) != (VT_BYREF | (param.kind == ParamKind::Typed ? param.type : VARTYPE{VT_VARIANT}))) {
            return DISP_E_TYPEMISMATCH;  // Prepare leaves only references of the parameter's type
        }
        types[p] = V_VT(arg);
        values[p] = arg;
    }

    VARIANT returned;
    VariantInit(&returned);
    HRESULT hr = DispCallFunc(object, static_cast<ULONG_PTR>(member.vtableOffset), CC_STDCALL, VT_ERROR,
                              member.paramCount, types, values, &returned);
    if (FAILED(hr)) return hr;
    const HRESULT memberHr = V_ERROR(&returned);
    if (FAILED(memberHr)) {
        if (hasRetVal) VariantClear(&retVal);
        if (exception) {
            ZeroMemory(exception, sizeof *exception);
            exception->scode = memberHr;
            IErrorInfo* error = nullptr;
            if (GetErrorInfo(0, &error) == S_OK && error) {  // taken from the thread, as the platform does
                error->GetSource(&exception->bstrSource);
                error->GetDescription(&exception->bstrDescription);
                error->GetHelpFile(&exception->bstrHelpFile);
                error->GetHelpContext(&exception->dwHelpContext);
                error->Release();
            }
        }
        return DISP_E_EXCEPTION;
    }
    if (result) {
        if (hasRetVal)
            *result = retVal;  // moved: the caller owns it
        else
            VariantInit(result);
    } else if (hasRetVal) {
        VariantClear(&retVal);
    }
    return S_OK;
}

void DispatchArguments::Finish(bool succeeded) {
    for (UINT i = 0; i < temporaryCount_; ++i) {
        Temporary& t = temporaries_[i];
        // What the variable held is freed first; a variable that cannot be cleared (an array
        // locked by its owner) keeps its value and the member's is dropped.
        if (succeeded && t.target && SUCCEEDED(VariantClear(t.target))) {
            *t.target = t.value;  // moved: the caller owns the value now
        } else {
            VariantClear(&t.value);
        }
    }
    temporaryCount_ = 0;
}

}  // namespace zummer
