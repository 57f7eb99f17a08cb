#include "zummer_doc.h"

#include <new>

#include "by_reference.h"
#include "module.h"
#include "type_info.h"
#include "zummer_mod.h"

namespace zummer {

HRESULT CreateZummerDoc(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // Objects live on the process heap: no C++ allocator (and none of its exception
    // machinery) is linked into the DLL.
    void* memory = HeapAlloc(GetProcessHeap(), 0, sizeof(ZummerDoc));
    if (!memory) return E_OUTOFMEMORY;
    ZummerMod::ThreadState* home = ZummerMod::ObjectCreated();
    if (!home) {
        HeapFree(GetProcessHeap(), 0, memory);
        return E_OUTOFMEMORY;
    }
    ZummerDoc* doc = new (memory) ZummerDoc(home);
    HRESULT hr = doc->QueryInterface(iid, object);
    doc->Release();  // the creation reference; destroys the object when the query failed
    return hr;
}

ZummerDoc::ZummerDoc(ZummerMod::ThreadState* home) : home_(home) { Module::ObjectCreated(); }

// Counts on the creating thread's state, whichever thread gives the last reference back.
ZummerDoc::~ZummerDoc() {
    ZummerMod::ObjectDestroyed(home_);
    Module::ObjectDestroyed();
}

HRESULT ZummerDoc::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID__ZummerDoc)
        *object = static_cast<_ZummerDoc*>(this);
    else if (iid == IID_IInitDone)
        *object = static_cast<IInitDone*>(this);
    else if (iid == IID_ILanguageExtender)
        *object = static_cast<ILanguageExtender*>(this);
    else if (iid == IID_ISupportErrorInfo)
        *object = static_cast<ISupportErrorInfo*>(this);
    else {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG ZummerDoc::AddRef() { return InterlockedIncrement(&refs_); }

ULONG ZummerDoc::Release() {
    ULONG refs = InterlockedDecrement(&refs_);
    if (refs == 0) {
        this->~ZummerDoc();
        HeapFree(GetProcessHeap(), 0, this);
    }
    return refs;
}

HRESULT ZummerDoc::InterfaceSupportsErrorInfo(REFIID iid) {
    return iid == IID__ZummerDoc || iid == IID_IInitDone || iid == IID_ILanguageExtender ? S_OK : S_FALSE;
}

HRESULT ZummerDoc::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
}

HRESULT ZummerDoc::GetTypeInfo(UINT index, LCID, ITypeInfo** typeInfo) {
    if (!typeInfo) return E_POINTER;
    *typeInfo = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    // The dispatch side, as the type library gives it for IID__ZummerDoc: what clients that
    // read the type (object browsers, script engines) expect of IDispatch.
    HRESULT hr = ZummerDocDispatchTypeInfo(typeInfo);
    if (SUCCEEDED(hr)) (*typeInfo)->AddRef();
    return hr;
}

HRESULT ZummerDoc::GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID, DISPID* dispids) {
    if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    // The type information reads the first name and writes the first DISPID unchecked.
    if (!names || !dispids || (count && !names[0])) return E_POINTER;
    ITypeInfo* typeInfo = nullptr;
    HRESULT hr = ZummerDocTypeInfo(&typeInfo);
    if (FAILED(hr)) return hr;
    return DispGetIDsOfNames(typeInfo, names, count, dispids);
}

HRESULT ZummerDoc::Invoke(DISPID dispid, REFIID iid, LCID, WORD flags, DISPPARAMS* params,
                          VARIANT* result, EXCEPINFO* exception, UINT* argError) {
    if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
    ITypeInfo* typeInfo = nullptr;
    HRESULT hr = ZummerDocTypeInfo(&typeInfo);
    if (FAILED(hr)) return hr;
    _ZummerDoc* self = static_cast<_ZummerDoc*>(this);
    if (!params || !HasVariantReference(*params))
        return typeInfo->Invoke(self, dispid, flags, params, result, exception, argError);

    ByReference references;
    hr = references.Prepare(typeInfo, dispid, *params, argError);
    if (FAILED(hr)) return hr;
    hr = typeInfo->Invoke(self, dispid, flags, references.Params(), result, exception, argError);
    // A member that ran reports its failure as DISP_E_EXCEPTION; what it wrote stays written.
    references.Finish(hr == S_OK || hr == DISP_E_EXCEPTION);
    return hr;
}

}  // namespace zummer
