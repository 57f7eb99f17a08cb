#include "zummer_mod.h"

#include <atomic>

namespace zummer::ZummerMod {
namespace {

// One thread-local slot of the process (TlsAlloc), taken on first use, so that it also serves
// threads that existed before the DLL was loaded. A slot holds a plain value that needs no
// destructor at thread exit; every thread's value starts at zero.
class Slot {
public:
    void* Get() {
        DWORD index = Index();
        return index == TLS_OUT_OF_INDEXES ? nullptr : TlsGetValue(index);
    }
    bool Set(void* value) {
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

Slot objConnection;  // IDispatch* with one reference of its own, or null
Slot objects;        // number of ZummerDoc objects living on the thread

// Takes the held reference out of the variable before releasing it: the release may run
// host code that re-enters the component and sets the variable again.
void Replace(IDispatch* next) {
    IDispatch* previous = static_cast<IDispatch*>(objConnection.Get());
    if (!objConnection.Set(next)) {
        if (next) next->Release();  // no slot: nothing can be stored
        return;
    }
    if (previous) previous->Release();
}

}  // namespace

ComPtr<IDispatch> Connection() { return ComPtr<IDispatch>(static_cast<IDispatch*>(objConnection.Get())); }

void SetConnection(IDispatch* obj) {
    if (obj) obj->AddRef();
    Replace(obj);
}

void ClearConnection() { Replace(nullptr); }

void ObjectCreated() {
    objects.Set(reinterpret_cast<void*>(reinterpret_cast<UINT_PTR>(objects.Get()) + 1));
}

void ObjectDestroyed() {
    UINT_PTR count = reinterpret_cast<UINT_PTR>(objects.Get());
    // An object released on a thread other than its own (outside the apartment rules)
    // must not drive this thread's count below zero.
    if (count == 0) return;
    objects.Set(reinterpret_cast<void*>(count - 1));
    if (count == 1) ClearConnection();
}

void Discard() {
    objConnection.Free();
    objects.Free();
}

}  // namespace zummer::ZummerMod
