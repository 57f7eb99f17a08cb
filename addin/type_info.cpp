#include "type_info.h"

#include <atomic>

#include "AddIn.h"
#include "com_util.h"
#include "module.h"
#include "module_path.h"

namespace zummer {
namespace {

std::atomic<ITypeInfo*> cached{nullptr};

HRESULT Load(ITypeInfo** out) {
    PathBuffer path;
    HRESULT hr = LoadableModulePath(Module::Handle(), path);
    if (FAILED(hr)) return hr;

    ComPtr<ITypeLib> library;
    hr = LoadTypeLibEx(path.get(), REGKIND_NONE, &library);
    if (FAILED(hr)) return hr;
    ComPtr<ITypeInfo> dispatchSide;
    hr = library->GetTypeInfoOfGuid(IID__ZummerDoc, &dispatchSide);
    if (FAILED(hr)) return hr;
    // A dual interface's type info is the dispatch side; Invoke needs the vtable side.
    HREFTYPE vtableSide = 0;
    hr = dispatchSide->GetRefTypeOfImplType(-1, &vtableSide);
    if (FAILED(hr)) return hr;
    return dispatchSide->GetRefTypeInfo(vtableSide, out);
}

}  // namespace

HRESULT ZummerDocTypeInfo(ITypeInfo** typeInfo) {
    *typeInfo = cached.load(std::memory_order_acquire);
    if (*typeInfo) return S_OK;

    ITypeInfo* loaded = nullptr;
    HRESULT hr = Load(&loaded);
    if (FAILED(hr)) return hr;
    ITypeInfo* expected = nullptr;
    if (!cached.compare_exchange_strong(expected, loaded, std::memory_order_acq_rel)) {
        loaded->Release();  // another thread was first
        loaded = expected;
    }
    *typeInfo = loaded;
    return S_OK;
}

void ReleaseTypeInfo() {
    if (ITypeInfo* kept = cached.exchange(nullptr)) kept->Release();
}

}  // namespace zummer
