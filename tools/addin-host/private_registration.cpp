/*
 * Runs a DLL's registration against a private key named for this run, and gathers there what the
 * registration wrote elsewhere. The constructor works in a fixed order: it notes which expected
 * keys exist, points HKEY_CLASSES_ROOT at the private key, runs the registration, restores the
 * root, then moves in the keys that are new in the user's or the machine's classes. Only the look
 * beforehand tells those keys from ones that were already there. Remove undoes the private key and
 * its parents; RemoveStalePrivateKeys does so for runs that have ended, told by the process id and
 * start time in the name.
 */
#include "private_registration.h"

#include <cwchar>

#include "dll_file.h"
#include "text.h"
#include "user_registration.h"

namespace host {
namespace {

constexpr REGSAM kStored = KEY_WOW64_64KEY;  // HKEY_CURRENT_USER\Software is not redirected anyway

// "<process id>.<start time>": names a run, so that a key whose run has ended can be told.
std::wstring RunName(DWORD pid, const FILETIME& start) {
    // Process ids are reused, so the start time ties the name to one run. Process 1234 with the
    // halves 0x01dc5000 and 0x0000abcd gives 1234.01dc50000000abcd.
    wchar_t text[64];
    swprintf(text, 64, L"%lu.%08lx%08lx", static_cast<unsigned long>(pid), static_cast<unsigned long>(start.dwHighDateTime),
             static_cast<unsigned long>(start.dwLowDateTime));
    return text;
}

bool Running(const std::wstring& name) {
    wchar_t* end = nullptr;
    const unsigned long pid = wcstoul(name.c_str(), &end, 10);
    // A name whose leading number is not followed by a point did not come from RunName; it counts
    // as ended, so its key is removed as stale.
    if (!end || *end != L'.') return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) return false;
    FILETIME created, exited, kernel, user;
    const bool times = GetProcessTimes(process, &created, &exited, &kernel, &user);
    DWORD code = 0;
    // An ended process can still be opened while somebody holds a handle to it, so opening it
    // proves nothing; the exit code does.
    const bool alive = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return times && alive && RunName(pid, created) == name;
}

// Guards the deletion of parents: RegDeleteKeyExW refuses a key with subkeys but would delete one
// that still has values. A key that cannot be opened counts as not empty and is left alone.
bool EmptyKey(const std::wstring& path) {
    Key key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ | kStored, key.put()) != ERROR_SUCCESS) return false;
    DWORD subkeys = 0, values = 0;
    return RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                            nullptr, nullptr) == ERROR_SUCCESS &&
           subkeys == 0 && values == 0;
}

// Software\Zummer\addin-host\Registration and its parents, deepest first.
std::vector<std::wstring> Parents() {
    std::vector<std::wstring> parents;
    std::wstring path = kPrivateParent;
    for (;;) {
        parents.push_back(path);
        const size_t cut = path.rfind(L'\\');
        // Stops short of Software itself. The list is the path ending in Registration, the one
        // ending in addin-host and the one directly below Software; for that last one the text
        // before the cut is Software, which ends the loop.
        if (cut == std::wstring::npos || path.compare(0, cut, L"Software") == 0) break;
        path = path.substr(0, cut);
    }
    return parents;
}

// The keys of one class registration that a DLL's type library lets be expected: its classes,
// its interfaces and the library itself.
std::vector<std::wstring> ExpectedUnits(const Described& library) {
    std::vector<std::wstring> units;
    if (library.libid) units.push_back(L"TypeLib\\" + GuidText(*library.libid));
    for (const Described::Type& type : library.types)
        units.push_back((type.isClass ? L"CLSID\\" : L"Interface\\") + GuidText(type.guid));
    return units;
}

// One place where the registration may write a unit, and whether the unit was there before it ran.
struct Seen {
    std::wstring unit;
    Source source;
    bool existed;
};

std::vector<Seen> Look(const std::vector<std::wstring>& units) {
    std::vector<Seen> seen;
    const Classes classes = Classes::Both();
    for (const std::wstring& unit : units)
        for (const REGSAM view : ClassViews())
            for (const Store store : {Store::kUser, Store::kMachine}) {
                // Both views share TypeLib, so its view is 0 and the second pass over the views
                // finds it known. With two views a TypeLib unit gives two entries, one for each
                // store, and a CLSID unit four.
                const Source source{store, unit.compare(0, 8, L"TypeLib\\") == 0 ? REGSAM(0) : view};
                bool known = false;
                for (const Seen& s : seen) known = known || (s.unit == unit && s.source.store == store && s.source.view == source.view);
                if (!known) seen.push_back({unit, source, classes.Holds(source, unit)});
            }
    return seen;
}

// Where a source keeps a unit, below HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE, spelt out.
std::wstring StoredPath(const Source& source, const std::wstring& unit) {
    const std::wstring classes = L"Software\\Classes\\";
    return source.view == KEY_WOW64_32KEY ? classes + L"Wow6432Node\\" + unit : classes + unit;
}

}  // namespace

void RemoveStalePrivateKeys() {
    // The names are all collected before the first deletion, so deleting does not shift the
    // enumeration's indexes.
    for (const std::wstring& name : SubKeyNames(HKEY_CURRENT_USER, kPrivateParent, kStored))
        if (!Running(name)) DeleteKeyTree(HKEY_CURRENT_USER, std::wstring(kPrivateParent) + L"\\" + name, kStored);
    // Deepest first, because deleting one parent may be what empties the next.
    for (const std::wstring& parent : Parents())
        if (EmptyKey(parent)) RegDeleteKeyExW(HKEY_CURRENT_USER, parent.c_str(), kStored, 0);
}

PrivateRegistration::PrivateRegistration(const std::wstring& path, Tracer& trace) {
    // Comes before any key is created, so that a DLL that fails to load leaves nothing to remove.
    RegisterServerFunction registerServer = LoadRegisterServer(path);

    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    const std::wstring key = std::wstring(kPrivateParent) + L"\\" + RunName(GetCurrentProcessId(), created);
    name_ = L"HKEY_CURRENT_USER\\" + key;
    std::vector<std::wstring> parents = Parents();
    // Must run before the key is created, since RegCreateKeyExW creates the missing parents along
    // with it. Walking the list backwards puts the shallowest parent first in created_.
    for (auto parent = parents.rbegin(); parent != parents.rend(); ++parent) {
        Key opened;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, parent->c_str(), 0, KEY_READ | kStored, opened.put()) != ERROR_SUCCESS)
            created_.push_back(*parent);
    }
    // Not volatile: Windows refuses a lasting key below a volatile one (ERROR_CHILD_MUST_BE_VOLATILE),
    // and a DLL's registration creates lasting keys. A run's key that outlives it goes at the next start.
    const LONG error = RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | kStored,
                                       nullptr, key_.put(), nullptr);
    if (error != ERROR_SUCCESS) {
        // Called by hand here and below: the destructor does not run for an object whose
        // constructor throws.
        Remove();
        throw Failure{kExitRegisterFailed, L"cannot create addin-host's private key " + name_ + L": " +
                                               HresultText(HRESULT_FROM_WIN32(error))};
    }

    const Described library = Describe(path);
    const std::vector<Seen> before = Look(ExpectedUnits(library));
    {
        // The override holds for the whole process but for HKEY_CLASSES_ROOT alone. A DLL that
        // writes to Software\Classes through HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE gets past it,
        // which the loop at the end looks for.
        const LONG redirected = RegOverridePredefKey(HKEY_CLASSES_ROOT, key_.get());
        if (redirected != ERROR_SUCCESS) {
            Remove();
            throw Failure{kExitRegisterFailed, L"cannot redirect the classes root to " + name_ + L": " +
                                                   HresultText(HRESULT_FROM_WIN32(redirected))};
        }
        EnablePerUserTypeLibraries();
        StrayInterfaceKeys stray(library);
        // A failing result does not stop the work: the root is still restored and the keys written
        // so far are still gathered.
        result_ = trace.Run(L"DllRegisterServer() into " + name_, registerServer);
        RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
        // Wine's oleaut32 writes the other view's Interface keys past the redirected root: its
        // doing, not the DLL's, so they are moved in without a word.
        stray.MoveInto(key_.get(), std::wstring(), false);
    }
    // What else the registration wrote into the user's or the machine's classes of what the
    // type library describes.
    for (const Seen& seen : before) {
        // A key that was there before belongs to an existing registration and must be neither
        // moved nor deleted.
        if (seen.existed) continue;
        const Source& source = seen.source;
        const HKEY root = source.store == Store::kUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
        const std::wstring stored = StoredPath(source, seen.unit);
        Key written;
        if (RegOpenKeyExW(root, stored.c_str(), 0, KEY_READ | kStored, written.put()) != ERROR_SUCCESS) continue;
        Key inside;
        // The private key has one place for a unit, whatever its view or store, so what is already
        // there wins. Of several outside copies the first in Look's order is taken: the own view
        // before the other, the user's before the machine's.
        if (RegOpenKeyExW(key_.get(), seen.unit.c_str(), 0, KEY_READ, inside.put()) != ERROR_SUCCESS) {
            Key copy;
            if (RegCreateKeyExW(key_.get(), seen.unit.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, copy.put(),
                                nullptr) == ERROR_SUCCESS)
                RegCopyTreeW(written.get(), nullptr, copy.get());
        }
        // Windows keeps a deleted key until its last handle is closed, so this one is closed
        // first.
        written.reset();
        DeleteKeyTree(root, stored, kStored);
        // 17 is the length of Software\Classes\, which Root() already ends with. A 32-bit class of
        // the user's thus reads HKEY_CURRENT_USER\Software\Classes\Wow6432Node\CLSID\{...} (32-bit
        // view).
        outside_.push_back(source.Root() + L"\\" + stored.substr(17) + (source.view ? L" (" + ViewName(source.view) + L")" : L""));
    }
}

PrivateRegistration::~PrivateRegistration() { Remove(); }

// Can be called again without effect, because it clears the name and the list of parents that it
// works from.
void PrivateRegistration::Remove() {
    key_.reset();
    // 18 is the length of HKEY_CURRENT_USER\, which name_ carries for display only.
    if (!name_.empty()) DeleteKeyTree(HKEY_CURRENT_USER, name_.substr(18), kStored);
    // created_ has the shallowest parent first, so it is walked backwards. A parent that another
    // run still uses is not empty and stays.
    for (auto parent = created_.rbegin(); parent != created_.rend(); ++parent)
        if (EmptyKey(*parent)) RegDeleteKeyExW(HKEY_CURRENT_USER, parent->c_str(), kStored, 0);
    created_.clear();
    name_.clear();
}

std::vector<std::wstring> PrivateRegistration::ClassNames() const {
    return SubKeyNames(key_.get(), L"CLSID");
}

}  // namespace host
