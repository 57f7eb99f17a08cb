/*
 * Builds the VARIANT and SAFEARRAY arguments that tests hand to automation code, and reads back
 * what comes out. The value makers and array factories return owning wrappers, whose raw VARIANTs
 * can then be passed to a late-bound call. That call resolves a name and invokes it as a script
 * host would, gathering the result code and exception details in one outcome. Array snapshots are
 * plain bytes, so two taken at different times can be compared.
 */
#include "automation.h"

#include <cstring>

namespace test {

Variant Long(long value) { Variant r; V_VT(r.get()) = VT_I4; V_I4(r.get()) = value; return r; }
Variant Short(short value) { Variant r; V_VT(r.get()) = VT_I2; V_I2(r.get()) = value; return r; }
Variant Double(double value) { Variant r; V_VT(r.get()) = VT_R8; V_R8(r.get()) = value; return r; }
Variant Str(const wchar_t* text) { Variant r; V_VT(r.get()) = VT_BSTR; V_BSTR(r.get()) = SysAllocString(text); return r; }
Variant Str(const std::wstring& text) {
    Variant r;
    V_VT(r.get()) = VT_BSTR;
    V_BSTR(r.get()) = BstrOf(text).release();
    return r;
}
Variant Bool(bool value) { Variant r; V_VT(r.get()) = VT_BOOL; V_BOOL(r.get()) = value ? VARIANT_TRUE : VARIANT_FALSE; return r; }
Variant Null() { Variant r; V_VT(r.get()) = VT_NULL; return r; }
Variant Empty() { return Variant(); }

// A locked SAFEARRAY cannot be destroyed, so locks left on it are undone here, before the member
// array_ is itself destroyed. A failing unlock ends the loop.
Array::~Array() {
    SAFEARRAY* psa = array_.get();
    if (!psa) return;
    while (psa->cLocks > 0 && SUCCEEDED(SafeArrayUnlock(psa))) {
    }
}

Array Array::Vector(LONG lowerBound, std::initializer_list<Variant> elements) {
    return Vector(lowerBound, std::vector<Variant>(elements));
}

Array Array::Vector(LONG lowerBound, const std::vector<Variant>& elements) {
    Array a(SafeArrayCreateVector(VT_VARIANT, lowerBound, static_cast<ULONG>(elements.size())));
    for (size_t i = 0; i < elements.size(); ++i) {
        VARIANT* slot = static_cast<VARIANT*>(a.get()->pvData) + i;
        // VariantCopy clears its destination first, which is harmless because a new vector's slots
        // are zeroed, that is VT_EMPTY.
        VariantCopy(slot, const_cast<VARIANT*>(elements[i].get()));
    }
    return a;
}

// Each dimension gets `count` elements from lower bound 0, so Dims(2, 3) holds 9. `dims` must not
// exceed 3, the size of `bounds`.
Array Array::Dims(UINT dims, ULONG count) {
    SAFEARRAYBOUND bounds[3] = {{count, 0}, {count, 0}, {count, 0}};
    return Array(SafeArrayCreate(VT_VARIANT, dims, bounds));
}

Array Array::OfType(VARTYPE vt, LONG lowerBound, ULONG count) {
    return Array(SafeArrayCreateVector(vt, lowerBound, count));
}

// For one-dimensional VARIANT arrays; the index is not checked. With lower bound 1, index 1 gives
// slot 0.
VARIANT& Array::at(LONG index) const {
    SAFEARRAY* psa = array_.get();
    return static_cast<VARIANT*>(psa->pvData)[static_cast<long long>(index) - psa->rgsabound[0].lLbound];
}

// The descriptor's bytes include the lock count, so a lock left behind shows up. Elements are
// copied shallowly: for a BSTR, the pointer and not its text.
std::vector<unsigned char> Snapshot(SAFEARRAY* psa) {
    std::vector<unsigned char> bytes;
    if (!psa) return bytes;
    const unsigned char* descriptor = reinterpret_cast<const unsigned char*>(psa);
    // SAFEARRAY holds one bound itself; a descriptor of no dimensions still has that one.
    const size_t extraBounds = psa->cDims > 1 ? psa->cDims - 1u : 0u;
    bytes.assign(descriptor, descriptor + sizeof(SAFEARRAY) + extraBounds * sizeof(SAFEARRAYBOUND));
    ULONG elements = psa->cDims ? 1 : 0;
    for (USHORT d = 0; d < psa->cDims; ++d) elements *= psa->rgsabound[d].cElements;
    const unsigned char* data = static_cast<const unsigned char*>(psa->pvData);
    if (data) bytes.insert(bytes.end(), data, data + static_cast<size_t>(elements) * psa->cbElements);
    return bytes;
}

// The length comes from the BSTR, so embedded null characters survive.
std::wstring TextOf(BSTR s) { return s ? std::wstring(s, SysStringLen(s)) : std::wstring(); }

std::wstring TextOf(const VARIANT& v) { return V_VT(&v) == VT_BSTR ? TextOf(V_BSTR(&v)) : std::wstring(); }

LateOutcome LateCall(IDispatch* object, const wchar_t* name, std::vector<VARIANT> args, VARIANT* result, LCID lcid) {
    LateOutcome out;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = DISPID_UNKNOWN;
    out.hr = object->GetIDsOfNames(IID_NULL, names, 1, lcid, &id);
    if (FAILED(out.hr)) return out;
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());  // dispatch takes the last argument first
    DISPPARAMS params = {reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    zummer::UniqueExcepInfo exception;
    out.hr = object->Invoke(id, IID_NULL, lcid, DISPATCH_METHOD, &params, result, exception.get(), &out.argError);
    // A server may postpone filling in the exception; its fields are complete only after this
    // callback.
    if (exception->pfnDeferredFillIn) exception->pfnDeferredFillIn(exception.get());
    out.scode = exception->scode;
    out.source = TextOf(exception->bstrSource);
    out.description = TextOf(exception->bstrDescription);
    return out;
}

}  // namespace test
