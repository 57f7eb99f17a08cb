/*
 * Writes the report of a finished or interrupted run as one JSON document, built as a single
 * string and handed to Out at the end. Small helpers turn the process's facts into JSON fragments,
 * and a fact that cannot be had becomes null instead of stopping the document. PrintJson joins the
 * fragments in a fixed order and counts the outcomes while it lists the checks.
 */
#include "check_json.h"

#include <sddl.h>

#include <vector>

#include "dll_file.h"
#include "zummer_version.h"

namespace host {
namespace {

// A JSON string: quoted, with quotes, backslashes and control characters escaped.
std::wstring String(const std::wstring& text) {
    std::wstring out = L"\"";
    for (wchar_t c : text) {
        if (c == L'"' || c == L'\\') {
            out += L'\\';
            out += c;
        } else if (c < 0x20) {
            wchar_t code[8];
            swprintf(code, 8, L"\\u%04x", static_cast<unsigned>(c));
            out += code;
        } else {
            out += c;
        }
    }
    return out + L"\"";
}
// Empty means not known here; fields that must stay strings, such as the target, use String
// instead.
std::wstring StringOrNull(const std::wstring& text) { return text.empty() ? L"null" : String(text); }
std::wstring Bool(bool value) { return value ? L"true" : L"false"; }

// The process's token, or null.
class Token {
public:
    // If the call fails the handle stays null, which the readers below turn into null in the
    // document.
    Token() { OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &handle_); }
    ~Token() { if (handle_) CloseHandle(handle_); }
    // A copy would close the same handle twice.
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    HANDLE get() const { return handle_; }
private:
    HANDLE handle_ = nullptr;
};

// Whether the process runs elevated: "true", "false", or "null" where the token does not say.
std::wstring Elevated(const Token& token) {
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!token.get() || !GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size))
        return L"null";
    return Bool(elevation.TokenIsElevated != 0);
}

// {"name": "DOMAIN\\user", "sid": "S-1-5-...", "system": false}
std::wstring User(const Token& token) {
    std::vector<BYTE> buffer(256);
    DWORD size = 0;
    // 256 bytes are tried first. If that fails, `size` holds the length wanted, the buffer is
    // resized to it and the call is made once more; a second failure gives null.
    if (!token.get() || (!GetTokenInformation(token.get(), TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size) &&
                         (buffer.resize(size), !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))))
        return L"null";
    // Points into `buffer`, which must therefore live until the name lookup is done.
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    std::wstring sidText;
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(sid, &text)) {
        sidText = text;
        LocalFree(text);
    }
    // An account that cannot be looked up, or whose name does not fit, is given as null while the
    // SID is still printed.
    wchar_t name[256], domain[256];
    DWORD nameSize = 256, domainSize = 256;
    SID_NAME_USE use;
    std::wstring account;
    if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
        account = (domain[0] ? std::wstring(domain) + L"\\" : std::wstring()) + name;
    // S-1-5-18 is the well-known SID of the local system account.
    return L"{\"name\": " + StringOrNull(account) + L", \"sid\": " + StringOrNull(sidText) +
           L", \"system\": " + Bool(sidText == L"S-1-5-18") + L"}";
}

std::wstring Computer() {
    wchar_t name[256];
    DWORD size = 256;
    // On success `size` is the length without the end mark.
    return GetComputerNameExW(ComputerNameDnsHostname, name, &size) ? std::wstring(name, size) : std::wstring();
}

const wchar_t* Level(Outcome outcome) {
    switch (outcome) {
    case Outcome::kOk: return L"ok";
    case Outcome::kFail: return L"FAIL";
    case Outcome::kWarn: return L"warn";
    // Leaves the switch for the return below, which also answers for a value outside the list.
    case Outcome::kSkip: break;
    }
    return L"skip";
}

std::wstring Widen(const char* text) {
    std::wstring out;
    // Each char becomes one wchar_t with no code page involved, which is right for ASCII text.
    for (; *text; ++text) out += static_cast<wchar_t>(*text);
    return out;
}

}  // namespace

void PrintJson(const std::wstring& target, const Report& report, int exit, const std::wstring& ended) {
    const Token token;
    const Resolution& resolved = report.Resolved();
    std::wstring doc = L"{\n";
    doc += L"  \"format\": " + std::to_wstring(kJsonFormat) + L",\n";
    doc += L"  \"tool\": {\"name\": \"addin-host\", \"version\": " + String(Widen(ZUMMER_VERSION_FULL)) +
           L", \"bits\": " + (k64Bit ? L"64" : L"32") + L"},\n";
    doc += L"  \"computer\": " + StringOrNull(Computer()) + L",\n";
    doc += L"  \"user\": " + User(token) + L",\n";
    doc += L"  \"elevated\": " + Elevated(token) + L",\n";
    doc += L"  \"target\": " + String(target) + L",\n";
    doc += L"  \"resolved\": {\"class\": " + StringOrNull(resolved.clsid) + L", \"file\": " +
           StringOrNull(resolved.file) + L", \"registration\": " +
           (resolved.classes.empty() ? std::wstring(L"null")
                                     : L"{\"classes\": " + String(resolved.classes) + L", \"view\": " +
                                           StringOrNull(resolved.view) + L"}") +
           L"},\n";
    int passed = 0, failed = 0, warnings = 0, skipped = 0;
    // An interrupted run passes false here, as the plain crash report does to Print.
    const std::vector<CheckLine> lines = report.Lines(ended.empty());
    doc += L"  \"checks\": [";
    for (size_t i = 0; i < lines.size(); ++i) {
        const CheckLine& line = lines[i];
        switch (line.outcome) {
        case Outcome::kOk: ++passed; break;
        case Outcome::kFail: ++failed; break;
        case Outcome::kWarn: ++warnings; break;
        case Outcome::kSkip: ++skipped; break;
        }
        std::wstring read;
        for (const CheckSource& source : line.sources)
            read += std::wstring(read.empty() ? L"" : L", ") + L"{\"fact\": " + String(source.fact) +
                    L", \"classes\": " + StringOrNull(source.classes) + L", \"view\": " + StringOrNull(source.view) +
                    L", \"key\": " + StringOrNull(source.key) + L"}";
        doc += std::wstring(i ? L"," : L"") + L"\n    {\"id\": " + String(line.id) + L", \"level\": " +
               String(Level(line.outcome)) + L", \"text\": " + String(line.text) + L", \"mend\": " +
               StringOrNull(line.mend) + L", \"read\": [" + read + L"]}";
    }
    // An empty list closes on the line where it was opened.
    doc += lines.empty() ? L"],\n" : L"\n  ],\n";
    doc += L"  \"counts\": {\"passed\": " + std::to_wstring(passed) + L", \"failed\": " + std::to_wstring(failed) +
           L", \"warnings\": " + std::to_wstring(warnings) + L", \"skipped\": " + std::to_wstring(skipped) + L"},\n";
    doc += L"  \"ended\": " + StringOrNull(ended) + L",\n";
    doc += L"  \"exit\": " + std::to_wstring(exit) + L"\n}";
    Out(doc);
}

}  // namespace host
