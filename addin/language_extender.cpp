// ILanguageExtender: the extension table and the procedure "Гонгля".
#include "zummer_doc.h"

#include <cwchar>

#include "contract.h"
#include "error_info.h"
#include "owners.h"
#include "tone.h"
#include "variant_array.h"

namespace zummer {
namespace {

// Replaces the text an in/out BSTR parameter holds with a fresh copy of `text`.
HRESULT StoreText(BSTR* out, const wchar_t* text) {
    BSTR copy = SysAllocString(text);
    if (!copy) return E_OUTOFMEMORY;
    SysFreeString(*out);
    *out = copy;
    return S_OK;
}

// Clears a variant out-parameter and leaves Null in it. A variant holding a type that
// VariantClear does not know is overwritten all the same.
void StoreNull(VARIANT* out) {
    VariantClear(out);
    V_VT(out) = VT_NULL;
}

}  // namespace

HRESULT ZummerDoc::RegisterExtensionAs(BSTR* strExtName) {
    if (!strExtName) return Fail(E_POINTER, kErrNoPointer);
    return Reported(StoreText(strExtName, kExtensionName), kErrNoMemory);
}

HRESULT ZummerDoc::GetNProps(LONG* lProps) {
    if (!lProps) return Fail(E_POINTER, kErrNoPointer);
    *lProps = kPropertyCount;
    return S_OK;
}

HRESULT ZummerDoc::FindProp(BSTR, LONG* lPropNum) {
    if (!lPropNum) return Fail(E_POINTER, kErrNoPointer);
    *lPropNum = kNoSuchMember;
    return S_OK;
}

HRESULT ZummerDoc::GetPropName(LONG, LONG, BSTR* strPropName) {
    if (!strPropName) return Fail(E_POINTER, kErrNoPointer);
    return Reported(StoreText(strPropName, L""), kErrNoMemory);
}

HRESULT ZummerDoc::GetPropVal(LONG, VARIANT* retVal) {
    if (!retVal) return Fail(E_POINTER, kErrNoPointer);
    StoreNull(retVal);
    return S_OK;
}

HRESULT ZummerDoc::SetPropVal(LONG, VARIANT*) { return S_OK; }
HRESULT ZummerDoc::IsPropReadable(LONG, LONG*) { return S_OK; }
HRESULT ZummerDoc::IsPropWritable(LONG, LONG*) { return S_OK; }

HRESULT ZummerDoc::GetNMethods(LONG* lMethods) {
    if (!lMethods) return Fail(E_POINTER, kErrNoPointer);
    *lMethods = kMethodCount;
    return S_OK;
}

HRESULT ZummerDoc::FindMethod(BSTR strMethodName, LONG* lMethodNum) {
    if (!lMethodNum) return Fail(E_POINTER, kErrNoPointer);
    *lMethodNum = kNoSuchMember;
    // Exact comparison of UTF-16 code units over the BSTR's own length; null is empty.
    constexpr UINT nameLength = ARRAYSIZE(kMethodSoundName) - 1;
    if (SysStringLen(strMethodName) == nameLength &&
        std::wmemcmp(strMethodName, kMethodSoundName, nameLength) == 0)
        *lMethodNum = kMethodSound;
    return S_OK;
}

HRESULT ZummerDoc::GetMethodName(LONG lMethodNum, LONG, BSTR* strMethodName) {
    if (!strMethodName) return Fail(E_POINTER, kErrNoPointer);
    return Reported(StoreText(strMethodName, lMethodNum == kMethodSound ? kMethodSoundName : L""), kErrNoMemory);
}

HRESULT ZummerDoc::GetNParams(LONG lMethodNum, LONG* lMethodParams) {
    if (!lMethodParams) return Fail(E_POINTER, kErrNoPointer);
    *lMethodParams = lMethodNum == kMethodSound ? kSoundParamCount : 0;
    return S_OK;
}

HRESULT ZummerDoc::GetParamDefValue(LONG lMethodNum, LONG lParamNum, VARIANT* retVal) {
    if (!retVal) return Fail(E_POINTER, kErrNoPointer);
    StoreNull(retVal);
    if (lMethodNum != kMethodSound) return S_OK;
    if (lParamNum == kParamFrequency || lParamNum == kParamDuration) {
        V_VT(retVal) = VT_I2;
        V_I2(retVal) = lParamNum == kParamFrequency ? kDefaultFrequency : kDefaultDuration;
    }
    return S_OK;
}

HRESULT ZummerDoc::HasRetVal(LONG, LONG* boolRet) {
    if (!boolRet) return Fail(E_POINTER, kErrNoPointer);
    *boolRet = 0;
    return S_OK;
}

HRESULT ZummerDoc::CallAsProc(LONG lMethodNum, SAFEARRAY** ParamVal) {
    if (lMethodNum != kMethodSound) return S_OK;
    if (!ParamVal) return Fail(E_POINTER, kErrNoArray);
    SAFEARRAY* args = *ParamVal;
    HRESULT hr = CheckVariantArray(args);
    if (FAILED(hr)) return Fail(hr, hr == DISP_E_BADINDEX ? kErrNoArray : kErrNotVariantArray);

    DWORD frequency = 0;
    DWORD duration = 0;
    {
        // Locked while the elements are read: a conversion may call into an object held in
        // an element, and the array must stay in place meanwhile.
        SafeArrayLockGuard lock(args);
        if (!lock.locked()) return Fail(E_UNEXPECTED, kErrArrayLocked);
        VARIANT* durationArg = ElementAt(args, kParamDuration);
        VARIANT* frequencyArg = ElementAt(args, kParamFrequency);
        if (!durationArg || !frequencyArg) return Fail(DISP_E_BADINDEX, kErrNoParamIndex);

        // Converted into local copies (the caller's elements stay as they are), the
        // duration first: its failure is the one reported when both are bad.
        VARIANT converted;
        VariantInit(&converted);
        hr = VariantChangeType(&converted, durationArg, 0, VT_I4);
        if (FAILED(hr)) return Fail(hr, kErrBadDuration);
        duration = static_cast<DWORD>(V_I4(&converted));
        hr = VariantChangeType(&converted, frequencyArg, 0, VT_I4);
        if (FAILED(hr)) return Fail(hr, kErrBadFrequency);
        frequency = static_cast<DWORD>(V_I4(&converted));
    }
    SoundTone(frequency, duration);  // the bits of the 32-bit values, unchanged
    return S_OK;
}

HRESULT ZummerDoc::CallAsFunc(LONG, VARIANT*, SAFEARRAY**) { return S_OK; }

}  // namespace zummer
