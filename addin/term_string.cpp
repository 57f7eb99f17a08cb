// TermString: one side of a text made of two parts separated by a comma.
#include "zummer_doc.h"

#include <cwchar>

#include "contract.h"
#include "error_info.h"

namespace zummer {

HRESULT ZummerDoc::TermString(BSTR* strName, LONG* Alias, BSTR* Result) {
    if (!Result) return Fail(E_POINTER, kErrNoPointer);
    *Result = nullptr;  // the empty result
    if (!strName) return Fail(E_POINTER, kErrNoPointer);

    const UINT length = SysStringLen(*strName);
    const wchar_t* comma = length ? std::wmemchr(*strName, L',', length) : nullptr;
    const UINT position = comma ? static_cast<UINT>(comma - *strName) + 1 : 0;  // 1-based
    // The position is held as a signed 16-bit number.
    if (position > 32767) return Fail(DISP_E_OVERFLOW, kErrCommaTooFar);

    if (position != 0) {
        if (!Alias) return Fail(E_POINTER, kErrNoPointer);
        *Result = *Alias == 0 ? SysAllocStringLen(*strName, position - 1)
                              : SysAllocStringLen(*strName + position, length - position);
    } else {
        *Result = SysAllocStringLen(L"", 0);
    }
    return *Result ? S_OK : Fail(E_OUTOFMEMORY, kErrNoMemory);
}

}  // namespace zummer
