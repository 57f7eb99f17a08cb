// DLL entry point, the class object of ZummerDoc and the exported functions.
#include <windows.h>
#include <ole2.h>

#include "module.h"
#include "registration.h"
#include "type_info.h"
#include "zummer_doc.h"
#include "zummer_mod.h"

namespace {

// The one class object, static. Each reference to it is a lock of the module, so a client that
// holds it between creations keeps the DLL loaded; it keeps no count of its own.
class ZummerDocFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IClassFactory) {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(zummer::Module::Lock()); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(zummer::Module::Unlock()); }

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return zummer::CreateZummerDoc(iid, object);
    }

    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock)
            zummer::Module::Lock();
        else
            zummer::Module::Unlock();
        return S_OK;
    }
};

ZummerDocFactory factory;

}  // namespace

// Under the loader lock DllMain records the module handle and otherwise only gives back what
// nobody else can give back at that moment:
// - a thread that ends without its last CoUninitialize (against COM's rules, but it happens)
//   still holds its connection: released here, as COM itself cleans up such a thread (the
//   DLL pins itself if the thread's spy is registered: COM gives that up at a time of its own);
// - FreeLibrary without DllCanUnloadNow (a null `reserved`): the process-wide TLS slot, the
//   calling thread's state and the kept type information would leak with every load, and the
//   slots run out for the whole process.
// At process exit (a non-null `reserved`) nothing: other DLLs may be gone already, and the
// process's memory goes with it.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        zummer::Module::SetHandle(instance);
        break;
    case DLL_THREAD_DETACH:
        zummer::ZummerMod::ThreadDetach();
        break;
    case DLL_PROCESS_DETACH:
        if (!reserved) {
            zummer::ZummerMod::ProcessDetach();
            zummer::ReleaseTypeInfo();
        }
        break;
    }
    return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (clsid != CLSID_ZummerDoc) return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(iid, object);
}

STDAPI DllCanUnloadNow() { return zummer::Module::CanUnload() ? S_OK : S_FALSE; }

STDAPI DllRegisterServer() { return zummer::RegisterServer(); }

STDAPI DllUnregisterServer() { return zummer::UnregisterServer(); }
