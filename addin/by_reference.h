// The arguments of a dispatch call, checked and made safe before the member is called.
//
// The platform's ITypeInfo::Invoke trusts the call's shape (under Wine it reads a null array
// of named DISPIDs, reads through null references, leaks its copies when arguments are
// missing) and converts a by-value argument given for a pointer parameter in place, freeing
// what the caller owns. And it refuses VT_BYREF | VT_VARIANT, the way script clients pass a
// variable, for the typed in/out parameters (BSTR*, long*, SAFEARRAY(VARIANT)*).
// DispatchArguments checks the call against the member's shape and hands on arguments that
// the platform can only read or write where the caller meant it:
//   - a variable by reference reaches a typed parameter as a reference to its own value, or
//     to a temporary converted from it that is stored back when the member succeeded;
//   - a by-value argument for a pointer parameter reaches the member as a temporary copy, and
//     what the member writes there is dropped;
//   - a value that the platform would convert for a value parameter is converted here first
//     (a conversion that fails after another's would leave the platform's copies behind);
//   - an argument for a VARIANT value parameter (or a [vararg] one) is copied here, so that
//     the platform's own copy cannot fail;
//   - every other argument is passed as it came, with no copy when nothing needs one.
// After that each argument is of its parameter's type, and the member is called through the
// virtual table (CallDirect) as ITypeInfo::Invoke would call it, or, when the object cannot
// call it itself, by ITypeInfo::Invoke with the copy that PlatformParams gives.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include "type_info.h"

namespace zummer {

class DispatchArguments {
public:
    // References followed from an argument to the variant that holds its value.
    static constexpr UINT kMaxChain = 16;

    DispatchArguments() = default;
    DispatchArguments(const DispatchArguments&) = delete;
    DispatchArguments& operator=(const DispatchArguments&) = delete;
    ~DispatchArguments();

    // Checks `params` against `member` and prepares what to pass. A named DISPID_PROPERTYPUT
    // stands for the member's last parameter, as ITypeInfo::Invoke binds it. Failures, before
    // anything of the caller's is changed:
    //   E_INVALIDARG         no argument array with arguments, more named arguments than
    //                        arguments, or no array of named DISPIDs with named arguments;
    //   DISP_E_BADPARAMCOUNT more or fewer arguments than the member takes, or a named one for
    //                        its [retval] parameter (as the platform counts it);
    //   DISP_E_PARAMNOTFOUND a named DISPID the member lacks (or names twice), or a parameter
    //                        that may not be left out and has no argument;
    //   DISP_E_TYPEMISMATCH  a null reference, a chain of references longer than kMaxChain
    //                        (a cycle), or a chain that ends in a typed reference of another
    //                        type than the parameter's;
    //   E_OUTOFMEMORY        no room for the copies of a long argument list;
    //   a conversion's own failure for a value that does not convert to the parameter's type.
    // The named DISPID and the last two name the argument in *argError (an index into rgvarg).
    HRESULT Prepare(const MemberShape& member, const DISPPARAMS& params, UINT* argError);

    // What Prepare failed on, for the error object (a text of contract.h).
    const wchar_t* Failure() const { return failure_; }

    // For ITypeInfo::Invoke: a copy of the prepared arguments in arrays of this object's own
    // (named ones by their parameter's position), so that the platform neither writes into
    // the caller's array nor converts anything the caller owns.
    DISPPARAMS* PlatformParams();

    // Calls a `direct` member on `object` (the interface the member belongs to) through its
    // virtual table with the prepared arguments, answering as ITypeInfo::Invoke does: S_OK
    // with the [retval] value in *result (when given); a member's failure as DISP_E_EXCEPTION
    // with *exception (when given) filled from the error object the member set.
    HRESULT CallDirect(void* object, const MemberShape& member, VARIANT* result, EXCEPINFO* exception);

    // After the call: when the member succeeded, each converted variable receives what the
    // member wrote; otherwise every temporary is dropped and the caller's variables stay.
    void Finish(bool succeeded);

private:
    struct Temporary {
        VARIANT* target;  // the caller's variable to store into, or null: dropped
        VARIANT value;
    };
    static constexpr USHORT kNoArgument = 0xFFFF;
    static constexpr UINT kInline = MemberShape::kMaxDirectParams;  // arguments kept without the heap

    // Room for `args` arguments of a member of `params` parameters: inline, or else on the heap.
    HRESULT Reserve(UINT args, UINT params) {
        return args <= kInline && params <= kInline ? S_OK : ReserveHeap(args, params);
    }
    HRESULT ReserveHeap(UINT args, UINT params);
    HRESULT PrepareArgument(UINT index, const ParamShape& param, UINT* argError);
    HRESULT PrepareVariantReference(UINT index, const ParamShape& param, UINT* argError);
    // `source` holds the value for a value parameter; `references` variant references led to
    // it from the argument (0: it is the argument).
    HRESULT PrepareValue(UINT index, VARIANT* source, UINT references, const ParamShape& param, UINT* argError);
    HRESULT Refuse(HRESULT hr, const wchar_t* failure, UINT index, UINT* argError);
    VARIANTARG& Own(UINT index);  // the argument in the copy handed on, made on first need
    Temporary& NewTemporary(VARIANT* target);

    DISPPARAMS* params_ = nullptr;
    const DISPPARAMS* callers_ = nullptr;
    DISPPARAMS copy_ = {};
    // Each of these has room for the call's arguments (argOf_: the member's parameters); in
    // the inline arrays below, or in one block of the process heap for a longer list.
    VARIANTARG* args_ = inlineArgs_;
    Temporary* temporaries_ = inlineTemporaries_;
    USHORT* paramOf_ = inlineParamOf_;  // the parameter of each argument (kNoArgument: a [vararg] one)
    USHORT* argOf_ = inlineArgOf_;      // the argument (index into rgvarg) of each parameter
    DISPID* named_ = inlineNamed_;      // the named arguments' positions, for PlatformParams
    void* heap_ = nullptr;
    UINT temporaryCount_ = 0;
    const wchar_t* failure_ = nullptr;
    VARIANTARG inlineArgs_[kInline];
    Temporary inlineTemporaries_[kInline];
    USHORT inlineParamOf_[kInline];
    USHORT inlineArgOf_[kInline];
    DISPID inlineNamed_[kInline];
};

}  // namespace zummer
