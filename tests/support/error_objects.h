// Error objects on the thread: another object's, left as a failing call elsewhere leaves it,
// and the one there now (taken: GetErrorInfo removes it).
#pragma once

#include <string>

namespace test {

inline constexpr wchar_t kStaleSource[] = L"Other.Object";
inline constexpr wchar_t kStaleText[] = L"an earlier call of another object failed";
void LeaveStaleError();
struct ErrorText {
    bool present = false;
    std::wstring source, description;
};
ErrorText TakeError();

}  // namespace test
