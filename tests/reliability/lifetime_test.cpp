// A thread's connection and its objects when threads end or objects leave their thread:
// the connection is released on its own thread, by its apartment's end or the thread's end,
// and an object released elsewhere counts against the thread that created it.
#include <atomic>
#include <functional>
#include <thread>

#include "recording_connection.h"
#include "shipped.h"

namespace test {
namespace {

// Lets two threads take turns: one waits at a step until the other has reached it.
class Turns {
public:
    void Reach(int step) { step_ = step; }
    void WaitFor(int step) const {
        while (step_.load() < step) SwitchToThread();
    }
private:
    std::atomic<int> step_{0};
};

enum class Ending { LastCoUninitialize, ThreadEndsInsideItsApartment };
enum class Object { KeptByTheHost, ReleasedOnAnotherThread };

struct EndCase {
    const char* name;
    Ending ending;
    Object object;
};

TEST(Lifetime, ThreadsConnectionGoesWithItsApartmentOrItsEnd) {
    const EndCase cases[] = {
        {"CoUninitialize, object kept", Ending::LastCoUninitialize, Object::KeptByTheHost},
        {"CoUninitialize, object released elsewhere", Ending::LastCoUninitialize, Object::ReleasedOnAnotherThread},
        {"no CoUninitialize, object kept", Ending::ThreadEndsInsideItsApartment, Object::KeptByTheHost},
        {"no CoUninitialize, object released elsewhere", Ending::ThreadEndsInsideItsApartment,
         Object::ReleasedOnAnotherThread},
    };
    Shipped& dll = Shipped::Get();
    for (const EndCase& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingConnection conn;
        ComPtr<IInitDone> doc;  // handed from the thread to this one
        Turns turns;
        LONG afterInit = -1, afterForeignRelease = -1, afterNestedEnd = -1, afterLastEnd = -1;
        HRESULT unloadWhileHeld = E_FAIL, init = E_FAIL;
        std::thread owner([&] {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            doc = dll.New<IInitDone>();
            if (!doc) return;
            init = doc->Init(&conn);
            afterInit = conn.References();
            turns.Reach(1);  // the object is out; the other thread may release it
            turns.WaitFor(2);
            afterForeignRelease = conn.References();
            unloadWhileHeld = dll.CanUnloadNow();
            // A nested initialisation ends without ending the apartment.
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            CoUninitialize();
            afterNestedEnd = conn.References();
            if (c.ending == Ending::LastCoUninitialize) {
                CoUninitialize();
                afterLastEnd = conn.References();  // read on the thread, as soon as it returns
            }
        });
        turns.WaitFor(1);
        if (c.object == Object::ReleasedOnAnotherThread) doc.Reset();
        turns.Reach(2);
        owner.join();

        ASSERT_EQ(S_OK, init);
        EXPECT_EQ(1, afterInit);
        EXPECT_EQ(1, afterForeignRelease) << "released from a foreign thread";
        EXPECT_EQ(S_FALSE, unloadWhileHeld) << "a thread holds a connection and its spy";
        EXPECT_EQ(1, afterNestedEnd) << "released by a nested CoUninitialize";
        if (c.ending == Ending::LastCoUninitialize) {
            EXPECT_EQ(0, afterLastEnd) << "still held when the apartment's last CoUninitialize returned";
        }
        EXPECT_EQ(0, conn.References()) << "still held after the thread ended";
        EXPECT_EQ(1u, conn.CallsOf(L"RegisterProfileAs").size());
        EXPECT_TRUE(conn.CallsOf(L"AddError").empty()) << "nothing but Done posts a message";

        EXPECT_EQ(c.object == Object::KeptByTheHost ? S_FALSE : S_OK, dll.CanUnloadNow());
        if (doc) {
            // The kept object outlives its thread; its calls still work and need no state of it.
            LONG methods = -1;
            ComPtr<ILanguageExtender> ext;
            ASSERT_EQ(S_OK, doc.As(&ext));
            EXPECT_EQ(S_OK, ext->GetNMethods(&methods));
            EXPECT_EQ(1, methods);
            ext.Reset();
            doc.Reset();
        }
        EXPECT_EQ(S_OK, dll.CanUnloadNow());
    }
}

// A thread that never enters COM and ends while it holds a connection.
TEST(Lifetime, ThreadWithoutComReleasesItsConnectionAtItsEnd) {
    Shipped& dll = Shipped::Get();
    RecordingConnection conn;
    LONG held = -1;
    ComPtr<IInitDone> leftBehind;
    std::thread bare([&] {
        ComPtr<IInitDone> doc = dll.New<IInitDone>();
        if (!doc || doc->Init(&conn) != S_OK) return;
        doc.Reset();  // its last object, on its own thread: the connection goes with it
        held = conn.References();
        leftBehind = dll.New<IInitDone>();
        if (leftBehind) leftBehind->Init(&conn);
    });
    bare.join();
    EXPECT_EQ(0, held);
    EXPECT_EQ(0, conn.References()) << "the connection outlived its thread";
    EXPECT_EQ(S_FALSE, dll.CanUnloadNow()) << "the object left behind still lives";
    leftBehind.Reset();
    EXPECT_EQ(S_OK, dll.CanUnloadNow());
}

// Thread A creates X and holds a connection. Thread B creates Y and holds its own. X is
// released on B: that counts on A's state only, so B's Y still finds B's connection, and A's
// connection stays for A's next Done.
TEST(Lifetime, ObjectReleasedOnAnotherThreadCountsOnItsOwnThread) {
    Shipped& dll = Shipped::Get();
    RecordingConnection connA, connB;
    std::atomic<int> foreignCallsOnA{0};
    DWORD threadA = 0;
    connA.onCall = [&](const std::wstring&) {
        if (GetCurrentThreadId() != threadA) ++foreignCallsOnA;
    };
    ComPtr<IInitDone> x;
    Turns turns;
    HRESULT doneB = E_FAIL, initB = E_FAIL, laterDoneA = E_FAIL;
    LONG aAfterForeignRelease = -1, bAfterDone = -1;

    std::thread a([&] {
        threadA = GetCurrentThreadId();
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        x = dll.New<IInitDone>();
        if (x) x->Init(&connA);
        turns.Reach(1);
        turns.WaitFor(2);
        // X was A's only object and is gone, yet the connection was left for this thread.
        ComPtr<IInitDone> z = dll.New<IInitDone>();
        if (z) laterDoneA = z->Done();
        z.Reset();
        CoUninitialize();
    });
    std::thread b([&] {
        turns.WaitFor(1);
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        {
            ComPtr<IInitDone> y = dll.New<IInitDone>();
            if (y) {
                initB = y->Init(&connB);
                x.Reset();  // X's last reference, given back on B
                aAfterForeignRelease = connA.References();
                doneB = y->Done();
                bAfterDone = connB.References();
            }
        }
        CoUninitialize();
        turns.Reach(2);
    });
    b.join();
    a.join();

    EXPECT_EQ(S_OK, initB);
    EXPECT_EQ(S_OK, doneB) << "B's connection was emptied by A's object";
    ASSERT_EQ(1u, connB.CallsOf(L"AddError").size());
    EXPECT_EQ((std::vector<Arg>{I2(1005), Text(L"Компонента"), Text(L"Выгрузка компоненты"), I2(0)}),
              connB.CallsOf(L"AddError")[0].args);
    EXPECT_EQ(0, bAfterDone);
    EXPECT_EQ(1, aAfterForeignRelease) << "A's connection was released on B";
    EXPECT_EQ(S_OK, laterDoneA) << "A's next Done found no connection";
    EXPECT_EQ(1u, connA.CallsOf(L"AddError").size());
    EXPECT_EQ(0, foreignCallsOnA.load()) << "A's connection was called from B";
    EXPECT_EQ(0, connA.References());
    EXPECT_EQ(S_OK, dll.CanUnloadNow());
}

}  // namespace
}  // namespace test
