#include "type_info.h"

#include <atomic>

#include "AddIn.h"
#include "com_util.h"
#include "module.h"
#include "module_path.h"

namespace zummer {
namespace {

struct Kept {
    ITypeLib* library;
    ITypeInfo* dispatchSide;
    ITypeInfo* interfaceSide;
};

std::atomic<Kept*> kept{nullptr};

void Free(Kept* k) {
    k->interfaceSide->Release();
    k->dispatchSide->Release();
    k->library->Release();
    HeapFree(GetProcessHeap(), 0, k);
}

HRESULT Load(Kept** out) {
    PathBuffer path;
    HRESULT hr = LoadableModulePath(Module::Handle(), path);
    if (FAILED(hr)) return hr;

    ComPtr<ITypeLib> library;
    hr = LoadTypeLibEx(path.get(), REGKIND_NONE, &library);
    if (FAILED(hr)) return hr;
    ComPtr<ITypeInfo> dispatchSide;
    hr = library->GetTypeInfoOfGuid(IID__ZummerDoc, &dispatchSide);
    if (FAILED(hr)) return hr;
    // A dual interface's reference -1 leads from the dispatch side to the interface side.
    HREFTYPE vtableSide = 0;
    hr = dispatchSide->GetRefTypeOfImplType(-1, &vtableSide);
    if (FAILED(hr)) return hr;
    ComPtr<ITypeInfo> interfaceSide;
    hr = dispatchSide->GetRefTypeInfo(vtableSide, &interfaceSide);
    if (FAILED(hr)) return hr;

    Kept* k = static_cast<Kept*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Kept)));
    if (!k) return E_OUTOFMEMORY;
    *k = Kept{library.Detach(), dispatchSide.Detach(), interfaceSide.Detach()};
    *out = k;
    return S_OK;
}

HRESULT Get(Kept** out) {
    *out = kept.load(std::memory_order_acquire);
    if (*out) return S_OK;
    Kept* loaded = nullptr;
    HRESULT hr = Load(&loaded);
    if (FAILED(hr)) return hr;
    Kept* expected = nullptr;
    if (!kept.compare_exchange_strong(expected, loaded, std::memory_order_acq_rel)) {
        Free(loaded);  // another thread was first
        loaded = expected;
    }
    *out = loaded;
    return S_OK;
}

}  // namespace

HRESULT ZummerDocTypeInfo(ITypeInfo** typeInfo) {
    *typeInfo = nullptr;
    Kept* k = nullptr;
    HRESULT hr = Get(&k);
    if (SUCCEEDED(hr)) *typeInfo = k->interfaceSide;
    return hr;
}

HRESULT ZummerDocDispatchTypeInfo(ITypeInfo** typeInfo) {
    *typeInfo = nullptr;
    Kept* k = nullptr;
    HRESULT hr = Get(&k);
    if (SUCCEEDED(hr)) *typeInfo = k->dispatchSide;
    return hr;
}

void ReleaseTypeInfo() {
    if (Kept* k = kept.exchange(nullptr)) Free(k);
}

}  // namespace zummer
