// Test helpers over the real automation types: owned arrays and variants, snapshots.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "owners.h"

namespace test {

// The shared owners, by the names the tests use.
using zummer::ComPtr;
using Variant = zummer::UniqueVariant;
using Bstr = zummer::UniqueBstr;
using zummer::BstrOf;

Variant Long(long value);
Variant Short(short value);
Variant Double(double value);
Variant Str(const wchar_t* text);
Variant Str(const std::wstring& text);
Variant Bool(bool value);
Variant Null();
Variant Empty();

// A SAFEARRAY that destroys itself (unlocking it first if a test locked it).
class Array {
public:
    Array() = default;
    explicit Array(SAFEARRAY* psa) : array_(psa) {}
    Array(Array&&) = default;
    Array& operator=(Array&& other) noexcept {  // the old array goes with `other`, unlocked first
        std::swap(array_, other.array_);
        return *this;
    }
    ~Array();
    SAFEARRAY* get() const { return array_.get(); }
    // For an in/out parameter: the array stays, for the callee to read and replace.
    SAFEARRAY** addressof() { return array_.addressof(); }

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
    zummer::UniqueSafeArray array_;
};

// A byte-for-byte picture of an array (descriptor and data), to show it was not changed.
std::vector<unsigned char> Snapshot(SAFEARRAY* psa);

std::wstring TextOf(BSTR s);            // the text, empty for null
std::wstring TextOf(const VARIANT& v);  // V_BSTR of a VT_BSTR variant, else empty

// What a late-bound call gave back: Invoke's HRESULT (or GetIDsOfNames' when the name did not
// resolve) and what its EXCEPINFO and argument-error index carried.
struct LateOutcome {
    HRESULT hr = E_FAIL;
    SCODE scode = S_OK;
    UINT argError = ~0u;
    std::wstring source, description;
};

// Calls `name` on `object` as a method with `args` given first argument first (VARIANTs that may
// be VT_BYREF), the result into `result` (may be null). A deferred EXCEPINFO is filled in first.
LateOutcome LateCall(IDispatch* object, const wchar_t* name, std::vector<VARIANT> args, VARIANT* result,
                     LCID lcid = 0);

}  // namespace test
