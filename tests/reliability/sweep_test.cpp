// Bad input through the shipped DLL: CallAsProc and GetInfo with elements of every VARTYPE a
// host can pass and arrays of the shapes in a table, each outcome checked against the HRESULT
// the table gives for the shape and what VariantChangeType says for the same elements; null pointers; very long and ill-formed texts.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "heap_usage.h"
#include "shipped.h"
#include "zummer_dispids.h"
#include "shipped_dll.h"

namespace test {
namespace {

// An object whose default member (DISPID_VALUE) answers with a fixed value or fails, as the
// host's objects do when a script passes one. Static: its references are counted, never freed.
class ValueObject : public IDispatch {
public:
    ValueObject(Variant value, HRESULT failure, bool dispatch) : value_(value), failure_(failure), dispatch_(dispatch) {}
    LONG refs() const { return refs_; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        *object = nullptr;
        if (iid == IID_IUnknown || (dispatch_ && iid == IID_IDispatch)) *object = static_cast<IDispatch*>(this);
        if (!*object) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs_); }
    ULONG STDMETHODCALLTYPE Release() override { return InterlockedDecrement(&refs_); }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override { *count = 0; return S_OK; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override { *info = nullptr; return DISP_E_BADINDEX; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return DISP_E_UNKNOWNNAME; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result, EXCEPINFO* exception,
                                     UINT*) override {
        if (id != DISPID_VALUE) return DISP_E_MEMBERNOTFOUND;
        if (failure_ == DISP_E_EXCEPTION && exception) {
            exception->scode = E_FAIL;
            exception->bstrDescription = SysAllocString(L"default member failed");
        }
        if (FAILED(failure_)) return failure_;
        return result ? VariantCopy(result, value_.get()) : S_OK;
    }

private:
    Variant value_;
    HRESULT failure_;
    bool dispatch_;
    LONG refs_ = 0;
};

ValueObject gives440(Long(440), S_OK, true);
ValueObject givesText(Str(L"abc"), S_OK, true);
ValueObject givesNumberText(Str(L" 250 "), S_OK, true);
ValueObject fails(Empty(), E_FAIL, true);
ValueObject raises(Empty(), DISP_E_EXCEPTION, true);
ValueObject unknownOnly(Long(440), S_OK, false);
ValueObject* const kObjects[] = {&gives440, &givesText, &givesNumberText, &fails, &raises, &unknownOnly};

// Storage that BYREF elements point at; static, so it outlives every array.
LONG refLong = 250;
SHORT refShort = -1;
DOUBLE refDouble = 100.5;
VARIANT_BOOL refBool = VARIANT_TRUE;
CY refCy = {{4405000, 0}};  // 440.5
DATE refDate = 1.5;
DECIMAL refDecimal;
BSTR refText = nullptr;
BSTR refBadText = nullptr;
IDispatch* refDispatch = &gives440;
Variant refVariantLong = Long(440);
Variant refVariantText = Str(L"x");
Variant refVariantNull = Null();
Variant refVariantByRef;  // a BYREF variant pointing at a BYREF long

DECIMAL Decimal(ULONGLONG magnitude, BYTE scale, bool negative, ULONG high = 0) {
    DECIMAL d = {};
    d.Lo64 = magnitude;
    d.Hi32 = high;
    d.scale = scale;
    d.sign = negative ? DECIMAL_NEG : 0;
    return d;
}

struct Kind {
    std::string name;
    std::function<void(VARIANT*)> make;  // fills an empty VARIANT in place
};

template <class Set>
Kind Simple(std::string name, VARTYPE vt, Set set) {
    return {std::move(name), [vt, set](VARIANT* v) { set(v); V_VT(v) = vt; }};
}

Kind Text(std::string name, std::wstring text) {
    return {std::move(name), [text](VARIANT* v) {
                V_VT(v) = VT_BSTR;
                V_BSTR(v) = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
            }};
}

Kind Object(std::string name, VARTYPE vt, ValueObject* object) {
    return {std::move(name), [vt, object](VARIANT* v) {
                V_VT(v) = vt;
                if (object) object->AddRef();
                if (vt == VT_DISPATCH) V_DISPATCH(v) = object;
                else V_UNKNOWN(v) = object;
            }};
}

Kind ByRef(std::string name, VARTYPE vt, void* target) {
    return {std::move(name), [vt, target](VARIANT* v) { V_VT(v) = VT_BYREF | vt; V_BYREF(v) = target; }};
}

// Every kind of element a host can put into the argument array.
const std::vector<Kind>& Kinds() {
    static const std::vector<Kind> kinds = [] {
        refDecimal = Decimal(2500, 1, false);  // 250.0
        refText = SysAllocString(L"600");
        refBadText = SysAllocString(L"six hundred");
        V_VT(refVariantByRef.get()) = VT_BYREF | VT_I4;
        V_BYREF(refVariantByRef.get()) = &refLong;
        std::vector<Kind> k;
        k.push_back({"Empty", [](VARIANT* v) { V_VT(v) = VT_EMPTY; }});
        k.push_back({"Null", [](VARIANT* v) { V_VT(v) = VT_NULL; }});
        for (int x : {-128, 0, 127}) k.push_back(Simple("I1 " + std::to_string(x), VT_I1, [x](VARIANT* v) { V_I1(v) = static_cast<CHAR>(x); }));
        for (int x : {0, 255}) k.push_back(Simple("UI1 " + std::to_string(x), VT_UI1, [x](VARIANT* v) { V_UI1(v) = static_cast<BYTE>(x); }));
        for (int x : {-32768, -1, 600}) k.push_back(Simple("I2 " + std::to_string(x), VT_I2, [x](VARIANT* v) { V_I2(v) = static_cast<SHORT>(x); }));
        k.push_back(Simple("UI2 65535", VT_UI2, [](VARIANT* v) { V_UI2(v) = 65535; }));
        for (LONG x : {LONG_MIN, -1L, 440L, LONG_MAX}) k.push_back(Simple("I4 " + std::to_string(x), VT_I4, [x](VARIANT* v) { V_I4(v) = x; }));
        for (ULONG x : {0UL, 2147483647UL, 2147483648UL, 4294967295UL})
            k.push_back(Simple("UI4 " + std::to_string(x), VT_UI4, [x](VARIANT* v) { V_UI4(v) = x; }));
        k.push_back(Simple("INT -7", VT_INT, [](VARIANT* v) { V_INT(v) = -7; }));
        k.push_back(Simple("UINT 3000000000", VT_UINT, [](VARIANT* v) { V_UINT(v) = 3000000000u; }));
        for (LONGLONG x : {LONGLONG(LONG_MIN), LONGLONG(LONG_MIN) - 1, 440LL, LONGLONG(LONG_MAX) + 1, LLONG_MIN})
            k.push_back(Simple("I8 " + std::to_string(x), VT_I8, [x](VARIANT* v) { V_I8(v) = x; }));
        for (ULONGLONG x : {250ULL, 2147483648ULL, ULLONG_MAX})
            k.push_back(Simple("UI8 " + std::to_string(x), VT_UI8, [x](VARIANT* v) { V_UI8(v) = x; }));
        for (float x : {100.5f, 101.5f, -0.0f, 3e9f, NAN, INFINITY})
            k.push_back(Simple("R4 " + std::to_string(x), VT_R4, [x](VARIANT* v) { V_R4(v) = x; }));
        for (double x : {0.5, 1.5, 2.5, -2.5, 100.5, 440.49, 2147483647.4, -2147483648.4, 2147483648.0, 1e300, -1e300,
                         double(NAN), double(INFINITY), -double(INFINITY), 4.9e-324})
            k.push_back(Simple("R8 " + std::to_string(x), VT_R8, [x](VARIANT* v) { V_R8(v) = x; }));
        for (LONGLONG x : {4405000LL, -5000LL, 25000LL, LLONG_MAX, LLONG_MIN})
            k.push_back(Simple("CY " + std::to_string(x), VT_CY, [x](VARIANT* v) { V_CY(v).int64 = x; }));
        for (double x : {0.0, 440.75, -1.5, 1e10})
            k.push_back(Simple("DATE " + std::to_string(x), VT_DATE, [x](VARIANT* v) { V_DATE(v) = x; }));
        struct { const char* name; DECIMAL value; } decimals[] = {
            {"DECIMAL 440", Decimal(440, 0, false)},        {"DECIMAL 2.5", Decimal(25, 1, false)},
            {"DECIMAL -3.5", Decimal(35, 1, true)},         {"DECIMAL 2^31", Decimal(2147483648ULL, 0, false)},
            {"DECIMAL -2^31", Decimal(2147483648ULL, 0, true)}, {"DECIMAL 2^95", Decimal(0, 0, false, 0x80000000u)},
            {"DECIMAL bad scale", Decimal(1, 29, false)}};
        for (auto& d : decimals) {
            DECIMAL value = d.value;
            k.push_back({d.name, [value](VARIANT* v) { V_DECIMAL(v) = value; V_VT(v) = VT_DECIMAL; }});
        }
        k.push_back(Simple("BOOL true", VT_BOOL, [](VARIANT* v) { V_BOOL(v) = VARIANT_TRUE; }));
        k.push_back(Simple("BOOL false", VT_BOOL, [](VARIANT* v) { V_BOOL(v) = VARIANT_FALSE; }));
        k.push_back(Simple("BOOL 1", VT_BOOL, [](VARIANT* v) { V_BOOL(v) = 1; }));
        k.push_back(Simple("ERROR missing", VT_ERROR, [](VARIANT* v) { V_ERROR(v) = DISP_E_PARAMNOTFOUND; }));
        k.push_back(Simple("ERROR 0", VT_ERROR, [](VARIANT* v) { V_ERROR(v) = 0; }));
        for (const wchar_t* text : {L"600", L" 600 ", L"-1", L"100.5", L"1e3", L"&H1B8", L"2147483648", L"-2147483649",
                                    L"1,000", L"$5", L"", L"abc", L"12abc", L"\u0666\u0660\u0660", L"\xD800", L"6\xDC00",
                                    L"\x0661\x0664\x0660", L"\uFF16\uFF10\uFF10", L"   ", L"+", L"."}) {
            std::string name = "BSTR \"";
            for (const wchar_t* c = text; *c; ++c) name += (*c < 128) ? static_cast<char>(*c) : '?';
            k.push_back(Text(name + "\"", text));
        }
        k.push_back({"BSTR null", [](VARIANT* v) { V_VT(v) = VT_BSTR; V_BSTR(v) = nullptr; }});
        k.push_back(Text("BSTR 64K zeros then 440", std::wstring(65536, L'0') + L"440"));
        k.push_back(Text("BSTR 64K digits", std::wstring(65536, L'9')));
        k.push_back(Text("BSTR 64K letters", std::wstring(65536, L'a')));
        k.push_back(Text("BSTR 440 then NUL then 1", std::wstring(L"440\0" L"1", 5)));
        k.push_back(Object("DISPATCH gives 440", VT_DISPATCH, &gives440));
        k.push_back(Object("DISPATCH gives abc", VT_DISPATCH, &givesText));
        k.push_back(Object("DISPATCH gives \" 250 \"", VT_DISPATCH, &givesNumberText));
        k.push_back(Object("DISPATCH fails", VT_DISPATCH, &fails));
        k.push_back(Object("DISPATCH raises", VT_DISPATCH, &raises));
        k.push_back(Object("DISPATCH null", VT_DISPATCH, nullptr));
        k.push_back(Object("UNKNOWN with dispatch", VT_UNKNOWN, &gives440));
        k.push_back(Object("UNKNOWN only", VT_UNKNOWN, &unknownOnly));
        k.push_back(Object("UNKNOWN null", VT_UNKNOWN, nullptr));
        k.push_back(ByRef("BYREF I4", VT_I4, &refLong));
        k.push_back(ByRef("BYREF I2", VT_I2, &refShort));
        k.push_back(ByRef("BYREF R8", VT_R8, &refDouble));
        k.push_back(ByRef("BYREF BOOL", VT_BOOL, &refBool));
        k.push_back(ByRef("BYREF CY", VT_CY, &refCy));
        k.push_back(ByRef("BYREF DATE", VT_DATE, &refDate));
        k.push_back(ByRef("BYREF DECIMAL", VT_DECIMAL, &refDecimal));
        k.push_back(ByRef("BYREF BSTR 600", VT_BSTR, &refText));
        k.push_back(ByRef("BYREF BSTR bad", VT_BSTR, &refBadText));
        k.push_back(ByRef("BYREF DISPATCH", VT_DISPATCH, &refDispatch));
        k.push_back(ByRef("BYREF VARIANT I4", VT_VARIANT, refVariantLong.get()));
        k.push_back(ByRef("BYREF VARIANT BSTR", VT_VARIANT, refVariantText.get()));
        k.push_back(ByRef("BYREF VARIANT Null", VT_VARIANT, refVariantNull.get()));
        k.push_back(ByRef("BYREF VARIANT BYREF I4", VT_VARIANT, refVariantByRef.get()));
        k.push_back({"ARRAY of I4", [](VARIANT* v) {
                         V_VT(v) = VT_ARRAY | VT_I4;
                         V_ARRAY(v) = SafeArrayCreateVector(VT_I4, 0, 2);
                     }});
        k.push_back(Simple("VOID", VT_VOID, [](VARIANT*) {}));
        k.push_back(Simple("HRESULT", VT_HRESULT, [](VARIANT* v) { V_I4(v) = 440; }));
        k.push_back(Simple("invalid 0x7FF", 0x7FF, [](VARIANT* v) { V_I4(v) = 440; }));
        k.push_back(Simple("RECORD without record", VT_RECORD, [](VARIANT* v) { V_RECORD(v) = nullptr; V_RECORDINFO(v) = nullptr; }));
        return k;
    }();
    return kinds;
}

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

// What CallAsProc must answer for an array whose shape gives `shape` (kShapes, below): a
// failing shape's HRESULT, else the conversion of the duration (index 1) and of the frequency
// (index 0) as VariantChangeType makes them, the elements found by the platform's
// SafeArrayPtrOfIndex.
struct Outcome {
    HRESULT hr;
    bool tone;
    DWORD frequency = 0, duration = 0;
};

VARIANT* ElementAt(SAFEARRAY* psa, LONG index) {
    void* element = nullptr;
    return SUCCEEDED(SafeArrayPtrOfIndex(psa, &index, &element)) ? static_cast<VARIANT*>(element) : nullptr;
}

Outcome ExpectedCall(SAFEARRAY* psa, HRESULT shape) {
    if (FAILED(shape)) return {shape, false};
    Variant duration, frequency;
    HRESULT hr = VariantChangeType(duration.get(), ElementAt(psa, 1), 0, VT_I4);
    if (FAILED(hr)) return {hr, false};
    hr = VariantChangeType(frequency.get(), ElementAt(psa, 0), 0, VT_I4);
    if (FAILED(hr)) return {hr, false};
    return {S_OK, true, static_cast<DWORD>(V_I4(frequency.get())), static_cast<DWORD>(V_I4(duration.get()))};
}

std::vector<LONG> ObjectRefs() {
    std::vector<LONG> refs;
    for (ValueObject* o : kObjects) refs.push_back(o->refs());
    return refs;
}

class Sweep : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(beeps_.installed()) << "the DLL does not import KERNEL32!Beep";
        doc_ = NewDoc();
        ASSERT_TRUE(doc_.extender);
    }

    // Runs CallAsProc on `psa`, whose shape gives `shape`, early-bound (and late-bound when
    // `lateBound`), checking result, tone, the array and the element objects' references.
    // Returns false on a mismatch.
    bool CheckCall(SAFEARRAY* psa, HRESULT shape, const std::string& label, bool lateBound) {
        const Outcome expected = ExpectedCall(psa, shape);
        const std::vector<unsigned char> before = Snapshot(psa);
        const std::vector<LONG> refs = ObjectRefs();
        const USHORT locks = psa ? psa->cLocks : 0;
        bool ok = true;
        for (int route = 0; route < (lateBound ? 2 : 1); ++route) {
            beeps_.reset();
            SAFEARRAY* arg = psa;
            HRESULT hr;
            if (route == 0) {
                hr = doc_.extender->CallAsProc(0, &arg);
            } else {
                Variant method = Long(0);
                VARIANT array;
                V_VT(&array) = VT_BYREF | VT_ARRAY | VT_VARIANT;
                V_ARRAYREF(&array) = &arg;
                SCODE scode = S_OK;
                hr = CallByName(doc_.automation.Get(), L"ILanguageExtender_CallAsProc", {*method, array}, nullptr, &scode);
                if (hr == DISP_E_EXCEPTION) hr = scode;  // the member's own failure, carried in EXCEPINFO
            }
            const char* how = route == 0 ? "early-bound" : "late-bound";
            EXPECT_EQ(Hex(expected.hr), Hex(hr)) << label << " (" << how << ")";
            EXPECT_EQ(expected.tone ? 1 : 0, beeps_.count()) << label << " (" << how << ")";
            if (expected.tone && beeps_.count() == 1) {
                EXPECT_EQ(expected.frequency, beeps_.lastFrequency()) << label;
                EXPECT_EQ(expected.duration, beeps_.lastDuration()) << label;
            }
            EXPECT_EQ(psa, arg) << label << ": the array reference was replaced";
            EXPECT_TRUE(before == Snapshot(psa)) << label << " (" << how << "): the array changed";
            EXPECT_EQ(locks, psa ? psa->cLocks : 0) << label << ": lock count changed";
            EXPECT_EQ(refs, ObjectRefs()) << label << ": element object references changed";
            ok = ok && !testing::Test::HasFailure();
        }
        return ok;
    }

    // Runs GetInfo on `psa`, whose shape gives `expected`: on success element 0 holds "2000"
    // and no other byte changed; on failure nothing changed.
    void CheckInfo(SAFEARRAY* psa, HRESULT expected, const std::string& label) {
        std::vector<unsigned char> before = Snapshot(psa);
        SAFEARRAY* arg = psa;
        HRESULT hr = doc_.initDone->GetInfo(&arg);
        EXPECT_EQ(Hex(expected), Hex(hr)) << label;
        EXPECT_EQ(psa, arg) << label;
        if (FAILED(expected) || FAILED(hr)) {
            EXPECT_TRUE(before == Snapshot(psa)) << label << ": a failing GetInfo changed the array";
            return;
        }
        VARIANT* version = ElementAt(psa, 0);
        ASSERT_TRUE(version) << label;
        EXPECT_EQ(VT_BSTR, V_VT(version)) << label;
        EXPECT_EQ(L"2000", TextOf(*version)) << label;
        // Every other byte is as it was: put the old element back into the picture to compare.
        // The picture holds the descriptor, then the data.
        std::vector<unsigned char> after = Snapshot(psa);
        const size_t data = after.size() - static_cast<size_t>(psa->rgsabound[0].cElements) * psa->cbElements;
        const size_t offset = data + static_cast<size_t>(reinterpret_cast<BYTE*>(version) -
                                                         static_cast<BYTE*>(psa->pvData));
        std::copy(before.begin() + offset, before.begin() + offset + sizeof(VARIANT), after.begin() + offset);
        EXPECT_TRUE(before == after) << label << ": GetInfo changed more than element 0";
    }

    BeepRecorder beeps_{Shipped::Get().module()};
    Doc doc_;
};

// An array to sweep: element type, dimensions, elements per dimension, lower bound, lock.
enum class Elements { Variant, Long, Text, Decimal, UntypedVariantSized, Untyped4 };
const char* Describe(Elements e) {
    switch (e) {
        case Elements::Variant: return "VARIANT";
        case Elements::Long: return "I4";
        case Elements::Text: return "BSTR";
        case Elements::Decimal: return "DECIMAL";
        case Elements::UntypedVariantSized: return "untyped VARIANT-sized";
        case Elements::Untyped4: return "untyped 4-byte";
    }
    return "?";
}

class ShapedArray {
public:
    ShapedArray(Elements type, UINT dims, ULONG count, LONG lowerBound) : type_(type) {
        if (dims == 0) return;  // no array at all
        SAFEARRAYBOUND bounds[3] = {{count, lowerBound}, {count, lowerBound}, {count, lowerBound}};
        if (type == Elements::UntypedVariantSized || type == Elements::Untyped4) {
            if (FAILED(SafeArrayAllocDescriptor(dims, &psa_))) return;
            psa_->cbElements = type == Elements::UntypedVariantSized ? sizeof(VARIANT) : sizeof(LONG);
            for (UINT d = 0; d < dims; ++d) psa_->rgsabound[d] = bounds[d];
            if (FAILED(SafeArrayAllocData(psa_))) { SafeArrayDestroyDescriptor(psa_); psa_ = nullptr; }
            return;
        }
        const VARTYPE vt = type == Elements::Variant ? VT_VARIANT : type == Elements::Long ? VT_I4
                         : type == Elements::Text ? VT_BSTR : VT_DECIMAL;
        psa_ = SafeArrayCreate(vt, dims, bounds);
    }
    ShapedArray(const ShapedArray&) = delete;
    ShapedArray& operator=(const ShapedArray&) = delete;
    ~ShapedArray() {
        if (!psa_) return;
        while (psa_->cLocks) SafeArrayUnlock(psa_);
        if (type_ == Elements::UntypedVariantSized)  // the array does not know its elements are variants
            for (ULONG i = 0; i < Count(); ++i) VariantClear(static_cast<VARIANT*>(psa_->pvData) + i);
        SafeArrayDestroy(psa_);
    }
    SAFEARRAY* get() const { return psa_; }
    ULONG Count() const {
        ULONG n = 1;
        for (USHORT d = 0; d < psa_->cDims; ++d) n *= psa_->rgsabound[d].cElements;
        return n;
    }
    bool HoldsVariants() const { return type_ == Elements::Variant || type_ == Elements::UntypedVariantSized; }
    // Fills element `position` (counted from 0 in memory order) with a kind, or with a plain
    // value of the array's own element type.
    void Fill(ULONG position, const Kind& kind) {
        if (HoldsVariants()) {
            kind.make(static_cast<VARIANT*>(psa_->pvData) + position);
        } else if (type_ == Elements::Long || type_ == Elements::Untyped4) {
            static_cast<LONG*>(psa_->pvData)[position] = 440;
        } else if (type_ == Elements::Text) {
            static_cast<BSTR*>(psa_->pvData)[position] = SysAllocString(L"440");
        } else {
            static_cast<DECIMAL*>(psa_->pvData)[position] = Decimal(440, 0, false);
        }
    }
    void Lock(USHORT times) { for (USHORT i = 0; i < times; ++i) SafeArrayLock(psa_); }

private:
    Elements type_;
    SAFEARRAY* psa_ = nullptr;
};

// Array shapes and what each must give before any element is read: CallAsProc reads indices
// 1 and 0, GetInfo index 0. S_OK: the shape is sound, and the elements decide (VariantChangeType
// judges them). A missing array, more than one dimension and elements that are not variants
// are refused, in that order, before the indices are looked at.
struct Shape {
    Elements type;
    UINT dims;  // 0: no array at all
    ULONG count;
    LONG lowerBound;
    HRESULT callAsProc;
    HRESULT getInfo;
};
constexpr HRESULT kBadIndex = DISP_E_BADINDEX;
constexpr HRESULT kBadType = DISP_E_BADVARTYPE;
const Shape kShapes[] = {
    {Elements::Variant, 0, 0, 0, kBadIndex, kBadIndex},
    // One dimension of variants: indices 0 and 1 present or not.
    {Elements::Variant, 1, 0, 0, kBadIndex, kBadIndex},
    {Elements::Variant, 1, 1, 0, kBadIndex, S_OK},
    {Elements::Variant, 1, 2, 0, S_OK, S_OK},
    {Elements::Variant, 1, 3, 0, S_OK, S_OK},
    {Elements::Variant, 1, 0, -1, kBadIndex, kBadIndex},
    {Elements::Variant, 1, 1, -1, kBadIndex, kBadIndex},
    {Elements::Variant, 1, 2, -1, kBadIndex, S_OK},
    {Elements::Variant, 1, 3, -1, S_OK, S_OK},
    {Elements::Variant, 1, 3, -2, kBadIndex, S_OK},
    {Elements::Variant, 1, 4, -2, S_OK, S_OK},
    {Elements::Variant, 1, 0, 1, kBadIndex, kBadIndex},
    {Elements::Variant, 1, 1, 1, kBadIndex, kBadIndex},
    {Elements::Variant, 1, 3, 1, kBadIndex, kBadIndex},
    {Elements::Variant, 1, 4, 2, kBadIndex, kBadIndex},
    {Elements::Variant, 1, 1, LONG_MIN, kBadIndex, kBadIndex},
    {Elements::Variant, 1, 3, LONG_MIN, kBadIndex, kBadIndex},
    {Elements::Variant, 1, 1, LONG_MAX, kBadIndex, kBadIndex},
    {Elements::Variant, 1, 3, LONG_MAX, kBadIndex, kBadIndex},
    // Elements the array does not type, of a variant's size: variants.
    {Elements::UntypedVariantSized, 1, 1, 0, kBadIndex, S_OK},
    {Elements::UntypedVariantSized, 1, 2, 0, S_OK, S_OK},
    {Elements::UntypedVariantSized, 1, 3, -1, S_OK, S_OK},
    {Elements::UntypedVariantSized, 1, 2, 1, kBadIndex, kBadIndex},
    // Elements that are not variants, whatever the indices.
    {Elements::Long, 1, 2, 0, kBadType, kBadType},
    {Elements::Long, 1, 0, 0, kBadType, kBadType},
    {Elements::Text, 1, 2, 0, kBadType, kBadType},
    {Elements::Decimal, 1, 3, -1, kBadType, kBadType},
    {Elements::Untyped4, 1, 2, 0, kBadType, kBadType},
    {Elements::Untyped4, 1, 1, 5, kBadType, kBadType},
    // More than one dimension, whatever the elements.
    {Elements::Variant, 2, 2, 0, kBadIndex, kBadIndex},
    {Elements::Variant, 3, 3, -1, kBadIndex, kBadIndex},
    {Elements::Variant, 2, 0, 0, kBadIndex, kBadIndex},
    {Elements::UntypedVariantSized, 2, 2, 0, kBadIndex, kBadIndex},
    {Elements::Long, 2, 2, 0, kBadIndex, kBadIndex},
    {Elements::Text, 3, 1, 0, kBadIndex, kBadIndex},
    {Elements::Decimal, 2, 2, 1, kBadIndex, kBadIndex},
    {Elements::Untyped4, 3, 2, 0, kBadIndex, kBadIndex},
};

std::string ShapeLabel(const Shape& shape, USHORT locks) {
    std::ostringstream out;
    if (shape.dims == 0) return "no array";
    out << Describe(shape.type) << " array, " << shape.dims << " dim x " << shape.count << " from "
        << shape.lowerBound << (locks ? ", locked" : "");
    return out.str();
}

// Every pair (frequency, duration) of element kinds, in a two-element array from 0, early-
// and late-bound.
TEST_F(Sweep, CallAsProcMatchesVariantChangeTypeForEveryPairOfElements) {
    const std::vector<Kind>& kinds = Kinds();
    const std::vector<LONG> refsAtStart = ObjectRefs();
    size_t cases = 0;
    std::map<std::string, size_t> outcomes;
    for (const Kind& frequency : kinds) {
        for (const Kind& duration : kinds) {
            ShapedArray array(Elements::Variant, 1, 2, 0);  // a sound shape: the elements decide
            array.Fill(0, frequency);
            array.Fill(1, duration);
            ++cases;
            ++outcomes[Hex(ExpectedCall(array.get(), S_OK).hr)];
            if (!CheckCall(array.get(), S_OK, "frequency " + frequency.name + ", duration " + duration.name, true))
                return;
        }
    }
    EXPECT_EQ(refsAtStart, ObjectRefs()) << "element objects were not released exactly once";
    std::printf("[ sweep    ] %zu element kinds, %zu pairs, early- and late-bound; outcomes:", kinds.size(), cases);
    for (const auto& outcome : outcomes) std::printf(" %s x%zu", outcome.first.c_str(), outcome.second);
    std::printf("\n");
}

// Every array shape of the table, each with variant elements that convert and with some that
// do not, unlocked and locked.
TEST_F(Sweep, CallAsProcAndGetInfoHandleEveryArrayShape) {
    const std::vector<Kind>& kinds = Kinds();
    const Kind& good = kinds[0];  // Empty converts to 0
    size_t cases = 0, skipped = 0;
    for (const Shape& shape : kShapes) {
        for (USHORT locks = 0; locks <= (shape.dims ? 1 : 0); ++locks) {
            for (size_t filling = 0; filling < (shape.dims ? 3u : 1u); ++filling) {
                const std::string label = ShapeLabel(shape, locks) + ", filling " + std::to_string(filling);
                for (int call = 0; call < 2; ++call) {  // CallAsProc, then GetInfo on a fresh array
                    ShapedArray array(shape.type, shape.dims, shape.count, shape.lowerBound);
                    if (shape.dims && !array.get()) { ++skipped; continue; }  // the platform refuses the shape
                    if (array.get())
                        for (ULONG i = 0; i < array.Count(); ++i)
                            array.Fill(i, filling == 0 ? good : kinds[(i * 7 + filling * 13) % kinds.size()]);
                    if (array.get()) array.Lock(locks);
                    ++cases;
                    if (call == 0) {
                        if (!CheckCall(array.get(), shape.callAsProc, label, false)) return;
                    } else {
                        CheckInfo(array.get(), shape.getInfo, label);
                        if (HasFailure()) return;
                    }
                }
            }
        }
    }
    std::printf("[ sweep    ] %zu shape cases (%zu shapes the platform refuses to create)\n", cases, skipped);
}

// Random arrays of random elements, from a seed that the output names (ZUMMER_SWEEP_SEED
// repeats a run).
TEST_F(Sweep, SeededRandomArrays) {
    unsigned seed = 20240601;
    if (const char* text = std::getenv("ZUMMER_SWEEP_SEED")) seed = static_cast<unsigned>(std::strtoul(text, nullptr, 10));
    int rounds = 4000;
    if (const char* text = std::getenv("ZUMMER_SWEEP_CASES")) rounds = std::atoi(text);
    std::mt19937 random(seed);
    const std::vector<Kind>& kinds = Kinds();
    const std::vector<LONG> refsAtStart = ObjectRefs();
    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    for (int round = 0; round < rounds; ++round) {
        const Shape& shape = kShapes[pick(static_cast<int>(std::size(kShapes)))];
        const USHORT locks = static_cast<USHORT>(pick(4) == 0);
        const std::string label = "seed " + std::to_string(seed) + " round " + std::to_string(round) + ": " +
                                  ShapeLabel(shape, locks);
        ShapedArray array(shape.type, shape.dims, shape.count, shape.lowerBound);
        if (shape.dims && !array.get()) continue;
        std::string elements;
        if (array.get())
            for (ULONG i = 0; i < array.Count(); ++i) {
                const Kind& kind = kinds[pick(static_cast<int>(kinds.size()))];
                array.Fill(i, kind);
                if (array.HoldsVariants()) elements += (i ? ", " : " [") + kind.name;
            }
        if (!elements.empty()) elements += "]";
        if (array.get()) array.Lock(locks);
        if (!CheckCall(array.get(), shape.callAsProc, label + elements, pick(2) == 0)) return;
        CheckInfo(array.get(), shape.getInfo, label + elements);
        if (HasFailure()) return;
    }
    EXPECT_EQ(refsAtStart, ObjectRefs());
    std::printf("[ sweep    ] %d random arrays from seed %u (ZUMMER_SWEEP_SEED=%u repeats them)\n", rounds, seed, seed);
}

// Malformed dispatch calls, as a fuzzer makes them: random members, flags, argument counts,
// named arguments, null arrays and references, chains of references (too long, cyclic, ending
// in null or in a typed reference), long texts, objects and arrays, by value and by reference,
// and random name lookups. Every call must return without a crash and leave what it was given
// by value exactly as it was (the argument array byte for byte, the texts, every link of a
// chain); afterwards the objects passed are back at their reference counts and the process
// heap where it was. The seed is fixed (ZUMMER_SWEEP_SEED repeats another run;
// ZUMMER_DISPATCH_CALLS sets how many calls). A fault of this kind found once, a long text
// leaked whenever a later argument failed to convert, shows only as heap growth.

// Everything one random call refers to; freed when it goes, whatever the member wrote there.
struct CallStorage {
    static constexpr size_t kLinks = 20;
    VARIANT variables[4];
    VARIANT links[kLinks];      // chains of VT_BYREF | VT_VARIANT; they own nothing
    size_t linksUsed = 0;
    LONG longs[2] = {7, -1};
    SHORT shorts[2] = {1, 600};
    BSTR texts[2] = {SysAllocString(L"abc,def"), nullptr};
    SAFEARRAY* array = nullptr;
    std::vector<VARIANT> byValue;  // the arguments passed by value, owned here
    CallStorage() {
        for (VARIANT& v : variables) VariantInit(&v);
        for (VARIANT& v : links) VariantInit(&v);
    }
    CallStorage(const CallStorage&) = delete;
    CallStorage& operator=(const CallStorage&) = delete;
    ~CallStorage() {
        for (VARIANT& v : variables) VariantClear(&v);
        for (VARIANT& v : byValue) VariantClear(&v);
        for (BSTR t : texts) SysFreeString(t);
        if (array) SafeArrayDestroy(array);
    }
};

class RandomCall {
public:
    RandomCall(std::mt19937& random, CallStorage& store) : random_(random), s_(store) {}

    int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n)); }

    // A value for a variant (by value or held by a variable).
    void Value(VARIANT* v, bool forVariable) {
        switch (pick(forVariable ? 9 : 11)) {
            case 0: V_VT(v) = VT_EMPTY; break;
            case 1: {
                static const LONG numbers[] = {-1, 0, 1, 440};
                V_VT(v) = VT_I4;
                V_I4(v) = numbers[pick(4)];
                break;
            }
            case 2: V_VT(v) = VT_I2; V_I2(v) = 1; break;
            case 3: {
                static const wchar_t* const texts[] = {L"Гонгля", L"a,b", L"abc", L"12", L""};
                V_VT(v) = VT_BSTR;
                V_BSTR(v) = SysAllocString(texts[pick(5)]);
                break;
            }
            case 4: {
                std::wstring text(40000, L'x');
                if (pick(2)) text[static_cast<size_t>(pick(40000))] = L',';
                V_VT(v) = VT_BSTR;
                V_BSTR(v) = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
                break;
            }
            case 5: V_VT(v) = VT_NULL; break;
            case 6: V_VT(v) = VT_DISPATCH; V_DISPATCH(v) = &gives440; gives440.AddRef(); break;
            case 7: {
                V_VT(v) = VT_ARRAY | VT_VARIANT;
                V_ARRAY(v) = SafeArrayCreateVector(VT_VARIANT, pick(2), 2);
                VARIANT* elements = static_cast<VARIANT*>(V_ARRAY(v)->pvData);
                V_VT(&elements[0]) = VT_I4; V_I4(&elements[0]) = 440;
                V_VT(&elements[1]) = VT_I4; V_I4(&elements[1]) = 1;
                break;
            }
            case 8: V_VT(v) = VT_R8; V_R8(v) = 100.5; break;
            case 9: V_VT(v) = VT_BSTR; V_BSTR(v) = nullptr; break;
            default: V_VT(v) = VT_ERROR; V_ERROR(v) = DISP_E_PARAMNOTFOUND; break;
        }
    }

    // A typed reference into the storage (sometimes a null one).
    void TypedReference(VARIANT* v) {
        switch (pick(5)) {
            case 0: V_VT(v) = VT_BYREF | VT_I4; V_I4REF(v) = &s_.longs[pick(2)]; break;
            case 1: V_VT(v) = VT_BYREF | VT_BSTR; V_BSTRREF(v) = &s_.texts[pick(2)]; break;
            case 2: V_VT(v) = VT_BYREF | VT_I2; V_I2REF(v) = &s_.shorts[pick(2)]; break;
            case 3:
                if (!s_.array) {
                    s_.array = SafeArrayCreateVector(VT_VARIANT, 0, 2);
                }
                V_VT(v) = VT_BYREF | VT_ARRAY | VT_VARIANT;
                V_ARRAYREF(v) = &s_.array;
                break;
            default: {
                const VARTYPE types[] = {VT_I4, VT_BSTR, VT_VARIANT, VT_ARRAY | VT_VARIANT};
                V_VT(v) = VT_BYREF | types[pick(4)];
                V_BYREF(v) = nullptr;
                break;
            }
        }
    }

    // An argument: a value, a typed reference, or a chain of variant references.
    VARIANT Argument() {
        VARIANT arg;
        VariantInit(&arg);
        const int kind = pick(3);
        if (kind == 0) {
            Value(&arg, false);
            s_.byValue.push_back(arg);
            return arg;
        }
        if (kind == 1) {
            TypedReference(&arg);
            return arg;
        }
        // arg -> link ... link -> end; `links` more references after the argument's own.
        const size_t depth = static_cast<size_t>(pick(4) ? pick(3) : pick(19));
        if (s_.linksUsed + depth > CallStorage::kLinks) return arg;  // Empty
        VARIANT* links = s_.links + s_.linksUsed;
        s_.linksUsed += depth;
        VARIANT* end = nullptr;
        switch (pick(6)) {
            case 0: case 1: case 2: {  // a variable holding a value
                VARIANT* variable = &s_.variables[pick(4)];
                if (V_VT(variable) == VT_EMPTY) Value(variable, true);
                end = variable;
                break;
            }
            case 3: {  // a variable holding a typed reference
                VARIANT* variable = &s_.variables[pick(4)];
                if (V_VT(variable) == VT_EMPTY) TypedReference(variable);
                end = variable;
                break;
            }
            case 4: end = nullptr; break;                                   // ends in null
            default: end = depth ? &links[pick(static_cast<int>(depth))] : &arg; break;  // a cycle
        }
        for (size_t i = 0; i < depth; ++i) {
            V_VT(&links[i]) = VT_BYREF | VT_VARIANT;
            V_VARIANTREF(&links[i]) = i + 1 < depth ? &links[i + 1] : end;
        }
        V_VT(&arg) = VT_BYREF | VT_VARIANT;
        V_VARIANTREF(&arg) = depth ? &links[0] : end;
        if (end == &arg) V_VARIANTREF(&arg) = nullptr;  // a cycle needs a link to close it
        return arg;
    }

private:
    std::mt19937& random_;
    CallStorage& s_;
};

TEST_F(Sweep, SeededRandomDispatchCalls) {
    unsigned seed = 20241225;
    if (const char* text = std::getenv("ZUMMER_SWEEP_SEED")) seed = static_cast<unsigned>(std::strtoul(text, nullptr, 10));
    int calls = 20000;
    if (const char* text = std::getenv("ZUMMER_DISPATCH_CALLS")) calls = std::atoi(text);
    std::mt19937 random(seed);
    IDispatch* dispatch = doc_.automation.Get();
    static const wchar_t* const kNames[] = {L"TermString", L"ILanguageExtender_FindMethod", L"strMethodName",
                                            L"lMethodNum", L"Гонгля", L"ILanguageExtender_GetNMethods"};
    const std::vector<LONG> refsAtStart = ObjectRefs();
    SIZE_T heapAtStart = 0;
    const int warmUp = std::min(500, calls);
    std::map<std::string, int> outcomes;

    for (int call = 0; call < warmUp + calls; ++call) {
        if (call == warmUp) heapAtStart = HeapBusyBytes();
        const std::string label = "seed " + std::to_string(seed) + " call " + std::to_string(call);
        CallStorage store;
        RandomCall make(random, store);
        if (make.pick(5) == 0) {  // a name lookup
            const UINT count = static_cast<UINT>(make.pick(4));
            LPOLESTR names[3];
            for (UINT i = 0; i < 3; ++i)
                names[i] = make.pick(6) ? const_cast<LPOLESTR>(kNames[make.pick(6)]) : nullptr;
            DISPID ids[3] = {};
            LPOLESTR* namesArg = count == 0 && make.pick(2) ? reinterpret_cast<LPOLESTR*>(static_cast<UINT_PTR>(8))
                               : make.pick(8) ? names : nullptr;
            const HRESULT hr = dispatch->GetIDsOfNames(make.pick(10) ? IID_NULL : IID_IDispatch, namesArg, count, 0,
                                                       make.pick(8) ? ids : nullptr);
            ++outcomes["names " + Hex(hr)];
            continue;
        }
        // The members (Init and Done aside: they keep or post to a connection) with the number
        // of arguments each takes; half the calls bring that many.
        static const struct { DISPID id; UINT args; } kMembers[] = {
            {dispid::LoadProperties, 0}, {dispid::SaveProperties, 0}, {dispid::TermString, 2},
            {dispid::IInitDone_GetInfo, 1}, {dispid::ILanguageExtender_RegisterExtensionAs, 1},
            {dispid::ILanguageExtender_GetNProps, 1}, {dispid::ILanguageExtender_FindProp, 2},
            {dispid::ILanguageExtender_GetPropName, 3}, {dispid::ILanguageExtender_GetPropVal, 2},
            {dispid::ILanguageExtender_SetPropVal, 2}, {dispid::ILanguageExtender_IsPropReadable, 2},
            {dispid::ILanguageExtender_IsPropWritable, 2}, {dispid::ILanguageExtender_GetNMethods, 1},
            {dispid::ILanguageExtender_FindMethod, 2}, {dispid::ILanguageExtender_GetMethodName, 3},
            {dispid::ILanguageExtender_GetNParams, 2}, {dispid::ILanguageExtender_GetParamDefValue, 3},
            {dispid::ILanguageExtender_HasRetVal, 2}, {dispid::ILanguageExtender_CallAsProc, 2},
            {dispid::ILanguageExtender_CallAsFunc, 3}, {dispid::NoSuchMember, 0}, {DISPID_VALUE, 0}};
        const auto& chosen = kMembers[make.pick(static_cast<int>(std::size(kMembers)))];
        const DISPID member = chosen.id;
        const WORD flags = make.pick(8) ? DISPATCH_METHOD : make.pick(2) ? DISPATCH_METHOD | DISPATCH_PROPERTYGET
                                                                           : DISPATCH_PROPERTYPUT;
        const UINT count = make.pick(2) ? chosen.args : static_cast<UINT>(make.pick(5));
        std::vector<VARIANT> args;
        for (UINT i = 0; i < count; ++i) args.push_back(make.Argument());
        std::vector<DISPID> named;
        UINT namedCount = make.pick(4) ? 0 : static_cast<UINT>(make.pick(static_cast<int>(count) + 2));
        for (UINT i = 0; i < namedCount; ++i) named.push_back(make.pick(5) - 1);
        DISPPARAMS params = {make.pick(12) ? args.data() : nullptr, make.pick(6) ? named.data() : nullptr, count,
                             namedCount};
        // What must come back unchanged: the argument array, the texts passed by value, the links.
        const std::vector<VARIANT> given = args;
        std::vector<std::wstring> texts;
        for (const VARIANT& v : store.byValue) texts.push_back(V_VT(&v) == VT_BSTR ? TextOf(v) : std::wstring());
        std::vector<VARIANT> links(store.links, store.links + store.linksUsed);

        Variant result;
        zummer::UniqueExcepInfo exception;
        UINT argError = 0;
        const HRESULT hr = dispatch->Invoke(member, IID_NULL, 0, flags, &params, make.pick(4) ? result.get() : nullptr,
                                            make.pick(3) ? exception.get() : nullptr, make.pick(3) ? &argError : nullptr);
        ++outcomes[Hex(hr)];

        ASSERT_EQ(0, std::memcmp(given.data(), args.data(), args.size() * sizeof(VARIANT)))
            << label << ": the argument array changed (" << Hex(hr) << ")";
        for (size_t i = 0; i < texts.size(); ++i) {
            if (V_VT(&store.byValue[i]) == VT_BSTR) {
                ASSERT_TRUE(texts[i] == TextOf(store.byValue[i])) << label << ": a text passed by value changed";
            }
        }
        ASSERT_EQ(0, std::memcmp(links.data(), store.links, links.size() * sizeof(VARIANT)))
            << label << ": a link of a chain was overwritten";
    }
    const SIZE_T heapAtEnd = HeapBusyBytes();
    EXPECT_EQ(refsAtStart, ObjectRefs()) << "objects passed were not released exactly once";
    // The platform's cache of freed texts holds blocks of any size unless OANOCACHE turns it
    // off (as the suite does): then the heap must come back to within a few bytes.
    const SIZE_T slack = std::getenv("OANOCACHE") ? 4096 : 512 * 1024;
    EXPECT_LT(heapAtEnd, heapAtStart + slack) << "the heap grew from " << heapAtStart << " to " << heapAtEnd
                                              << " bytes over " << calls << " calls";
    std::printf("[ sweep    ] %d random dispatch calls from seed %u, heap %ld bytes from its start; outcomes:", calls,
                seed, static_cast<long>(heapAtEnd) - static_cast<long>(heapAtStart));
    for (const auto& outcome : outcomes) std::printf(" %s x%d", outcome.first.c_str(), outcome.second);
    std::printf("\n");
}

}  // namespace
}  // namespace test
