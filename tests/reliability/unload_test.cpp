// Hosts that unload the DLL: by FreeLibrary without ever asking DllCanUnloadNow, and through
// COM's unused-library sweep while a client holds the class object. This program loads the
// DLL only through these tests, so "gone" below means really unmapped.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <thread>

#include "AddIn.h"
#include "automation.h"
#include "recording_connection.h"
#include "shipped.h"
#include "shipped_dll.h"

namespace test {
namespace {

using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using CanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();

bool Loaded() { return GetModuleHandleW(ShippedDllPath().c_str()) != nullptr; }

// A load reference that COM's call at an apartment's end gives back goes through the thread
// pool: the DLL goes soon after, not at once. True when it has gone within five seconds.
bool UnloadedSoon() {
    for (int i = 0; i < 5000 && Loaded(); ++i) Sleep(1);
    return !Loaded();
}

// The DLL as a host holds it: the module and the two entry points that the host calls.
struct LoadedDll {
    HMODULE module = nullptr;
    GetClassObjectFn getClassObject = nullptr;
    CanUnloadNowFn canUnloadNow = nullptr;

    explicit operator bool() const { return module && getClassObject && canUnloadNow; }

    // A new object as a host makes one: the class object, CreateInstance, the class object
    // released again. Null when a step fails.
    ComPtr<IInitDone> NewObject() const {
        ComPtr<IClassFactory> factory;
        ComPtr<IInitDone> doc;
        if (getClassObject && SUCCEEDED(getClassObject(CLSID_ZummerDoc, IID_PPV_ARGS(&factory))))
            factory->CreateInstance(nullptr, IID_PPV_ARGS(&doc));
        return doc;
    }
};

// The entry points of a module loaded already.
LoadedDll EntryPointsOf(HMODULE module) {
    LoadedDll dll;
    dll.module = module;
    if (!module) return dll;
    dll.getClassObject = reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    dll.canUnloadNow = reinterpret_cast<CanUnloadNowFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    return dll;
}

// LoadLibrary, then the entry points.
LoadedDll Load(const std::wstring& path) { return EntryPointsOf(LoadLibraryW(path.c_str())); }

// One host session with a DLL of its own: load, class object, object, Init, Done, release
// both, FreeLibrary. Returns the first step that went wrong, or null.
const char* LoadUseFree(const std::wstring& path, RecordingConnection& conn) {
    const LoadedDll dll = Load(path);
    if (!dll.module) {
        std::printf("LoadLibrary: error %lu\n", GetLastError());
        return "LoadLibrary";
    }
    const char* failed = nullptr;
    {
        ComPtr<IInitDone> doc = dll.NewObject();
        if (!doc)
            failed = "no object";
        else if (doc->Init(&conn) != S_OK)
            failed = "Init";
        else if (doc->Done() != S_OK)
            failed = "Done";
    }
    if (!FreeLibrary(dll.module)) return "FreeLibrary";
    if (failed) return failed;
    if (GetModuleHandleW(path.c_str())) return "still loaded after FreeLibrary";
    return nullptr;
}

TEST(Unload, TenThousandFreeLibraryCyclesGiveEverythingBack) {
    ASSERT_FALSE(Loaded()) << "nothing else in this program may hold the DLL";
    const std::wstring path = ShippedDllPath();
    RecordingConnection conn;
    constexpr int kWarmUp = 500, kCycles = 10000;
    size_t registered = 0, unloaded = 0;
    ProcessFigures before;
    const DWORD start = GetTickCount();
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        if (cycle == kWarmUp) before = MeasureProcess();
        const char* failed = LoadUseFree(path, conn);
        ASSERT_EQ(nullptr, failed) << "cycle " << cycle << ": " << failed;
        ASSERT_EQ(0, conn.References()) << "cycle " << cycle;
        ASSERT_EQ(2u, conn.calls.size()) << "cycle " << cycle << ": RegisterProfileAs and AddError";
        registered += conn.CallsOf(L"RegisterProfileAs").size();
        unloaded += conn.CallsOf(L"AddError").size();
        conn.calls.clear();  // the record would grow the process by itself
    }
    const DWORD elapsed = GetTickCount() - start;
    const ProcessFigures after = MeasureProcess();

    EXPECT_EQ(static_cast<size_t>(kCycles), registered);
    EXPECT_EQ(static_cast<size_t>(kCycles), unloaded);
    DWORD slot = TlsAlloc();
    EXPECT_NE(TLS_OUT_OF_INDEXES, slot) << "the process ran out of TLS slots";
    if (slot != TLS_OUT_OF_INDEXES) TlsFree(slot);
    // The loader itself may round a little; a leak of one small block per load is 300 KiB here.
    const long long grown = static_cast<long long>(after.privateBytes) - static_cast<long long>(before.privateBytes);
    EXPECT_LE(grown, 128 * 1024) << "private bytes grew by " << grown << " over " << kCycles - kWarmUp << " loads";
    EXPECT_LE(after.handles, before.handles) << "handles grew";
    std::printf("[ unload   ] %d load/use/free cycles in %lu ms; private bytes %+lld, handles %lu -> %lu\n", kCycles,
                elapsed, grown, before.handles, after.handles);
}

// The apartment spy that watches a thread holding a connection is gone from the thread
// before the DLL may go: the thread's later COM calls must not reach unmapped code. Where the
// apartment's end revoked the spy, the DLL goes a moment after the host's FreeLibrary.
enum class Leaving { DoneThenLastObject, ApartmentEndsFirst, DoneThenObjectReleasedElsewhere };

TEST(Unload, NoApartmentSpyOutlivesTheDll) {
    const struct {
        const char* name;
        Leaving leaving;
    } cases[] = {
        {"Done, then the thread's last object", Leaving::DoneThenLastObject},
        {"the apartment ends before Done", Leaving::ApartmentEndsFirst},
        {"Done, the object released on another thread", Leaving::DoneThenObjectReleasedElsewhere},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(Loaded());
        RecordingConnection conn;
        HRESULT whileSpying = E_FAIL, afterwards = E_FAIL;
        const char* failed = "thread did not run";
        bool unloaded = false;
        std::thread thread([&] {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            const LoadedDll dll = Load(ShippedDllPath());
            ComPtr<IInitDone> doc = dll.NewObject();
            if (!dll || !doc) {
                failed = "no object";
                return;
            }
            failed = doc->Init(&conn) == S_OK ? nullptr : "Init";
            switch (c.leaving) {
            case Leaving::DoneThenLastObject:
                if (doc->Done() != S_OK) failed = "Done";
                doc.Reset();
                break;
            case Leaving::ApartmentEndsFirst:
                CoUninitialize();  // releases the connection; the object lives on
                doc.Reset();
                CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
                break;
            case Leaving::DoneThenObjectReleasedElsewhere:
                if (doc->Done() != S_OK) failed = "Done";
                std::thread([&doc] { doc.Reset(); }).join();
                whileSpying = dll.canUnloadNow();
                CoUninitialize();
                CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
                break;
            }
            afterwards = dll.canUnloadNow();
            FreeLibrary(dll.module);
            unloaded = c.leaving == Leaving::DoneThenLastObject ? !Loaded() : UnloadedSoon();
            // The thread's COM goes on without the DLL: a spy left behind would be called now.
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            CoUninitialize();
            CoUninitialize();
        });
        thread.join();
        EXPECT_EQ(nullptr, failed) << failed;
        if (c.leaving == Leaving::DoneThenObjectReleasedElsewhere) {
            EXPECT_EQ(S_FALSE, whileSpying) << "the thread's spy is still registered";
        }
        EXPECT_EQ(S_OK, afterwards);
        EXPECT_TRUE(unloaded);
        EXPECT_EQ(0, conn.References());
    }
}

// A host that breaks the rules: thread B makes an object and calls Init; the host releases the
// object on its own thread A, so B's connection and apartment spy remain (DllCanUnloadNow says
// S_FALSE), and calls FreeLibrary anyway. The spy's hold keeps the DLL mapped until B's
// apartment (or B itself) ends; then the connection goes on B and the DLL after it.
enum class BEnds { LastCoUninitialize, LastCoUninitializeOfMta, ThreadEndsInsideItsApartment };

TEST(Unload, FreeLibraryWhileAnotherThreadHoldsAConnection) {
    const struct {
        const char* name;
        BEnds ending;
    } cases[] = {
        {"B's single-threaded apartment ends", BEnds::LastCoUninitialize},
        {"B leaves the multithreaded apartment", BEnds::LastCoUninitializeOfMta},
        {"B ends without CoUninitialize", BEnds::ThreadEndsInsideItsApartment},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(Loaded());
        const LoadedDll dll = Load(ShippedDllPath());
        ASSERT_TRUE(dll);

        RecordingConnection conn;
        ComPtr<IInitDone> doc;  // made on B, released on A
        HRESULT init = E_FAIL;
        LONG heldByB = -1, afterApartmentEnd = -1;
        bool loadedAtApartmentEnd = false, nextApartmentRan = false, unloadedWhileBRuns = false;
        HANDLE madeIt = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE hostFreed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE apartmentEnded = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE hostLooked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::thread b([&] {
            const DWORD model = c.ending == BEnds::LastCoUninitializeOfMta ? COINIT_MULTITHREADED : COINIT_APARTMENTTHREADED;
            CoInitializeEx(nullptr, model);
            doc = dll.NewObject();
            if (doc) init = doc->Init(&conn);
            SetEvent(madeIt);
            WaitForSingleObject(hostFreed, INFINITE);
            heldByB = conn.References();
            if (c.ending == BEnds::ThreadEndsInsideItsApartment) return;
            loadedAtApartmentEnd = Loaded();
            CoUninitialize();  // calls B's spy, in the DLL that the host has freed
            afterApartmentEnd = conn.References();
            // B's COM goes on: a spy left behind would be called now.
            CoInitializeEx(nullptr, model);
            CoUninitialize();
            nextApartmentRan = true;
            // B lives on while the host looks: the DLL goes without waiting for B's end.
            SetEvent(apartmentEnded);
            WaitForSingleObject(hostLooked, INFINITE);
        });
        WaitForSingleObject(madeIt, INFINITE);
        doc.Reset();  // on A: B's connection and spy stay
        const HRESULT whileBHolds = dll.canUnloadNow();
        EXPECT_TRUE(FreeLibrary(dll.module));
        const bool loadedAfterFree = Loaded();
        SetEvent(hostFreed);
        if (c.ending != BEnds::ThreadEndsInsideItsApartment) {
            WaitForSingleObject(apartmentEnded, INFINITE);
            unloadedWhileBRuns = UnloadedSoon();
            SetEvent(hostLooked);
        }
        b.join();
        for (HANDLE event : {madeIt, hostFreed, apartmentEnded, hostLooked}) CloseHandle(event);

        EXPECT_EQ(S_OK, init);
        EXPECT_EQ(S_FALSE, whileBHolds) << "B holds a connection and its spy";
        EXPECT_TRUE(loadedAfterFree) << "B's spy does not hold the DLL";
        EXPECT_EQ(1, heldByB);
        if (c.ending != BEnds::ThreadEndsInsideItsApartment) {
            EXPECT_TRUE(loadedAtApartmentEnd);
            EXPECT_EQ(0, afterApartmentEnd) << "still held when B's last CoUninitialize returned";
            EXPECT_TRUE(nextApartmentRan);
            EXPECT_TRUE(unloadedWhileBRuns) << "the DLL stays loaded after B's apartment ended";
        }
        EXPECT_EQ(0, conn.References()) << "still held after B ended";
        EXPECT_TRUE(UnloadedSoon()) << "the DLL stays loaded after B ended";
    }
}

TEST(Unload, HeldClassObjectKeepsTheDllUntilGivenBack) {
    ASSERT_TRUE(RegisterShippedDll());
    ASSERT_FALSE(Loaded());
    RecordingConnection conn;
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(S_OK, CoGetClassObject(CLSID_ZummerDoc, CLSCTX_INPROC_SERVER, nullptr, IID_PPV_ARGS(&factory)));
    const LoadedDll dll = EntryPointsOf(GetModuleHandleW(ShippedDllPath().c_str()));
    ASSERT_NE(nullptr, dll.module) << "COM loaded another file than the registered one";
    ASSERT_TRUE(dll);
    EXPECT_EQ(S_FALSE, dll.canUnloadNow()) << "the class object is held";

    // An idle host sweeps unused libraries between two uses of the class object.
    CoFreeUnusedLibraries();
    CoFreeUnusedLibrariesEx(0, 0);
    ASSERT_TRUE(Loaded()) << "unloaded while the class object was held";
    {
        ComPtr<IInitDone> doc;
        ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_PPV_ARGS(&doc)));
        EXPECT_EQ(S_OK, doc->Init(&conn));
        EXPECT_EQ(S_OK, doc->Done());
    }
    EXPECT_EQ(1u, conn.CallsOf(L"AddError").size());
    EXPECT_EQ(S_FALSE, dll.canUnloadNow());
    // A second reference, from DllGetClassObject itself, counts as well.
    ComPtr<IClassFactory> second;
    ASSERT_EQ(S_OK, dll.getClassObject(CLSID_ZummerDoc, IID_PPV_ARGS(&second)));
    factory.Reset();
    EXPECT_EQ(S_FALSE, dll.canUnloadNow()) << "one reference is still out";
    second.Reset();
    EXPECT_EQ(S_OK, dll.canUnloadNow());

    CoFreeUnusedLibrariesEx(0, 0);
    EXPECT_FALSE(Loaded()) << "COM kept the DLL although nothing used it";
    EXPECT_EQ(0, conn.References());
}

}  // namespace
}  // namespace test
