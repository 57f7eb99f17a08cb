// Null pointers and null texts in every operation; FindMethod and TermString with very long
// texts and with unpaired surrogates, early- and late-bound.
#include <functional>
#include <string>

#include "shipped.h"
#include "zummer_dispids.h"

namespace test {
namespace {

// One row of the null table. The call gets the shared object, and its HRESULT must equal the
// expected code exactly, so a row pins the kind of failure and not just that there was one. The
// operation text only labels a failure.
struct NullCase {
    const char* operation;
    std::function<HRESULT(const Doc&)> call;
    HRESULT expected;
};

// Runs a table of direct calls against one object, then checks texts that are null behind valid
// pointers. Rows expecting S_OK are calls that succeed although their pointer is null, such as
// SetPropVal or CallAsProc with method 1. The rows share state: "Done without connection" gets
// E_POINTER only as long as no earlier row has stored a connection, so a row with a successful
// Init must not be put before it.
TEST(NullPointers, EveryOperationAnswersWithoutTouchingThem) {
    Doc doc = NewDoc();
    ASSERT_TRUE(doc.extender);
    // The CreateInstance row captures this pointer by value, so its lambda holds a reference of
    // its own for as long as the table lives.
    ComPtr<IClassFactory> factory = Shipped::Get().factory();
    const NullCase cases[] = {
        {"DllGetClassObject(out null)", [](const Doc&) { return Shipped::Get().GetClassObject(CLSID_ZummerDoc, IID_IClassFactory, nullptr); }, E_POINTER},
        {"CreateInstance(out null)", [factory](const Doc&) { return factory->CreateInstance(nullptr, IID_IUnknown, nullptr); }, E_POINTER},
        {"QueryInterface(out null)", [](const Doc& d) { return d.initDone->QueryInterface(IID_IUnknown, nullptr); }, E_POINTER},
        {"Init(null)", [](const Doc& d) { return d.initDone->Init(nullptr); }, E_POINTER},
        {"Done without connection", [](const Doc& d) { return d.initDone->Done(); }, E_POINTER},
        {"GetInfo(null)", [](const Doc& d) { return d.initDone->GetInfo(nullptr); }, E_POINTER},
        {"GetInfo(&null)", [](const Doc& d) { SAFEARRAY* a = nullptr; return d.initDone->GetInfo(&a); }, DISP_E_BADINDEX},
        {"RegisterExtensionAs(null)", [](const Doc& d) { return d.extender->RegisterExtensionAs(nullptr); }, E_POINTER},
        {"GetNProps(null)", [](const Doc& d) { return d.extender->GetNProps(nullptr); }, E_POINTER},
        {"FindProp(null, null)", [](const Doc& d) { return d.extender->FindProp(nullptr, nullptr); }, E_POINTER},
        {"GetPropName(null)", [](const Doc& d) { return d.extender->GetPropName(0, 0, nullptr); }, E_POINTER},
        {"GetPropVal(null)", [](const Doc& d) { return d.extender->GetPropVal(0, nullptr); }, E_POINTER},
        {"SetPropVal(null)", [](const Doc& d) { return d.extender->SetPropVal(0, nullptr); }, S_OK},
        {"IsPropReadable(null)", [](const Doc& d) { return d.extender->IsPropReadable(0, nullptr); }, S_OK},
        {"IsPropWritable(null)", [](const Doc& d) { return d.extender->IsPropWritable(0, nullptr); }, S_OK},
        {"GetNMethods(null)", [](const Doc& d) { return d.extender->GetNMethods(nullptr); }, E_POINTER},
        {"FindMethod(null, null)", [](const Doc& d) { return d.extender->FindMethod(nullptr, nullptr); }, E_POINTER},
        {"GetMethodName(null)", [](const Doc& d) { return d.extender->GetMethodName(0, 0, nullptr); }, E_POINTER},
        {"GetNParams(null)", [](const Doc& d) { return d.extender->GetNParams(0, nullptr); }, E_POINTER},
        {"GetParamDefValue(null)", [](const Doc& d) { return d.extender->GetParamDefValue(0, 0, nullptr); }, E_POINTER},
        {"HasRetVal(null)", [](const Doc& d) { return d.extender->HasRetVal(0, nullptr); }, E_POINTER},
        {"CallAsProc(0, null)", [](const Doc& d) { return d.extender->CallAsProc(0, nullptr); }, E_POINTER},
        {"CallAsProc(0, &null)", [](const Doc& d) { SAFEARRAY* a = nullptr; return d.extender->CallAsProc(0, &a); }, DISP_E_BADINDEX},
        {"CallAsProc(1, null)", [](const Doc& d) { return d.extender->CallAsProc(1, nullptr); }, S_OK},
        {"CallAsFunc(0, null, null)", [](const Doc& d) { return d.extender->CallAsFunc(0, nullptr, nullptr); }, S_OK},
        {"LoadProperties(null)", [](const Doc& d) { return d.automation->LoadProperties(nullptr); }, E_POINTER},
        {"TermString(null, null, null)", [](const Doc& d) { return d.automation->TermString(nullptr, nullptr, nullptr); }, E_POINTER},
        {"TermString(null, null, &r)", [](const Doc& d) { Bstr r; return d.automation->TermString(nullptr, nullptr, r.addressof()); }, E_POINTER},
        {"TermString(&\"a,b\", null, &r)", [](const Doc& d) { Bstr s = BstrOf(L"a,b"), r; return d.automation->TermString(s.addressof(), nullptr, r.addressof()); }, E_POINTER},
        {"GetTypeInfoCount(null)", [](const Doc& d) { return d.automation->GetTypeInfoCount(nullptr); }, E_POINTER},
        {"GetTypeInfo(0, null)", [](const Doc& d) { return d.automation->GetTypeInfo(0, 0, nullptr); }, E_POINTER},
    };
    // Rows run in table order on the same object. EXPECT rather than ASSERT lets the remaining
    // rows run after one has failed.
    for (const NullCase& c : cases) {
        EXPECT_EQ(c.expected, c.call(doc)) << c.operation;
    }

    // Null texts are empty texts.
    LONG number = 7;
    // The number starts at 7, a value that is neither an index found here nor the "not found"
    // answer, so reading -1 proves that the call wrote it.
    EXPECT_EQ(S_OK, doc.extender->FindMethod(nullptr, &number));
    EXPECT_EQ(-1, number);
    // Set again because the call before left -1 here, which would hide a FindProp that writes
    // nothing.
    number = 7;
    EXPECT_EQ(S_OK, doc.extender->FindProp(nullptr, &number));
    EXPECT_EQ(-1, number);
    // Here the pointer to the text is valid and only the BSTR behind it is null. That succeeds
    // with an empty result, whereas the table's rows pass a null pointer in place of the BSTR's
    // address and get E_POINTER.
    BSTR nullText = nullptr;
    LONG alias = 1;
    Bstr result;
    EXPECT_EQ(S_OK, doc.automation->TermString(&nullText, &alias, result.addressof()));
    EXPECT_EQ(L"", TextOf(result.get()));
    // The caller's BSTR must still be null: the call may not put an allocated empty string in its
    // place.
    EXPECT_EQ(nullptr, nullText);
}

// The same kinds of input through IDispatch, where a refusal can come from two places. A wrong
// argument count is the return value itself, while a failure of the member comes back as
// DISP_E_EXCEPTION with the member's own code in the exception's scode.
TEST(NullPointers, LateBoundCallsWithMissingOrNullArguments) {
    Doc doc = NewDoc();
    ASSERT_TRUE(doc.automation);
    // No arguments where some are needed: the dispatch layer refuses before the member runs.
    for (const wchar_t* name : {L"TermString", L"ILanguageExtender_CallAsProc", L"IInitDone_GetInfo",
                                L"ILanguageExtender_FindMethod"}) {
        Variant result;
        EXPECT_EQ(DISP_E_BADPARAMCOUNT, CallByName(doc.automation.Get(), name, {}, result.get())) << name;
    }
    // A null connection by value, and a null array by reference.
    Variant nothing;
    // The variant has the right type and only its pointer is null, so the call gets as far as
    // Init, which answers E_POINTER as it does in the direct call.
    V_VT(nothing.get()) = VT_DISPATCH;
    V_DISPATCH(nothing.get()) = nullptr;
    SCODE scode = S_OK;
    EXPECT_EQ(DISP_E_EXCEPTION, CallByName(doc.automation.Get(), L"IInitDone_Init", {*nothing}, nullptr, &scode));
    EXPECT_EQ(E_POINTER, scode);
    // The variant carries the address of this null pointer, so GetInfo sees a valid SAFEARRAY**
    // that leads to no array. That is the "GetInfo(&null)" row of the direct table, hence
    // DISP_E_BADINDEX and not E_POINTER.
    SAFEARRAY* none = nullptr;
    VARIANT array;
    V_VT(&array) = VT_BYREF | VT_ARRAY | VT_VARIANT;
    V_ARRAYREF(&array) = &none;
    // Cleared because the Init call left E_POINTER in it; the next check must see a code written
    // by GetInfo.
    scode = S_OK;
    EXPECT_EQ(DISP_E_EXCEPTION, CallByName(doc.automation.Get(), L"IInitDone_GetInfo", {array}, nullptr, &scode));
    EXPECT_EQ(DISP_E_BADINDEX, scode);
    // Invoke with no DISPPARAMS at all, and GetIDsOfNames of no names.
    zummer::UniqueExcepInfo exception;
    HRESULT hr = doc.automation->Invoke(dispid::SaveProperties, IID_NULL, 0, DISPATCH_METHOD, nullptr, nullptr,
                                        exception.get(), nullptr);
    // Both answers are accepted for missing DISPPARAMS; the point is that the call returns.
    EXPECT_TRUE(hr == S_OK || hr == E_INVALIDARG) << std::hex << hr;
}

// Name lookups with null arrays of names or of DISPIDs, and with no names (nothing to read).
TEST(NullPointers, GetIDsOfNamesWithNullArrays) {
    Doc doc = NewDoc();
    ASSERT_TRUE(doc.automation);
    LPOLESTR name[] = {const_cast<LPOLESTR>(L"TermString")};
    // The array itself is valid and its single entry is null, unlike the null array passed in the
    // first lookup.
    LPOLESTR nullName[] = {nullptr};
    DISPID id = 0;
    EXPECT_EQ(E_POINTER, doc.automation->GetIDsOfNames(IID_NULL, nullptr, 1, 0, &id));
    EXPECT_EQ(E_POINTER, doc.automation->GetIDsOfNames(IID_NULL, name, 1, 0, nullptr));
    EXPECT_EQ(S_OK, doc.automation->GetIDsOfNames(IID_NULL, nullptr, 0, 0, &id)) << "no names: nothing read";
    // Only a result other than S_OK is required here; the exact code is left open.
    EXPECT_NE(S_OK, doc.automation->GetIDsOfNames(IID_NULL, nullName, 1, 0, &id));
    EXPECT_EQ(S_OK, doc.automation->GetIDsOfNames(IID_NULL, name, 1, 0, &id));
    EXPECT_EQ(dispid::TermString, id);
}

// Text helpers: a text of `length` units of `fill` with `insert` placed at `at`.
std::wstring Made(size_t length, wchar_t fill, size_t at = 0, const std::wstring& insert = {}) {
    // Replaces as many units as it inserts, so the length stays the same while the insert fits:
    // Made(5, L'x', 2, L",") gives "xx,xx". An insert running past the end would lengthen the
    // text, and a position beyond the end throws.
    std::wstring text(length, fill);
    if (!insert.empty()) text.replace(at, insert.size(), insert);
    return text;
}

struct TextCase {
    const char* label;
    std::wstring text;
};

// FindMethod: only the exact six code units of the name match, whatever the length.
TEST(Texts, FindMethodWithLongTextsAndUnpairedSurrogates) {
    Doc doc = NewDoc();
    ASSERT_TRUE(doc.extender);
    const std::wstring name = L"Гонгля";
    const size_t mb = 1 << 19;  // 1 MB of UTF-16
    // None of these texts may match. The NUL is appended as a counted string, because adding the
    // literal L"\0" would stop at the terminator and append nothing, leaving the exact name.
    const TextCase cases[] = {
        {"1 MB of letters", Made(mb, L'a')},
        {"1 MB starting with the name", name + Made(mb, L'a')},
        {"1 MB ending with the name", Made(mb, L'a') + name},
        {"the name and a NUL", name + std::wstring(1, L'\0')},
        {"the name and a lone high surrogate", name + L"\xD800"},
        {"a lone low surrogate and the name", L"\xDC00" + name},
        {"the name with its last unit a lone surrogate", L"Гонгл\xDBFF"},
        {"a lone high surrogate", L"\xD800"},
        {"reversed surrogate pair", L"\xDC00\xD800"},
        {"the name, first five units", name.substr(0, 5)},
    };
    for (const TextCase& c : cases) {
        Bstr text = BstrOf(c.text);
        LONG number = 7;
        EXPECT_EQ(S_OK, doc.extender->FindMethod(text.get(), &number)) << c.label;
        EXPECT_EQ(-1, number) << c.label;
        EXPECT_EQ(c.text, TextOf(text.get())) << c.label << ": the text changed";

        Variant byValue = Str(c.text);
        // The out argument refers to the number inside this variant, so it must outlive the call
        // and is read back from there.
        Variant found = Long(7);
        VARIANT ref;
        V_VT(&ref) = VT_BYREF | VT_I4;
        V_I4REF(&ref) = &V_I4(found.get());
        EXPECT_EQ(S_OK, CallByName(doc.automation.Get(), L"ILanguageExtender_FindMethod", {*byValue, ref})) << c.label;
        EXPECT_EQ(-1, V_I4(found.get())) << c.label << " (late-bound)";
    }
    // The counter-check: without it, a FindMethod that always answered -1 would pass every case
    // above.
    Bstr exact = BstrOf(name);
    LONG number = 7;
    EXPECT_EQ(S_OK, doc.extender->FindMethod(exact.get(), &number));
    EXPECT_EQ(0, number);
}

// TermString: the first comma splits, whatever surrounds it; beyond position 32767 it
// overflows; the input is never written.
TEST(Texts, TermStringWithLongTextsAndUnpairedSurrogates) {
    Doc doc = NewDoc();
    ASSERT_TRUE(doc.automation);
    const size_t mb = 1 << 19;
    // Labels count positions from 1, Made from 0: index 32766 is position 32767, the last that
    // works, and index 32767 is position 32768, the first that overflows. Only the first comma
    // matters, so a text of nothing but commas succeeds.
    struct Case {
        const char* label;
        std::wstring text;
        HRESULT expected;
    } cases[] = {
        {"1 MB, no comma", Made(mb, L'x'), S_OK},
        {"1 MB, comma first", Made(mb, L'x', 0, L","), S_OK},
        {"1 MB, comma at 32767", Made(mb, L'x', 32766, L","), S_OK},
        {"1 MB, comma at 32768", Made(mb, L'x', 32767, L","), DISP_E_OVERFLOW},
        {"1 MB, comma last", Made(mb, L'x', mb - 1, L","), DISP_E_OVERFLOW},
        {"1 MB of commas", Made(mb, L','), S_OK},
        {"surrogates around the comma", L"\xD800,\xDC00", S_OK},
        {"pair split by the comma", L"a\xD83D,\xDE00z", S_OK},
        {"lone surrogates only", L"\xDFFF\xD800", S_OK},
        {"full-width comma and lone surrogate", L"a\xFF0C\xD800", S_OK},
        {"NUL before the comma", std::wstring(L"a\0b,c", 5), S_OK},
    };
    for (const Case& c : cases) {
        const size_t comma = c.text.find(L',');
        // Alias 0 asks for the part before the comma. Both 1 and -1 must give the part after it,
        // so the sign makes no difference.
        for (LONG alias : {0L, 1L, -1L}) {
            std::wstring expected;
            // The expected text stays empty when the call overflows or there is no comma. For
            // "a,bc" the comma is at index 1, giving "a" for alias 0 and "bc" otherwise.
            if (c.expected == S_OK && comma != std::wstring::npos)
                expected = alias == 0 ? c.text.substr(0, comma) : c.text.substr(comma + 1);
            Bstr text = BstrOf(c.text);
            // Kept to detect a replaced BSTR; comparing the contents below detects a write in
            // place.
            BSTR before = text.get();
            LONG aliasArg = alias;
            Bstr result;
            EXPECT_EQ(c.expected, doc.automation->TermString(text.addressof(), &aliasArg, result.addressof())) << c.label << " alias " << alias;
            // Compared inside EXPECT_TRUE so that a failure reports the length and not a megabyte
            // of text.
            EXPECT_TRUE(expected == TextOf(result.get())) << c.label << " alias " << alias << ": " << TextOf(result.get()).size() << " units";
            EXPECT_EQ(before, text.get()) << c.label;
            EXPECT_TRUE(c.text == TextOf(text.get())) << c.label << ": the text changed";
            EXPECT_EQ(alias, aliasArg) << c.label;
        }
        // Late-bound, with the text passed by reference as a C++ host does.
        Bstr text = BstrOf(c.text);
        LONG aliasArg = 1;
        VARIANT textRef, aliasRef;
        // The variant points at the caller's own BSTR, so a write by the callee would show in the
        // last check of this loop.
        V_VT(&textRef) = VT_BYREF | VT_BSTR;
        V_BSTRREF(&textRef) = text.addressof();
        V_VT(&aliasRef) = VT_BYREF | VT_I4;
        V_I4REF(&aliasRef) = &aliasArg;
        Variant result;
        SCODE scode = S_OK;
        HRESULT hr = CallByName(doc.automation.Get(), L"TermString", {textRef, aliasRef}, result.get(), &scode);
        if (c.expected == S_OK) {
            EXPECT_EQ(S_OK, hr) << c.label;
            // The case without a comma needs its own branch: npos + 1 wraps to 0, and substr(0)
            // would expect the whole text instead of an empty one.
            EXPECT_TRUE((comma == std::wstring::npos ? std::wstring() : c.text.substr(comma + 1)) == TextOf(*result)) << c.label;
        } else {
            EXPECT_EQ(DISP_E_EXCEPTION, hr) << c.label;
            EXPECT_EQ(c.expected, scode) << c.label;
        }
        EXPECT_TRUE(c.text == TextOf(text.get())) << c.label << ": the text changed (late-bound)";
    }
}

}  // namespace
}  // namespace test
