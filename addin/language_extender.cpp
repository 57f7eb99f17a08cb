// ILanguageExtender: the extension table and the procedure "Гонгля".
#include "zummer_doc.h"

#include <cwchar>

#include "com_util.h"
#include "contract.h"
#include "tone.h"
#include "variant_array.h"

namespace zummer {

HRESULT ZummerDoc::RegisterExtensionAs(BSTR* strExtName) {
    if (!strExtName) return E_POINTER;
    return StoreText(strExtName, kExtensionName);
}

HRESULT ZummerDoc::GetNProps(LONG* lProps) {
    if (!lProps) return E_POINTER;
    *lProps = kPropertyCount;
    return S_OK;
}

HRESULT ZummerDoc::FindProp(BSTR, LONG* lPropNum) {
    if (!lPropNum) return E_POINTER;
    *lPropNum = kNoSuchMember;
    return S_OK;
}

HRESULT ZummerDoc::GetPropName(LONG, LONG, BSTR* strPropName) {
    if (!strPropName) return E_POINTER;
    return StoreText(strPropName, L"");
}

HRESULT ZummerDoc::GetPropVal(LONG, VARIANT* retVal) {
    if (!retVal) return E_POINTER;
    StoreNull(retVal);
    return S_OK;
}

HRESULT ZummerDoc::SetPropVal(LONG, VARIANT*) { return S_OK; }
HRESULT ZummerDoc::IsPropReadable(LONG, LONG*) { return S_OK; }
HRESULT ZummerDoc::IsPropWritable(LONG, LONG*) { return S_OK; }

HRESULT ZummerDoc::GetNMethods(LONG* lMethods) {
    if (!lMethods) return E_POINTER;
    *lMethods = kMethodCount;
    return S_OK;
}

HRESULT ZummerDoc::FindMethod(BSTR strMethodName, LONG* lMethodNum) {
    if (!lMethodNum) return E_POINTER;
    *lMethodNum = kNoSuchMember;
    // Exact comparison of UTF-16 code units over the BSTR's own length; null is empty.
    constexpr UINT nameLength = ARRAYSIZE(kMethodSoundName) - 1;
    if (SysStringLen(strMethodName) == nameLength &&
        std::wmemcmp(strMethodName, kMethodSoundName, nameLength) == 0)
        *lMethodNum = kMethodSound;
    return S_OK;
}

HRESULT ZummerDoc::GetMethodName(LONG lMethodNum, LONG, BSTR* strMethodName) {
    if (!strMethodName) return E_POINTER;
    return StoreText(strMethodName, lMethodNum == kMethodSound ? kMethodSoundName : L"");
}

HRESULT ZummerDoc::GetNParams(LONG lMethodNum, LONG* lMethodParams) {
    if (!lMethodParams) return E_POINTER;
    *lMethodParams = lMethodNum == kMethodSound ? kSoundParamCount : 0;
    return S_OK;
}

HRESULT ZummerDoc::GetParamDefValue(LONG lMethodNum, LONG lParamNum, VARIANT* retVal) {
    if (!retVal) return E_POINTER;
    StoreNull(retVal);
    if (lMethodNum != kMethodSound) return S_OK;
    if (lParamNum == kParamFrequency || lParamNum == kParamDuration) {
        V_VT(retVal) = VT_I2;
        V_I2(retVal) = lParamNum == kParamFrequency ? kDefaultFrequency : kDefaultDuration;
    }
    return S_OK;
}

HRESULT ZummerDoc::HasRetVal(LONG, LONG* boolRet) {
    if (!boolRet) return E_POINTER;
    *boolRet = 0;
    return S_OK;
}

HRESULT ZummerDoc::CallAsProc(LONG lMethodNum, SAFEARRAY** ParamVal) {
    if (lMethodNum != kMethodSound) return S_OK;
    if (!ParamVal) return E_POINTER;
    SAFEARRAY* args = *ParamVal;
    HRESULT hr = CheckVariantArray(args);
    if (FAILED(hr)) return hr;

    DWORD frequency = 0;
    DWORD duration = 0;
    {
        // Locked while the elements are read: a conversion may call into an object held in
        // an element, and the array must stay in place meanwhile.
        SafeArrayLockGuard lock(args);
        if (!lock.locked()) return E_UNEXPECTED;
        VARIANT* durationArg = ElementAt(args, kParamDuration);
        VARIANT* frequencyArg = ElementAt(args, kParamFrequency);
        if (!durationArg || !frequencyArg) return DISP_E_BADINDEX;

        // Converted into local copies (the caller's elements stay as they are), the
        // duration first: its failure is the one reported when both are bad.
        VARIANT converted;
        VariantInit(&converted);
        hr = VariantChangeType(&converted, durationArg, 0, VT_I4);
        if (FAILED(hr)) return hr;
        duration = static_cast<DWORD>(V_I4(&converted));
        hr = VariantChangeType(&converted, frequencyArg, 0, VT_I4);
        if (FAILED(hr)) return hr;
        frequency = static_cast<DWORD>(V_I4(&converted));
    }
    SoundTone(frequency, duration);  // the bits of the 32-bit values, unchanged
    return S_OK;
}

HRESULT ZummerDoc::CallAsFunc(LONG, VARIANT*, SAFEARRAY**) { return S_OK; }

}  // namespace zummer
