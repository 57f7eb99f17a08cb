// Access to the host's variant arrays by absolute index.
#pragma once

#include <windows.h>
#include <oaidl.h>

namespace zummer {

// Checks that `psa` is a one-dimensional array of VARIANT: DISP_E_BADINDEX for a missing or
// multi-dimensional array, DISP_E_BADVARTYPE for elements that are not variants.
HRESULT CheckVariantArray(SAFEARRAY* psa);

// The element at absolute `index` of a checked array (position index - lower bound), or
// null when the array holds no such index. The array must be locked by the caller.
VARIANT* ElementAt(SAFEARRAY* psa, LONG index);

}  // namespace zummer
