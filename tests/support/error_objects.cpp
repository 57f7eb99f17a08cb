/*
 * Puts a known error object on the calling thread, or takes the one that is there as plain text,
 * so that a caller can tell whether a call in between replaced it.
 */
#include "error_objects.h"

#include <gtest/gtest.h>

#include "automation.h"

namespace test {

void LeaveStaleError() {
    ComPtr<ICreateErrorInfo> create;
    ASSERT_EQ(S_OK, CreateErrorInfo(&create));
    create->SetSource(const_cast<LPOLESTR>(kStaleSource));
    create->SetDescription(const_cast<LPOLESTR>(kStaleText));
    ComPtr<IErrorInfo> error;
    ASSERT_EQ(S_OK, create.As(&error));
    ASSERT_EQ(S_OK, SetErrorInfo(0, error.Get()));
}

ErrorText TakeError() {
    ErrorText out;
    ComPtr<IErrorInfo> error;
    // GetErrorInfo answers S_FALSE when the thread has no error object; present then stays false.
    if (GetErrorInfo(0, &error) != S_OK || !error) return out;
    out.present = true;
    Bstr source, description;
    error->GetSource(source.addressof());
    error->GetDescription(description.addressof());
    out.source = TextOf(source.get());
    out.description = TextOf(description.get());
    return out;
}

}  // namespace test
