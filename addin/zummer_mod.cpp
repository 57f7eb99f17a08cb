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
    bool spyRegistered = false;
    bool locked = false;                 // the module counts a lock for this thread
    ULARGE_INTEGER spyCookie = {};
    HMODULE spyHold = nullptr;           // the registration's load reference on the DLL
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

// Where the thread's connection is set or emptied from, which decides how its spy may go.
enum class From {
    CallOnObject,  // Init, Done, the thread's last object: the spy goes with the last object
    SpyMethod,     // the spy's PreUninitialize at the apartment's end: the spy goes now
};

// Takes one load reference on the DLL (or the program that links this code in).
HMODULE HoldModule() {
    HMODULE module = nullptr;
    const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS;
    return GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(&HoldModule), &module) ? module : nullptr;
}

// Keeps the DLL loaded until the process ends, whoever calls FreeLibrary. Should pinning
// fail, the spy's load reference, which the caller never gives back, keeps it instead.
void PinTheDll() {
    HMODULE module = nullptr;
    const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN;
    GetModuleHandleExW(flags, reinterpret_cast<LPCWSTR>(&PinTheDll), &module);
}

void Replace(ThreadState* state, IDispatch* next, From from);

// Watches the thread's COM initialisations: when the apartment's last CoUninitialize begins,
// COM still runs on the thread, so the connection (maybe a proxy) can be released there.
// Registered by the thread's first Init and revoked on its thread with its last object or its
// apartment. Meanwhile the DLL counts a lock (DllCanUnloadNow says S_FALSE), and the
// registration holds a load reference on it, so that COM never calls into an unloaded DLL even
// when a host calls FreeLibrary regardless.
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
        if (ThreadState* state = current.Get()) Replace(state, nullptr, From::SpyMethod);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE PostUninitialize(DWORD) override { return S_OK; }
};

ApartmentSpy apartmentSpy;

// Revokes the thread's spy; returns the load reference it held (null when none).
HMODULE Revoke(ThreadState* state) {
    if (!state->spyRegistered) return nullptr;
    state->spyRegistered = false;
    CoRevokeInitializeSpy(state->spyCookie);
    HMODULE module = state->spyHold;
    state->spyHold = nullptr;
    return module;
}

// Registers the thread's spy with a load reference of its own; without one, no spy.
void Register(ThreadState* state) {
    state->spyHold = HoldModule();
    if (!state->spyHold) return;
    state->spyRegistered = SUCCEEDED(CoRegisterInitializeSpy(&apartmentSpy, &state->spyCookie));
    if (!state->spyRegistered) {
        FreeLibrary(state->spyHold);  // the caller holds the DLL as well
        state->spyHold = nullptr;
    }
}

// Keeps the module locked while the thread holds a connection or its spy, then releases the
// connection given up. The unlock comes after that release (host code, which may re-enter
// the component), so the DLL cannot go while this code still runs.
void Settle(ThreadState* state, IDispatch* givenUp) {
    const bool engaged = state->objConnection || state->spyRegistered;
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
void Replace(ThreadState* state, IDispatch* next, From from) {
    IDispatch* previous = state->objConnection;
    state->objConnection = next;
    if (next && !state->spyRegistered) Register(state);
    HMODULE spyHold = nullptr;
    if (!next && (from == From::SpyMethod || state->refs.load() == 1)) spyHold = Revoke(state);
    if (spyHold && from == From::SpyMethod) {
        // CoRevokeInitializeSpy: "whether a revocation made from inside an IInitializeSpy
        // method has an effect during the current top-level CoInitializeEx or CoUninitialize
        // call is unpredictable". COM may still call the spy, and release it, before this
        // CoUninitialize returns, and nothing tells the DLL when it has: the spy's reference
        // is never given back, and the DLL stays for the rest of the process.
        PinTheDll();
        spyHold = nullptr;
    }
    Settle(state, previous);
    // Given back last, from a call on an object. Relies on two things: a revocation made
    // outside the spy's methods has taken effect when CoRevokeInitializeSpy returns (only one
    // made inside them is documented as unpredictable, and even that "always has effect
    // after" the top-level call returns), so COM calls the spy no more; and whoever calls an
    // object holds a load reference of its own, so this one is not the last.
    if (spyHold) FreeLibrary(spyHold);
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
    Replace(state, obj, From::CallOnObject);
}

void ClearConnection() {
    if (ThreadState* state = current.Get()) Replace(state, nullptr, From::CallOnObject);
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
    // The spy is not revoked: COM gives up an ending thread's spies itself, maybe after this
    // detach. So the spy's reference is never given back, and the DLL stays for the rest of
    // the process.
    if (state->spyRegistered) {
        PinTheDll();
        state->spyRegistered = false;
        state->spyHold = nullptr;
    }
    Settle(state, connection);
    Unref(state);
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
