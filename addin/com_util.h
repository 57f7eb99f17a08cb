// Stores into the automation out-parameters of the contract.
#pragma once

#include "owners.h"

namespace zummer {

// Replaces the text an in/out BSTR parameter holds with a fresh copy of `text`.
inline HRESULT StoreText(BSTR* out, const wchar_t* text) {
    BSTR copy = SysAllocString(text);
    if (!copy) return E_OUTOFMEMORY;
    SysFreeString(*out);
    *out = copy;
    return S_OK;
}

// Clears a variant out-parameter and leaves Null in it. A variant holding a type that
// VariantClear does not know is overwritten all the same.
inline void StoreNull(VARIANT* out) {
    VariantClear(out);
    V_VT(out) = VT_NULL;
}

}  // namespace zummer
