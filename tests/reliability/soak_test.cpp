// Soak: create/Init/GetInfo/CallAsProc/Done/release cycles in one process, with private bytes
// and handle count reported at the start and every 100000 cycles. ZUMMER_SOAK_CYCLES sets the
// number of cycles (default 1000000).
#include <cstdio>
#include <cstdlib>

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

}  // namespace
}  // namespace test
