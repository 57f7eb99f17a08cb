// The object's life under the host: Init, Done, GetInfo and the shared per-thread connection.
#include <thread>

#include "contract.h"
#include "fixture.h"
#include "owners.h"

namespace test {
namespace {

using zummer::kProfileName;

// Listed in the order in which the tests expect the host to receive the arguments. ExpectCalls
// compares them one by one through kUnload, and InitFailure compares the whole vector.
const std::vector<Arg> kUnloadMessage = {I2(1005), Text(L"Компонента"), Text(L"Выгрузка компоненты"), I2(0)};

// Compares the complete call log in order, so an extra, missing or reordered call fails as well as
// a wrong argument. The size is asserted first because the loop indexes conn.calls by the
// positions of expected. An ASSERT that fails here leaves only this helper; the calling test runs
// on.
void ExpectCalls(const RecordingConnection& conn, const std::vector<Call>& expected) {
    ASSERT_EQ(expected.size(), conn.calls.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].name, conn.calls[i].name);
        EXPECT_EQ(DISPATCH_METHOD, conn.calls[i].flags);
        ASSERT_EQ(expected[i].args.size(), conn.calls[i].args.size());
        for (size_t a = 0; a < expected[i].args.size(); ++a)
            EXPECT_EQ(expected[i].args[a], conn.calls[i].args[a])
                << "argument " << a << ": " << Describe(conn.calls[i].args[a]);
    }
}

const Call kRegister{L"RegisterProfileAs", DISPATCH_METHOD, {Text(kProfileName)}};
// Copies kUnloadMessage during static initialisation, so it must stay below that definition:
// variables of one source file are initialised from top to bottom.
const Call kUnload{L"AddError", DISPATCH_METHOD, kUnloadMessage};

using LifeCycle = AddinTest;

TEST_F(LifeCycle, InitRegistersTheProfileAndKeepsOneReference) {
    // The connection lives on the stack and is declared before the object. Locals are destroyed in
    // reverse order, so doc goes first and can still release a connection that it left behind.
    RecordingConnection conn;
    Doc doc = NewDoc();
    EXPECT_EQ(S_OK, doc.initDone->Init(&conn));
    ExpectCalls(conn, {kRegister});
    EXPECT_EQ(1, conn.References());
}

TEST_F(LifeCycle, DonePostsTheUnloadMessageAndReleasesTheConnection) {
    RecordingConnection conn;
    Doc doc = NewDoc();
    ASSERT_EQ(S_OK, doc.initDone->Init(&conn));
    EXPECT_EQ(S_OK, doc.initDone->Done());
    ExpectCalls(conn, {kRegister, kUnload});
    // The count falls from 1 to 0 only after AddError has gone out through the same connection.
    EXPECT_EQ(0, conn.References());
}

// Reaches Done with an empty per-thread variable in three ways: before any Init, after a
// successful Done, and through a second object once the first has emptied what they share.
TEST_F(LifeCycle, DoneWithoutAConnectionFailsAndPostsNothing) {
    RecordingConnection conn;
    Doc a = NewDoc(), b = NewDoc();
    EXPECT_EQ(E_POINTER, a.initDone->Done()) << "no Init on this thread";

    ASSERT_EQ(S_OK, a.initDone->Init(&conn));
    ASSERT_EQ(S_OK, a.initDone->Done());
    EXPECT_EQ(E_POINTER, a.initDone->Done()) << "second Done";
    EXPECT_EQ(E_POINTER, b.initDone->Done()) << "another object's Done came first";
    // The failed Done calls add nothing to the log: one registration and one unload message stay
    // the total.
    ExpectCalls(conn, {kRegister, kUnload});
}

TEST_F(LifeCycle, InitTwiceWithOneConnectionRegistersTwiceAndHoldsOneReference) {
    RecordingConnection conn;
    Doc doc = NewDoc();
    EXPECT_EQ(S_OK, doc.initDone->Init(&conn));
    EXPECT_EQ(S_OK, doc.initDone->Init(&conn));
    ExpectCalls(conn, {kRegister, kRegister});
    // The second Init stores the pointer that is already held. Adding a reference without giving
    // one back would leave 2 here, and releasing without adding would leave 0.
    EXPECT_EQ(1, conn.References());
}

TEST_F(LifeCycle, InitWithASecondConnectionReleasesTheFirst) {
    RecordingConnection first, second;
    Doc doc = NewDoc();
    ASSERT_EQ(S_OK, doc.initDone->Init(&first));
    ASSERT_EQ(S_OK, doc.initDone->Init(&second));
    // Replacing a connection releases it but does not unload it; only the reference count of the
    // first one is checked here.
    EXPECT_EQ(0, first.References());
    EXPECT_EQ(1, second.References());
}

TEST_F(LifeCycle, InitWithNullFailsAndReleasesTheHeldConnection) {
    RecordingConnection conn;
    Doc doc = NewDoc();
    ASSERT_EQ(S_OK, doc.initDone->Init(&conn));
    // Null is reported as an error, yet the call still has an effect: the held connection is
    // dropped, its count goes from 1 to 0, and no AddError is sent.
    EXPECT_EQ(E_POINTER, doc.initDone->Init(nullptr));
    EXPECT_EQ(0, conn.References());
    ExpectCalls(conn, {kRegister});
    EXPECT_EQ(E_POINTER, doc.initDone->Done()) << "the variable is empty";
}

// One way for RegisterProfileAs to fail. With lacksMethod set, the name goes into the connection's
// missing set and failure is not used; otherwise failure is the code stored for the call, and
// asException sets raiseException.
struct HostFailure {
    const char* name;
    bool lacksMethod;
    HRESULT failure;
    bool asException;
    HRESULT expected;
};

class InitFailure : public AddinTest, public testing::WithParamInterface<HostFailure> {};

// Init returns the host's error but does not undo the storing of the connection. A caller that
// sees Init fail must therefore still call Done, or the reference stays held until the thread's
// last object goes.
TEST_P(InitFailure, EndsInitKeepsTheConnectionAndDoneStillPosts) {
    const HostFailure& c = GetParam();
    RecordingConnection conn;
    // Only RegisterProfileAs is made to fail. AddError has no entry in missing or failures, so the
    // Done below is expected to succeed in each case.
    if (c.lacksMethod) conn.missing.insert(L"RegisterProfileAs");
    else conn.failures[L"RegisterProfileAs"] = c.failure;
    conn.raiseException = c.asException;
    Doc doc = NewDoc();

    EXPECT_EQ(c.expected, doc.initDone->Init(&conn));
    EXPECT_EQ(1, conn.References()) << "the new connection is kept";
    EXPECT_TRUE(conn.CallsOf(L"AddError").empty()) << "nothing is posted";

    EXPECT_EQ(S_OK, doc.initDone->Done());
    ASSERT_EQ(1u, conn.CallsOf(L"AddError").size());
    EXPECT_EQ(kUnloadMessage, conn.CallsOf(L"AddError")[0].args);
    EXPECT_EQ(0, conn.References());
}

// A missing method surfaces as DISP_E_UNKNOWNNAME, while a reported code and a raised exception
// both come back as the original HRESULT, E_ACCESSDENIED and E_FAIL here.
INSTANTIATE_TEST_SUITE_P(Host, InitFailure,
    testing::Values(HostFailure{"lacks_method", true, S_OK, false, DISP_E_UNKNOWNNAME},
                    HostFailure{"reports_failure", false, E_ACCESSDENIED, false, E_ACCESSDENIED},
                    HostFailure{"raises_exception", false, E_FAIL, true, E_FAIL}),
    [](const testing::TestParamInfo<HostFailure>& info) { return info.param.name; });

TEST_F(LifeCycle, DoneWhoseAddErrorFailsReturnsTheFailureAndKeepsTheConnection) {
    RecordingConnection conn;
    Doc doc = NewDoc();
    ASSERT_EQ(S_OK, doc.initDone->Init(&conn));
    // Set after Init so that the registration succeeds and only the unload message fails.
    conn.failures[L"AddError"] = E_ACCESSDENIED;
    EXPECT_EQ(E_ACCESSDENIED, doc.initDone->Done());
    // Done releases the connection only when AddError succeeds. Keeping it lets the host call Done
    // again, which the next lines do.
    EXPECT_EQ(1, conn.References());

    conn.failures.clear();
    EXPECT_EQ(S_OK, doc.initDone->Done()) << "a later Done calls AddError on it again";
    // The log holds the refused AddError as well as the successful one, hence 2.
    EXPECT_EQ(2u, conn.CallsOf(L"AddError").size());
    EXPECT_EQ(0, conn.References());
}

// The connection belongs to the thread, not to the object that received it. After both Inits the
// variable holds forB, so A's Done uses and empties it, and B's own Done then finds nothing.
TEST_F(LifeCycle, ObjectsOnOneThreadShareTheConnection) {
    RecordingConnection forA, forB;
    Doc a = NewDoc(), b = NewDoc();
    ASSERT_EQ(S_OK, a.initDone->Init(&forA));
    ASSERT_EQ(S_OK, b.initDone->Init(&forB));
    EXPECT_EQ(0, forA.References()) << "B's Init replaced A's connection";

    EXPECT_EQ(S_OK, a.initDone->Done());
    ExpectCalls(forB, {kRegister, kUnload});  // A's message went through B's connection
    ExpectCalls(forA, {kRegister});
    EXPECT_EQ(E_POINTER, b.initDone->Done());
    EXPECT_EQ(0, forB.References());
}

TEST_F(LifeCycle, ObjectsOnTwoThreadsHaveTheirOwnConnections) {
    RecordingConnection mine, theirs;
    Doc doc = NewDoc();
    ASSERT_EQ(S_OK, doc.initDone->Init(&mine));

    // Each result starts at a value that its check below rejects, so a call that never ran cannot
    // pass.
    HRESULT otherInit = E_FAIL, otherDone = E_FAIL, otherSecondDone = S_OK;
    // The thread is joined at once, which keeps the locals captured by reference alive and makes
    // the results readable without further synchronisation.
    std::thread([&] {
        // COM is initialised per thread. The scope is declared before the object, so it is
        // destroyed after it.
        const zummer::ComScope com(COINIT_APARTMENTTHREADED);
        Doc other = NewDoc();
        otherSecondDone = other.initDone->Done();  // this thread holds nothing yet
        otherInit = other.initDone->Init(&theirs);
        otherDone = other.initDone->Done();
    }).join();

    EXPECT_EQ(E_POINTER, otherSecondDone);
    EXPECT_EQ(S_OK, otherInit);
    EXPECT_EQ(S_OK, otherDone);
    ExpectCalls(theirs, {kRegister, kUnload});
    // A full Init and Done on the other thread left this thread's log and reference as they were;
    // the Done below still finds its connection.
    ExpectCalls(mine, {kRegister});
    EXPECT_EQ(1, mine.References());
    EXPECT_EQ(S_OK, doc.initDone->Done());
    ExpectCalls(mine, {kRegister, kUnload});
}

TEST_F(LifeCycle, TheThreadsLastObjectReleasesAConnectionLeftBehind) {
    RecordingConnection conn;
    {
        // The nested scopes fix the order of destruction: B, which received the connection, goes
        // first and A last. The connection must outlive B, because any object on the thread may
        // still use it.
        Doc a = NewDoc();
        {
            Doc b = NewDoc();
            ASSERT_EQ(S_OK, b.initDone->Init(&conn));
        }
        EXPECT_EQ(1, conn.References()) << "A still lives on this thread";
    }
    EXPECT_EQ(0, conn.References());
    EXPECT_TRUE(conn.CallsOf(L"AddError").empty()) << "releasing is not unloading: nothing is posted";
}

// Init and Done called again from inside the host's callbacks, and the object released there.
TEST_F(LifeCycle, HostReentryFromCallbacksIsSafeAndBalanced) {
    RecordingConnection conn;
    Doc doc = NewDoc();
    IInitDone* initDone = doc.initDone.Get();

    conn.onCall = [&](const std::wstring& name) {
        // The log already contains the current call when the callback runs, so a size of 1 means
        // the first registration. The nested Done logs AddError as the second call, which this
        // condition ignores.
        if (name == L"RegisterProfileAs" && conn.calls.size() == 1) {
            EXPECT_EQ(S_OK, initDone->Done());
        }
    };
    EXPECT_EQ(S_OK, initDone->Init(&conn));  // its Done emptied the variable meanwhile
    ExpectCalls(conn, {kRegister, kUnload});
    EXPECT_EQ(0, conn.References());

    // The callbacks recognise their call by the log's size, so the log must be emptied before each
    // new scenario.
    conn.calls.clear();
    conn.onCall = [&](const std::wstring& name) {
        // Size 2 is RegisterProfileAs followed by the first AddError. The nested Init logs a third
        // call, a registration, and so does not recurse.
        if (name == L"AddError" && conn.calls.size() == 2) {
            EXPECT_EQ(S_OK, initDone->Init(&conn));
        }
    };
    ASSERT_EQ(S_OK, initDone->Init(&conn));
    EXPECT_EQ(S_OK, initDone->Done());  // then empties what the nested Init stored
    EXPECT_EQ(0, conn.References());

    // The host drops its last reference on the object from inside RegisterProfileAs.
    conn.calls.clear();
    Doc dropped = NewDoc();
    // Detach hands over the reference without releasing it, and assigning an empty Doc drops the
    // other pointers. That leaves raw as the last reference, so the Release in the callback gives
    // the object up while its Init is still running.
    IInitDone* raw = dropped.initDone.Detach();
    dropped = Doc();
    conn.onCall = [&](const std::wstring& name) {
        if (name == L"RegisterProfileAs") raw->Release();
    };
    EXPECT_EQ(S_OK, raw->Init(&conn));
    // The callback captured raw, which must not be used after that Release.
    conn.onCall = nullptr;
    EXPECT_EQ(1, conn.References()) << "doc still lives on this thread";
    doc = Doc();
    EXPECT_EQ(0, conn.References());
}

TEST_F(LifeCycle, SettingsHooksHoldNothing) {
    Doc doc = NewDoc();
    // Starts as VARIANT_FALSE, so reading VARIANT_TRUE proves that the call wrote it.
    VARIANT_BOOL loaded = 0;
    EXPECT_EQ(S_OK, doc.automation->LoadProperties(&loaded));
    EXPECT_EQ(VARIANT_TRUE, loaded);
    EXPECT_EQ(S_OK, doc.automation->SaveProperties());
}

// The shape of one array and the outcome; versionIndex is read only when expected is a success
// code.
struct InfoCase {
    const char* name;
    LONG lowerBound;
    ULONG count;
    HRESULT expected;
    LONG versionIndex;  // absolute index of the element that receives "2000"
};

class GetInfo : public AddinTest, public testing::WithParamInterface<InfoCase> {};

TEST_P(GetInfo, WritesTheVersionIntoIndexZeroOnly) {
    const InfoCase& c = GetParam();
    std::vector<Variant> elements;
    // Elements hold 100, 101, 102 and so on, so an overwritten or shifted neighbour shows up as a
    // wrong number.
    for (ULONG i = 0; i < c.count; ++i) elements.push_back(Long(100 + static_cast<long>(i)));
    Array items = Array::Vector(c.lowerBound, elements);
    SAFEARRAY* before = items.get();
    auto untouched = Snapshot(items.get());

    EXPECT_EQ(c.expected, NewDoc().initDone->GetInfo(items.addressof()));
    EXPECT_EQ(before, items.get()) << "the array is neither replaced nor reallocated";
    if (FAILED(c.expected)) {
        EXPECT_EQ(untouched, Snapshot(items.get()));
        return;
    }
    for (ULONG i = 0; i < c.count; ++i) {
        // Indexes are absolute, not offsets. With lower bound -2 and 3 elements they run -2, -1,
        // 0, so the text lands in the last element while the first two keep 100 and 101.
        LONG index = c.lowerBound + static_cast<LONG>(i);
        SCOPED_TRACE(index);
        if (index == c.versionIndex) {
            EXPECT_EQ(VT_BSTR, V_VT(&items.at(index)));
            EXPECT_EQ(L"2000", TextOf(items.at(index)));
        } else {
            EXPECT_EQ(VT_I4, V_VT(&items.at(index)));
            EXPECT_EQ(100 + static_cast<long>(i), V_I4(&items.at(index)));
        }
    }
}

// Success depends on index 0 lying within the bounds. Lower bound -5 with 3 elements ends at -3,
// and a one-based array starts too late. The LONG_MIN and LONG_MAX rows put the bounds at the edge
// of the type, where computing the upper bound carelessly could overflow.
INSTANTIATE_TEST_SUITE_P(Shapes, GetInfo,
    testing::Values(InfoCase{"one_element", 0, 1, S_OK, 0},
                    InfoCase{"five_elements", 0, 5, S_OK, 0},
                    InfoCase{"lower_bound_minus_2", -2, 3, S_OK, 0},
                    InfoCase{"lower_bound_minus_5", -5, 3, DISP_E_BADINDEX, 0},
                    InfoCase{"one_based", 1, 3, DISP_E_BADINDEX, 0},
                    InfoCase{"empty", 0, 0, DISP_E_BADINDEX, 0},
                    InfoCase{"lowest_lower_bound", LONG_MIN, 3, DISP_E_BADINDEX, 0},
                    InfoCase{"highest_lower_bound", LONG_MAX, 1, DISP_E_BADINDEX, 0}),
    [](const testing::TestParamInfo<InfoCase>& info) { return info.param.name; });

TEST_F(LifeCycle, GetInfoRefusesWhatIsNotAOneDimensionalVariantArray) {
    Doc doc = NewDoc();
    // An Array with no contents still has an address to pass, so the answer is DISP_E_BADINDEX; a
    // null address, tried last, gives E_POINTER.
    Array missing;
    EXPECT_EQ(DISP_E_BADINDEX, doc.initDone->GetInfo(missing.addressof()));
    Array square = Array::Dims(2, 2);
    auto untouched = Snapshot(square.get());
    EXPECT_EQ(DISP_E_BADINDEX, doc.initDone->GetInfo(square.addressof()));
    EXPECT_EQ(untouched, Snapshot(square.get()));
    Array numbers = Array::OfType(VT_I4, 0, 4);
    untouched = Snapshot(numbers.get());
    EXPECT_EQ(DISP_E_BADVARTYPE, doc.initDone->GetInfo(numbers.addressof()));
    EXPECT_EQ(untouched, Snapshot(numbers.get()));
    EXPECT_EQ(E_POINTER, doc.initDone->GetInfo(nullptr));
}

TEST_F(LifeCycle, GetInfoReplacesATextAndCanBeRepeated) {
    Array items = Array::Vector(0, {Str(L"old text")});
    Doc doc = NewDoc();
    EXPECT_EQ(S_OK, doc.initDone->GetInfo(items.addressof()));  // before any Init
    EXPECT_EQ(S_OK, doc.initDone->GetInfo(items.addressof()));
    EXPECT_EQ(L"2000", TextOf(items.at(0)));

    SafeArrayLock(items.get());  // a locked array is written in place all the same
    // Clears the "2000" of the earlier calls, so the text found afterwards must come from the call
    // made under the lock.
    VariantClear(&items.at(0));
    EXPECT_EQ(S_OK, doc.initDone->GetInfo(items.addressof()));
    EXPECT_EQ(L"2000", TextOf(items.at(0)));
}

}  // namespace
}  // namespace test
