// The extension table and the procedure "Гонгля".
#include <climits>

#include "fixture.h"

namespace test {
namespace {

using Extension = AddinTest;

// The name goes in holding "stale", so an answer that leaves the output alone shows. The callee
// has to replace that BSTR, which this function owns and frees afterwards.
std::wstring MethodName(ILanguageExtender* ext, LONG method, LONG alias) {
    Bstr name = BstrOf(L"stale");
    EXPECT_EQ(S_OK, ext->GetMethodName(method, alias, name.addressof()));
    return TextOf(name.get());
}

TEST_F(Extension, AnswersTheFixedTable) {
    // The temporary Doc is gone after this line; the copied pointer alone keeps the object alive.
    ComPtr<ILanguageExtender> ext = NewDoc().extender;

    Bstr extName = BstrOf(L"stale");
    EXPECT_EQ(S_OK, ext->RegisterExtensionAs(extName.addressof()));
    EXPECT_EQ(L"Zummer", TextOf(extName.get()));

    LONG n = 99;
    EXPECT_EQ(S_OK, ext->GetNProps(&n));
    EXPECT_EQ(0, n);
    EXPECT_EQ(S_OK, ext->GetNMethods(&n));
    EXPECT_EQ(1, n);

    // Only method 0 exists. The other numbers, the largest LONG included, are still answered with
    // S_OK, an empty name and no parameters.
    for (LONG method : {0L, 1L, -1L, LONG_MAX}) {
        SCOPED_TRACE(method);
        // The alias makes no difference: each one gives the same name.
        for (LONG alias : {0L, 1L, 7L})
            EXPECT_EQ(method == 0 ? L"Гонгля" : L"", MethodName(ext.Get(), method, alias));
        EXPECT_EQ(S_OK, ext->GetNParams(method, &n));
        EXPECT_EQ(method == 0 ? 2 : 0, n);
        // Without this the 0 that GetNParams just wrote for an unknown method would pass for an
        // answer of HasRetVal.
        n = 99;
        EXPECT_EQ(S_OK, ext->HasRetVal(method, &n));
        EXPECT_EQ(0, n);
    }
}

TEST_F(Extension, HasNoProperties) {
    ComPtr<ILanguageExtender> ext = NewDoc().extender;
    // The last entry stands for a null BSTR, which must be looked up like any unknown name.
    for (const wchar_t* name : {L"", L"Гонгля", L"Zummer", static_cast<const wchar_t*>(nullptr)}) {
        Bstr text;
        if (name) text.reset(SysAllocString(name));
        LONG number = 5;
        EXPECT_EQ(S_OK, ext->FindProp(text.get(), &number));
        // The call succeeds although nothing was found; only the number -1 says so.
        EXPECT_EQ(-1, number);
    }
    for (LONG prop : {0L, 1L, -1L}) {
        SCOPED_TRACE(prop);
        Bstr name = BstrOf(L"stale");
        EXPECT_EQ(S_OK, ext->GetPropName(prop, 0, name.addressof()));
        EXPECT_EQ(L"", TextOf(name.get()));
        // Automation treats a null BSTR and an empty one alike, so comparing the text is not
        // enough to tell that one was allocated.
        EXPECT_NE(nullptr, name.get()) << "a freshly allocated empty text";

        Variant value = Str(L"stale");
        EXPECT_EQ(S_OK, ext->GetPropVal(prop, value.get()));
        EXPECT_EQ(VT_NULL, V_VT(value.get()));

        // The call reports success but has nothing to store, and the caller's value stays as it
        // was.
        Variant untouched = Long(42);
        EXPECT_EQ(S_OK, ext->SetPropVal(prop, untouched.get()));
        EXPECT_EQ(42, V_I4(untouched.get()));

        // One flag serves both calls and neither may touch it, although both return S_OK.
        LONG flag = 7;
        EXPECT_EQ(S_OK, ext->IsPropReadable(prop, &flag));
        EXPECT_EQ(S_OK, ext->IsPropWritable(prop, &flag));
        EXPECT_EQ(7, flag) << "the flags are not written";
    }
}

TEST_F(Extension, FindMethodComparesCodeUnitsExactly) {
    // An empty BSTR and a null one are separate cases, which the name alone could not tell apart.
    struct Case { std::wstring name; bool isNull; LONG expected; };
    const Case cases[] = {
        {L"Гонгля", false, 0},
        {L"гонгля", false, -1},
        {L"Гонгля ", false, -1},
        {L" Гонгля", false, -1},
        {L"ГОНГЛЯ", false, -1},
        {L"Гонгл", false, -1},
        {std::wstring(L"Гонгля\0", 7), false, -1},  // an embedded null counts
        {L"", false, -1},
        {L"", true, -1},
    };
    ComPtr<ILanguageExtender> ext = NewDoc().extender;
    for (const Case& c : cases) {
        Bstr name;
        // The length is given explicitly: SysAllocString would stop at the embedded null and turn
        // that case's seven units into the matching six.
        if (!c.isNull) name.reset(SysAllocStringLen(c.name.data(), static_cast<UINT>(c.name.size())));
        // A start value that is neither 0 nor -1, so that a number left unwritten fails both kinds
        // of case.
        LONG number = 77;
        EXPECT_EQ(S_OK, ext->FindMethod(name.get(), &number));
        EXPECT_EQ(c.expected, number) << "name of " << c.name.size() << " units";
    }
}

TEST_F(Extension, GetParamDefValueGivesShortDefaultsOrNull) {
    struct Case { LONG method, param; VARTYPE vt; short value; };
    const Case cases[] = {
        {0, 0, VT_I2, 600}, {0, 1, VT_I2, 100}, {0, 2, VT_NULL, 0}, {0, -1, VT_NULL, 0},
        {1, 0, VT_NULL, 0}, {1, 1, VT_NULL, 0}, {-1, 0, VT_NULL, 0},
    };
    ComPtr<ILanguageExtender> ext = NewDoc().extender;
    for (const Case& c : cases) {
        Variant value = Str(L"a text the call must free");
        EXPECT_EQ(S_OK, ext->GetParamDefValue(c.method, c.param, value.get()));
        EXPECT_EQ(c.vt, V_VT(value.get())) << c.method << "/" << c.param;
        // VT_NULL carries no value, so there is nothing more to compare for the other cases.
        if (c.vt == VT_I2) {
            EXPECT_EQ(c.value, V_I2(value.get()));
        }
    }
}

TEST_F(Extension, NullOutParametersAreRefusedWhereTheyWouldBeWritten) {
    ComPtr<ILanguageExtender> ext = NewDoc().extender;
    EXPECT_EQ(E_POINTER, ext->RegisterExtensionAs(nullptr));
    EXPECT_EQ(E_POINTER, ext->GetNProps(nullptr));
    EXPECT_EQ(E_POINTER, ext->FindProp(nullptr, nullptr));
    EXPECT_EQ(E_POINTER, ext->GetPropName(0, 0, nullptr));
    EXPECT_EQ(E_POINTER, ext->GetPropVal(0, nullptr));
    EXPECT_EQ(E_POINTER, ext->GetNMethods(nullptr));
    EXPECT_EQ(E_POINTER, ext->FindMethod(nullptr, nullptr));
    EXPECT_EQ(E_POINTER, ext->GetMethodName(0, 0, nullptr));
    EXPECT_EQ(E_POINTER, ext->GetNParams(0, nullptr));
    EXPECT_EQ(E_POINTER, ext->GetParamDefValue(0, 0, nullptr));
    EXPECT_EQ(E_POINTER, ext->HasRetVal(0, nullptr));
    // Method 0 needs the array and refuses a null pointer, while the other methods further down
    // return S_OK without looking at it.
    EXPECT_EQ(E_POINTER, ext->CallAsProc(0, nullptr));
    // Operations that do not touch the parameter answer as always.
    EXPECT_EQ(S_OK, ext->SetPropVal(0, nullptr));
    EXPECT_EQ(S_OK, ext->IsPropReadable(0, nullptr));
    EXPECT_EQ(S_OK, ext->IsPropWritable(0, nullptr));
    EXPECT_EQ(S_OK, ext->CallAsFunc(0, nullptr, nullptr));
    EXPECT_EQ(S_OK, ext->CallAsProc(1, nullptr));
    EXPECT_EQ(S_OK, ext->CallAsProc(-1, nullptr));
    EXPECT_TRUE(Tones().empty());
}

TEST_F(Extension, CallAsFuncDoesNothing) {
    ComPtr<ILanguageExtender> ext = NewDoc().extender;
    // Arguments that CallAsProc would turn into a tone, so the silence here is due to CallAsFunc
    // itself.
    Array args = Array::Vector(0, {Long(440), Long(250)});
    Variant result = Str(L"kept");
    EXPECT_EQ(S_OK, ext->CallAsFunc(0, result.get(), args.addressof()));
    EXPECT_EQ(L"kept", TextOf(*result));
    EXPECT_TRUE(Tones().empty());
}

// CallAsProc(0): array shapes.
struct ShapeCase {
    const char* name;
    // A function and not a finished array, so that each array is made inside its own test and not
    // while the cases are being registered.
    Array (*make)();
    HRESULT expected;
    std::vector<Tone> tones;
};

class CallAsProcShape : public AddinTest, public testing::WithParamInterface<ShapeCase> {};

// The elements are found by their index and not by their position: with a lower bound of -1 the
// values 1, 440, 250 have the indices -1, 0, 1, so the tone is 440 and 250.
TEST_P(CallAsProcShape, LocatesAbsoluteIndicesOneAndZero) {
    const ShapeCase& c = GetParam();
    Array args = c.make();
    // The call receives the address of the array pointer and could swap the array, so the pointer
    // is compared as well as the contents.
    SAFEARRAY* before = args.get();
    auto untouched = Snapshot(args.get());
    EXPECT_EQ(c.expected, NewDoc().extender->CallAsProc(0, args.addressof()));
    EXPECT_EQ(c.tones, Tones());
    EXPECT_EQ(before, args.get());
    EXPECT_EQ(untouched, Snapshot(args.get())) << "the array and its elements are only read";
}

// Both indices 0 and 1 must lie within the bounds. A one-based pair has 1 and 2 and lacks 0; a
// single element lacks 1. The extreme bounds guard the arithmetic: from LONG_MIN, index 0 is
// 2147483648 places away, more than a LONG holds; from LONG_MIN + 1 that is true of index 1. Two
// elements from LONG_MAX would end beyond the largest LONG.
INSTANTIATE_TEST_SUITE_P(Arrays, CallAsProcShape, testing::Values(
    ShapeCase{"zero_based", [] { return Array::Vector(0, {Long(440), Long(250)}); }, S_OK, {{440, 250}}},
    ShapeCase{"longer_array", [] { return Array::Vector(0, {Long(440), Long(250), Str(L"x"), Null()}); },
              S_OK, {{440, 250}}},
    ShapeCase{"lower_bound_minus_1", [] { return Array::Vector(-1, {Long(1), Long(440), Long(250)}); },
              S_OK, {{440, 250}}},
    ShapeCase{"one_based", [] { return Array::Vector(1, {Long(440), Long(250)}); }, DISP_E_BADINDEX, {}},
    ShapeCase{"one_element", [] { return Array::Vector(0, {Long(440)}); }, DISP_E_BADINDEX, {}},
    ShapeCase{"empty", [] { return Array::Vector(0, std::vector<Variant>{}); }, DISP_E_BADINDEX, {}},
    ShapeCase{"lowest_lower_bound", [] { return Array::Vector(LONG_MIN, {Long(440), Long(250)}); },
              DISP_E_BADINDEX, {}},
    ShapeCase{"near_lowest_lower_bound", [] { return Array::Vector(LONG_MIN + 1, {Long(440), Long(250)}); },
              DISP_E_BADINDEX, {}},
    ShapeCase{"highest_lower_bound", [] { return Array::Vector(LONG_MAX, {Long(440), Long(250)}); },
              DISP_E_BADINDEX, {}},
    ShapeCase{"two_dimensions", [] { return Array::Dims(2, 2); }, DISP_E_BADINDEX, {}},
    ShapeCase{"missing", [] { return Array(); }, DISP_E_BADINDEX, {}},
    ShapeCase{"not_variants", [] { return Array::OfType(VT_I4, 0, 2); }, DISP_E_BADVARTYPE, {}},
    ShapeCase{"texts_not_variants", [] { return Array::OfType(VT_BSTR, 0, 2); }, DISP_E_BADVARTYPE, {}}),
    [](const testing::TestParamInfo<ShapeCase>& info) { return info.param.name; });

// CallAsProc(0): conversions of frequency and duration.
struct ConversionCase {
    const char* name;
    Variant frequency;
    Variant duration;
    HRESULT expected;
    std::vector<Tone> tones;
};

class CallAsProcConversion : public AddinTest, public testing::WithParamInterface<ConversionCase> {};

// Both values are converted to a signed long and then sounded as unsigned, and the caller's
// variants must keep their own types.
TEST_P(CallAsProcConversion, ConvertsLikeVariantChangeType) {
    const ConversionCase& c = GetParam();
    Array args = Array::Vector(0, {c.frequency, c.duration});
    auto untouched = Snapshot(args.get());
    EXPECT_EQ(c.expected, NewDoc().extender->CallAsProc(0, args.addressof()));
    EXPECT_EQ(c.tones, Tones());
    EXPECT_EQ(untouched, Snapshot(args.get()));
}

// Halves go to the even neighbour: 100.5 gives 100 and 101.5 gives 102. True is -1, which reads
// 4294967295 as unsigned. 2147483648 is one above the largest LONG and -2147483649 one below the
// smallest. With both values bad, the duration's error is the one returned, as it is converted
// first: "abc" with an overflowing duration gives DISP_E_OVERFLOW.
INSTANTIATE_TEST_SUITE_P(Values, CallAsProcConversion, testing::Values(
    ConversionCase{"numbers", Long(440), Long(250), S_OK, {{440, 250}}},
    ConversionCase{"texts", Str(L"600"), Str(L"100"), S_OK, {{600, 100}}},
    ConversionCase{"text_with_spaces", Str(L" 600 "), Str(L"100"), S_OK, {{600, 100}}},
    ConversionCase{"short_defaults", Short(600), Short(100), S_OK, {{600, 100}}},
    ConversionCase{"half_to_even_down", Double(100.5), Long(100), S_OK, {{100, 100}}},
    ConversionCase{"half_to_even_up", Double(101.5), Long(100), S_OK, {{102, 100}}},
    ConversionCase{"empty_is_zero", Empty(), Empty(), S_OK, {{0, 0}}},
    ConversionCase{"true_is_minus_one", Bool(true), Long(100), S_OK, {{4294967295u, 100}}},
    ConversionCase{"minus_one_as_unsigned", Long(-1), Long(-1), S_OK, {{4294967295u, 4294967295u}}},
    ConversionCase{"null_frequency", Null(), Long(100), DISP_E_TYPEMISMATCH, {}},
    ConversionCase{"null_duration", Long(440), Null(), DISP_E_TYPEMISMATCH, {}},
    ConversionCase{"text_not_a_number", Str(L"abc"), Long(250), DISP_E_TYPEMISMATCH, {}},
    ConversionCase{"empty_text", Long(440), Str(L""), DISP_E_TYPEMISMATCH, {}},
    ConversionCase{"duration_overflow", Long(440), Str(L"2147483648"), DISP_E_OVERFLOW, {}},
    ConversionCase{"duration_fails_first", Str(L"abc"), Double(2147483648.0), DISP_E_OVERFLOW, {}},
    ConversionCase{"frequency_overflow", Double(-2147483649.0), Long(1), DISP_E_OVERFLOW, {}}),
    [](const testing::TestParamInfo<ConversionCase>& info) { return info.param.name; });

TEST_F(Extension, CallAsProcForOtherMethodsDoesNothing) {
    ComPtr<ILanguageExtender> ext = NewDoc().extender;
    Array args = Array::Vector(0, {Long(440), Long(250)});
    for (LONG method : {1L, -1L, LONG_MIN}) EXPECT_EQ(S_OK, ext->CallAsProc(method, args.addressof()));
    // Holds no array at all, which method 0 answers with DISP_E_BADINDEX; here the method number
    // decides before the array matters.
    Array notAnArray;
    EXPECT_EQ(S_OK, ext->CallAsProc(1, notAnArray.addressof()));
    EXPECT_TRUE(Tones().empty());
}

TEST_F(Extension, CallAsProcReadsALockedArray) {
    Array args = Array::Vector(0, {Long(440), Long(250)});
    // A locked array can be read but neither resized nor destroyed. The call must cope with that
    // and take back only locks of its own.
    ASSERT_EQ(S_OK, SafeArrayLock(args.get()));
    EXPECT_EQ(S_OK, NewDoc().extender->CallAsProc(0, args.addressof()));
    EXPECT_EQ(std::vector<Tone>({{440, 250}}), Tones());
    EXPECT_EQ(1u, args.get()->cLocks) << "the caller's lock stays as it was";
}

TEST_F(Extension, AnswersDoNotDependOnTheLifeCycle) {
    RecordingConnection conn;
    Doc doc = NewDoc();
    // One round looks the method up and calls it by the number found, with a fresh array each
    // time, so that no round depends on what the one before did.
    auto answers = [&] {
        Array args = Array::Vector(0, {Long(440), Long(250)});
        LONG number = 0;
        doc.extender->FindMethod(BstrOf(L"Гонгля").get(), &number);
        EXPECT_EQ(S_OK, doc.extender->CallAsProc(number, args.addressof()));
        return std::make_pair(number, MethodName(doc.extender.Get(), 0, 0));
    };
    auto before = answers();
    ASSERT_EQ(S_OK, doc.initDone->Init(&conn));
    auto during = answers();
    ASSERT_EQ(S_OK, doc.initDone->Done());
    EXPECT_EQ(before, during);
    // The round after Done must still sound its tone and give the same answers as the round before
    // Init.
    EXPECT_EQ(before, answers());
    // Three rounds make three tones, while the connection's count stays at the two calls that
    // belong to Init and Done.
    EXPECT_EQ(3u, Tones().size());
    EXPECT_EQ(2u, conn.calls.size()) << "the extension never uses the connection";
}

}  // namespace
}  // namespace test
