#include "user_registration.h"

#include <vector>

#include "dll_file.h"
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

bool Exists(HKEY root, const std::wstring& path, REGSAM view) {
    Key key;
    return RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | view, key.put()) == ERROR_SUCCESS;
}

// What the DLL's type library describes: its interfaces, whose Interface keys registering it
// writes, and its classes.
struct Described {
    std::vector<GUID> interfaces;
    std::vector<GUID> classes;
};

Described Describe(const std::wstring& path) {
    Described described;
    ComPtr<ITypeLib> library;
    if (FAILED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library))) return described;
    for (UINT i = 0, count = library->GetTypeInfoCount(); i < count; ++i) {
        TYPEKIND kind;
        ComPtr<ITypeInfo> info;
        TYPEATTR* attr = nullptr;
        if (FAILED(library->GetTypeInfoType(i, &kind)) ||
            (kind != TKIND_INTERFACE && kind != TKIND_DISPATCH && kind != TKIND_COCLASS) ||
            FAILED(library->GetTypeInfo(i, &info)) || FAILED(info->GetTypeAttr(&attr)))
            continue;
        (kind == TKIND_COCLASS ? described.classes : described.interfaces).push_back(attr->guid);
        info->ReleaseTypeAttr(attr);
    }
    return described;
}

// Whether a build of the other bitness has one of the DLL's classes registered for the user:
// its InprocServer32 in the user's classes of the other view.
bool OtherBuildRegistered(const Described& described) {
    if (!HasOtherView()) return false;
    for (const GUID& clsid : described.classes)
        if (Exists(HKEY_CURRENT_USER, std::wstring(kUserClasses) + L"\\CLSID\\" + GuidText(clsid) + L"\\InprocServer32",
                   kOtherView))
            return true;
    return false;
}

// An oleaut32 without per-user type library registration (Wine's) writes and deletes the
// Interface keys of the other registry view through the machine's classes, past the redirected
// root. This keeps the machine's Interface keys of the DLL's interfaces as they were: what the
// registration wrote there moves into the user's classes of the same view, and what the
// unregistration deleted there comes back.
// Both builds write the same Interface keys, in both views. While the other build's class stays
// registered for the user, an unregistration leaves the user's Interface keys of both views as
// they were (what the DLL removed of them comes back); otherwise it also removes the other
// view's, which the DLL cannot reach from the redirected root.
class MachineInterfaceKeys {
public:
    MachineInterfaceKeys(const Described& described, bool unregister) : described_(described), unregister_(unregister) {
        std::vector<REGSAM> views{0};
        if (HasOtherView()) views.push_back(kOtherView);
        for (const GUID& iid : described.interfaces)
            for (const REGSAM view : views) {
                Saved saved;
                saved.key = L"\\Interface\\" + GuidText(iid);
                saved.view = view;
                saved.existed = Read(HKEY_LOCAL_MACHINE, Machine(saved.key), view, saved.tree);
                if (unregister) saved.userExisted = Read(HKEY_CURRENT_USER, User(saved.key), view, saved.userTree);
                keys_.push_back(saved);
            }
    }

    void Restore() {
        // After the unregistration this build's class is gone: a class found now is the other's.
        const bool otherBuild = unregister_ && OtherBuildRegistered(described_);
        for (const Saved& saved : keys_) {
            std::vector<Entry> now;
            const bool exists = Read(HKEY_LOCAL_MACHINE, Machine(saved.key), saved.view, now);
            if (!unregister_) {
                if (!saved.existed && exists) {
                    WriteTree(HKEY_CURRENT_USER, User(saved.key), saved.view, now);
                    DeleteTree(HKEY_LOCAL_MACHINE, Machine(saved.key), saved.view);
                }
                continue;
            }
            if (saved.existed && !exists) WriteTree(HKEY_LOCAL_MACHINE, Machine(saved.key), saved.view, saved.tree);
            if (otherBuild) {
                if (saved.userExisted && !Exists(HKEY_CURRENT_USER, User(saved.key), saved.view))
                    WriteTree(HKEY_CURRENT_USER, User(saved.key), saved.view, saved.userTree);
            } else if (saved.view != 0) {
                DeleteTree(HKEY_CURRENT_USER, User(saved.key), saved.view);
            }
        }
    }

private:
    struct Saved {
        std::wstring key;  // below the classes
        REGSAM view = 0;
        bool existed = false;  // in the machine's classes
        std::vector<Entry> tree;
        bool userExisted = false;  // in the user's classes, before an unregistration
        std::vector<Entry> userTree;
    };

    static std::wstring Machine(const std::wstring& key) { return kMachineClasses + key; }
    static std::wstring User(const std::wstring& key) { return kUserClasses + key; }
    static bool Read(HKEY root, const std::wstring& path, REGSAM view, std::vector<Entry>& tree) {
        Key key;
        if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, key.put()) != ERROR_SUCCESS) return false;
        ReadTree(key.get(), std::wstring(), tree);
        return true;
    }
    static void DeleteTree(HKEY root, const std::wstring& path, REGSAM view) {
        Key key;
        if (RegOpenKeyExW(root, path.c_str(), 0, DELETE | KEY_READ | KEY_SET_VALUE | view, key.put()) != ERROR_SUCCESS)
            return;
        RegDeleteTreeW(key.get(), nullptr);
        RegDeleteKeyExW(root, path.c_str(), view, 0);
    }

    const Described& described_;
    bool unregister_;
    std::vector<Saved> keys_;
};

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

void RegisterForUser(const std::wstring& dll, bool unregister, Tracer& trace) {
    const std::wstring path = FullPath(dll);
    CheckImage(path);
    HMODULE module = LoadDll(path);
    const std::wstring entry = unregister ? L"DllUnregisterServer" : L"DllRegisterServer";
    auto function = Export<HRESULT(STDAPICALLTYPE*)()>(module, unregister ? "DllUnregisterServer" : "DllRegisterServer");
    if (!function) throw Failure{kExitNotComDll, L"not a COM DLL: " + path + L" exports no " + entry};

    // Type libraries follow the redirected root only once asked to (Windows Vista and later).
    using EnableFunction = void(STDAPICALLTYPE*)();
    auto enable = Export<EnableFunction>(GetModuleHandleW(L"oleaut32.dll"), "OaEnablePerUserTLibRegistration");
    HRESULT hr;
    const ContainerKeys containers;
    {
        UserClassesRoot root;
        if (enable) {
            enable();
            hr = trace.Run(entry + L"()", function);
        } else {
            const Described described = Describe(path);
            MachineInterfaceKeys machine(described, unregister);
            hr = trace.Run(entry + L"()", function);
            machine.Restore();
        }
    }
    containers.RemoveEmptied();
    if (FAILED(hr)) throw Failure{kExitRegisterFailed, entry + L" of " + path + L" failed: " + HresultText(hr)};
    Out(std::wstring(unregister ? L"unregistered for the current user: " : L"registered for the current user: ") +
        path + L" (HKEY_CURRENT_USER\\Software\\Classes)");
}

}  // namespace host
