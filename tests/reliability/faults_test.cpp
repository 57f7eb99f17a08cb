// Host faults: connections that lack a method, fail a lookup or a call, raise a dispatch
// exception, re-enter the component from inside its calls, or are released by the host while
// the component holds them. Nothing may crash, and once the thread's last object is gone the
// component holds no reference on any connection.
#include <functional>
#include <string>

#include "recording_connection.h"
#include "shipped.h"

namespace test {
namespace {

LONG fillInCalls = 0;
HRESULT STDAPICALLTYPE DeferredFillIn(EXCEPINFO* exception) {
    ++fillInCalls;
    exception->bstrSource = SysAllocString(L"host");
    exception->bstrDescription = SysAllocString(L"filled in late");
    exception->bstrHelpFile = SysAllocString(L"host.hlp");
    return S_OK;
}

// A connection with the faults the recording one does not have: a failing name lookup, an
// exception filled in late, and a life of its own. When the last reference goes it is marked
// dead (its memory stays, so that a late call is seen instead of crashing) and runs `onDeath`.
class FaultyConnection : public RecordingConnection {
public:
    HRESULT lookupFailure = S_OK;
    bool deferredException = false;
    bool dead = false;
    bool usedWhenDead = false;
    std::function<void()> onDeath;

    ULONG STDMETHODCALLTYPE AddRef() override {
        if (dead) usedWhenDead = true;
        return RecordingConnection::AddRef();
    }
    ULONG STDMETHODCALLTYPE Release() override {
        if (dead) usedWhenDead = true;
        ULONG refs = RecordingConnection::Release();
        if (refs == 0 && ownedByHost_) {
            dead = true;
            if (onDeath) onDeath();
        }
        return refs;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override {
        if (dead) usedWhenDead = true;
        if (FAILED(lookupFailure)) return lookupFailure;
        return RecordingConnection::GetIDsOfNames(iid, names, count, lcid, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* exception, UINT* argError) override {
        if (dead) usedWhenDead = true;
        HRESULT hr = RecordingConnection::Invoke(id, iid, lcid, flags, params, result, exception, argError);
        if (hr == DISP_E_EXCEPTION && deferredException && exception) {
            SysFreeString(exception->bstrSource);
            SysFreeString(exception->bstrDescription);
            exception->bstrSource = exception->bstrDescription = nullptr;
            exception->pfnDeferredFillIn = &DeferredFillIn;
        }
        return hr;
    }

    // The host's own reference, as when it made the object; Release of the last one kills it.
    void TakeHostReference() { ownedByHost_ = true; AddRef(); }

private:
    bool ownedByHost_ = false;
};

// Two objects on this thread, A and B, released by Finish.
struct Pair {
    Doc a = NewDoc(), b = NewDoc();
    void Finish() { a = Doc(); b = Doc(); }
};

struct FaultCase {
    const char* label;
    std::function<void(FaultyConnection&)> setup;
    HRESULT init;   // what Init returns
    HRESULT done;   // what Done returns (each time: a failing Done keeps the connection)
};

TEST(HostFaults, FailingConnectionsLeaveReferencesBalanced) {
    const FaultCase cases[] = {
        {"working connection", [](FaultyConnection&) {}, S_OK, S_OK},
        {"lacks RegisterProfileAs", [](FaultyConnection& c) { c.missing.insert(L"RegisterProfileAs"); }, DISP_E_UNKNOWNNAME, S_OK},
        {"lacks AddError", [](FaultyConnection& c) { c.missing.insert(L"AddError"); }, S_OK, DISP_E_UNKNOWNNAME},
        {"lacks both", [](FaultyConnection& c) { c.missing = {L"RegisterProfileAs", L"AddError"}; }, DISP_E_UNKNOWNNAME, DISP_E_UNKNOWNNAME},
        {"GetIDsOfNames fails", [](FaultyConnection& c) { c.lookupFailure = E_OUTOFMEMORY; }, E_OUTOFMEMORY, E_OUTOFMEMORY},
        {"GetIDsOfNames disconnected", [](FaultyConnection& c) { c.lookupFailure = RPC_E_DISCONNECTED; }, RPC_E_DISCONNECTED, RPC_E_DISCONNECTED},
        {"Invoke fails RegisterProfileAs", [](FaultyConnection& c) { c.failures[L"RegisterProfileAs"] = E_FAIL; }, E_FAIL, S_OK},
        {"Invoke fails AddError", [](FaultyConnection& c) { c.failures[L"AddError"] = E_ACCESSDENIED; }, S_OK, E_ACCESSDENIED},
        {"dispatch exception", [](FaultyConnection& c) {
             c.failures = {{L"RegisterProfileAs", E_FAIL}, {L"AddError", E_FAIL}};
             c.raiseException = true;
         }, E_FAIL, E_FAIL},  // the host's own code, taken from its exception
        {"dispatch exception filled in late", [](FaultyConnection& c) {
             c.failures = {{L"RegisterProfileAs", E_FAIL}, {L"AddError", E_FAIL}};
             c.raiseException = c.deferredException = true;
         }, E_FAIL, E_FAIL},
    };
    for (const FaultCase& c : cases) {
        for (bool callDone : {true, false}) {
            SCOPED_TRACE(std::string(c.label) + (callDone ? ", with Done" : ", objects released without Done"));
            FaultyConnection conn;
            c.setup(conn);
            fillInCalls = 0;
            {
                Pair pair;
                EXPECT_EQ(c.init, pair.a.initDone->Init(&conn));
                EXPECT_EQ(1, conn.References()) << "the component keeps the connection whatever Init's outcome";
                if (callDone) {
                    EXPECT_EQ(c.done, pair.b.initDone->Done());
                    EXPECT_EQ(SUCCEEDED(c.done) ? E_POINTER : c.done, pair.a.initDone->Done()) << "second Done";
                    EXPECT_EQ(SUCCEEDED(c.done) ? 0 : 1, conn.References());
                }
                pair.Finish();
            }
            EXPECT_EQ(0, conn.References()) << "the thread's last object is gone";
            if (conn.deferredException) {
                EXPECT_LE(1, fillInCalls) << "the late fill-in was not run";
            }
        }
    }
}

// What a host may do from inside RegisterProfileAs or AddError.
struct Reentry {
    const char* label;
    std::function<void(Pair&, FaultyConnection& self, FaultyConnection& other)> act;
};

TEST(HostFaults, ReentryFromInsideTheHostCalls) {
    const Reentry actions[] = {
        {"Init again, same object and connection", [](Pair& p, FaultyConnection& self, FaultyConnection&) { p.a.initDone->Init(&self); }},
        {"Init of the other object with another connection", [](Pair& p, FaultyConnection&, FaultyConnection& other) { p.b.initDone->Init(&other); }},
        {"Init with null", [](Pair& p, FaultyConnection&, FaultyConnection&) { p.b.initDone->Init(nullptr); }},
        {"Done of the same object", [](Pair& p, FaultyConnection&, FaultyConnection&) { p.a.initDone->Done(); }},
        {"Done of the other object", [](Pair& p, FaultyConnection&, FaultyConnection&) { p.b.initDone->Done(); }},
        {"other object's language calls", [](Pair& p, FaultyConnection&, FaultyConnection&) {
             Array args = Array::Vector(0, {Long(440), Long(250)});
             SAFEARRAY* psa = args.get();
             p.b.extender->CallAsProc(0, &psa);
             p.b.initDone->GetInfo(&psa);
             LONG n = 0;
             Bstr name = BstrOf(L"Гонгля");
             p.b.extender->FindMethod(name.get(), &n);
             Variant value;
             p.b.automation->ILanguageExtender_GetParamDefValue(0, 0, value.get());
         }},
        {"late-bound Init and Done of the other object", [](Pair& p, FaultyConnection&, FaultyConnection& other) {
             Variant conn;
             V_VT(conn.get()) = VT_DISPATCH;
             V_DISPATCH(conn.get()) = &other;
             other.AddRef();
             CallByName(p.b.automation.Get(), L"IInitDone_Init", {*conn});
             CallByName(p.b.automation.Get(), L"IInitDone_Done", {});
         }},
        {"host releases the calling object", [](Pair& p, FaultyConnection&, FaultyConnection&) { p.a = Doc(); }},
        {"host releases both objects", [](Pair& p, FaultyConnection&, FaultyConnection&) { p.Finish(); }},
        {"a new object comes and goes", [](Pair&, FaultyConnection&, FaultyConnection&) { Doc extra = NewDoc(); }},
        {"host drops its own reference on the connection", [](Pair&, FaultyConnection& self, FaultyConnection&) { self.Release(); }},
    };
    for (const wchar_t* during : {L"RegisterProfileAs", L"AddError"}) {
        for (const Reentry& action : actions) {
            SCOPED_TRACE(std::string(action.label) + (during[0] == L'R' ? " inside RegisterProfileAs" : " inside AddError"));
            FaultyConnection self, other;
            self.TakeHostReference();
            other.TakeHostReference();
            const bool dropsHostReference = std::string(action.label).find("drops") != std::string::npos;
            {
                Pair pair;
                bool inside = false;
                self.onCall = [&](const std::wstring& name) {
                    if (inside || name != during) return;
                    inside = true;
                    action.act(pair, self, other);
                };
                if (pair.a.initDone) pair.a.initDone->Init(&self);
                if (pair.a.initDone) pair.a.initDone->Done();
                pair.Finish();
            }
            EXPECT_EQ(dropsHostReference ? 0 : 1, self.References());
            EXPECT_EQ(1, other.References());
            EXPECT_EQ(dropsHostReference, self.dead);
            EXPECT_FALSE(self.usedWhenDead) << "the component called a connection it no longer held";
            if (!self.dead) self.Release();
            other.Release();
        }
    }
}

TEST(HostFaults, ConnectionReleasedByTheHostWhileHeld) {
    for (bool done : {true, false}) {
        SCOPED_TRACE(done ? "Done, then release" : "released without Done");
        FaultyConnection conn;
        conn.TakeHostReference();
        Doc doc = NewDoc();
        ASSERT_EQ(S_OK, doc.initDone->Init(&conn));
        conn.Release();  // the host lets go; the component's reference keeps it alive
        EXPECT_FALSE(conn.dead);
        if (done) {
            EXPECT_EQ(S_OK, doc.initDone->Done());
            EXPECT_EQ(1u, conn.CallsOf(L"AddError").size());
            EXPECT_TRUE(conn.dead) << "Done releases the last reference";
        }
        doc = Doc();
        EXPECT_TRUE(conn.dead);
        EXPECT_FALSE(conn.usedWhenDead);
    }
}

// A connection whose last release re-enters the component and stores yet another connection.
TEST(HostFaults, FinalReleaseOfAConnectionReentersTheComponent) {
    FaultyConnection first, second, third;
    first.TakeHostReference();
    second.TakeHostReference();
    third.TakeHostReference();
    {
        Pair pair;
        first.onDeath = [&] { pair.b.initDone->Init(&third); };
        ASSERT_EQ(S_OK, pair.a.initDone->Init(&first));
        first.Release();  // now only the component holds it
        EXPECT_EQ(S_OK, pair.a.initDone->Init(&second)) << "replacing it runs its final release";
        EXPECT_TRUE(first.dead);
        EXPECT_EQ(1, second.References()) << "the re-entrant Init replaced the second connection";
        EXPECT_EQ(2, third.References());
        EXPECT_EQ(S_OK, pair.a.initDone->Done());
        EXPECT_EQ(1u, third.CallsOf(L"AddError").size()) << "Done posts through what the thread holds";
        pair.Finish();
    }
    EXPECT_FALSE(first.usedWhenDead);
    EXPECT_EQ(1, second.References());
    EXPECT_EQ(1, third.References());
    second.Release();
    third.Release();
}

// Many failing calls, each with an exception to free: no memory may stay behind.
TEST(HostFaults, RepeatedFaultsLeaveNoMemoryBehind) {
    FaultyConnection conn;
    conn.failures = {{L"RegisterProfileAs", E_FAIL}, {L"AddError", E_FAIL}};
    conn.raiseException = true;
    Doc doc = NewDoc();
    auto round = [&](int times) {
        for (int i = 0; i < times; ++i) {
            conn.deferredException = i % 2 == 0;
            doc.initDone->Init(&conn);
            doc.initDone->Done();
            conn.calls.clear();
        }
    };
    round(5000);  // warm up the heaps and the string cache
    const ProcessFigures start = MeasureProcess();
    round(50000);
    const ProcessFigures end = MeasureProcess();
    // 50000 rounds, each with six exception texts: a leak of one text a round is over 1 MB.
    EXPECT_LE(static_cast<long long>(end.privateBytes) - static_cast<long long>(start.privateBytes), 256 * 1024);
    EXPECT_EQ(start.handles, end.handles);
    doc = Doc();
    EXPECT_EQ(0, conn.References());
}

}  // namespace
}  // namespace test
