/*
 * Writes the tool's output lines, turns COM codes, GUIDs and VARIANTs into text, and parses a
 * command-line argument into a VARIANT. Output and error lines share one writer, which chooses
 * between console UTF-16 and UTF-8 bytes; SetUtf8Everywhere affects only lines written after it.
 * Values are rendered in layers: Plain gives the bare text, Literal adds quotes to strings, and
 * Typed appends the type name.
 */
#include "text.h"

#include <cerrno>
#include <climits>
#include <cwchar>
#include <cwctype>
#include <string>

namespace host {
namespace {

bool utf8Everywhere = false;

void WriteLine(DWORD which, const std::wstring& line) {
    HANDLE handle = GetStdHandle(which);
    // A process may have no such stream, as one without a console; the line is then dropped
    // silently.
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
    const std::wstring text = line + L"\n";
    DWORD mode = 0, written = 0;
    // The character type alone is not proof of a console, since NUL has it too. GetConsoleMode
    // fails for such devices, and they take the byte path below.
    if (!utf8Everywhere && GetFileType(handle) == FILE_TYPE_CHAR && GetConsoleMode(handle, &mode)) {
        WriteConsoleW(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    // A file or a pipe gets UTF-8, whatever the console's code page.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                         nullptr, nullptr);
    // The length was passed explicitly, so size counts no terminating null. The newline makes it
    // at least 1, which keeps &bytes[0] valid; "é" with its newline takes 3 bytes.
    std::string bytes(size, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &bytes[0], size, nullptr, nullptr);
    WriteFile(handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

// ASCII digits only, the ones that wcstoll and wcstod read.
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Moves the caller's index past the digits and returns how many there were, so 0 means that none
// stood there.
size_t SkipDigits(const std::wstring& s, size_t& i) {
    const size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i - start;
}

size_t SkipSign(const std::wstring& s, size_t i) {
    return i < s.size() && (s[i] == L'+' || s[i] == L'-') ? i + 1 : i;
}

// Optional sign, then digits only: "440", "-1", "+7".
bool IsInteger(const std::wstring& s) {
    size_t i = SkipSign(s, 0);
    // The count is evaluated first and moves i, so the second test sees the end of the digits. A
    // lone "-" fails on the count, "12a" on the position.
    return SkipDigits(s, i) > 0 && i == s.size();
}

// Digits with at most one point and an optional exponent: "2.5", ".5", "1e3", "-0.25E-2".
bool IsDecimal(const std::wstring& s) {
    size_t i = SkipSign(s, 0);
    size_t mantissa = SkipDigits(s, i);
    // Digits on both sides of the point are added up, so "5." and ".5" pass while "." alone has
    // none and is refused.
    if (i < s.size() && s[i] == L'.') mantissa += SkipDigits(s, ++i);
    if (mantissa == 0) return false;
    if (i < s.size() && (s[i] == L'e' || s[i] == L'E')) {
        i = SkipSign(s, i + 1);
        // An exponent needs a digit of its own: "1e" and "1e+" are not numbers.
        if (SkipDigits(s, i) == 0) return false;
    }
    return i == s.size();
}

}  // namespace

void Out(const std::wstring& line) { WriteLine(STD_OUTPUT_HANDLE, line); }
void SetUtf8Everywhere() { utf8Everywhere = true; }
void Err(const std::wstring& line) { WriteLine(STD_ERROR_HANDLE, line); }

std::wstring HresultCode(HRESULT hr) {
    if (hr == S_OK) return L"S_OK";
    if (hr == S_FALSE) return L"S_FALSE";
    wchar_t code[16];
    // Ten characters and the null, as in 0x80004005, fit the buffer. The cast matches the unsigned
    // long that %lX expects.
    swprintf(code, 16, L"0x%08lX", static_cast<unsigned long>(hr));
    return code;
}

// Codes an add-in or COM commonly returns, with the texts Windows documents for them: Wine's
// FormatMessage has none of the automation ones.
struct KnownCode {
    HRESULT hr;
    const wchar_t* name;
    // Used only when the system has no message for the code; the name is shown either way.
    const wchar_t* text;
};
constexpr KnownCode kKnownCodes[] = {
    {E_UNEXPECTED, L"E_UNEXPECTED", L"Catastrophic failure"},
    {E_NOTIMPL, L"E_NOTIMPL", L"Not implemented"},
    {E_OUTOFMEMORY, L"E_OUTOFMEMORY", L"Ran out of memory"},
    {E_INVALIDARG, L"E_INVALIDARG", L"One or more arguments are invalid"},
    {E_NOINTERFACE, L"E_NOINTERFACE", L"No such interface supported"},
    {E_POINTER, L"E_POINTER", L"Invalid pointer"},
    {E_FAIL, L"E_FAIL", L"Unspecified error"},
    {DISP_E_UNKNOWNINTERFACE, L"DISP_E_UNKNOWNINTERFACE", L"Unknown interface."},
    {DISP_E_MEMBERNOTFOUND, L"DISP_E_MEMBERNOTFOUND", L"Member not found."},
    {DISP_E_PARAMNOTFOUND, L"DISP_E_PARAMNOTFOUND", L"Parameter not found."},
    {DISP_E_TYPEMISMATCH, L"DISP_E_TYPEMISMATCH", L"Type mismatch."},
    {DISP_E_UNKNOWNNAME, L"DISP_E_UNKNOWNNAME", L"Unknown name."},
    {DISP_E_NONAMEDARGS, L"DISP_E_NONAMEDARGS", L"No named arguments."},
    {DISP_E_BADVARTYPE, L"DISP_E_BADVARTYPE", L"Bad variable type."},
    {DISP_E_EXCEPTION, L"DISP_E_EXCEPTION", L"Exception occurred."},
    {DISP_E_OVERFLOW, L"DISP_E_OVERFLOW", L"Out of present range."},
    {DISP_E_BADINDEX, L"DISP_E_BADINDEX", L"Invalid index."},
    {DISP_E_BADPARAMCOUNT, L"DISP_E_BADPARAMCOUNT", L"Invalid number of parameters."},
    {DISP_E_PARAMNOTOPTIONAL, L"DISP_E_PARAMNOTOPTIONAL", L"Parameter not optional."},
    {static_cast<HRESULT>(0x800A005E), L"CTL_E_INVALIDUSEOFNULL", L"Invalid use of Null"},
    {TYPE_E_CANTLOADLIBRARY, L"TYPE_E_CANTLOADLIBRARY", L"Error loading type library/DLL."},
    {REGDB_E_CLASSNOTREG, L"REGDB_E_CLASSNOTREG", L"Class not registered"},
    {CLASS_E_CLASSNOTAVAILABLE, L"CLASS_E_CLASSNOTAVAILABLE", L"ClassFactory cannot supply requested class"},
    {CO_E_CLASSSTRING, L"CO_E_CLASSSTRING", L"Invalid class string"},
    // The codes of DllRegisterServer (olectl.h), for which the system has no message text.
    {static_cast<HRESULT>(0x80040200), L"SELFREG_E_TYPELIB", L"The DLL could not register its type library."},
    {static_cast<HRESULT>(0x80040201), L"SELFREG_E_CLASS", L"The DLL could not register all of its classes."},
};

std::wstring HresultText(HRESULT hr) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the function stores a pointer to its own buffer, hence the cast of
    // &buffer and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, as
    // there are no arguments to fill them.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    // On failure the buffer is null and the length 0, which gives an empty message for the table
    // or the last fallback to fill.
    std::wstring message(buffer ? buffer : L"", length);
    LocalFree(buffer);
    while (!message.empty() && std::iswspace(message.back())) message.pop_back();
    std::wstring name;
    for (const KnownCode& known : kKnownCodes) {
        if (known.hr != hr) continue;
        name = std::wstring(known.name) + L": ";
        if (message.empty()) message = known.text;
    }
    if (message.empty()) message = L"(the system has no message text for this code)";
    // For E_FAIL with the table's text: "0x80004005 E_FAIL: Unspecified error". A code outside the
    // table has no name part.
    return HresultCode(hr) + L" " + name + message;
}

std::wstring GuidText(REFGUID guid) {
    // A GUID in braces is 38 characters, 39 with the null.
    wchar_t text[40];
    StringFromGUID2(guid, text, 40);
    return text;
}

std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

std::wstring TypeName(VARTYPE vt) {
    static const struct { VARTYPE vt; const wchar_t* name; } names[] = {
        {VT_EMPTY, L"Empty"}, {VT_NULL, L"Null"}, {VT_I2, L"I2"},       {VT_I4, L"I4"},
        {VT_R4, L"R4"},       {VT_R8, L"R8"},     {VT_CY, L"CY"},       {VT_DATE, L"DATE"},
        {VT_BSTR, L"BSTR"},   {VT_DISPATCH, L"DISPATCH"}, {VT_ERROR, L"ERROR"}, {VT_BOOL, L"BOOL"},
        {VT_VARIANT, L"VARIANT"}, {VT_UNKNOWN, L"UNKNOWN"}, {VT_DECIMAL, L"DECIMAL"}, {VT_I1, L"I1"},
        {VT_UI1, L"UI1"},     {VT_UI2, L"UI2"},   {VT_UI4, L"UI4"},     {VT_I8, L"I8"},
        {VT_UI8, L"UI8"},     {VT_INT, L"INT"},   {VT_UINT, L"UINT"},
    };
    std::wstring prefix;
    // The flags are spelt before the base type: 0x600C, an array by reference of variants, gives
    // "ARRAY|BYREF|VARIANT".
    if (vt & VT_ARRAY) prefix += L"ARRAY|";
    if (vt & VT_BYREF) prefix += L"BYREF|";
    const VARTYPE base = vt & VT_TYPEMASK;
    for (const auto& entry : names)
        if (entry.vt == base) return prefix + entry.name;
    wchar_t code[16];
    // A type outside the table appears as its number without the flags, which the prefix already
    // names; VT_RECORD, 36, gives "0x0024".
    swprintf(code, 16, L"0x%04X", base);
    return prefix + code;
}

std::wstring Typed(const VARIANT& v) { return Literal(v) + L" (" + TypeName(V_VT(&v)) + L")"; }

bool NoDefault(const VARIANT& v) { return V_VT(&v) == VT_EMPTY || V_VT(&v) == VT_NULL; }

std::wstring DefaultText(const VARIANT& v) { return NoDefault(v) ? std::wstring(L"no default") : Typed(v); }

std::wstring Plain(const VARIANT& v) {
    // These types do not go through the conversion below: Null cannot be converted to a string,
    // Empty would become an empty one, and a true Boolean would come out as -1.
    switch (V_VT(&v)) {
    case VT_EMPTY: return L"Empty";
    case VT_NULL: return L"Null";
    case VT_BOOL: return V_BOOL(&v) ? L"True" : L"False";
    // A null BSTR means an empty string. Taking the stored length keeps any embedded null
    // characters.
    case VT_BSTR: return V_BSTR(&v) ? std::wstring(V_BSTR(&v), SysStringLen(V_BSTR(&v))) : std::wstring();
    default: break;
    }
    Variant text;
    // The invariant locale keeps numbers alike on every machine, 2.5 with a point. The result is a
    // BSTR, so the recursive call ends at once. With flags 0, an object may be asked for its
    // default property here.
    if (SUCCEEDED(VariantChangeTypeEx(text.get(), const_cast<VARIANT*>(&v), LOCALE_INVARIANT, 0, VT_BSTR)))
        return Plain(*text);
    // What cannot become text, such as an array, is shown by its type: "<ARRAY|I4>".
    return L"<" + TypeName(V_VT(&v)) + L">";
}

std::wstring Literal(const VARIANT& v) {
    if (V_VT(&v) != VT_BSTR) return Plain(v);
    std::wstring quoted = L"\"";
    for (wchar_t c : Plain(v)) {
        quoted += c;
        // An inner quote is doubled, so say "hi" becomes "say ""hi""".
        if (c == L'"') quoted += c;
    }
    return quoted + L"\"";
}

Variant ParseArgument(const std::wstring& arg) {
    Variant value;
    VARIANT* v = value.get();
    const size_t prefix = std::char_traits<wchar_t>::length(kTextPrefix);
    // The prefix forces text, so that digits behind it reach the callee as a string and not as a
    // number.
    const bool forcedText = arg.compare(0, prefix, kTextPrefix) == 0;
    if (!forcedText && IsInteger(arg)) {
        // wcstoll reports overflow through errno but does not clear it on success, so an old value
        // would spoil the test.
        errno = 0;
        const long long number = std::wcstoll(arg.c_str(), nullptr, 10);
        // LONG has 32 bits on Windows. A larger integer such as 2147483648 falls through to
        // IsDecimal, which accepts plain digits too, and becomes an R8.
        if (errno == 0 && number >= LONG_MIN && number <= LONG_MAX) {
            V_VT(v) = VT_I4;
            V_I4(v) = static_cast<LONG>(number);
            return value;
        }
    }
    if (!forcedText && IsDecimal(arg)) {
        V_VT(v) = VT_R8;
        V_R8(v) = std::wcstod(arg.c_str(), nullptr);
        return value;
    }
    const std::wstring text = forcedText ? arg.substr(prefix) : arg;
    V_VT(v) = VT_BSTR;
    // The explicit length gives an empty argument an empty string of its own instead of stopping
    // at a null.
    V_BSTR(v) = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return value;
}

}  // namespace host
