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

// One host session with a DLL of its own: load, class object, object, Init, Done, release
// both, FreeLibrary. Returns the first step that went wrong, or null.
const char* LoadUseFree(const std::wstring& path, RecordingConnection& conn) {
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module) {
        std::printf("LoadLibrary: error %lu\n", GetLastError());
        return "LoadLibrary";
    }
    auto getClassObject = reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    const char* failed = nullptr;
    {
        ComPtr<IClassFactory> factory;
        ComPtr<IInitDone> doc;
        if (!getClassObject || FAILED(getClassObject(CLSID_ZummerDoc, IID_PPV_ARGS(&factory))))
            failed = "DllGetClassObject";
        else if (FAILED(factory->CreateInstance(nullptr, IID_PPV_ARGS(&doc))))
            failed = "CreateInstance";
        else if (doc->Init(&conn) != S_OK)
            failed = "Init";
        else if (doc->Done() != S_OK)
            failed = "Done";
    }
    if (!FreeLibrary(module)) return "FreeLibrary";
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
// before the DLL may go: the thread's later COM calls must not reach unmapped code.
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
            HMODULE module = LoadLibraryW(ShippedDllPath().c_str());
            auto getClassObject = reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
            auto canUnloadNow = reinterpret_cast<CanUnloadNowFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
            ComPtr<IInitDone> doc;
            {
                ComPtr<IClassFactory> factory;
                if (!getClassObject || !canUnloadNow || FAILED(getClassObject(CLSID_ZummerDoc, IID_PPV_ARGS(&factory))) ||
                    FAILED(factory->CreateInstance(nullptr, IID_PPV_ARGS(&doc)))) {
                    failed = "no object";
                    return;
                }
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
                whileSpying = canUnloadNow();
                CoUninitialize();
                CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
                break;
            }
            afterwards = canUnloadNow();
            FreeLibrary(module);
            unloaded = !Loaded();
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

TEST(Unload, HeldClassObjectKeepsTheDllUntilGivenBack) {
    ASSERT_TRUE(RegisterShippedDll());
    ASSERT_FALSE(Loaded());
    RecordingConnection conn;
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(S_OK, CoGetClassObject(CLSID_ZummerDoc, CLSCTX_INPROC_SERVER, nullptr, IID_PPV_ARGS(&factory)));
    HMODULE module = GetModuleHandleW(ShippedDllPath().c_str());
    ASSERT_NE(nullptr, module) << "COM loaded another file than the registered one";
    auto canUnloadNow = reinterpret_cast<CanUnloadNowFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    ASSERT_NE(nullptr, canUnloadNow);
    EXPECT_EQ(S_FALSE, canUnloadNow()) << "the class object is held";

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
    EXPECT_EQ(S_FALSE, canUnloadNow());
    // A second reference, from DllGetClassObject itself, counts as well.
    ComPtr<IClassFactory> second;
    auto getClassObject = reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    ASSERT_EQ(S_OK, getClassObject(CLSID_ZummerDoc, IID_PPV_ARGS(&second)));
    factory.Reset();
    EXPECT_EQ(S_FALSE, canUnloadNow()) << "one reference is still out";
    second.Reset();
    EXPECT_EQ(S_OK, canUnloadNow());

    CoFreeUnusedLibrariesEx(0, 0);
    EXPECT_FALSE(Loaded()) << "COM kept the DLL although nothing used it";
    EXPECT_EQ(0, conn.References());
}

}  // namespace
}  // namespace test
