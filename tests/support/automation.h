// Test helpers over the real automation types: owned arrays and variants, snapshots.
#pragma once

#include <windows.h>
#include <oleauto.h>
#include <wrl/client.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace test {

using Microsoft::WRL::ComPtr;

// A VARIANT that clears itself.
struct Variant {
    VARIANT v;
    Variant() { VariantInit(&v); }
    Variant(const Variant& other) { VariantInit(&v); VariantCopy(&v, const_cast<VARIANT*>(&other.v)); }
    Variant& operator=(const Variant& other) { VariantCopy(&v, const_cast<VARIANT*>(&other.v)); return *this; }
    ~Variant() { VariantClear(&v); }
    VARIANT* operator&() { return &v; }
};
Variant Long(long value);
Variant Short(short value);
Variant Double(double value);
Variant Str(const wchar_t* text);
Variant Str(const std::wstring& text);
Variant Bool(bool value);
Variant Null();
Variant Empty();

// A BSTR that frees itself.
struct Bstr {
    BSTR s = nullptr;
    Bstr() = default;
    explicit Bstr(const wchar_t* text) : s(SysAllocString(text)) {}
    explicit Bstr(const std::wstring& text) : s(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    ~Bstr() { SysFreeString(s); }
    std::wstring str() const { return s ? std::wstring(s, SysStringLen(s)) : std::wstring(); }
};

// A SAFEARRAY that destroys itself (unlocking it first if a test locked it).
class Array {
public:
    Array() = default;
    explicit Array(SAFEARRAY* psa) : psa_(psa) {}
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;
    Array(Array&& other) noexcept : psa_(other.psa_) { other.psa_ = nullptr; }
    Array& operator=(Array&& other) noexcept { std::swap(psa_, other.psa_); return *this; }
    ~Array();
    SAFEARRAY* get() const { return psa_; }
    SAFEARRAY** put() { return &psa_; }

    // A one-dimensional variant array with the given lower bound and elements.
    static Array Vector(LONG lowerBound, std::initializer_list<Variant> elements);
    static Array Vector(LONG lowerBound, const std::vector<Variant>& elements);
    // A variant array of `dims` dimensions of `count` elements each, lower bounds 0.
    static Array Dims(UINT dims, ULONG count);
    // A one-dimensional array of another element type.
    static Array OfType(VARTYPE vt, LONG lowerBound, ULONG count);

    // The element at absolute index `index` of a one-dimensional variant array.
    VARIANT& at(LONG index) const;

private:
    SAFEARRAY* psa_ = nullptr;
};

// A byte-for-byte picture of an array (descriptor and data), to show it was not changed.
std::vector<unsigned char> Snapshot(SAFEARRAY* psa);

std::wstring TextOf(const VARIANT& v);  // V_BSTR of a VT_BSTR variant, else empty

}  // namespace test
