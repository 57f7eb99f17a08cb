#include "zummer_mod.h"

#include <objbase.h>

#include <atomic>
#include <new>

#include "module.h"

namespace zummer::ZummerMod {

struct ThreadState {
    // One for the thread while it runs, one per object created on it. Objects may be released
    // on other threads (outside the apartment rules), hence atomic.
    std::atomic<LONG> refs{1};
    // Touched on the owning thread only.
    IDispatch* objConnection = nullptr;  // one reference of its own, or null
    bool spying = false;                 // the apartment spy is registered on the thread
    bool locked = false;                 // the module counts a lock for this thread
    ULARGE_INTEGER spyCookie = {};
    HMODULE spyHold = nullptr;           // the spy's load reference on the DLL
};

namespace {

// One thread-local slot of the process (TlsAlloc), taken on first use, so that it also serves
// threads that existed before the DLL was loaded. It holds a plain pointer, which needs no
// destructor at thread exit; every thread's value starts null.
class Slot {
public:
    ThreadState* Get() {
        DWORD index = index_.load(std::memory_order_acquire);
        return index == TLS_OUT_OF_INDEXES ? nullptr : static_cast<ThreadState*>(TlsGetValue(index));
    }
    bool Set(ThreadState* value) {
        DWORD index = Index();
        return index != TLS_OUT_OF_INDEXES && TlsSetValue(index, value);
    }
    void Free() {
        DWORD index = index_.exchange(TLS_OUT_OF_INDEXES);
        if (index != TLS_OUT_OF_INDEXES) TlsFree(index);
    }

private:
    DWORD Index() {
        DWORD index = index_.load(std::memory_order_acquire);
        if (index != TLS_OUT_OF_INDEXES) return index;
        DWORD fresh = TlsAlloc();
        if (fresh == TLS_OUT_OF_INDEXES) return fresh;
        if (!index_.compare_exchange_strong(index, fresh, std::memory_order_acq_rel)) {
            TlsFree(fresh);  // another thread was first; `index` now holds its slot
            return index;
        }
        return fresh;
    }
    std::atomic<DWORD> index_{TLS_OUT_OF_INDEXES};
};

Slot current;

ThreadState* CurrentOrNew() {
    if (ThreadState* state = current.Get()) return state;
    void* memory = HeapAlloc(GetProcessHeap(), 0, sizeof(ThreadState));
    if (!memory) return nullptr;
    ThreadState* state = new (memory) ThreadState();
    if (!current.Set(state)) {
        state->~ThreadState();
        HeapFree(GetProcessHeap(), 0, state);
        return nullptr;
    }
    return state;
}

void Unref(ThreadState* state) {
    if (--state->refs == 0) {
        state->~ThreadState();
        HeapFree(GetProcessHeap(), 0, state);
    }
}

// How a thread's spy goes, and with it the load reference it holds on the DLL.
enum class Spy {
    KeepWhileObjectsLive,  // revoked with the thread's last object; the reference given back at once
    DropLater,             // revoked by COM's call at the apartment's end; the reference handed on
};

// A load reference handed to the thread pool, which gives it back after the handing thread has
// left the DLL's code.
struct Handoff {
    HMODULE module;
    HANDLE thread;  // the handing thread; null when the loader lock keeps the DLL meanwhile
    std::atomic<bool> left{false};  // the handing thread made its last call in the DLL
};

// Takes one load reference on the DLL (or the program that links this code in).
HMODULE HoldModule() {
    HMODULE module = nullptr;
    const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
    return GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(&HoldModule), &module) ? module : nullptr;
}

bool InImage(HMODULE module, UINT_PTR address) {
    auto base = reinterpret_cast<const BYTE*>(module);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const UINT_PTR start = reinterpret_cast<UINT_PTR>(base);
    return address >= start && address - start < nt->OptionalHeader.SizeOfImage;
}

// True once `thread` runs outside the DLL's image for good: after its last store in the DLL
// (`left`) only the instructions that return from the spy remain, so an instruction pointer
// seen outside the image while the thread is suspended means it has returned into COM.
bool LeftTheDll(const Handoff& handoff) {
    if (!handoff.left.load(std::memory_order_acquire)) return false;
    // A pool thread that handed the reference on and now runs this callback has returned.
    if (GetThreadId(handoff.thread) == GetCurrentThreadId()) return true;
    if (SuspendThread(handoff.thread) == static_cast<DWORD>(-1)) return true;  // it has ended
    CONTEXT context = {};
    context.ContextFlags = CONTEXT_CONTROL;
    const bool read = GetThreadContext(handoff.thread, &context);
    ResumeThread(handoff.thread);
#ifdef _WIN64
    const UINT_PTR ip = context.Rip;
#else
    const UINT_PTR ip = context.Eip;
#endif
    return read && !InImage(handoff.module, ip);
}

// Runs on a pool thread, in the DLL, which the handed reference keeps loaded; the pool gives
// the reference back after this function has returned, so no thread returns into unmapped code.
void CALLBACK GiveBack(PTP_CALLBACK_INSTANCE instance, void* context) {
    auto* handoff = static_cast<Handoff*>(context);
    if (handoff->thread) {
        while (!LeftTheDll(*handoff) && WaitForSingleObject(handoff->thread, 1) == WAIT_TIMEOUT) {
        }
        CloseHandle(handoff->thread);
    }
    HMODULE module = handoff->module;
    handoff->~Handoff();
    HeapFree(GetProcessHeap(), 0, handoff);
    FreeLibraryWhenCallbackReturns(instance, module);
}

// Hands the load reference on `module` to the pool. With `watchThread` the pool waits for the
// calling thread to mark the record left (the returned record) and to leave the DLL's code;
// without, the caller runs under the loader lock, which holds the unload back until it returns.
// When the reference cannot be handed on it stays taken: the DLL stays loaded, which is safe.
Handoff* GiveBackLater(HMODULE module, bool watchThread) {
    void* memory = HeapAlloc(GetProcessHeap(), 0, sizeof(Handoff));
    if (!memory) return nullptr;
    auto* handoff = new (memory) Handoff{module, nullptr};
    const DWORD access = THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_LIMITED_INFORMATION | SYNCHRONIZE;
    if ((!watchThread || DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(),
                                         &handoff->thread, access, FALSE, 0)) &&
        TrySubmitThreadpoolCallback(GiveBack, handoff, nullptr))
        return handoff;
    if (handoff->thread) CloseHandle(handoff->thread);
    handoff->~Handoff();
    HeapFree(GetProcessHeap(), 0, handoff);
    return nullptr;
}

void Replace(ThreadState* state, IDispatch* next, Spy spy, Handoff** handoff = nullptr);

// Watches the thread's COM initialisations: when the apartment's last CoUninitialize begins,
// COM still runs on the thread, so the connection (maybe a proxy) can be released there.
// Registered by the thread's first Init and revoked on its thread with its last object, its
// apartment or the DLL. Meanwhile the DLL counts a lock (DllCanUnloadNow says S_FALSE), and
// the spy holds a load reference on it, so that COM never calls into an unloaded DLL even when
// a host calls FreeLibrary regardless.
class ApartmentSpy final : public IInitializeSpy {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IInitializeSpy) {
            *object = static_cast<IInitializeSpy*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // Static, shared by every thread; each thread's registration holds the DLL instead.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }

    HRESULT STDMETHODCALLTYPE PreInitialize(DWORD, DWORD) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE PostInitialize(HRESULT hr, DWORD, DWORD) override { return hr; }
    HRESULT STDMETHODCALLTYPE PreUninitialize(DWORD aptRefs) override {
        if (aptRefs != 1) return S_OK;  // a nested CoUninitialize: the apartment goes on
        ThreadState* state = current.Get();
        if (!state) return S_OK;
        // Here nobody but this reference may hold the DLL: it is given back by the pool once
        // this thread has returned into COM, which the last store below tells it.
        Handoff* handoff = nullptr;
        Replace(state, nullptr, Spy::DropLater, &handoff);
        if (handoff) handoff->left.store(true, std::memory_order_release);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostUninitialize(DWORD) override { return S_OK; }
};

ApartmentSpy spy;

// Revokes the thread's spy; returns the load reference it held (null when none).
HMODULE Revoke(ThreadState* state) {
    if (!state->spying) return nullptr;
    state->spying = false;
    CoRevokeInitializeSpy(state->spyCookie);
    HMODULE module = state->spyHold;
    state->spyHold = nullptr;
    return module;
}

// Registers the thread's spy with a load reference of its own; without one, no spy.
void Register(ThreadState* state) {
    state->spyHold = HoldModule();
    if (!state->spyHold) return;
    state->spying = SUCCEEDED(CoRegisterInitializeSpy(&spy, &state->spyCookie));
    if (!state->spying) {
        FreeLibrary(state->spyHold);  // the caller holds the DLL as well
        state->spyHold = nullptr;
    }
}

// Keeps the module locked while the thread holds a connection or its spy, then releases the
// connection given up. The unlock comes after that release (host code, which may re-enter
// the component), so the DLL cannot go while this code still runs.
void Settle(ThreadState* state, IDispatch* givenUp) {
    const bool engaged = state->objConnection || state->spying;
    if (engaged && !state->locked) {
        state->locked = true;
        Module::Lock();
    }
    const bool unlock = !engaged && state->locked;
    if (unlock) state->locked = false;
    if (givenUp) givenUp->Release();
    if (unlock) Module::Unlock();
}

// Sets the thread's connection, on its own thread. The spy stays after a Done while objects
// of the thread live (the next Init needs it again, and registering costs more than all the
// rest of Init and Done); it goes with the thread's last object or when its apartment ends.
// The spy's load reference goes last. Given back at once from a call on an object, whose caller
// holds the DLL, it can never be the last one there; at the apartment's end, where COM calls the
// spy and nobody else may hold the DLL, it is handed on (`handoff` receives the record to mark).
void Replace(ThreadState* state, IDispatch* next, Spy spy, Handoff** handoff) {
    IDispatch* previous = state->objConnection;
    state->objConnection = next;
    if (next && !state->spying) Register(state);
    HMODULE hold = nullptr;
    if (!next && (spy != Spy::KeepWhileObjectsLive || state->refs.load() == 1)) hold = Revoke(state);
    Settle(state, previous);
    if (!hold) return;
    if (spy == Spy::DropLater)
        *handoff = GiveBackLater(hold, true);
    else
        FreeLibrary(hold);
}

}  // namespace

ComPtr<IDispatch> Connection() {
    ThreadState* state = current.Get();
    return ComPtr<IDispatch>(state ? state->objConnection : nullptr);
}

void SetConnection(IDispatch* obj) {
    ThreadState* state = obj ? CurrentOrNew() : current.Get();
    if (!state) return;  // nothing held, nothing can be stored
    if (obj) obj->AddRef();
    Replace(state, obj, Spy::KeepWhileObjectsLive);
}

void ClearConnection() {
    if (ThreadState* state = current.Get()) Replace(state, nullptr, Spy::KeepWhileObjectsLive);
}

ThreadState* ObjectCreated() {
    ThreadState* state = CurrentOrNew();
    if (state) ++state->refs;
    return state;
}

void ObjectDestroyed(ThreadState* home) {
    // Its own thread's slot points at `home` only on that thread and only while it runs; then
    // one reference left is the thread's own, and its last object is gone.
    bool ownThread = current.Get() == home;
    LONG left = --home->refs;
    if (left == 0) {
        home->~ThreadState();
        HeapFree(GetProcessHeap(), 0, home);
    } else if (left == 1 && ownThread) {
        ClearConnection();
    }
}

void ThreadDetach() {
    ThreadState* state = current.Get();
    if (!state) return;
    current.Set(nullptr);
    IDispatch* connection = state->objConnection;
    state->objConnection = nullptr;
    // The spy is not revoked: COM gives up an ending thread's spies itself. Its load reference
    // goes to the pool, whose FreeLibrary waits for the loader lock, held through every DLL's
    // thread detach: the DLL stays until this thread's detach, COM's included, is over.
    HMODULE hold = state->spying ? state->spyHold : nullptr;
    state->spying = false;
    state->spyHold = nullptr;
    Settle(state, connection);
    Unref(state);
    if (hold) GiveBackLater(hold, false);
}

void ProcessDetach() {
    if (ThreadState* state = current.Get()) {
        // The thread lives on; its connection goes. No spy is registered: each would hold the DLL.
        IDispatch* connection = state->objConnection;
        state->objConnection = nullptr;
        Settle(state, connection);
        current.Set(nullptr);
        Unref(state);
    }
    current.Free();
}

}  // namespace zummer::ZummerMod
