// TermString: one side of a text split at its first comma.
#include "fixture.h"

namespace test {
namespace {

struct SplitCase {
    const char* name;
    std::wstring text;
    LONG alias;
    HRESULT expected;
    std::wstring result;
};

// position must lie between 1 and length, since it is turned into an index by subtracting 1.
// CommaAt(32767, 32770) puts the comma at index 32766 and leaves three x after it.
std::wstring CommaAt(size_t position, size_t length) {  // 1-based position of the only comma
    std::wstring text(length, L'x');
    text[position - 1] = L',';
    return text;
}

class TermString : public AddinTest, public testing::WithParamInterface<SplitCase> {};

TEST_P(TermString, SplitsAtTheFirstComma) {
    const SplitCase& c = GetParam();
    Bstr text = BstrOf(c.text);
    BSTR given = text.get();
    LONG alias = c.alias;
    // A junk address shows that the method neither reads nor frees the incoming value. It must
    // also overwrite it on failure, because the overflow rows read and free result too.
    BSTR result = reinterpret_cast<BSTR>(static_cast<UINT_PTR>(0xBAD));  // an out-only parameter
    EXPECT_EQ(c.expected, NewDoc().automation->TermString(text.addressof(), &alias, &result));
    // Takes the length from the BSTR itself and treats a null result as an empty text.
    EXPECT_EQ(c.result, result ? std::wstring(result, SysStringLen(result)) : std::wstring());
    EXPECT_EQ(given, text.get()) << "strName is not written";
    EXPECT_EQ(c.text, TextOf(text.get()));
    EXPECT_EQ(c.alias, alias) << "Alias is not written";
    SysFreeString(result);
}

// Alias 0 selects the part before the comma and any other value the part after it, without the
// comma. Text without a comma gives an empty result for both. The limit applies to the comma's
// position, not to the length: position 32767 works, 32768 overflows, and 40000 characters without
// a comma are fine.
INSTANTIATE_TEST_SUITE_P(Texts, TermString, testing::Values(
    SplitCase{"before_comma", L"abc,def", 0, S_OK, L"abc"},
    SplitCase{"after_comma", L"abc,def", 1, S_OK, L"def"},
    SplitCase{"after_comma_minus_one", L"abc,def", -1, S_OK, L"def"},
    SplitCase{"first_of_several_before", L"a,b,c", 0, S_OK, L"a"},
    SplitCase{"first_of_several_after", L"a,b,c", 5, S_OK, L"b,c"},
    SplitCase{"comma_first", L",abc", 0, S_OK, L""},
    SplitCase{"comma_last", L"abc,", 1, S_OK, L""},
    SplitCase{"no_comma", L"abc", 0, S_OK, L""},
    SplitCase{"no_comma_other_alias", L"abc", 1, S_OK, L""},
    SplitCase{"empty", L"", 0, S_OK, L""},
    SplitCase{"fullwidth_comma", L"abc\xFF0C" L"def", 1, S_OK, L""},
    SplitCase{"cyrillic", L"Гонгля,Зуммер", 1, S_OK, L"Зуммер"},
    SplitCase{"comma_at_32767", CommaAt(32767, 32770), 1, S_OK, L"xxx"},
    SplitCase{"comma_at_32767_before", CommaAt(32767, 32767), 0, S_OK, std::wstring(32766, L'x')},
    SplitCase{"comma_at_32768", CommaAt(32768, 32770), 0, DISP_E_OVERFLOW, L""},
    SplitCase{"comma_at_40000", CommaAt(40000, 40001), 1, DISP_E_OVERFLOW, L""},
    SplitCase{"long_without_comma", std::wstring(40000, L'x'), 0, S_OK, L""}),
    [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

TEST(TermStringNulls, NullTextIsEmptyAndNullPointersAreRefused) {
    ComPtr<_ZummerDoc> doc = NewDoc().automation;
    BSTR none = nullptr;
    LONG alias = 0;
    BSTR result = nullptr;
    EXPECT_EQ(S_OK, doc->TermString(&none, &alias, &result));
    // SysStringLen returns 0 for a null BSTR, so a null result and an allocated empty one both
    // pass.
    EXPECT_EQ(0u, SysStringLen(result));
    SysFreeString(result);
    EXPECT_EQ(S_OK, doc->TermString(&none, nullptr, &result)) << "Alias is read only at a comma";
    SysFreeString(result);

    // This text has a comma, so Alias is needed now: the null Alias accepted above is refused in
    // the last call.
    Bstr text = BstrOf(L"a,b");
    EXPECT_EQ(E_POINTER, doc->TermString(text.addressof(), &alias, nullptr));
    EXPECT_EQ(E_POINTER, doc->TermString(nullptr, &alias, &result));
    // SysFreeString does not reset the variable, so null here means that result was cleared even
    // though the call failed.
    EXPECT_EQ(nullptr, result);
    EXPECT_EQ(E_POINTER, doc->TermString(text.addressof(), nullptr, &result));
}

}  // namespace
}  // namespace test
