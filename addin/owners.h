// Owners of the platform's resources, one kind each, for the DLL, addin-host and the tests alike:
// nothing is freed by hand. They throw nothing (the DLL is built without exceptions) and need no
// C++ library beyond the Windows SDK headers and WRL's ComPtr.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wrl/client.h>

namespace zummer {

using Microsoft::WRL::ComPtr;

// A BSTR, freed with SysFreeString. The constructor takes ownership of a string already made.
class UniqueBstr {
public:
    UniqueBstr() = default;
    explicit UniqueBstr(BSTR s) : s_(s) {}
    UniqueBstr(const UniqueBstr&) = delete;
    UniqueBstr& operator=(const UniqueBstr&) = delete;
    UniqueBstr(UniqueBstr&& other) noexcept : s_(other.release()) {}
    UniqueBstr& operator=(UniqueBstr&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~UniqueBstr() { SysFreeString(s_); }

    BSTR get() const { return s_; }
    UINT length() const { return SysStringLen(s_); }
    // For an out-parameter: the string held so far is freed first.
    BSTR* put() {
        reset();
        return &s_;
    }
    // For an in/out parameter: the string stays, for the callee to read and replace.
    BSTR* addressof() { return &s_; }
    BSTR release() {
        BSTR s = s_;
        s_ = nullptr;
        return s;
    }
    void reset(BSTR s = nullptr) {
        SysFreeString(s_);
        s_ = s;
    }

private:
    BSTR s_ = nullptr;
};

// A copy of `text`: a std::wstring or any other run of wide characters with data() and size(),
// or a terminated string. It holds null when out of memory.
template <class Text>
UniqueBstr BstrOf(const Text& text) {
    return UniqueBstr(SysAllocStringLen(text.data(), static_cast<UINT>(text.size())));
}
inline UniqueBstr BstrOf(const wchar_t* text) { return UniqueBstr(SysAllocString(text)); }

// A VARIANT, cleared with VariantClear. A copy is made with VariantCopy; one that fails (out of
// memory) is left Empty: where that matters, call VariantCopy and look at its result.
class UniqueVariant {
public:
    UniqueVariant() { VariantInit(&v_); }
    UniqueVariant(const UniqueVariant& other) {
        VariantInit(&v_);
        VariantCopy(&v_, const_cast<VARIANT*>(&other.v_));  // the SDK's source is not const
    }
    UniqueVariant& operator=(const UniqueVariant& other) {
        if (this != &other && FAILED(VariantCopy(&v_, const_cast<VARIANT*>(&other.v_)))) VariantInit(&v_);
        return *this;
    }
    UniqueVariant(UniqueVariant&& other) noexcept : v_(other.v_) { VariantInit(&other.v_); }
    UniqueVariant& operator=(UniqueVariant&& other) noexcept {
        if (this != &other) {
            VariantClear(&v_);
            v_ = other.v_;
            VariantInit(&other.v_);
        }
        return *this;
    }
    ~UniqueVariant() { VariantClear(&v_); }

    VARIANT* get() { return &v_; }
    const VARIANT* get() const { return &v_; }
    VARIANT& operator*() { return v_; }
    const VARIANT& operator*() const { return v_; }
    // Hands the variant over to the caller, leaving Empty here.
    VARIANT release() {
        VARIANT v = v_;
        VariantInit(&v_);
        return v;
    }

private:
    VARIANT v_;
};

// An EXCEPINFO for an Invoke to fill: the texts it holds are freed when the owner goes.
class UniqueExcepInfo {
public:
    UniqueExcepInfo() = default;
    UniqueExcepInfo(const UniqueExcepInfo&) = delete;
    UniqueExcepInfo& operator=(const UniqueExcepInfo&) = delete;
    ~UniqueExcepInfo() { reset(); }

    EXCEPINFO* get() { return &e_; }
    EXCEPINFO* operator->() { return &e_; }
    const EXCEPINFO* operator->() const { return &e_; }
    void reset() {
        SysFreeString(e_.bstrSource);
        SysFreeString(e_.bstrDescription);
        SysFreeString(e_.bstrHelpFile);
        e_ = EXCEPINFO();
    }

private:
    EXCEPINFO e_ = {};
};

// A SAFEARRAY, destroyed with SafeArrayDestroy (which fails, and leaves it, while it is locked).
class UniqueSafeArray {
public:
    UniqueSafeArray() = default;
    explicit UniqueSafeArray(SAFEARRAY* psa) : psa_(psa) {}
    UniqueSafeArray(const UniqueSafeArray&) = delete;
    UniqueSafeArray& operator=(const UniqueSafeArray&) = delete;
    UniqueSafeArray(UniqueSafeArray&& other) noexcept : psa_(other.release()) {}
    UniqueSafeArray& operator=(UniqueSafeArray&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~UniqueSafeArray() { reset(); }

    SAFEARRAY* get() const { return psa_; }
    // For an out-parameter: the array held so far is destroyed first.
    SAFEARRAY** put() {
        reset();
        return &psa_;
    }
    // For an in/out parameter: the array stays, for the callee to read and replace.
    SAFEARRAY** addressof() { return &psa_; }
    SAFEARRAY* release() {
        SAFEARRAY* psa = psa_;
        psa_ = nullptr;
        return psa;
    }
    void reset(SAFEARRAY* psa = nullptr) {
        if (psa_) SafeArrayDestroy(psa_);
        psa_ = psa;
    }

private:
    SAFEARRAY* psa_ = nullptr;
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

// An open registry key, closed with RegCloseKey.
class UniqueKey {
public:
    UniqueKey() = default;
    explicit UniqueKey(HKEY key) : key_(key) {}
    UniqueKey(const UniqueKey&) = delete;
    UniqueKey& operator=(const UniqueKey&) = delete;
    UniqueKey(UniqueKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
    UniqueKey& operator=(UniqueKey&& other) noexcept {
        if (this != &other) {
            reset();
            key_ = other.key_;
            other.key_ = nullptr;
        }
        return *this;
    }
    ~UniqueKey() { reset(); }

    HKEY get() const { return key_; }
    // For an out-parameter: the key held so far is closed first.
    HKEY* put() {
        reset();
        return &key_;
    }
    void reset() {
        if (key_) RegCloseKey(key_);
        key_ = nullptr;
    }

private:
    HKEY key_ = nullptr;
};

// Whether `key` below `root` can be opened (in the registry view that `view` names, if any).
inline bool KeyExists(HKEY root, const wchar_t* key, REGSAM view = 0) {
    UniqueKey hkey;
    return RegOpenKeyExW(root, key, 0, KEY_QUERY_VALUE | view, hkey.put()) == ERROR_SUCCESS;
}

// COM initialised on this thread for a scope. CoInitializeEx's S_FALSE (COM was initialised
// already) is balanced too; a failure (another apartment model) is not, as COM requires.
class ComScope {
public:
    explicit ComScope(DWORD model) : hr_(CoInitializeEx(nullptr, model)) {}
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    ~ComScope() { end(); }

    HRESULT result() const { return hr_; }
    bool initialized() const { return SUCCEEDED(hr_); }
    // Uninitialises before the scope ends (for a caller that must watch CoUninitialize run).
    void end() {
        if (SUCCEEDED(hr_)) CoUninitialize();
        hr_ = CO_E_NOTINITIALIZED;
    }

private:
    HRESULT hr_;
};

// A description that a type information or library lends (TYPEATTR, FUNCDESC, VARDESC,
// TLIBATTR), given back to it when the owner goes. The owner keeps a reference to the lender.
inline HRESULT Lend(ITypeInfo* info, TYPEATTR** out) { return info->GetTypeAttr(out); }
inline HRESULT Lend(ITypeInfo* info, UINT index, FUNCDESC** out) { return info->GetFuncDesc(index, out); }
inline HRESULT Lend(ITypeInfo* info, UINT index, VARDESC** out) { return info->GetVarDesc(index, out); }
inline HRESULT Lend(ITypeLib* library, TLIBATTR** out) { return library->GetLibAttr(out); }
inline void GiveBack(ITypeInfo* info, TYPEATTR* desc) { info->ReleaseTypeAttr(desc); }
inline void GiveBack(ITypeInfo* info, FUNCDESC* desc) { info->ReleaseFuncDesc(desc); }
inline void GiveBack(ITypeInfo* info, VARDESC* desc) { info->ReleaseVarDesc(desc); }
inline void GiveBack(ITypeLib* library, TLIBATTR* desc) { library->ReleaseTLibAttr(desc); }

template <class Lender, class Desc>
class Lent {
public:
    Lent() = default;
    Lent(const Lent&) = delete;
    Lent& operator=(const Lent&) = delete;
    ~Lent() { reset(); }

    // Reads the description (of member `index`, for a function or variable); on failure the
    // owner holds none.
    template <class... Index>
    HRESULT Read(Lender* lender, Index... index) {
        reset();
        if (!lender) return E_POINTER;
        const HRESULT hr = Lend(lender, index..., &desc_);
        if (FAILED(hr) || !desc_) {
            desc_ = nullptr;
            return FAILED(hr) ? hr : E_UNEXPECTED;
        }
        lender_ = lender;
        return hr;
    }
    void reset() {
        if (desc_) GiveBack(lender_.Get(), desc_);
        desc_ = nullptr;
        lender_.Reset();
    }

    explicit operator bool() const { return desc_ != nullptr; }
    const Desc* get() const { return desc_; }
    const Desc* operator->() const { return desc_; }
    const Desc& operator*() const { return *desc_; }

private:
    ComPtr<Lender> lender_;
    Desc* desc_ = nullptr;
};

using TypeAttr = Lent<ITypeInfo, TYPEATTR>;
using FuncDesc = Lent<ITypeInfo, FUNCDESC>;
using VarDesc = Lent<ITypeInfo, VARDESC>;
using LibAttr = Lent<ITypeLib, TLIBATTR>;

}  // namespace zummer
