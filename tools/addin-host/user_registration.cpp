#include "user_registration.h"

#include <vector>

#include "dll_file.h"
#include "target.h"
#include "text.h"

namespace host {
namespace {

// One registry key's tree as read: every key (relative path) with its values.
struct Entry {
    std::wstring key;
    bool isValue = false;
    std::wstring name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

void ReadTree(HKEY key, const std::wstring& path, std::vector<Entry>& tree) {
    Entry self;
    self.key = path;
    tree.push_back(self);
    DWORD subkeys = 0, longestKey = 0, values = 0, longestName = 0, longestData = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, &longestKey, nullptr, &values, &longestName,
                         &longestData, nullptr, nullptr) != ERROR_SUCCESS)
        return;
    for (DWORD i = 0; i < values; ++i) {
        Entry value;
        value.key = path;
        value.isValue = true;
        std::vector<wchar_t> name(longestName + 1);
        DWORD nameLength = longestName + 1, size = longestData;
        value.data.resize(longestData);
        if (RegEnumValueW(key, i, name.data(), &nameLength, nullptr, &value.type, value.data.data(), &size) !=
            ERROR_SUCCESS)
            continue;
        value.name.assign(name.data(), nameLength);
        value.data.resize(size);
        tree.push_back(value);
    }
    for (DWORD i = 0; i < subkeys; ++i) {
        std::vector<wchar_t> name(longestKey + 1);
        DWORD length = longestKey + 1;
        if (RegEnumKeyExW(key, i, name.data(), &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) continue;
        const std::wstring child(name.data(), length);
        Key sub;
        if (RegOpenKeyExW(key, child.c_str(), 0, KEY_READ, sub.put()) == ERROR_SUCCESS)
            ReadTree(sub.get(), path.empty() ? child : path + L"\\" + child, tree);
    }
}

void WriteTree(HKEY root, const std::wstring& at, REGSAM view, const std::vector<Entry>& tree) {
    for (const Entry& entry : tree) {
        Key key;
        const std::wstring path = entry.key.empty() ? at : at + L"\\" + entry.key;
        if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, key.put(), nullptr) !=
                ERROR_SUCCESS ||
            !entry.isValue)
            continue;
        RegSetValueExW(key.get(), entry.name.empty() ? nullptr : entry.name.c_str(), 0, entry.type,
                       entry.data.data(), static_cast<DWORD>(entry.data.size()));
    }
}

}  // namespace

Described Describe(const std::wstring& path) {
    Described described;
    ComPtr<ITypeLib> library;
    if (FAILED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library))) return described;
    zummer::LibAttr lib;
    if (SUCCEEDED(lib.Read(library.Get()))) described.libid = lib->guid;
    for (UINT i = 0, count = library->GetTypeInfoCount(); i < count; ++i) {
        TYPEKIND kind;
        ComPtr<ITypeInfo> info;
        zummer::TypeAttr attr;
        if (FAILED(library->GetTypeInfoType(i, &kind)) ||
            (kind != TKIND_INTERFACE && kind != TKIND_DISPATCH && kind != TKIND_COCLASS) ||
            FAILED(library->GetTypeInfo(i, &info)) || FAILED(attr.Read(info.Get())))
            continue;
        described.types.push_back({attr->guid, kind == TKIND_COCLASS});
    }
    return described;
}

// An oleaut32 without per-user type library registration (Wine's) writes the Interface keys of
// the other registry view through the machine's classes, past the redirected root. What the
// registration wrote there is moved into the redirected root, and the machine's keys stay as
// they were.
StrayInterfaceKeys::StrayInterfaceKeys(const Described& library) {
    std::vector<REGSAM> views{0};
    if (HasOtherView()) views.push_back(kOtherView);
    for (const Described::Type& type : library.types) {
        if (type.isClass) continue;
        for (const REGSAM view : views) {
            Saved saved;
            saved.key = L"Interface\\" + GuidText(type.guid);
            saved.view = view;
            Key key;
            saved.existed = RegOpenKeyExW(HKEY_LOCAL_MACHINE, Machine(saved.key).c_str(), 0, KEY_READ | view,
                                          key.put()) == ERROR_SUCCESS;
            keys_.push_back(saved);
        }
    }
}

void StrayInterfaceKeys::MoveInto(HKEY root, const std::wstring& base, bool sameView) {
    for (const Saved& saved : keys_) {
        if (saved.existed) continue;
        std::vector<Entry> now;
        {
            Key key;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Machine(saved.key).c_str(), 0, KEY_READ | saved.view, key.put()) !=
                ERROR_SUCCESS)
                continue;
            ReadTree(key.get(), std::wstring(), now);
        }
        const std::wstring to = base.empty() ? saved.key : base + L"\\" + saved.key;
        const REGSAM view = sameView ? saved.view : 0;
        if (sameView || !zummer::KeyExists(root, to.c_str(), view)) WriteTree(root, to, view, now);
        DeleteKeyTree(HKEY_LOCAL_MACHINE, Machine(saved.key), saved.view);
    }
}

std::wstring StrayInterfaceKeys::Machine(const std::wstring& key) { return std::wstring(kMachineClasses) + L"\\" + key; }

namespace {

// The keys of the user's classes that hold classes, interfaces and type libraries, in both
// views' places (Wow6432Node last: it holds the others). A registration creates them where the
// user had none; one that this run empties, or creates and leaves empty, goes at the end.
class ContainerKeys {
public:
    ContainerKeys() {
        for (int i = 0; i < kCount; ++i) {
            Key key;
            before_[i] = !Open(i, key) ? State::Missing : Empty(key.get()) ? State::Empty : State::Filled;
        }
    }

    void RemoveEmptied() const {
        for (int i = 0; i < kCount; ++i) {
            if (before_[i] == State::Empty) continue;  // not this run's to remove
            bool empty;
            {
                Key key;
                empty = Open(i, key) && Empty(key.get());
            }
            if (empty) RegDeleteKeyExW(HKEY_CURRENT_USER, Path(i).c_str(), KEY_WOW64_64KEY, 0);
        }
    }

private:
    enum class State { Missing, Empty, Filled };
    static constexpr int kCount = 7;
    // Named as they are stored: through the 64-bit view, which a 32-bit process does not redirect.
    static std::wstring Path(int i) {
        static const wchar_t* const names[kCount] = {L"CLSID", L"Interface", L"TypeLib", L"Wow6432Node\\CLSID",
                                                     L"Wow6432Node\\Interface", L"Wow6432Node\\TypeLib",
                                                     L"Wow6432Node"};
        return std::wstring(kUserClasses) + L"\\" + names[i];
    }
    static bool Open(int i, Key& key) {
        return RegOpenKeyExW(HKEY_CURRENT_USER, Path(i).c_str(), 0, KEY_READ | KEY_WOW64_64KEY, key.put()) ==
               ERROR_SUCCESS;
    }
    static bool Empty(HKEY key) {
        DWORD subkeys = 0, values = 0;
        return RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                                nullptr, nullptr) == ERROR_SUCCESS &&
               subkeys == 0 && values == 0;
    }

    State before_[kCount];
};

// HKEY_CLASSES_ROOT redirected to the user's classes for as long as it lives.
class UserClassesRoot {
public:
    UserClassesRoot() {
        // A 32-bit DLL's class keys belong in the user's 32-bit view; the key that holds that view
        // is made first, so that the writes are redirected into it where the system does so.
        if (!k64Bit && HasOtherView()) {
            Key view;
            RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes\\Wow6432Node", 0, nullptr, 0,
                            KEY_CREATE_SUB_KEY | KEY_WOW64_64KEY, nullptr, view.put(), nullptr);
        }
        LONG error = RegCreateKeyExW(HKEY_CURRENT_USER, kUserClasses, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                     classes_.put(), nullptr);
        if (error == ERROR_SUCCESS) error = RegOverridePredefKey(HKEY_CLASSES_ROOT, classes_.get());
        if (error != ERROR_SUCCESS)
            throw Failure{kExitRegisterFailed, L"cannot redirect the classes root to the user's classes: " +
                                                   HresultText(HRESULT_FROM_WIN32(error))};
    }
    UserClassesRoot(const UserClassesRoot&) = delete;
    UserClassesRoot& operator=(const UserClassesRoot&) = delete;
    ~UserClassesRoot() { RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr); }

private:
    Key classes_;
};

}  // namespace

namespace {

// Warns where the user's type library key now hides the machine's registration of the other
// build: on Windows the user's TypeLib\{LIBID} replaces the machine's whole key for every
// process of the user, both bitnesses, so the other build loses its type library.
void WarnHidden(REFGUID libid, const std::wstring& dll, bool unregistered) {
    if (IsEqualGUID(libid, GUID_NULL)) return;
    for (const HiddenEntry& entry : HiddenTypeLibEntries(libid)) {
        const std::wstring key = L"TypeLib\\" + GuidText(libid);
        Err(L"addin-host: warning: the user's " + key + L" " +
            (unregistered ? L"that is left" : L"that this wrote") + L" hides the machine's, which registers " +
            entry.key + L" (" + (entry.file.empty() ? std::wstring(L"no file") : entry.file) +
            L"): this user's " + (entry.platform == L"win64" ? L"64-bit" : L"32-bit") +
            L" programs lose that registration. Register both builds for the user (" + HostFor(entry.platform) +
            L" --register-user " + (entry.file.empty() ? std::wstring(L"DLL") : entry.file) +
            L", or the per-user package, which registers both), or remove the user's registration (" +
            (unregistered ? std::wstring(L"the addin-host of the build that is left, --unregister-user with its DLL")
                          : std::wstring(k64Bit ? L"x64" : L"x86") + L"\\addin-host.exe --unregister-user " + dll) +
            L")");
    }
}

// The user's classes in one place: the shared keys' place, or Wow6432Node, where the 32-bit
// view keeps its classes (and where Wine puts everything that a 32-bit registration writes).
struct Place {
    std::wstring path;  // below HKEY_CURRENT_USER
    bool view32;        // the 32-bit view's place
};
std::vector<Place> UserPlaces() {
    const std::wstring classes = kUserClasses;
    if (!HasOtherView()) return {{classes, false}};
    return {{classes, false}, {classes + L"\\Wow6432Node", true}};
}
constexpr REGSAM kStored = KEY_WOW64_64KEY;  // paths are spelt out: no redirection

class Remover {
public:
    void Remove(const std::wstring& path) {
        if (!zummer::KeyExists(HKEY_CURRENT_USER, path.c_str(), kStored)) return;
        if (DeleteKeyTree(HKEY_CURRENT_USER, path, kStored)) removed_.push_back(L"HKEY_CURRENT_USER\\" + path);
    }
    // Removes the key when nothing is left below it but what `ignored` accepts.
    template <class Ignored>
    void RemoveIfEmpty(const std::wstring& path, Ignored&& ignored) {
        if (!zummer::KeyExists(HKEY_CURRENT_USER, path.c_str(), kStored)) return;
        for (const std::wstring& name : SubKeyNames(HKEY_CURRENT_USER, path, kStored))
            if (!ignored(name)) return;
        Remove(path);
    }
    const std::vector<std::wstring>& Removed() const { return removed_; }
private:
    std::vector<std::wstring> removed_;
};

bool IsGuidKey(const std::wstring& name) { return name.size() == 38 && name.front() == L'{'; }

}  // namespace

void RegisterForUser(const std::wstring& dll, Tracer& trace) {
    const std::wstring path = FullPath(dll);
    RegisterServerFunction function = LoadRegisterServer(path);
    const Described library = Describe(path);
    HRESULT hr;
    const ContainerKeys containers;
    {
        UserClassesRoot root;
        if (EnablePerUserTypeLibraries()) {
            hr = trace.Run(L"DllRegisterServer()", function);
        } else {
            StrayInterfaceKeys stray(library);
            hr = trace.Run(L"DllRegisterServer()", function);
            stray.MoveInto(HKEY_CURRENT_USER, kUserClasses, true);
        }
    }
    containers.RemoveEmptied();
    if (FAILED(hr)) throw Failure{kExitRegisterFailed, L"DllRegisterServer of " + path + L" failed: " + HresultText(hr)};
    Out(L"registered for the current user: " + path + L" (HKEY_CURRENT_USER\\Software\\Classes)");
    WarnHidden(library.libid.value_or(GUID_NULL), path, false);
}

void UnregisterForUser(const std::wstring& target) {
    // What to remove: the classes whose InprocServer32 names the file, or the class given.
    std::wstring file;
    std::vector<std::wstring> classes;  // as their keys' names
    std::vector<std::wstring> progIds;
    if (LooksLikePath(target)) {
        file = FullPath(target);
    } else if (target.front() == L'{') {
        CLSID clsid;
        if (FAILED(CLSIDFromString(target.c_str(), &clsid)))
            throw Failure{kExitNotRegistered, L"not registered: " + target + L" is not a class identifier"};
        classes.push_back(GuidText(clsid));
    } else {
        progIds.push_back(target);
        for (const Place& place : UserPlaces()) {
            const std::wstring text = ReadString(HKEY_CURRENT_USER, place.path + L"\\" + target + L"\\CLSID", nullptr, kStored);
            CLSID clsid;
            if (!text.empty() && SUCCEEDED(CLSIDFromString(text.c_str(), &clsid))) classes.push_back(GuidText(clsid));
        }
    }

    const ContainerKeys containers;
    Remover remover;
    std::vector<std::wstring> files;         // the removed classes' files
    std::vector<std::wstring> removedClasses;
    if (!file.empty()) files.push_back(file);
    for (const Place& place : UserPlaces()) {
        const std::wstring clsidKey = place.path + L"\\CLSID";
        for (const std::wstring& name : SubKeyNames(HKEY_CURRENT_USER, clsidKey, kStored)) {
            const std::wstring server =
                Unquoted(ReadString(HKEY_CURRENT_USER, clsidKey + L"\\" + name + L"\\InprocServer32", nullptr, kStored));
            bool named = !file.empty() && !server.empty() && SamePath(server, file);
            for (const std::wstring& c : classes) named = named || lstrcmpiW(c.c_str(), name.c_str()) == 0;
            if (!named) continue;
            if (!server.empty()) files.push_back(server);
            removedClasses.push_back(name);
            remover.Remove(clsidKey + L"\\" + name);
        }
    }
    // Whether a class that the ProgID in `place` serves is left: a ProgID in Wow6432Node (where
    // Wine keeps a 32-bit registration's) serves the 32-bit view's class; the shared one serves
    // both views, but the 32-bit view's only where Wow6432Node has no ProgID of its own.
    auto classLeft = [&](const Place& place, const std::wstring& progId, const std::wstring& clsid) {
        for (const Place& other : UserPlaces()) {
            if (!zummer::KeyExists(HKEY_CURRENT_USER, (other.path + L"\\CLSID\\" + clsid).c_str(), kStored)) continue;
            if (place.view32 ? other.view32
                             : !other.view32 ||
                                   !zummer::KeyExists(HKEY_CURRENT_USER, (other.path + L"\\" + progId).c_str(), kStored))
                return true;
        }
        return false;
    };
    for (const Place& place : UserPlaces()) {
        for (const std::wstring& name : SubKeyNames(HKEY_CURRENT_USER, place.path, kStored)) {
            if (name.empty() || name.front() == L'{' || name.find(L'.') == std::wstring::npos) continue;
            const std::wstring key = place.path + L"\\" + name;
            const std::wstring named = ReadString(HKEY_CURRENT_USER, key + L"\\CLSID", nullptr, kStored);
            bool given = false;
            for (const std::wstring& p : progIds) given = given || lstrcmpiW(p.c_str(), name.c_str()) == 0;
            bool removed = false;
            for (const std::wstring& c : removedClasses) removed = removed || lstrcmpiW(c.c_str(), named.c_str()) == 0;
            if ((removed && !classLeft(place, name, named)) || (given && (named.empty() || removed)))
                remover.Remove(key);
        }
    }
    // Type library entries that name a removed class's file, and their parents once empty.
    std::vector<std::wstring> libraries;
    auto locale = [](const std::wstring& name) {
        return !name.empty() && name.find_first_not_of(L"0123456789abcdefABCDEF") == std::wstring::npos;
    };
    for (const Place& place : UserPlaces()) {
        const std::wstring typeLibKey = place.path + L"\\TypeLib";
        for (const std::wstring& libid : SubKeyNames(HKEY_CURRENT_USER, typeLibKey, kStored)) {
            const std::wstring libKey = typeLibKey + L"\\" + libid;
            bool touched = false;
            for (const std::wstring& version : SubKeyNames(HKEY_CURRENT_USER, libKey, kStored)) {
                const std::wstring versionKey = libKey + L"\\" + version;
                for (const std::wstring& lcid : SubKeyNames(HKEY_CURRENT_USER, versionKey, kStored)) {
                    if (!locale(lcid)) continue;
                    const std::wstring lcidKey = versionKey + L"\\" + lcid;
                    for (const std::wstring& platform : SubKeyNames(HKEY_CURRENT_USER, lcidKey, kStored)) {
                        const std::wstring named =
                            Unquoted(ReadString(HKEY_CURRENT_USER, lcidKey + L"\\" + platform, nullptr, kStored));
                        bool ours = false;
                        for (const std::wstring& f : files) ours = ours || (!named.empty() && SamePath(named, f));
                        if (!ours) continue;
                        remover.Remove(lcidKey + L"\\" + platform);
                        touched = true;
                    }
                    if (touched) remover.RemoveIfEmpty(lcidKey, [](const std::wstring&) { return false; });
                }
                // FLAGS and HELPDIR describe the locales' entries: with none left they go too.
                if (touched) remover.RemoveIfEmpty(versionKey, [&](const std::wstring& n) { return !locale(n); });
            }
            if (!touched) continue;
            remover.RemoveIfEmpty(libKey, [](const std::wstring&) { return false; });
            libraries.push_back(libid);
        }
    }
    // The interfaces of a library that no place of the user's classes registers any more.
    for (const std::wstring& libid : libraries) {
        bool left = false;
        for (const Place& place : UserPlaces())
            left = left || zummer::KeyExists(HKEY_CURRENT_USER, (place.path + L"\\TypeLib\\" + libid).c_str(), kStored);
        if (left) continue;
        for (const Place& place : UserPlaces()) {
            const std::wstring interfaceKey = place.path + L"\\Interface";
            for (const std::wstring& iid : SubKeyNames(HKEY_CURRENT_USER, interfaceKey, kStored)) {
                if (!IsGuidKey(iid)) continue;
                const std::wstring named =
                    ReadString(HKEY_CURRENT_USER, interfaceKey + L"\\" + iid + L"\\TypeLib", nullptr, kStored);
                if (lstrcmpiW(named.c_str(), libid.c_str()) == 0) remover.Remove(interfaceKey + L"\\" + iid);
            }
        }
    }
    containers.RemoveEmptied();

    for (const std::wstring& key : remover.Removed()) Out(L"removed: " + key);
    const std::wstring what = file.empty() ? target : file;
    if (remover.Removed().empty()) {
        Out(L"nothing to unregister for the current user: HKEY_CURRENT_USER\\Software\\Classes holds no registration "
            L"of " + what);
        return;
    }
    Out(L"unregistered for the current user: " + what + L" (HKEY_CURRENT_USER\\Software\\Classes)");
    for (const std::wstring& libid : libraries) {
        GUID guid;
        if (SUCCEEDED(CLSIDFromString(libid.c_str(), &guid))) WarnHidden(guid, what, true);
    }
}

}  // namespace host
