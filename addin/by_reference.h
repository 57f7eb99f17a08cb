// Variables passed by reference from script clients. VBScript passes a variable as a
// reference to a VARIANT (VT_BYREF | VT_VARIANT), which ITypeInfo::Invoke refuses for the
// typed in/out parameters of _ZummerDoc (BSTR*, long*, SAFEARRAY(VARIANT)*). ByReference
// hands the member a typed reference instead and, after the call, stores what the member
// wrote back into the caller's variant, as the parameter's type.
#pragma once

#include <windows.h>
#include <oaidl.h>

namespace zummer {

// True when some argument is VT_BYREF | VT_VARIANT: only then is there anything to do, so
// ordinary calls cost one look at each argument's type.
bool HasVariantReference(const DISPPARAMS& params);

class ByReference {
public:
    ByReference() = default;
    ByReference(const ByReference&) = delete;
    ByReference& operator=(const ByReference&) = delete;
    ~ByReference();

    // Makes the arguments to pass for member `dispid` of `typeInfo` (the interface side).
    // A variant reference given for a typed in/out parameter becomes a reference to the
    // referenced variant's own value when it holds the parameter's type, or else to a
    // temporary converted from it by the automation rules. A value that does not convert
    // fails the call with the conversion's failure, and *argError names the argument.
    // Every other argument is passed as it came.
    HRESULT Prepare(ITypeInfo* typeInfo, DISPID dispid, DISPPARAMS& params, UINT* argError);

    DISPPARAMS* Params() { return params_; }

    // After the call: when the member ran, each temporary replaces what the caller's
    // variant held; otherwise the temporaries are dropped and the caller's variants stay.
    void Finish(bool memberRan);

private:
    static constexpr UINT kMaxArgs = 8;  // _ZummerDoc's members take at most three

    struct Converted {
        VARIANT* callers;  // the variant the caller referenced
        VARIANT value;     // the typed temporary the member sees
    };

    HRESULT Convert(UINT index, VARTYPE type, UINT* argError);

    DISPPARAMS* params_ = nullptr;
    DISPPARAMS copy_ = {};
    VARIANTARG args_[kMaxArgs];
    Converted converted_[kMaxArgs];
    UINT convertedCount_ = 0;
};

}  // namespace zummer
