// Hosts that unload the DLL: by FreeLibrary without ever asking DllCanUnloadNow, and through
// COM's unused-library sweep while a client holds the class object. This program loads the
// DLL only through these tests, so "gone" below means really unmapped. Where a thread's
// apartment or the thread itself ends while its spy is registered, the DLL stays for the rest
// of the process: each such case loads a copy of the DLL of its own.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <thread>

#include "AddIn.h"
#include "automation.h"
#include "recording_connection.h"
#include "shipped.h"
#include "shipped_dll.h"

namespace test {
namespace {

bool Loaded(const std::wstring& path = ShippedDllPath()) { return GetModuleHandleW(path.c_str()) != nullptr; }

// A load reference given back through the thread pool would go within milliseconds: a DLL
// still mapped a tenth of a second after its host's FreeLibrary is kept.
bool StaysLoaded(const std::wstring& path) {
    Sleep(100);
    return Loaded(path);
}

// Pinned for the rest of the process: a FreeLibrary more than anyone loaded it leaves it mapped.
bool Pinned(const std::wstring& path) {
    HMODULE module = GetModuleHandleW(path.c_str());
    return module && FreeLibrary(module) && Loaded(path);
}

// A fresh copy of the shipped DLL under a name of its own, in the temporary folder (overwritten
// by the next run); "" on failure.
std::wstring NewCopyOfTheDll() {
    static int copies = 0;
    wchar_t temp[MAX_PATH];
    const DWORD length = GetTempPathW(MAX_PATH, temp);
    if (length == 0 || length >= MAX_PATH) return std::wstring();
    const std::wstring folder = std::wstring(temp, length) + L"zummer-unload-test";
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring copy = folder + L"\\Zummer-" + std::to_wstring(++copies) + L".dll";
    return CopyFileW(ShippedDllPath().c_str(), copy.c_str(), FALSE) ? copy : std::wstring();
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
    const DllEntryPoints found = FindEntryPoints(module);
    dll.getClassObject = found.getClassObject;
    dll.canUnloadNow = found.canUnloadNow;
    return dll;
}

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
// apartment's end revoked the spy, the DLL stays for the rest of the process.
enum class Leaving { DoneThenLastObject, ApartmentEndsFirst, DoneThenObjectReleasedElsewhere };

TEST(Unload, NoApartmentSpyOutlivesTheDll) {
    const struct {
        const char* name;
        Leaving leaving;
        bool stays;  // the DLL stays after the host's FreeLibrary
    } cases[] = {
        {"Done, then the thread's last object", Leaving::DoneThenLastObject, false},
        {"the apartment ends before Done", Leaving::ApartmentEndsFirst, true},
        {"Done, the object released on another thread", Leaving::DoneThenObjectReleasedElsewhere, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring path = NewCopyOfTheDll();
        ASSERT_FALSE(path.empty());
        RecordingConnection conn;
        HRESULT whileSpying = E_FAIL, afterwards = E_FAIL;
        const char* failed = "thread did not run";
        bool loadedAfterFree = !c.stays;
        std::thread thread([&] {
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            const LoadedDll dll = Load(path);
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
            loadedAfterFree = c.stays ? StaysLoaded(path) : Loaded(path);
            // The thread's COM goes on: a spy left behind would be called now.
            CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            CoUninitialize();
            CoUninitialize();
        });
        thread.join();
        EXPECT_EQ(nullptr, failed) << failed;
        if (c.leaving == Leaving::DoneThenObjectReleasedElsewhere) {
            EXPECT_EQ(S_FALSE, whileSpying) << "the thread's spy is still registered";
        }
        EXPECT_EQ(S_OK, afterwards) << "the spy or the connection is still counted";
        EXPECT_EQ(c.stays, loadedAfterFree);
        EXPECT_EQ(0, conn.References());
    }
}

// A host that breaks the rules: thread B makes an object and calls Init; the host releases the
// object on its own thread A, so B's connection and apartment spy remain (DllCanUnloadNow says
// S_FALSE), and calls FreeLibrary anyway. The spy's hold keeps the DLL mapped until B's
// apartment (or B itself) ends; then the connection goes on B, and the DLL stays for the rest
// of the process.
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
        const std::wstring path = NewCopyOfTheDll();
        ASSERT_FALSE(path.empty());
        const LoadedDll dll = Load(path);
        ASSERT_TRUE(dll);

        RecordingConnection conn;
        ComPtr<IInitDone> doc;  // made on B, released on A
        HRESULT init = E_FAIL;
        LONG heldByB = -1, afterApartmentEnd = -1;
        bool loadedAtApartmentEnd = false, nextApartmentRan = false, loadedWhileBRuns = false;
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
            loadedAtApartmentEnd = Loaded(path);
            CoUninitialize();  // calls B's spy, in the DLL that the host has freed
            afterApartmentEnd = conn.References();
            // B's COM goes on: a spy left behind would be called now.
            CoInitializeEx(nullptr, model);
            CoUninitialize();
            nextApartmentRan = true;
            // B lives on while the host looks.
            SetEvent(apartmentEnded);
            WaitForSingleObject(hostLooked, INFINITE);
        });
        WaitForSingleObject(madeIt, INFINITE);
        doc.Reset();  // on A: B's connection and spy stay
        const HRESULT whileBHolds = dll.canUnloadNow();
        EXPECT_TRUE(FreeLibrary(dll.module));
        const bool loadedAfterFree = Loaded(path);
        SetEvent(hostFreed);
        if (c.ending != BEnds::ThreadEndsInsideItsApartment) {
            WaitForSingleObject(apartmentEnded, INFINITE);
            loadedWhileBRuns = StaysLoaded(path);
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
            EXPECT_TRUE(loadedWhileBRuns) << "the DLL went after B's apartment ended";
        }
        EXPECT_EQ(0, conn.References()) << "still held after B ended";
        ASSERT_TRUE(StaysLoaded(path)) << "the DLL went after B ended";
        EXPECT_EQ(S_OK, dll.canUnloadNow()) << "the spy or the connection is still counted";
        EXPECT_TRUE(Pinned(path));
    }
}

// Stands in for COM's registration of the DLL's apartment spy, through the DLL's import table,
// for the reading of the documentation that Wine's COM does not show: a spy that revokes itself
// inside one of its methods may still be called, and released, later in the same top-level
// CoUninitialize. The stand-in holds the spy as COM does and calls it only when the test says so.
class StandInSpyRegistration {
public:
    // Takes the place of CoRegisterInitializeSpy and CoRevokeInitializeSpy in `module`.
    static bool Install(HMODULE module) {
        spy_ = nullptr;
        revoked_ = false;
        return PatchImport(module, "ole32.dll", "CoRegisterInitializeSpy", reinterpret_cast<void*>(&Register)) &&
               PatchImport(module, "ole32.dll", "CoRevokeInitializeSpy", reinterpret_cast<void*>(&Revoke));
    }
    static IInitializeSpy* spy() { return spy_; }
    static bool revoked() { return revoked_; }

private:
    static HRESULT WINAPI Register(IInitializeSpy* spy, ULARGE_INTEGER* cookie) {
        if (!spy || !cookie || spy_) return E_INVALIDARG;
        spy->AddRef();
        spy_ = spy;
        cookie->QuadPart = kCookie;
        return S_OK;
    }
    // The revocation is noted; the spy is kept until the test releases it.
    static HRESULT WINAPI Revoke(ULARGE_INTEGER cookie) {
        if (cookie.QuadPart != kCookie || !spy_ || revoked_) return E_INVALIDARG;
        revoked_ = true;
        return S_OK;
    }
    static constexpr ULONGLONG kCookie = 0x5A;
    static inline std::atomic<IInitializeSpy*> spy_{nullptr};
    static inline std::atomic<bool> revoked_{false};
};

enum class SpyCall { PreUninitialize, PostUninitialize, Release };

const char* Name(SpyCall call) {
    switch (call) {
    case SpyCall::PreUninitialize: return "PreUninitialize";
    case SpyCall::PostUninitialize: return "PostUninitialize";
    case SpyCall::Release: return "Release";
    }
    return "?";
}

// Makes the calls in `calls` on the revoked spy as COM may, each after time enough for a
// give-back of the DLL's last reference to take effect; returns "" or what went wrong.
std::string CallTheRevokedSpy(IInitializeSpy* spy, const std::wstring& path, std::initializer_list<SpyCall> calls) {
    for (SpyCall call : calls) {
        if (!StaysLoaded(path)) return std::string("the DLL is gone before ") + Name(call);
        switch (call) {
        case SpyCall::PreUninitialize: spy->PreUninitialize(1); break;
        case SpyCall::PostUninitialize: spy->PostUninitialize(0); break;
        case SpyCall::Release: spy->Release(); break;
        }
    }
    if (!StaysLoaded(path)) return "the DLL is gone after the calls";
    return Pinned(path) ? "" : "the DLL is not pinned";
}

// The apartment's last CoUninitialize begins while the spy is registered, after the host's
// FreeLibrary: the spy revokes itself in PreUninitialize, and COM goes on calling it in any
// order. The DLL is mapped at every call.
TEST(Unload, SpyRevokedInsideItsMethodIsCalledAgainLater) {
    enum class Before { ObjectLives, ObjectReleasedElsewhere };
    for (Before before : {Before::ObjectLives, Before::ObjectReleasedElsewhere}) {
        SpyCall order[] = {SpyCall::PreUninitialize, SpyCall::PostUninitialize, SpyCall::Release};
        do {
            std::string name = before == Before::ObjectLives ? "the object lives" : "Done, the object released elsewhere";
            for (SpyCall call : order) name += std::string(", ") + Name(call);
            SCOPED_TRACE(name);
            const std::wstring path = NewCopyOfTheDll();
            ASSERT_FALSE(path.empty());
            RecordingConnection conn;
            std::string failed = "thread did not run";
            LONG afterRevoke = -1;
            std::thread thread([&] {
                CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
                const LoadedDll dll = Load(path);
                ComPtr<IInitDone> doc = dll.NewObject();
                if (!dll || !StandInSpyRegistration::Install(dll.module) || !doc || doc->Init(&conn) != S_OK ||
                    !StandInSpyRegistration::spy()) {
                    failed = "no object, or no spy registered through the stand-in";
                    return;
                }
                if (before == Before::ObjectReleasedElsewhere) {
                    doc->Done();
                    std::thread([&doc] { doc.Reset(); }).join();
                }
                FreeLibrary(dll.module);  // the host's last reference
                IInitializeSpy* spy = StandInSpyRegistration::spy();
                spy->PreUninitialize(1);
                afterRevoke = conn.References();
                failed = StandInSpyRegistration::revoked() ? CallTheRevokedSpy(spy, path, {order[0], order[1], order[2]})
                                                           : "the spy did not revoke itself";
                if (Loaded(path))
                    doc.Reset();
                else
                    doc.Detach();  // its code is gone
                CoUninitialize();
            });
            thread.join();
            EXPECT_EQ("", failed);
            EXPECT_EQ(0, afterRevoke) << "the connection outlived the apartment";
            EXPECT_EQ(0, conn.References());
        } while (std::next_permutation(std::begin(order), std::end(order)));
    }
}

// A thread ends inside its apartment with the spy registered, after the host's FreeLibrary:
// COM gives up the thread's spies in its own thread cleanup, which may come after the DLL's.
TEST(Unload, SpyOfAnEndedThreadIsReleasedLater) {
    const std::wstring path = NewCopyOfTheDll();
    ASSERT_FALSE(path.empty());
    RecordingConnection conn;
    ComPtr<IInitDone> doc;  // kept by the host beyond the thread
    IInitializeSpy* spy = nullptr;
    std::thread thread([&] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        const LoadedDll dll = Load(path);
        if (!dll || !StandInSpyRegistration::Install(dll.module)) return;
        doc = dll.NewObject();
        if (doc && doc->Init(&conn) == S_OK) spy = StandInSpyRegistration::spy();
        FreeLibrary(dll.module);  // the host's last reference
    });
    thread.join();
    ASSERT_NE(nullptr, spy) << "no spy registered through the stand-in";
    EXPECT_EQ(0, conn.References()) << "the connection outlived its thread";
    EXPECT_EQ("", CallTheRevokedSpy(spy, path, {SpyCall::Release}));
    if (Loaded(path))
        doc.Reset();
    else
        doc.Detach();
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
