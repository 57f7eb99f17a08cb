#include "zummer_doc.h"

#include <new>

#include "contract.h"
#include "dispatch.h"
#include "error_info.h"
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

// IDispatch too: its failures set error objects like the members' (a client that calls
// through a plain IDispatch pointer asks with IID_IDispatch).
HRESULT ZummerDoc::InterfaceSupportsErrorInfo(REFIID iid) {
    return iid == IID__ZummerDoc || iid == IID_IDispatch || iid == IID_IInitDone || iid == IID_ILanguageExtender
               ? S_OK
               : S_FALSE;
}

// IDispatch. Every failure here, like every member's, comes with an error object of its own,
// so that a client never reads one that an earlier call left on the thread.

HRESULT ZummerDoc::GetTypeInfoCount(UINT* count) {
    if (!count) return Fail(E_POINTER, kErrNoPointer);
    *count = 1;
    return S_OK;
}

HRESULT ZummerDoc::GetTypeInfo(UINT index, LCID, ITypeInfo** typeInfo) {
    if (!typeInfo) return Fail(E_POINTER, kErrNoPointer);
    *typeInfo = nullptr;
    if (index != 0) return Fail(DISP_E_BADINDEX, kErrNoTypeInfoIndex);
    // The dispatch side, as the type library gives it for IID__ZummerDoc: what clients that
    // read the type (object browsers, script engines) expect of IDispatch.
    HRESULT hr = ZummerDocDispatchTypeInfo(typeInfo);
    if (FAILED(hr)) return Fail(hr, kErrNoTypeInfo);
    (*typeInfo)->AddRef();
    return S_OK;
}

HRESULT ZummerDoc::GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID, DISPID* dispids) {
    if (iid != IID_NULL) return Fail(DISP_E_UNKNOWNINTERFACE, kErrUnknownInterface);
    if (count == 0) return S_OK;  // nothing asked: nothing read (the platform would read a first name)
    if (!names || !dispids) return Fail(E_POINTER, kErrNoPointer);
    for (UINT i = 0; i < count; ++i)
        if (!names[i]) return Fail(E_POINTER, kErrNoPointer);
    ITypeInfo* typeInfo = nullptr;
    HRESULT hr = ZummerDocTypeInfo(&typeInfo);
    if (FAILED(hr)) return Fail(hr, kErrNoTypeInfo);
    hr = DispGetIDsOfNames(typeInfo, names, count, dispids);
    if (FAILED(hr)) return Fail(hr, hr == DISP_E_UNKNOWNNAME ? kErrUnknownName : kErrInvokeFailed);
    return hr;
}

HRESULT ZummerDoc::Invoke(DISPID dispid, REFIID iid, LCID, WORD flags, DISPPARAMS* params,
                          VARIANT* result, EXCEPINFO* exception, UINT* argError) {
    if (iid != IID_NULL) return Fail(DISP_E_UNKNOWNINTERFACE, kErrUnknownInterface);
    const MemberTable* members = nullptr;
    HRESULT hr = ZummerDocMembers(&members);
    if (FAILED(hr)) return Fail(hr, kErrNoTypeInfo);
    return InvokeMember(*members, static_cast<_ZummerDoc*>(this), dispid, flags, params, result, exception, argError);
}

}  // namespace zummer
