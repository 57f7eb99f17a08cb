// Error objects through the shipped DLL. Every failing member, early-bound or through
// IDispatch, describes its own failure on the thread (never another object's error left
// there); a success leaves the thread's error object alone; a host's dispatch exception
// reaches the caller with the host's code and words.
#include <functional>
#include <utility>
#include <vector>

#include "contract.h"
#include "dll_fixture.h"
#include "owners.h"

namespace test {
namespace {

using namespace zummer;

// A call that fails, with its code and the description of the error object it must leave.
struct FailureCase {
    const char* label;
    std::function<HRESULT()> call;
    HRESULT hr;
    const wchar_t* description;
};

// Each call, made over a stale error object left by another object, fails with its code and
// leaves an error object of its own.
template <size_t N>
void ExpectOwnErrors(const FailureCase (&cases)[N]) {
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Put there anew before each call, so that a member that fails without setting its own
        // error object is caught by the source and description checks below.
        LeaveStaleError();
        EXPECT_EQ(c.hr, c.call());
        const ErrorText error = TakeError();
        // A fatal assertion returns from this helper only: the remaining cases are skipped, but
        // the test that called it goes on.
        ASSERT_TRUE(error.present);
        EXPECT_EQ(kProgId, error.source);
        EXPECT_EQ(c.description, error.description);
    }
}

// A late-bound call by name: what the EXCEPINFO carried (the result is dropped).
LateOutcome CallLate(IDispatch* dispatch, const wchar_t* name, std::vector<VARIANT> args = {}) {
    // Receives whatever the member returns and is dropped on return, so only the failure details
    // reach the caller.
    Variant result;
    return LateCall(dispatch, name, std::move(args), result.get());
}

// The VARIANT borrows the pointer: there is no AddRef here and nothing releases it later, so the
// object must outlive the call. A null object is allowed and makes the "Nothing" argument,
// VT_DISPATCH with a null pointer.
VARIANT Dispatch(IDispatch* object) {
    VARIANT v;
    V_VT(&v) = VT_DISPATCH;
    V_DISPATCH(&v) = object;
    return v;
}
// Refers to the pointer held inside `array`, not to a copy of its elements, so `array` must
// outlive every use of the VARIANT.
VARIANT ArrayRef(Array& array) {
    VARIANT v;
    V_VT(&v) = VT_BYREF | VT_ARRAY | VT_VARIANT;
    V_ARRAYREF(&v) = array.addressof();
    return v;
}
VARIANT Int(LONG value) {
    VARIANT v;
    V_VT(&v) = VT_I4;
    V_I4(&v) = value;
    return v;
}

// One object seen through three of its interfaces. The early-bound tests call the typed pointers;
// the late-bound ones ask initDone for IDispatch, so both routes reach the same instance.
class ErrorObjects : public Registered {
protected:
    void SetUp() override {
        Registered::SetUp();
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_ZummerDoc, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&initDone)));
        ASSERT_EQ(S_OK, initDone.As(&extender));
        ASSERT_EQ(S_OK, initDone.As(&automation));
    }
    // The error object belongs to the thread, not to the fixture, so it is cleared here lest the
    // next test find it.
    void TearDown() override { SetErrorInfo(0, nullptr); }

    ComPtr<IInitDone> initDone;
    ComPtr<ILanguageExtender> extender;
    ComPtr<_ZummerDoc> automation;
};

TEST_F(ErrorObjects, SupportErrorInfoForItsInterfacesAndIDispatch) {
    ComPtr<ISupportErrorInfo> fromInitDone, fromExtender, fromAutomation;
    ASSERT_EQ(S_OK, initDone.As(&fromInitDone));
    ASSERT_EQ(S_OK, extender.As(&fromExtender));
    ASSERT_EQ(S_OK, automation.As(&fromAutomation));
    // Equal pointers from all three queries show that one ISupportErrorInfo serves the whole
    // object.
    EXPECT_EQ(fromInitDone.Get(), fromExtender.Get());
    EXPECT_EQ(fromInitDone.Get(), fromAutomation.Get());
    EXPECT_EQ(S_OK, fromInitDone->InterfaceSupportsErrorInfo(IID__ZummerDoc));
    EXPECT_EQ(S_OK, fromInitDone->InterfaceSupportsErrorInfo(IID_IInitDone));
    EXPECT_EQ(S_OK, fromInitDone->InterfaceSupportsErrorInfo(IID_ILanguageExtender));
    EXPECT_EQ(S_OK, fromInitDone->InterfaceSupportsErrorInfo(IID_IDispatch)) << "IDispatch's failures set them too";
    // S_FALSE is the "no" answer here and is itself a success code, so the exact value is compared
    // instead of using FAILED.
    EXPECT_EQ(S_FALSE, fromInitDone->InterfaceSupportsErrorInfo(IID_IUnknown));
    EXPECT_EQ(S_FALSE, fromInitDone->InterfaceSupportsErrorInfo(IID_IClassFactory));
}

// Index 32767 is position 32768 counted from 1, one more than a 16-bit signed number can hold. The
// one character after the comma makes the length 32769.
std::wstring CommaAt32768() {
    std::wstring text(32769, L'y');
    text[32767] = L',';
    return text;
}

// The cases share one object, so each that stores a connection must also drop it. Otherwise a
// later case such as "IInitDone_Done without Init" would find a connection and not fail with
// E_POINTER.
TEST_F(ErrorObjects, EveryEarlyBoundFailureDescribesItselfOverAStaleOne) {
    RecordingConnection noRegister, refusing, noAddError;
    // The three connections fail in different ways: a name in `missing` is unknown to the host,
    // while a name in `failures` is known but its call returns the given code.
    noRegister.missing = {L"RegisterProfileAs"};
    refusing.failures = {{L"RegisterProfileAs", E_ACCESSDENIED}};
    const Bstr farComma = BstrOf(CommaAt32768());
    const FailureCase cases[] = {
        {"Done without Init", [&] { return initDone->Done(); }, E_POINTER, kErrNoConnection},
        {"Init with no connection", [&] { return initDone->Init(nullptr); }, E_POINTER, kErrNoConnectionGiven},
        {"Init, connection lacks RegisterProfileAs", [&] {
             // The failed Init still keeps the connection, so Done is called to release it. The
             // code is saved first, and Done, which succeeds, leaves Init's error object in place
             // for the check.
             HRESULT hr = initDone->Init(&noRegister);
             initDone->Done();
             return hr;
         }, DISP_E_UNKNOWNNAME, kErrNoRegisterProfileAs},
        {"Init, RegisterProfileAs fails", [&] {
             HRESULT hr = initDone->Init(&refusing);
             initDone->Done();
             return hr;
         }, E_ACCESSDENIED, kErrRegisterProfileAsFailed},
        {"Done, connection lacks AddError", [&] {
             initDone->Init(&noAddError);
             // Taken away only after Init, so that Done is the call that meets the missing name.
             // That Done keeps the connection, hence the name is restored and Done called again to
             // let it go.
             noAddError.missing = {L"AddError"};
             HRESULT hr = initDone->Done();
             noAddError.missing.clear();
             initDone->Done();  // succeeds: the error object of the failure stays
             return hr;
         }, DISP_E_UNKNOWNNAME, kErrNoAddError},
        {"GetInfo without an array", [&] {
             Array none;
             return initDone->GetInfo(none.addressof());
         }, DISP_E_BADINDEX, kErrNoArray},
        {"GetInfo, one-based array", [&] {
             // With a lower bound of 1 there is no element 0, which is where GetInfo writes its
             // answer.
             Array oneBased = Array::Vector(1, {Empty()});
             return initDone->GetInfo(oneBased.addressof());
         }, DISP_E_BADINDEX, kErrNoInfoIndex},
        {"GetInfo, array of longs", [&] {
             // Element 0 exists here, so the element type is the only thing left to refuse.
             Array longs = Array::OfType(VT_I4, 0, 1);
             return initDone->GetInfo(longs.addressof());
         }, DISP_E_BADVARTYPE, kErrNotVariantArray},
        {"CallAsProc, index 1 missing", [&] {
             Array one = Array::Vector(0, {Long(440)});
             return extender->CallAsProc(0, one.addressof());
         }, DISP_E_BADINDEX, kErrNoParamIndex},
        {"CallAsProc, duration is no number", [&] {
             Array args = Array::Vector(0, {Long(440), Str(L"abc")});
             return extender->CallAsProc(0, args.addressof());
         }, DISP_E_TYPEMISMATCH, kErrBadDuration},
        {"CallAsProc, duration beyond 32 bits", [&] {
             // 2147483648 is 2^31, one more than the largest LONG, so the value is a number and
             // yet fails with overflow, not with a type mismatch.
             Array args = Array::Vector(0, {Long(440), Double(2147483648.0)});
             return extender->CallAsProc(0, args.addressof());
         }, DISP_E_OVERFLOW, kErrBadDuration},
        {"CallAsProc, frequency is Null", [&] {
             Array args = Array::Vector(0, {Null(), Long(250)});
             return extender->CallAsProc(0, args.addressof());
         }, DISP_E_TYPEMISMATCH, kErrBadFrequency},
        {"GetNProps without a pointer", [&] { return extender->GetNProps(nullptr); }, E_POINTER, kErrNoPointer},
        {"GetMethodName without a pointer", [&] { return extender->GetMethodName(0, 0, nullptr); }, E_POINTER,
         kErrNoPointer},
        {"LoadProperties without a pointer", [&] { return automation->LoadProperties(nullptr); }, E_POINTER,
         kErrNoPointer},
        {"TermString, first comma beyond 32767", [&] {
             // TermString takes a BSTR*, so it is given a copy and `farComma` stays const. The
             // comma at position 32768 makes it fail whichever part the alias asks for.
             Bstr text = BstrOf(TextOf(farComma.get()));
             LONG alias = 1;
             Bstr result;
             return automation->TermString(text.addressof(), &alias, result.addressof());
         }, DISP_E_OVERFLOW, kErrCommaTooFar},
        {"IInitDone_Done without Init", [&] { return automation->IInitDone_Done(); }, E_POINTER, kErrNoConnection},
    };
    // The reference counts are read after all cases have run: zero shows that no path, failed Init
    // and failed Done included, left a connection held.
    ExpectOwnErrors(cases);
    EXPECT_EQ(0, noRegister.References());
    EXPECT_EQ(0, refusing.References());
    EXPECT_EQ(0, noAddError.References());
}

// Late-bound, a member's failure arrives in two parts: Invoke returns DISP_E_EXCEPTION, and the
// member's own code, source and text travel in the EXCEPINFO. Both must hold whether or not the
// thread carried a stale error.
TEST_F(ErrorObjects, LateBoundFailuresReportTheirOwnTextsNotTheStaleOnes) {
    // Declared before the table because ArrayRef stores its address.
    Array oneBased = Array::Vector(1, {Long(440), Long(250)});
    struct Case {
        const char* label;
        const wchar_t* name;
        std::vector<VARIANT> args;
        SCODE scode;
        const wchar_t* description;
    };
    const Case cases[] = {
        {"Done without Init", L"IInitDone_Done", {}, E_POINTER, kErrNoConnection},
        {"Init with Nothing", L"IInitDone_Init", {Dispatch(nullptr)}, E_POINTER, kErrNoConnectionGiven},
        {"CallAsProc, one-based array", L"ILanguageExtender_CallAsProc", {Int(0), ArrayRef(oneBased)}, DISP_E_BADINDEX,
         kErrNoParamIndex},
    };
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(S_OK, initDone.As(&dispatch));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (bool stale : {true, false}) {  // with another object's error on the thread, and with none
            if (stale) LeaveStaleError();
            // The arguments are copied for each call, so both rounds start from the same VARIANTs.
            const LateOutcome out = CallLate(dispatch.Get(), c.name, c.args);
            EXPECT_EQ(DISP_E_EXCEPTION, out.hr);
            EXPECT_EQ(c.scode, out.scode);
            EXPECT_EQ(kProgId, out.source);
            EXPECT_EQ(c.description, out.description);
        }
    }
}

// IDispatch's own failures, found before a member runs (or by ITypeInfo::Invoke itself), each
// come with an error object of the object's own over the stale one.
TEST_F(ErrorObjects, DispatchFailuresDescribeThemselvesOverAStaleOne) {
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(S_OK, initDone.As(&dispatch));
    Variant notANumber = Str(L"abc");
    // A reference to `notANumber`, as a script passes a variable. The lambdas copy only the
    // reference, so the variable itself is what a wrong write would change.
    VARIANT variable;
    V_VT(&variable) = VT_BYREF | VT_VARIANT;
    V_VARIANTREF(&variable) = notANumber.get();
    const FailureCase cases[] = {
        {"a variable that does not convert", [&] {
             return CallLate(dispatch.Get(), L"ILanguageExtender_GetNMethods", {variable}).hr;
         }, DISP_E_TYPEMISMATCH, kErrArgumentType},
        {"a value that does not convert", [&] {
             // Here the by-value text "abc" stands where a long belongs, ahead of the reference,
             // which does not convert either.
             return CallLate(dispatch.Get(), L"ILanguageExtender_GetNParams", {*notANumber, variable}).hr;
         }, DISP_E_TYPEMISMATCH, kErrArgumentType},
        {"the wrong number of arguments", [&] {
             // FindMethod takes a name and a place for the number; only one argument is given, so
             // the count is refused before any conversion is tried.
             return CallLate(dispatch.Get(), L"ILanguageExtender_FindMethod", {variable}).hr;
         }, DISP_E_BADPARAMCOUNT, kErrBadParamCount},
        {"GetIDsOfNames of an unknown name", [&] {
             LPOLESTR names[] = {const_cast<LPOLESTR>(L"Гонгля")};
             DISPID id = 0;
             return dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
         }, DISP_E_UNKNOWNNAME, kErrUnknownName},
        {"GetIDsOfNames with a null name", [&] {
             LPOLESTR names[] = {nullptr};
             DISPID id = 0;
             return dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
         }, E_POINTER, kErrNoPointer},
        {"GetTypeInfo of index 1", [&] {
             ComPtr<ITypeInfo> info;
             return dispatch->GetTypeInfo(1, 0, &info);
         }, DISP_E_BADINDEX, kErrNoTypeInfoIndex},
        {"GetTypeInfoCount without a pointer", [&] { return dispatch->GetTypeInfoCount(nullptr); }, E_POINTER,
         kErrNoPointer},
    };
    ExpectOwnErrors(cases);
    // The refused conversions worked on the caller's own variable through the reference, so it is
    // checked to hold its text still.
    EXPECT_EQ(L"abc", TextOf(*notANumber));
}

// A stale error is left once, then five calls succeed across both routes. Finding the same source
// and text at the end shows that none of them replaced or cleared it, as a call to SetErrorInfo
// would have done.
TEST_F(ErrorObjects, SuccessesLeaveTheThreadsErrorObjectAlone) {
    RecordingConnection conn;
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(S_OK, initDone.As(&dispatch));
    LeaveStaleError();
    EXPECT_EQ(S_OK, initDone->Init(&conn));
    Array info = Array::Vector(0, {Empty()});
    EXPECT_EQ(S_OK, initDone->GetInfo(info.addressof()));
    LONG number = -1;
    EXPECT_EQ(S_OK, extender->FindMethod(BstrOf(L"Гонгля").get(), &number));
    EXPECT_EQ(S_OK, CallLate(dispatch.Get(), L"SaveProperties").hr);
    EXPECT_EQ(S_OK, initDone->Done());
    const ErrorText error = TakeError();
    ASSERT_TRUE(error.present);
    EXPECT_EQ(kStaleSource, error.source);
    EXPECT_EQ(kStaleText, error.description);
}

// A connection whose RegisterProfileAs and AddError raise dispatch exceptions.
struct HostException {
    const char* label;
    // Filled in the order source, text, wCode, deferred.
    RecordingConnection::Exception raised;
    HRESULT code;               // what Init and Done return
    const wchar_t* source;      // what the caller reads as the error's source and description
    const wchar_t* initText;
    const wchar_t* doneText;
};

const wchar_t kHostSource[] = L"Хост";
const wchar_t kHostText[] = L"Доступ к журналу хоста запрещён";

// Without a wCode the code is the scode, E_ACCESSDENIED. With wCode 1001 (0x3E9) it becomes
// 0x800403E9, an error of FACILITY_ITF. Where the host gives no texts, the component's own take
// their place, and these differ between Init and Done, hence the two text columns.
const HostException kHostExceptions[] = {
    {"scode and texts", {kHostSource, kHostText, 0, false}, E_ACCESSDENIED, kHostSource, kHostText, kHostText},
    {"filled in late", {kHostSource, kHostText, 0, true}, E_ACCESSDENIED, kHostSource, kHostText, kHostText},
    {"wCode only", {kHostSource, kHostText, 1001, false}, MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 1001),
     kHostSource, kHostText, kHostText},
    {"no texts", {L"", L"", 0, false}, E_ACCESSDENIED, kProgId, kErrRegisterProfileAsFailed, kErrAddErrorFailed},
};

TEST_F(ErrorObjects, HostExceptionsReachEarlyBoundCallersWithTheHostsCodeAndWords) {
    for (const HostException& c : kHostExceptions) {
        SCOPED_TRACE(c.label);
        RecordingConnection conn;
        conn.raiseException = true;
        conn.exception = c.raised;
        // Both names fail, so the one connection raises its exception in Init and again in Done.
        conn.failures = {{L"RegisterProfileAs", E_ACCESSDENIED}, {L"AddError", E_ACCESSDENIED}};
        LeaveStaleError();
        EXPECT_EQ(c.code, initDone->Init(&conn));
        ErrorText error = TakeError();
        EXPECT_EQ(c.source, error.source);
        EXPECT_EQ(c.initText, error.description);
        // Init keeps the connection even though registering the profile failed. Done below depends
        // on this: without a connection it would return E_POINTER, not the host's code.
        EXPECT_EQ(1, conn.References());

        // Replaced afresh, so that the error checked after Done cannot be the one Init left.
        LeaveStaleError();
        EXPECT_EQ(c.code, initDone->Done());
        error = TakeError();
        EXPECT_EQ(c.source, error.source);
        EXPECT_EQ(c.doneText, error.description);
        EXPECT_EQ(1, conn.References()) << "a failing Done keeps the connection";
        if (c.raised.deferred) {
            // A deferred exception is filled in through a callback: once for Init and once for
            // Done.
            EXPECT_EQ(2, conn.fillIns);
        }

        // With AddError working again, Done succeeds and releases the connection. This must happen
        // before `conn` goes out of scope at the end of the round, or the component would hold a
        // dead pointer.
        conn.failures.clear();
        EXPECT_EQ(S_OK, initDone->Done());
        EXPECT_EQ(0, conn.References());
    }
}

// The same table as the early-bound test, but the host's code and words are read from the
// EXCEPINFO that Invoke fills and not from the thread's error object.
TEST_F(ErrorObjects, HostExceptionsReachLateBoundCallersInTheirExcepinfo) {
    ComPtr<IDispatch> dispatch;
    ASSERT_EQ(S_OK, initDone.As(&dispatch));
    for (const HostException& c : kHostExceptions) {
        SCOPED_TRACE(c.label);
        RecordingConnection conn;
        conn.raiseException = true;
        conn.exception = c.raised;
        conn.failures = {{L"RegisterProfileAs", E_ACCESSDENIED}, {L"AddError", E_ACCESSDENIED}};
        LeaveStaleError();
        // The argument borrows `conn` without adding a reference, so the single one counted
        // further down is the component's own.
        LateOutcome out = CallLate(dispatch.Get(), L"IInitDone_Init", {Dispatch(&conn)});
        EXPECT_EQ(DISP_E_EXCEPTION, out.hr);
        EXPECT_EQ(c.code, out.scode);
        EXPECT_EQ(c.source, out.source);
        EXPECT_EQ(c.initText, out.description);

        out = CallLate(dispatch.Get(), L"IInitDone_Done");
        EXPECT_EQ(DISP_E_EXCEPTION, out.hr);
        EXPECT_EQ(c.code, out.scode);
        EXPECT_EQ(c.source, out.source);
        EXPECT_EQ(c.doneText, out.description);
        EXPECT_EQ(1, conn.References());

        // As in the early-bound test, the connection has to be let go before it is destroyed.
        conn.failures.clear();
        EXPECT_EQ(S_OK, CallLate(dispatch.Get(), L"IInitDone_Done").hr);
        EXPECT_EQ(0, conn.References());
    }
}

}  // namespace
}  // namespace test
