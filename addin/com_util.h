// Small owners for the automation types, so that nothing is freed by hand.
#pragma once

#include <windows.h>
#include <oleauto.h>
#include <wrl/client.h>

namespace zummer {

using Microsoft::WRL::ComPtr;

class UniqueBstr {
public:
    UniqueBstr() = default;
    explicit UniqueBstr(BSTR s) : s_(s) {}
    UniqueBstr(const UniqueBstr&) = delete;
    UniqueBstr& operator=(const UniqueBstr&) = delete;
    ~UniqueBstr() { SysFreeString(s_); }
    BSTR get() const { return s_; }
    BSTR release() { BSTR s = s_; s_ = nullptr; return s; }
private:
    BSTR s_ = nullptr;
};

class UniqueVariant {
public:
    UniqueVariant() { VariantInit(&v_); }
    UniqueVariant(const UniqueVariant&) = delete;
    UniqueVariant& operator=(const UniqueVariant&) = delete;
    ~UniqueVariant() { VariantClear(&v_); }
    VARIANT* get() { return &v_; }
    const VARIANT& operator*() const { return v_; }
private:
    VARIANT v_;
};

// Keeps a SAFEARRAY locked (its data in place, not destroyable) for a scope.
class SafeArrayLockGuard {
public:
    explicit SafeArrayLockGuard(SAFEARRAY* psa) : psa_(SUCCEEDED(SafeArrayLock(psa)) ? psa : nullptr) {}
    SafeArrayLockGuard(const SafeArrayLockGuard&) = delete;
    SafeArrayLockGuard& operator=(const SafeArrayLockGuard&) = delete;
    ~SafeArrayLockGuard() { if (psa_) SafeArrayUnlock(psa_); }
    bool locked() const { return psa_ != nullptr; }
private:
    SAFEARRAY* psa_;
};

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
