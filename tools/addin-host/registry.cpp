/*
 * Answers what is registered for a COM class, ProgID or type library, and in which store and
 * registry view. A Classes object holds the stores to search in order of precedence; Holds, Value
 * and SubKeys turn a Source into real registry paths through PlacesOf, and All and Find build on
 * Holds to tell which sources have a key. ReadClass and the functions after it combine these into
 * answers. The helpers at the top read, list and delete plain keys and tell the process's view,
 * elevation and whether it runs under Wine.
 */
#include "registry.h"

#include "text.h"

namespace host {
namespace {

// Where keys are opened: with two views, every path is spelt out (Wow6432Node included) and
// opened through the 64-bit view, which redirects nothing; Wine's redirection of a 32-bit
// process's user's classes depends on whether Wow6432Node exists, so it is not relied on.
REGSAM Access() { return HasOtherView() ? KEY_WOW64_64KEY : 0; }

// Keys that each registry view has on its own; the others (ProgIDs, TypeLib) both views share.
bool PerView(const std::wstring& key) {
    // Registry key names ignore case, so the comparison must too. The backslash is part of the
    // prefix: a ProgID that merely begins with clsid is still shared.
    const std::wstring lower = Lower(key);
    return lower.compare(0, 6, L"clsid\\") == 0 || lower.compare(0, 10, L"interface\\") == 0;
}

}  // namespace

bool HasOtherView() {
    // A 64-bit process implies a 64-bit Windows, which has a 32-bit view as well. A 32-bit process
    // has a second view only when it runs under WOW64.
    if (k64Bit) return true;
    BOOL wow64 = FALSE;
    return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

std::vector<REGSAM> ClassViews() {
    // 0 stands for no view flag, where there is only one view. Otherwise the own view comes first,
    // and callers that go through the list keep that order.
    if (!HasOtherView()) return {0};
    return {kOwnView, kOtherView};
}

std::wstring ViewName(REGSAM view) {
    if (view == KEY_WOW64_32KEY) return L"32-bit view";
    if (view == KEY_WOW64_64KEY) return L"64-bit view";
    // Empty for 0, which callers take as a sign to show no view at all.
    return {};
}

bool Elevated() {
    HANDLE token = nullptr;
    // A token that cannot be read counts as not elevated.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation = {};
    DWORD size = 0;
    const bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                          elevation.TokenIsElevated;
    CloseHandle(token);
    return elevated;
}

bool UnderWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // Wine's ntdll exports this function and that of Windows does not.
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// Returns an empty string for a missing key, a missing value, a value that is not a string and an
// empty one alike, so a caller who must know whether the key exists has to ask Holds. A null value
// name reads the key's default value.
std::wstring ReadString(HKEY root, const std::wstring& key, const wchar_t* value, REGSAM view) {
    Key opened;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, opened.put()) != ERROR_SUCCESS) return {};
    std::vector<wchar_t> data(MAX_PATH);
    for (;;) {
        DWORD size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        const LONG error = RegGetValueW(opened.get(), nullptr, value, RRF_RT_REG_SZ, nullptr, data.data(), &size);
        if (error == ERROR_SUCCESS) return std::wstring(data.data());
        if (error != ERROR_MORE_DATA) return {};
        // On ERROR_MORE_DATA size holds the bytes needed: 600 bytes give room for 301 characters.
        // It loops rather than retrying once, as the value may grow between two calls.
        data.resize(size / sizeof(wchar_t) + 1);
    }
}

std::vector<std::wstring> SubKeyNames(HKEY root, const std::wstring& key, REGSAM view) {
    std::vector<std::wstring> names;
    Key opened;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_ENUMERATE_SUB_KEYS | view, opened.put()) != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // A key name has at most 255 characters, plus the terminator. The length is set anew for
        // each key because the call overwrites it with the length of the name found.
        DWORD length = 256;
        if (RegEnumKeyExW(opened.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, length);
    }
    return names;
}

// Deletes a key with all below it; a key that is not there counts as deleted. RegDeleteTreeW takes
// no view, so the key is opened in the wanted view first and emptied through that handle. This
// leaves the key itself, which RegDeleteKeyExW removes once the inner block has closed the handle.
bool DeleteKeyTree(HKEY root, const std::wstring& key, REGSAM view) {
    {
        Key opened;
        if (RegOpenKeyExW(root, key.c_str(), 0, DELETE | KEY_READ | KEY_SET_VALUE | view, opened.put()) != ERROR_SUCCESS)
            return true;
        RegDeleteTreeW(opened.get(), nullptr);
    }
    return RegDeleteKeyExW(root, key.c_str(), view, 0) == ERROR_SUCCESS;
}

// ---- The classes ----

std::wstring Source::Where() const {
    const wchar_t* name = store == Store::kUser      ? L"the user's classes"
                          : store == Store::kMachine ? L"the machine's classes"
                                                     : L"the DLL's own registration, in addin-host's private key";
    const std::wstring shown = ViewName(view);
    return shown.empty() ? std::wstring(name) : std::wstring(name) + L", " + shown;
}

std::wstring Source::Root() const {
    if (store == Store::kUser) return L"HKEY_CURRENT_USER\\Software\\Classes";
    if (store == Store::kMachine) return L"HKEY_LOCAL_MACHINE\\Software\\Classes";
    return L"addin-host's private key";
}

// The classes as COM sees them from this process. The user's store goes first, because Find lets
// the first store that holds a key win; an elevated process gets the machine's store only, as COM
// ignores per-user classes there.
Classes Classes::Merged() {
    Classes classes;
    // Wine gives every process an administrator's full token, and UAC means nothing there: its
    // classes are read as a process that is not elevated gets them, the case to judge.
    if (!Elevated() || UnderWine()) classes.stores_.push_back(Store::kUser);
    classes.stores_.push_back(Store::kMachine);
    return classes;
}

// Both stores whatever the elevation, for asking where something is stored rather than what COM
// would find.
Classes Classes::Both() {
    Classes classes;
    classes.stores_ = {Store::kUser, Store::kMachine};
    return classes;
}

// The lookups go through this very handle, so the key must stay open for as long as the result is
// used.
Classes Classes::Private(HKEY key) {
    Classes classes;
    classes.stores_ = {Store::kPrivate};
    classes.private_ = key;
    return classes;
}

namespace {

// A key to open: the path is relative to root, which for a private registration is the private key
// itself.
struct Place {
    HKEY root;
    std::wstring path;
};

// The places that hold KEY for a source. Wine puts the keys that a 32-bit process writes into
// the user's classes under Wow6432Node whatever their kind, ProgIDs and TypeLib included: for
// the keys that both views share, that place is read as part of the shared key.
std::vector<Place> PlacesOf(const Source& source, HKEY privateKey, const std::wstring& key) {
    // A private key is laid out like the classes root, so the unit's path is used as it is, with
    // no prefix and no view.
    if (source.store == Store::kPrivate) return {{privateKey, key}};
    const HKEY root = source.store == Store::kUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    const std::wstring classes = L"Software\\Classes\\";
    if (!HasOtherView()) return {{root, classes + key}};
    // A ProgID such as App.Doc thus has two places, Software\Classes\App.Doc first, while a CLSID
    // key has exactly one, picked by the view.
    if (!PerView(key)) return {{root, classes + key}, {root, classes + L"Wow6432Node\\" + key}};
    if (source.view == KEY_WOW64_32KEY) return {{root, classes + L"Wow6432Node\\" + key}};
    return {{root, classes + key}};
}

}  // namespace

// True when the key can be opened in one of its places, even if it has no values.
bool Classes::Holds(const Source& source, const std::wstring& key) const {
    for (const Place& place : PlacesOf(source, private_, key)) {
        Key opened;
        if (RegOpenKeyExW(place.root, place.path.c_str(), 0, KEY_QUERY_VALUE | Access(), opened.put()) == ERROR_SUCCESS)
            return true;
    }
    return false;
}

std::wstring Classes::Value(const Source& source, const std::wstring& key, const wchar_t* name) const {
    for (const Place& place : PlacesOf(source, private_, key)) {
        const std::wstring text = ReadString(place.root, place.path, name, Access());
        // An empty value in the first place does not end the search; the second place may have the
        // text.
        if (!text.empty()) return text;
    }
    return {};
}

std::vector<std::wstring> Classes::SubKeys(const Source& source, const std::wstring& key) const {
    std::vector<std::wstring> names;
    for (const Place& place : PlacesOf(source, private_, key))
        for (const std::wstring& name : SubKeyNames(place.root, place.path, Access())) {
            bool known = false;
            // Joins the subkeys of the places without duplicates. Case is ignored as the registry
            // does, and the spelling found first is kept.
            for (const std::wstring& other : names) known = known || lstrcmpiW(other.c_str(), name.c_str()) == 0;
            if (!known) names.push_back(name);
        }
    return names;
}

std::vector<Source> Classes::All(const std::wstring& unit, REGSAM view) const {
    std::vector<Source> found;
    // A shared key is looked up without a view, so a caller may pass a view for it without getting
    // the same key under two sources.
    const REGSAM shown = !HasOtherView() || !PerView(unit) ? 0 : view;
    for (const Store store : stores_) {
        const Source source{store, store == Store::kPrivate ? 0 : shown};
        if (Holds(source, unit)) found.push_back(source);
    }
    return found;
}

std::optional<Source> Classes::Find(const std::wstring& unit, REGSAM view) const {
    // The stores are in the merged view's order: the first that holds the key hides the others.
    const std::vector<Source> found = All(unit, view);
    if (found.empty()) return std::nullopt;
    return found.front();
}

namespace {

// Reads each field from the one source given, so that an entry never mixes the user's and the
// machine's registration.
ClassEntry ReadEntry(const Classes& classes, const Source& source, const std::wstring& key) {
    ClassEntry entry;
    entry.source = source;
    // Kept apart from the server's path, because a key without a default value also reads as an
    // empty path.
    entry.hasServerKey = classes.Holds(source, key + L"\\InprocServer32");
    std::wstring server = classes.Value(source, key + L"\\InprocServer32");
    // Takes off one pair of quotes, so "C:\a.dll" in quotes becomes C:\a.dll. The size check keeps
    // a lone quote from counting as both ends.
    if (server.size() > 1 && server.front() == L'"' && server.back() == L'"') server = server.substr(1, server.size() - 2);
    entry.server = server;
    entry.threading = classes.Value(source, key + L"\\InprocServer32", L"ThreadingModel");
    entry.typeLib = classes.Value(source, key + L"\\TypeLib");
    entry.version = classes.Value(source, key + L"\\Version");
    entry.progId = classes.Value(source, key + L"\\ProgID");
    entry.versionIndependentProgId = classes.Value(source, key + L"\\VersionIndependentProgID");
    return entry;
}

}  // namespace

// Gives the entry that wins for the view, or nothing when no store holds the class's key.
std::optional<ClassEntry> ReadClass(const Classes& classes, REFCLSID clsid, REGSAM view) {
    const std::wstring key = L"CLSID\\" + GuidText(clsid);
    const std::optional<Source> source = classes.Find(key, view);
    if (!source) return std::nullopt;
    return ReadEntry(classes, *source, key);
}

std::vector<ClassEntry> ReadClassEverywhere(const Classes& classes, REFCLSID clsid) {
    std::vector<ClassEntry> entries;
    const std::wstring key = L"CLSID\\" + GuidText(clsid);
    // A private key has no views: All would give its one source for either view, and going through
    // both would list the class twice.
    for (const REGSAM view : classes.IsPrivate() ? std::vector<REGSAM>{0} : ClassViews())
        for (const Source& source : classes.All(key, view)) entries.push_back(ReadEntry(classes, source, key));
    return entries;
}

// Gives the text of the class that a ProgID names. The result is also empty when the ProgID is
// found but has no CLSID; where, which may be null, is then set, while for a ProgID not found at
// all it is left as it was.
std::wstring ProgIdClassText(const std::wstring& progId, std::wstring* where) {
    const Classes classes = Classes::Merged();
    if (const std::optional<Source> source = classes.Find(progId, 0)) {
        // A user's ProgID key hides the machine's even when it names no class.
        if (where) *where = source->Where();
        return classes.Value(*source, progId + L"\\CLSID");
    }
    // Whatever else COM itself finds.
    CLSID clsid;
    if (SUCCEEDED(CLSIDFromProgID(progId.c_str(), &clsid))) {
        if (where) *where = L"the classes that COM reads";
        return GuidText(clsid);
    }
    return {};
}

// Lists what the machine registers for a type library and the user's own key for the same library
// lacks. If the user has 1.0\0\win32 and the machine has both 1.0\0\win32 and 1.0\0\win64, the
// result is 1.0\0\win64 with the machine's path. Without a user's key nothing is hidden and the
// list is empty.
std::vector<HiddenEntry> HiddenTypeLibEntries(REFGUID libid) {
    std::vector<HiddenEntry> hidden;
    const Classes classes = Classes::Both();
    const Source user{Store::kUser, 0}, machine{Store::kMachine, 0};
    const std::wstring key = L"TypeLib\\" + GuidText(libid);
    if (!classes.Holds(user, key)) return hidden;
    for (const std::wstring& version : classes.SubKeys(machine, key))
        for (const std::wstring& locale : classes.SubKeys(machine, key + L"\\" + version)) {
            // Locale keys are hexadecimal numbers such as 0 or 409; a name with another character
            // in it is no locale.
            if (locale.find_first_not_of(L"0123456789abcdefABCDEF") != std::wstring::npos) continue;  // FLAGS, HELPDIR
            const std::wstring at = version + L"\\" + locale;
            for (const std::wstring& platform : classes.SubKeys(machine, key + L"\\" + at)) {
                const std::wstring below = key + L"\\" + at + L"\\" + platform;
                if (classes.Holds(user, below)) continue;
                hidden.push_back({at + L"\\" + platform, platform, classes.Value(machine, below)});
            }
        }
    return hidden;
}

std::wstring HostFor(const std::wstring& platform) {
    // The platform is a key name, so case is ignored. Every name other than win64 gives the x86
    // host.
    return lstrcmpiW(platform.c_str(), L"win64") == 0 ? L"x64\\addin-host.exe" : L"x86\\addin-host.exe";
}

// Treats a ProgID and the same ProgID with a version number as equal: App.Doc matches app.doc.12,
// but App.Doc.1 does not match App.Doc.2.
bool SameProgId(const std::wstring& a, const std::wstring& b) {
    const std::wstring x = Lower(a), y = Lower(b);
    auto versionOf = [](const std::wstring& longer, const std::wstring& shorter) {
        // The longer text needs a point and at least one character after the shorter: App.Doc. has
        // 8 characters, no more than 7 + 1, and is refused.
        if (longer.size() <= shorter.size() + 1 || longer.compare(0, shorter.size(), shorter) != 0 ||
            longer[shorter.size()] != L'.')
            return false;
        return longer.find_first_not_of(L"0123456789", shorter.size() + 1) == std::wstring::npos;
    };
    // Either text may be the one with the version, so both orders are tried.
    return x == y || versionOf(x, y) || versionOf(y, x);
}

}  // namespace host
