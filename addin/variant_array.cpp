#include "variant_array.h"

#include <oleauto.h>

namespace zummer {

HRESULT CheckVariantArray(SAFEARRAY* psa) {
    if (!psa || psa->cDims != 1) return DISP_E_BADINDEX;
    VARTYPE vt = VT_EMPTY;
    // An array that does not record its element type is taken by its element size.
    if (SUCCEEDED(SafeArrayGetVartype(psa, &vt)) && vt != VT_VARIANT) return DISP_E_BADVARTYPE;
    if (psa->cbElements != sizeof(VARIANT)) return DISP_E_BADVARTYPE;
    return S_OK;
}

VARIANT* ElementAt(SAFEARRAY* psa, LONG index) {
    const SAFEARRAYBOUND& bound = psa->rgsabound[0];
    // 64-bit arithmetic: index - lower bound must not wrap for bounds near the 32-bit limits.
    const long long position = static_cast<long long>(index) - bound.lLbound;
    if (position < 0 || position >= static_cast<long long>(bound.cElements) || !psa->pvData)
        return nullptr;
    return static_cast<VARIANT*>(psa->pvData) + position;
}

}  // namespace zummer
