// The registry entries of the server, relative to HKEY_CLASSES_ROOT, in one table: what
// DllRegisterServer writes and DllUnregisterServer removes (and how), and what an installer
// writes in its place. GUID texts come from the IDL, names from the contract.
#pragma once

#include <windows.h>
#include <oleauto.h>

namespace zummer {

// This build's type-library platform and its name under the type library's locale key.
#ifdef _WIN64
inline constexpr SYSKIND kPlatform = SYS_WIN64;
inline constexpr wchar_t kPlatformName[] = L"win64";
#else
inline constexpr SYSKIND kPlatform = SYS_WIN32;
inline constexpr wchar_t kPlatformName[] = L"win32";
#endif

// On 64-bit Windows: entries under CLSID and Interface live in the registry view of the build
// (the 32-bit build's in WOW64's view), the ProgID and the type library's keys are shared.
enum class View { Own, Shared };

// Who writes the entry: the server itself, or the system's type-library registration
// (RegisterTypeLib), which the server calls; the latter are listed for installers and so that
// unregistration can remove them where UnRegisterTypeLib cannot.
enum class Writer { Server, TypeLibRegistration };

// Who else may use an entry: unregistration leaves it in place while they do.
enum class SharedWith {
    Nobody,          // this build's alone
    OtherPlatforms,  // another platform or locale of the type library, while one is registered
    OtherView,       // the other registry view's class, while it is registered and the key is
                     // one for both views (as a ProgID is on Windows)
};

// How unregistration takes an entry back.
struct Removal {
    // The key deleted with the entry, with whatever else it holds: one that only this component
    // writes (named by one of its GUIDs, or below one). Null: the entry's value alone, and only
    // where it still holds the entry's data (letter case aside), since another product may have
    // written the key or pointed the value elsewhere.
    const wchar_t* key;
    // The outermost key of ours on the entry's path: the keys above the one deleted (or above the
    // value) up to this one are deleted once nothing is left in them.
    const wchar_t* owner;
    SharedWith sharedWith;
};

struct RegistryEntry {
    Writer writer;
    View view;
    const wchar_t* key;   // below HKEY_CLASSES_ROOT
    const wchar_t* name;  // null: the key's default value
    const wchar_t* data;  // REG_SZ
    Removal removal;
};

// Capacity, in characters, of a key name of ours below HKEY_CLASSES_ROOT.
inline constexpr int kKeyCapacity = 128;

// The keys of the server below HKEY_CLASSES_ROOT.
struct RegistryKeys {
    RegistryKeys();
    wchar_t clsid[39];         // {CLSID} in registry form
    wchar_t libid[39];
    wchar_t iid[39];           // _ZummerDoc
    wchar_t version[16];       // 1b.0: the version key's name, major and minor in hexadecimal
    wchar_t progId[kKeyCapacity];        // AddIn.ZummerDoc
    wchar_t progIdClsid[kKeyCapacity];   // AddIn.ZummerDoc\CLSID
    wchar_t classKey[kKeyCapacity];      // CLSID\{CLSID}
    wchar_t inproc[kKeyCapacity];        // CLSID\{CLSID}\InprocServer32
    wchar_t classProgId[kKeyCapacity];   // CLSID\{CLSID}\ProgID
    wchar_t classTypeLib[kKeyCapacity];  // CLSID\{CLSID}\TypeLib
    wchar_t typeLib[kKeyCapacity];       // TypeLib\{LIBID}
    wchar_t versionKey[kKeyCapacity];    // TypeLib\{LIBID}\1b.0
    wchar_t localeKey[kKeyCapacity];     // TypeLib\{LIBID}\1b.0\0
    wchar_t platformKey[kKeyCapacity];   // TypeLib\{LIBID}\1b.0\0\win32 (or win64)
    wchar_t flagsKey[kKeyCapacity];      // TypeLib\{LIBID}\1b.0\FLAGS
    wchar_t helpDirKey[kKeyCapacity];    // TypeLib\{LIBID}\1b.0\HELPDIR
    wchar_t interfaceKey[kKeyCapacity];  // Interface\{IID}
    wchar_t proxyStub[kKeyCapacity];     // Interface\{IID}\ProxyStubClsid
    wchar_t proxyStub32[kKeyCapacity];   // Interface\{IID}\ProxyStubClsid32
    wchar_t interfaceTypeLib[kKeyCapacity];  // Interface\{IID}\TypeLib
};

// The entries for the DLL registered at `modulePath`, whose folder is `folder` (the help
// directory the type-library registration records). The strings must outlive the table.
class RegistryEntries {
public:
    static constexpr int kCount = 14;
    RegistryEntries(const RegistryKeys& keys, const wchar_t* modulePath, const wchar_t* folder);
    const RegistryEntry* begin() const { return entries_; }
    const RegistryEntry* end() const { return entries_ + kCount; }
private:
    RegistryEntry entries_[kCount];
};

}  // namespace zummer
