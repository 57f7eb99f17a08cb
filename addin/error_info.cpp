#include "error_info.h"

#include "contract.h"
#include "owners.h"

namespace zummer {
namespace {

// The one place where error objects are made. When none can be made, the thread's stale one
// is still taken away, so that it is not reported as this failure's.
void SetError(const wchar_t* source, const wchar_t* description) {
    ComPtr<ICreateErrorInfo> create;
    ComPtr<IErrorInfo> error;
    if (SUCCEEDED(CreateErrorInfo(&create)) && SUCCEEDED(create->SetSource(const_cast<LPOLESTR>(source))) &&
        SUCCEEDED(create->SetDescription(const_cast<LPOLESTR>(description))))
        create.As(&error);
    SetErrorInfo(0, error.Get());
}

bool HasText(BSTR s) { return SysStringLen(s) != 0; }

}  // namespace

HRESULT Fail(HRESULT hr, const wchar_t* description) {
    SetError(kProgId, description);
    return hr;
}

HRESULT FailFromHost(EXCEPINFO& exception, const wchar_t* description) {
    if (exception.pfnDeferredFillIn) {
        exception.pfnDeferredFillIn(&exception);
        exception.pfnDeferredFillIn = nullptr;
    }
    UniqueBstr source(exception.bstrSource);
    UniqueBstr text(exception.bstrDescription);
    UniqueBstr help(exception.bstrHelpFile);
    exception.bstrSource = exception.bstrDescription = exception.bstrHelpFile = nullptr;

    HRESULT hr = E_FAIL;  // an exception that names no code of its own
    if (FAILED(exception.scode))
        hr = exception.scode;
    else if (exception.wCode != 0)
        hr = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, exception.wCode);
    SetError(HasText(source.get()) ? source.get() : kProgId, HasText(text.get()) ? text.get() : description);
    return hr;
}

}  // namespace zummer
