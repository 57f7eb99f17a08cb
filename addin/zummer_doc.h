// ZummerDoc: the add-in object. Its default interface _ZummerDoc (dual, driven by the type
// library) repeats the operations of the host interfaces IInitDone and ILanguageExtender.
// The object has no state of its own; the only state it uses is the calling thread's
// objConnection (ZummerMod). Every failure of a member comes with an error object of its
// own (error_info.h), which ISupportErrorInfo announces for its interfaces and IDispatch.
#pragma once

#include <windows.h>

#include "AddIn.h"
#include "zummer_mod.h"

namespace zummer {

// Creates a ZummerDoc object on the calling thread and returns interface `iid` on it.
HRESULT CreateZummerDoc(REFIID iid, void** object);

class ZummerDoc final : public _ZummerDoc, public IInitDone, public ILanguageExtender, public ISupportErrorInfo {
public:
    explicit ZummerDoc(ZummerMod::ThreadState* home);
    ZummerDoc(const ZummerDoc&) = delete;
    ZummerDoc& operator=(const ZummerDoc&) = delete;

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // ISupportErrorInfo: S_OK for _ZummerDoc, IDispatch, IInitDone and ILanguageExtender
    HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID iid) override;

    // IDispatch, driven by the type information of _ZummerDoc. Invoke checks each call's shape
    // against the member's, takes variant references for the typed in/out parameters and
    // calls the member through the virtual table, or ITypeInfo::Invoke for a member it does
    // not call itself (dispatch.h).
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** typeInfo) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid,
                                            DISPID* dispids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispid, REFIID iid, LCID lcid, WORD flags,
                                     DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                                     UINT* argError) override;

    // Settings hooks (members of _ZummerDoc); the component keeps no settings.
    HRESULT STDMETHODCALLTYPE LoadProperties(VARIANT_BOOL* Result) override;
    HRESULT STDMETHODCALLTYPE SaveProperties() override;
    HRESULT STDMETHODCALLTYPE TermString(BSTR* strName, LONG* Alias, BSTR* Result) override;

    // IInitDone
    HRESULT STDMETHODCALLTYPE Init(IDispatch* Obj) override;
    HRESULT STDMETHODCALLTYPE Done() override;
    HRESULT STDMETHODCALLTYPE GetInfo(SAFEARRAY** pInfoItems) override;

    // ILanguageExtender
    HRESULT STDMETHODCALLTYPE RegisterExtensionAs(BSTR* strExtName) override;
    HRESULT STDMETHODCALLTYPE GetNProps(LONG* lProps) override;
    HRESULT STDMETHODCALLTYPE FindProp(BSTR strPropName, LONG* lPropNum) override;
    HRESULT STDMETHODCALLTYPE GetPropName(LONG lPropNum, LONG lPropAlias, BSTR* strPropName) override;
    HRESULT STDMETHODCALLTYPE GetPropVal(LONG lPropNum, VARIANT* retVal) override;
    HRESULT STDMETHODCALLTYPE SetPropVal(LONG lPropNum, VARIANT* retVal) override;
    HRESULT STDMETHODCALLTYPE IsPropReadable(LONG lPropNum, LONG* retVal) override;
    HRESULT STDMETHODCALLTYPE IsPropWritable(LONG lPropNum, LONG* retVal) override;
    HRESULT STDMETHODCALLTYPE GetNMethods(LONG* lMethods) override;
    HRESULT STDMETHODCALLTYPE FindMethod(BSTR strMethodName, LONG* lMethodNum) override;
    HRESULT STDMETHODCALLTYPE GetMethodName(LONG lMethodNum, LONG MethAlias, BSTR* strMethodName) override;
    HRESULT STDMETHODCALLTYPE GetNParams(LONG lMethodNum, LONG* lMethodParams) override;
    HRESULT STDMETHODCALLTYPE GetParamDefValue(LONG lMethodNum, LONG lParamNum, VARIANT* retVal) override;
    HRESULT STDMETHODCALLTYPE HasRetVal(LONG lMethodNum, LONG* boolRet) override;
    HRESULT STDMETHODCALLTYPE CallAsProc(LONG lMethodNum, SAFEARRAY** ParamVal) override;
    HRESULT STDMETHODCALLTYPE CallAsFunc(LONG lMethodNum, VARIANT* retVal, SAFEARRAY** ParamVal) override;

    // _ZummerDoc: the host operations again, under their interface-qualified names.
    HRESULT STDMETHODCALLTYPE IInitDone_Init(IDispatch* Obj) override { return Init(Obj); }
    HRESULT STDMETHODCALLTYPE IInitDone_Done() override { return Done(); }
    HRESULT STDMETHODCALLTYPE IInitDone_GetInfo(SAFEARRAY** p) override { return GetInfo(p); }
    HRESULT STDMETHODCALLTYPE ILanguageExtender_RegisterExtensionAs(BSTR* s) override {
        return RegisterExtensionAs(s);
    }
    HRESULT STDMETHODCALLTYPE ILanguageExtender_GetNProps(LONG* n) override { return GetNProps(n); }
    HRESULT STDMETHODCALLTYPE ILanguageExtender_FindProp(BSTR s, LONG* n) override { return FindProp(s, n); }
    HRESULT STDMETHODCALLTYPE ILanguageExtender_GetPropName(LONG n, LONG a, BSTR* s) override {
        return GetPropName(n, a, s);
    }
    HRESULT STDMETHODCALLTYPE ILanguageExtender_GetPropVal(LONG n, VARIANT* v) override { return GetPropVal(n, v); }
    HRESULT STDMETHODCALLTYPE ILanguageExtender_SetPropVal(LONG n, VARIANT* v) override { return SetPropVal(n, v); }
    HRESULT STDMETHODCALLTYPE ILanguageExtender_IsPropReadable(LONG n, LONG* f) override {
        return IsPropReadable(n, f);
    }
    HRESULT STDMETHODCALLTYPE ILanguageExtender_IsPropWritable(LONG n, LONG* f) override {
        return IsPropWritable(n, f);
    }
    HRESULT STDMETHODCALLTYPE ILanguageExtender_GetNMethods(LONG* n) override { return GetNMethods(n); }
    HRESULT STDMETHODCALLTYPE ILanguageExtender_FindMethod(BSTR s, LONG* n) override { return FindMethod(s, n); }
    HRESULT STDMETHODCALLTYPE ILanguageExtender_GetMethodName(LONG n, LONG a, BSTR* s) override {
        return GetMethodName(n, a, s);
    }
    HRESULT STDMETHODCALLTYPE ILanguageExtender_GetNParams(LONG n, LONG* c) override { return GetNParams(n, c); }
    HRESULT STDMETHODCALLTYPE ILanguageExtender_GetParamDefValue(LONG n, LONG p, VARIANT* v) override {
        return GetParamDefValue(n, p, v);
    }
    HRESULT STDMETHODCALLTYPE ILanguageExtender_HasRetVal(LONG n, LONG* f) override { return HasRetVal(n, f); }
    HRESULT STDMETHODCALLTYPE ILanguageExtender_CallAsProc(LONG n, SAFEARRAY** a) override {
        return CallAsProc(n, a);
    }
    HRESULT STDMETHODCALLTYPE ILanguageExtender_CallAsFunc(LONG n, VARIANT* v, SAFEARRAY** a) override {
        return CallAsFunc(n, v, a);
    }

private:
    ~ZummerDoc();
    LONG refs_ = 1;
    ZummerMod::ThreadState* home_;  // the creating thread's state, with a reference of its own
};

}  // namespace zummer
