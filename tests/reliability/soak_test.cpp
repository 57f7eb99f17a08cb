// Soak: create/Init/GetInfo/CallAsProc/Done/release cycles in one process, with private bytes
// and handle count reported at the start and every 100000 cycles. ZUMMER_SOAK_CYCLES sets the
// number of cycles (default 1000000). Also many objects alive at once, and their memory after.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "heap_usage.h"
#include "recording_connection.h"
#include "shipped.h"
#include "shipped_dll.h"

namespace test {
namespace {

// Growth allowed after the first 100000 cycles (heaps and caches warmed up): a leak of one
// byte per cycle over the rest of a 1000000-cycle run is 900 KB.
constexpr long long kPrivateBytesNoise = 256 * 1024;

// A connection that answers every call and records nothing, so that the soak measures the
// component and not the fixture.
class QuietConnection : public RecordingConnection {
public:
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return id == 1 || id == 2 ? S_OK : DISP_E_MEMBERNOTFOUND;
    }
};

TEST(Soak, CyclesLeaveNoMemoryHandlesOrReferencesBehind) {
    long cycles = 1000000;
    if (const char* text = std::getenv("ZUMMER_SOAK_CYCLES")) cycles = std::atol(text);
    const long every = 100000;
    Shipped& dll = Shipped::Get();
    ASSERT_TRUE(dll.factory());
    BeepRecorder beeps(dll.module());
    QuietConnection conn;
    const LONG referencesAtStart = conn.References();
    Array args = Array::Vector(0, {Long(440), Str(L"250")});
    Array info = Array::Vector(0, {Empty()});

    const ProcessFigures start = MeasureProcess();
    ProcessFigures warm = start;
    std::printf("[ soak     ] %8d cycles: private %8lu KB, %4lu handles\n", 0, static_cast<unsigned long>(start.privateBytes / 1024), start.handles);
    long failures = 0;
    for (long cycle = 1; cycle <= cycles; ++cycle) {
        ComPtr<IInitDone> doc;
        if (FAILED(dll.factory()->CreateInstance(nullptr, IID_IInitDone, reinterpret_cast<void**>(doc.GetAddressOf())))) {
            ++failures;
            continue;
        }
        ComPtr<ILanguageExtender> ext;
        doc.As(&ext);
        SAFEARRAY* psa = info.get();
        SAFEARRAY* call = args.get();
        if (doc->Init(&conn) != S_OK || doc->GetInfo(&psa) != S_OK || ext->CallAsProc(0, &call) != S_OK ||
            doc->Done() != S_OK)
            ++failures;
        if (cycle % every == 0 || cycle == cycles) {
            ext.Reset();
            doc.Reset();
            const ProcessFigures now = MeasureProcess();
            if (cycle == every) warm = now;
            std::printf("[ soak     ] %8ld cycles: private %8lu KB, %4lu handles\n", cycle, static_cast<unsigned long>(now.privateBytes / 1024), now.handles);
            std::fflush(stdout);
        }
    }
    const ProcessFigures end = MeasureProcess();
    EXPECT_EQ(0, failures);
    EXPECT_EQ(cycles, static_cast<long>(beeps.count()));
    EXPECT_EQ(referencesAtStart, conn.References()) << "connection references did not end where they began";
    EXPECT_EQ(S_OK, dll.CanUnloadNow());
    const ProcessFigures& base = cycles > every ? warm : start;
    EXPECT_LE(static_cast<long long>(end.privateBytes) - static_cast<long long>(base.privateBytes), kPrivateBytesNoise)
        << "private bytes grew after warm-up";
    EXPECT_LE(end.handles, base.handles) << "handles grew";
    std::printf("[ soak     ] growth after warm-up: %lld bytes (bound %lld), %ld handles\n",
                static_cast<long long>(end.privateBytes) - static_cast<long long>(base.privateBytes), kPrivateBytesNoise,
                static_cast<long>(end.handles) - static_cast<long>(base.handles));
}


// Many objects live at once, made on two threads and released on the other one: each is an
// object of its own (no storage handed out twice), and once all are gone their memory is back
// in the heap, also after a second round.
TEST(Soak, ManyLiveObjectsGiveTheirMemoryBack) {
    Shipped& dll = Shipped::Get();
    constexpr int kPerThread = 30000;
    const SIZE_T before = HeapBusyBytes();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ComPtr<IClassFactory> factory = dll.factory();
        ASSERT_TRUE(factory);
        std::vector<ILanguageExtender*> mine(kPerThread), theirs(kPerThread);
        std::thread other([&] {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            for (auto& o : theirs) factory->CreateInstance(nullptr, IID_ILanguageExtender, reinterpret_cast<void**>(&o));
            CoUninitialize();
        });
        for (auto& o : mine) factory->CreateInstance(nullptr, IID_ILanguageExtender, reinterpret_cast<void**>(&o));
        other.join();
        std::set<void*> distinct(mine.begin(), mine.end());
        distinct.insert(theirs.begin(), theirs.end());
        ASSERT_EQ(2u * kPerThread, distinct.size()) << "an object's memory was handed out twice";
        ASSERT_EQ(0u, distinct.count(nullptr));
        LONG methods = 0;
        EXPECT_EQ(S_OK, mine.back()->GetNMethods(&methods));
        EXPECT_EQ(1, methods);
        factory.Reset();
        EXPECT_EQ(S_FALSE, dll.CanUnloadNow());
        std::thread([&] {
            for (auto* o : mine) o->Release();
        }).join();
        for (auto* o : theirs) o->Release();
        EXPECT_EQ(S_OK, dll.CanUnloadNow());
        const long long kept = static_cast<long long>(HeapBusyBytes()) - static_cast<long long>(before);
        // What stays: the thread states.
        EXPECT_LE(kept, 16 * 1024) << "bytes of the heap still taken after " << 2 * kPerThread << " objects went";
    }
}

}  // namespace
}  // namespace test
