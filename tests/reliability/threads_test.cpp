// Threads: sixteen single-threaded apartments at once, each with its own connection, beside
// storms of creation and release, LockServer and DllCanUnloadNow from other threads.
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "recording_connection.h"
#include "shipped.h"
#include "zummer_dispids.h"

namespace test {
namespace {

// Apartments take indexes 0 to 15 of the thread vector in the first test, and both join loops
// split the vector at this value.
constexpr int kApartments = 16;

// Starts all threads at once.
class StartLine {
public:
    // The count must equal the number of threads that call Arrive: with too few callers they spin
    // forever, with too many the first ones leave before the rest are there.
    explicit StartLine(int threads) : waiting_(threads) {}
    void Arrive() {
        // The count only goes down, so one object serves for a single start.
        --waiting_;
        while (waiting_.load() > 0) SwitchToThread();
    }
private:
    std::atomic<int> waiting_;
};

struct ApartmentResult {
    int rounds = 0;
    int failures = 0;             // calls that did not answer as they should
    int foreignCalls = 0;         // connection calls that arrived on another thread
    size_t registered = 0, unloaded = 0;
    // Zero is the wanted value, so -1 keeps a result that was never written from passing.
    LONG referencesLeft = -1;
};

// One host script thread: objects, Init with its own connection, calls, Done, release.
void RunApartment(int seed, int rounds, StartLine& start, ApartmentResult& result) {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
        // The inner block destroys the connection and the factory pointer before CoUninitialize
        // runs on this thread.
        RecordingConnection conn;
        const DWORD self = GetCurrentThreadId();
        // The thread id is taken before any object exists, so the callback can compare whichever
        // thread enters it with the apartment's own.
        conn.onCall = [&](const std::wstring&) {
            if (GetCurrentThreadId() != self) ++result.foreignCalls;
        };
        // Seeds run from 1 to 16, so each apartment repeats its own sequence of choices in every
        // run, whatever the timing.
        std::mt19937 random(static_cast<unsigned>(seed));
        ComPtr<IClassFactory> factory = Shipped::Get().factory();
        start.Arrive();
        for (int round = 0; round < rounds; ++round) {
            // random() % 3 gives 0 to 2, hence one to three objects; they are released at the end
            // of the round, before the next one creates its own.
            std::vector<ComPtr<IInitDone>> objects(1 + random() % 3);
            for (auto& object : objects)
                if (FAILED(factory->CreateInstance(nullptr, IID_IInitDone, reinterpret_cast<void**>(object.GetAddressOf()))))
                    ++result.failures;
            ComPtr<IInitDone>& host = objects[random() % objects.size()];
            // A skipped round also leaves rounds below the expected 400, so it shows up twice in
            // the checks.
            if (!host) continue;
            ComPtr<ILanguageExtender> ext;
            host.As(&ext);
            if (host->Init(&conn) != S_OK) ++result.failures;
            Array args = Array::Vector(0, {Long(440 + seed), Long(round)});
            // Both calls get the same array. In apartment 1 its first element starts as 441, so
            // reading "2000" afterwards proves that GetInfo wrote it.
            SAFEARRAY* psa = args.get();
            if (ext->CallAsProc(0, &psa) != S_OK) ++result.failures;
            if (host->GetInfo(&psa) != S_OK || TextOf(args.at(0)) != L"2000") ++result.failures;
            Bstr name = BstrOf(L"Гонгля");
            // Starts at a value other than the expected 0, so a FindMethod that writes nothing is
            // counted as a failure.
            LONG number = -5;
            if (ext->FindMethod(name.get(), &number) != S_OK || number != 0) ++result.failures;
            // Done through any object of the thread: they share the thread's connection.
            if (objects[random() % objects.size()]->Done() != S_OK) ++result.failures;
            ++result.rounds;
        }
        // One Init and one Done per round should leave 400 of each call here. A call that went to
        // another apartment's connection makes this count short and that one too high.
        result.registered = conn.CallsOf(L"RegisterProfileAs").size();
        result.unloaded = conn.CallsOf(L"AddError").size();
        // Read after the loop, when the objects of the last round are gone and should hold no
        // reference.
        result.referencesLeft = conn.References();
    }
    CoUninitialize();
}

TEST(Threads, SixteenApartmentsWithStormsLocksAndUnloadChecks) {
    Shipped& dll = Shipped::Get();
    // Must come before the first thread starts: a failed ASSERT returns at once, and destroying a
    // joinable std::thread ends the process.
    ASSERT_TRUE(dll.factory());
    const int rounds = 400;
    std::atomic<bool> stop{false};
    std::atomic<long> stormObjects{0}, unloadChecks{0}, lockPairs{0};
    // 16 apartments, two storm threads and one lock thread: 19 arrivals.
    StartLine start(kApartments + 3);

    // Sized once and never grown, so the references given to the threads stay valid; each thread
    // writes only its own element.
    std::vector<ApartmentResult> results(kApartments);
    std::vector<std::thread> threads;
    for (int i = 0; i < kApartments; ++i)
        threads.emplace_back(RunApartment, i + 1, rounds, std::ref(start), std::ref(results[i]));
    // Creation and release storms on two threads of their own, one of them also calling
    // Init and Done with a connection of its own.
    std::vector<LONG> stormReferences(2, -1);
    for (int s = 0; s < 2; ++s)
        threads.emplace_back([&, s] {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            {
                RecordingConnection conn;
                start.Arrive();
                for (int i = 0; i < 20000 && !stop.load(); ++i) {
                    ComPtr<IInitDone> a, b;
                    dll.factory()->CreateInstance(nullptr, IID_IInitDone, reinterpret_cast<void**>(a.GetAddressOf()));
                    dll.factory()->CreateInstance(nullptr, IID_IInitDone, reinterpret_cast<void**>(b.GetAddressOf()));
                    // Only the second storm thread hands over its connection. The loop makes no
                    // Done call, so releasing both objects has to be enough to give the connection
                    // back.
                    if (s == 1 && a) a->Init(&conn);
                    a.Reset();  // b still lives: the connection stays until b goes
                    stormObjects += 2;
                }
                stormReferences[s] = conn.References();
            }
            CoUninitialize();
        });
    // LockServer and DllCanUnloadNow from a thread that owns no object.
    threads.emplace_back([&] {
        start.Arrive();
        // The answers of CanUnloadNow are ignored here because they depend on what the other
        // threads hold at that moment; only the check after all joins is firm.
        for (int i = 0; i < 200000 && !stop.load(); ++i) {
            if (i % 64 == 0) Sleep(0);  // share the processors with the apartments
            dll.factory()->LockServer(TRUE);
            dll.CanUnloadNow();
            dll.factory()->LockServer(FALSE);
            dll.CanUnloadNow();
            ++lockPairs;
            unloadChecks += 2;
        }
    });
    // The apartments are joined before stop is set, so the storms are not cut short while
    // apartments still work. All threads must be joined before the locals they capture go away.
    for (int i = 0; i < kApartments; ++i) threads[i].join();
    stop = true;
    for (size_t i = kApartments; i < threads.size(); ++i) threads[i].join();

    for (int i = 0; i < kApartments; ++i) {
        SCOPED_TRACE("apartment " + std::to_string(i + 1));
        EXPECT_EQ(rounds, results[i].rounds);
        EXPECT_EQ(0, results[i].failures);
        EXPECT_EQ(0, results[i].foreignCalls) << "a connection was called from another thread";
        EXPECT_EQ(static_cast<size_t>(rounds), results[i].registered) << "another thread's Init reached this connection";
        EXPECT_EQ(static_cast<size_t>(rounds), results[i].unloaded) << "another thread's Done reached this connection";
        EXPECT_EQ(0, results[i].referencesLeft);
    }
    EXPECT_EQ(0, stormReferences[0]);
    EXPECT_EQ(0, stormReferences[1]) << "a connection left behind by a storm thread";
    // By now every thread has ended and each LockServer(TRUE) has had its FALSE, so nothing from
    // this test should keep the DLL loaded.
    EXPECT_EQ(S_OK, dll.CanUnloadNow());
    std::printf("[ threads  ] %d apartments x %d rounds; storms made %ld objects; %ld lock pairs, %ld unload checks\n",
                kApartments, rounds, stormObjects.load(), lockPairs.load(), unloadChecks.load());
}

// The same connection balance when the unload check runs between every creation and release.
TEST(Threads, UnloadChecksBetweenObjectsOfOtherThreads) {
    Shipped& dll = Shipped::Get();
    std::atomic<bool> stop{false};
    // Atomic because all eight host threads add to it, unlike the per-thread results of the first
    // test.
    std::atomic<int> wrong{0};
    std::thread checker([&] {
        for (int i = 0; !stop.load(); ++i) {
            dll.CanUnloadNow();
            if (i % 64 == 0) Sleep(0);
        }
    });
    std::vector<std::thread> hosts;
    std::vector<LONG> left(8, -1);
    for (int t = 0; t < 8; ++t)
        hosts.emplace_back([&, t] {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            {
                RecordingConnection conn;
                for (int i = 0; i < 3000; ++i) {
                    // Created and destroyed within each pass, so the checker can ask at moments
                    // when few or no objects are alive.
                    Doc doc = NewDoc();
                    if (!doc.initDone) { ++wrong; continue; }
                    if (doc.initDone->Init(&conn) != S_OK) ++wrong;
                    DISPPARAMS none = {};
                    if (doc.automation->Invoke(dispid::SaveProperties, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr,
                                               nullptr, nullptr) != S_OK)
                        ++wrong;
                    if (doc.initDone->Done() != S_OK) ++wrong;
                }
                left[t] = conn.References();
            }
            CoUninitialize();
        });
    for (auto& h : hosts) h.join();
    // The checker loop has no other end, so stop must be set before its join, and only after the
    // hosts finish so that checks run beside all their work.
    stop = true;
    checker.join();
    EXPECT_EQ(0, wrong.load()) << "calls failed while another thread asked whether the DLL can unload";
    for (int t = 0; t < 8; ++t) EXPECT_EQ(0, left[t]) << "thread " << t;
    EXPECT_EQ(S_OK, dll.CanUnloadNow());
}

}  // namespace
}  // namespace test
