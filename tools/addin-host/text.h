// Text in and out: the console, HRESULT messages, variants shown and read.
#pragma once

#include <string>

#include "host.h"

namespace host {

// Writes a line to standard output or standard error: UTF-16 to a console, UTF-8 otherwise.
void Out(const std::wstring& line);
void Err(const std::wstring& line);
// From now on UTF-8 to a console too (for --json, whose readers expect one encoding).
void SetUtf8Everywhere();

// "0x80020005 Type mismatch." (the system's message text, when it has one).
std::wstring HresultText(HRESULT hr);
// "S_OK", "S_FALSE" or the code in hexadecimal.
std::wstring HresultCode(HRESULT hr);

std::wstring GuidText(REFGUID guid);
// The text in lower case, letter by letter (names that Windows compares without case).
std::wstring Lower(std::wstring text);

// A value as a script would write it: 440, 2.5, "text", Null, Empty, True.
std::wstring Literal(const VARIANT& v);
// A value as a message shows it: text without quotes, numbers in digits.
std::wstring Plain(const VARIANT& v);
// The variant type's short name: I2, I4, R8, BSTR, ...
std::wstring TypeName(VARTYPE vt);
// A value with its type, as the trace shows every value read: 440 (I4), "2000" (BSTR).
std::wstring Typed(const VARIANT& v);

// A parameter's default as GetParamDefValue answers it: Empty and Null both mean it has none.
bool NoDefault(const VARIANT& v);
// How an add-in answers a parameter that has no default, for the hints.
inline constexpr wchar_t kNoDefaultAnswer[] = L"S_OK and an Empty (or Null) variant";
// "no default", or the default with its type: 600 (I4).
std::wstring DefaultText(const VARIANT& v);

// A command-line argument as the host passes it: a 32-bit integer (VT_I4), a decimal number
// (VT_R8, also for integers beyond 32 bits), or else text (VT_BSTR); kTextPrefix forces text.
Variant ParseArgument(const std::wstring& arg);

}  // namespace host
