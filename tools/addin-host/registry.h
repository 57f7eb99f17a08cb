// The registry as addin-host reads it: keys and values, the registry views, and the classes
// root merged the way Windows merges it for the process that creates an add-in. Every mode
// (--list, --check, the calls, --register-user) asks here which registration a process of this
// bitness gets, so that they all give the same answer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host.h"

namespace host {

constexpr bool k64Bit = sizeof(void*) == 8;
// This process's registry view and the other bitness's.
constexpr REGSAM kOwnView = k64Bit ? KEY_WOW64_64KEY : KEY_WOW64_32KEY;
constexpr REGSAM kOtherView = k64Bit ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
constexpr wchar_t kUserClasses[] = L"Software\\Classes";     // under HKEY_CURRENT_USER
constexpr wchar_t kMachineClasses[] = L"Software\\Classes";  // under HKEY_LOCAL_MACHINE

// Whether this Windows has a registry view of the other bitness (a 32-bit Windows has none).
bool HasOtherView();
// The views that hold classes, this process's first; {0} on a Windows with one view.
std::vector<REGSAM> ClassViews();
// "32-bit view", "64-bit view", or empty for 0.
std::wstring ViewName(REGSAM view);

// Whether this process runs elevated (an administrator's full token).
bool Elevated();
// Whether this is Wine, whose COM differs from Windows' where the lines say so.
bool UnderWine();

// The shared owner of an open key, by the name the tool uses.
using Key = zummer::UniqueKey;

// A string value (REG_SZ, or REG_EXPAND_SZ expanded) of any length; empty when there is none.
std::wstring ReadString(HKEY root, const std::wstring& key, const wchar_t* value, REGSAM view = 0);
// The names of a key's subkeys; empty when it has none or does not exist.
std::vector<std::wstring> SubKeyNames(HKEY root, const std::wstring& key, REGSAM view = 0);
// Deletes a key with everything below it; true when it is gone.
bool DeleteKeyTree(HKEY root, const std::wstring& key, REGSAM view = 0);

// ---- The classes ----

// The stores of class registrations: the user's classes (HKEY_CURRENT_USER\Software\Classes),
// the machine's (HKEY_LOCAL_MACHINE\Software\Classes), or addin-host's private key, where a DLL
// target's own registration is written for --check.
enum class Store { kUser, kMachine, kPrivate };

// Where a fact was read: the store and the registry view. A key that both views share (a
// ProgID, TypeLib) has view 0, as has every key where Windows has one view.
struct Source {
    Store store = Store::kMachine;
    REGSAM view = 0;
    // "the user's classes, 64-bit view"
    std::wstring Where() const;
    // "HKEY_CURRENT_USER\Software\Classes"
    std::wstring Root() const;
    bool Own() const { return view == 0 || view == kOwnView; }
};

// A set of stores read as one classes root. Windows builds HKEY_CLASSES_ROOT of a process that
// is not elevated from the user's and the machine's classes ("Merged View of HKEY_CLASSES_ROOT"):
//   - every key of HKEY_CURRENT_USER\Software\Classes is shown, and a key of
//     HKEY_LOCAL_MACHINE\Software\Classes only where the user's classes have no key of that name;
//   - below CLSID, Interface and TypeLib this holds per subkey (CLSID\{...}, Interface\{...},
//     TypeLib\{LIBID}), and for a ProgID per ProgID: the user's key hides the machine's key of the
//     same name with everything below it, values and subkeys that only the machine's has included;
//   - the 32-bit view is merged the same way from each store's Wow6432Node (CLSID, Interface);
//     ProgIDs and TypeLib are shared by both views.
// COM in an elevated process reads the machine's classes only. Wine's COM reads no user's
// classes at all: where the two differ, addin-host judges and creates as Windows does.
class Classes {
public:
    // The classes that a process of this bitness gets: the user's over the machine's (the
    // machine's alone when elevated on Windows).
    static Classes Merged();
    // The user's and the machine's, each read on its own, whatever the elevation (reg.views).
    static Classes Both();
    // A private key that holds one DLL's own registration (one view, read as written).
    static Classes Private(HKEY key);

    // The store whose key the merged view shows for UNIT (a merge unit: "CLSID\{...}",
    // "TypeLib\{...}", "Interface\{...}" or a ProgID) in VIEW; nullopt when no store has it.
    std::optional<Source> Find(const std::wstring& unit, REGSAM view = kOwnView) const;
    // Every store that holds UNIT in VIEW, the one shown first (a hidden key comes after).
    std::vector<Source> All(const std::wstring& unit, REGSAM view = kOwnView) const;
    bool Holds(const Source& source, const std::wstring& key) const;
    std::wstring Value(const Source& source, const std::wstring& key, const wchar_t* name = nullptr) const;
    std::vector<std::wstring> SubKeys(const Source& source, const std::wstring& key) const;
    bool IsPrivate() const { return private_ != nullptr; }

private:
    std::vector<Store> stores_;
    HKEY private_ = nullptr;
    HKEY RootOf(const Source& source, std::wstring& prefix, REGSAM& sam) const;
};

// One class's registration as one store holds it in one view.
struct ClassEntry {
    Source source;
    std::wstring server;  // InprocServer32, unquoted
    std::wstring threading, typeLib, version, progId, versionIndependentProgId;
    bool hasServerKey = false;
};

// The class's key as CLASSES shows it in VIEW (the user's over the machine's), or nullopt.
std::optional<ClassEntry> ReadClass(const Classes& classes, REFCLSID clsid, REGSAM view = kOwnView);
// Every registration of the class in every store and view, each view's shown one first.
std::vector<ClassEntry> ReadClassEverywhere(const Classes& classes, REFCLSID clsid);

// The class that a ProgID names, as COM follows it (its CLSID value, CurVer not followed), read
// from the merged classes; where names the place. Falls back to the other view (Windows shares
// ProgIDs between the views, Wine need not) and to CLSIDFromProgID. Empty when there is none.
std::wstring ProgIdClassText(const std::wstring& progId, std::wstring* where = nullptr);

// The machine's registrations of a type library that the user's TypeLib\{LIBID} key hides from
// every process of this user: the version, locale and platform keys ("1b.0\0\win32") that the
// machine's key holds and the user's lacks, with the files they name. Empty when the user's
// classes hold no such key.
struct HiddenEntry {
    std::wstring key;  // below TypeLib\{LIBID}
    std::wstring platform, file;
};
std::vector<HiddenEntry> HiddenTypeLibEntries(REFGUID libid);
// "x86\addin-host.exe" for "win32", "x64\addin-host.exe" for "win64".
std::wstring HostFor(const std::wstring& platform);

// A class's ProgID names the given ProgID: equal without letter case, or one of them the other
// with a version suffix ("AddIn.ZummerDoc" and "AddIn.ZummerDoc.1").
bool SameProgId(const std::wstring& a, const std::wstring& b);

}  // namespace host
