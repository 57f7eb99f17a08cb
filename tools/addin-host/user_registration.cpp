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

// The interfaces that the DLL's type library describes: the Interface keys that registering
// it writes.
std::vector<GUID> Interfaces(const std::wstring& path) {
    std::vector<GUID> iids;
    ComPtr<ITypeLib> library;
    if (FAILED(LoadTypeLibEx(path.c_str(), REGKIND_NONE, &library))) return iids;
    for (UINT i = 0, count = library->GetTypeInfoCount(); i < count; ++i) {
        TYPEKIND kind;
        ComPtr<ITypeInfo> info;
        TYPEATTR* attr = nullptr;
        if (FAILED(library->GetTypeInfoType(i, &kind)) || (kind != TKIND_INTERFACE && kind != TKIND_DISPATCH) ||
            FAILED(library->GetTypeInfo(i, &info)) || FAILED(info->GetTypeAttr(&attr)))
            continue;
        iids.push_back(attr->guid);
        info->ReleaseTypeAttr(attr);
    }
    return iids;
}

// An oleaut32 without per-user type library registration (Wine's) writes and deletes the
// Interface keys of the other registry view through the machine's classes, past the redirected
// root. This keeps the machine's Interface keys of the DLL's interfaces as they were: what the
// registration wrote there moves into the user's classes of the same view, and what the
// unregistration deleted there comes back, its user's copy going instead.
class MachineInterfaceKeys {
public:
    MachineInterfaceKeys(const std::wstring& path, bool unregister) : unregister_(unregister) {
        std::vector<REGSAM> views{0};
        if (HasOtherView()) views.push_back(kOtherView);
        for (const GUID& iid : Interfaces(path))
            for (const REGSAM view : views) {
                Saved saved;
                saved.key = L"\\Interface\\" + GuidText(iid);
                saved.view = view;
                saved.existed = Read(Machine(saved.key), view, saved.tree);
                keys_.push_back(saved);
            }
    }

    void Restore() {
        for (const Saved& saved : keys_) {
            std::vector<Entry> now;
            const bool exists = Read(Machine(saved.key), saved.view, now);
            if (!unregister_ && !saved.existed && exists) {
                WriteTree(HKEY_CURRENT_USER, User(saved.key), saved.view, now);
                DeleteTree(HKEY_LOCAL_MACHINE, Machine(saved.key), saved.view);
            } else if (unregister_ && saved.view != 0) {
                if (saved.existed && !exists) WriteTree(HKEY_LOCAL_MACHINE, Machine(saved.key), saved.view, saved.tree);
                DeleteTree(HKEY_CURRENT_USER, User(saved.key), saved.view);
            }
        }
    }

private:
    struct Saved {
        std::wstring key;  // below the classes
        REGSAM view = 0;
        bool existed = false;
        std::vector<Entry> tree;
    };

    static std::wstring Machine(const std::wstring& key) { return kMachineClasses + key; }
    static std::wstring User(const std::wstring& key) { return kUserClasses + key; }
    static bool Read(const std::wstring& path, REGSAM view, std::vector<Entry>& tree) {
        Key key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | view, key.put()) != ERROR_SUCCESS)
            return false;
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

    bool unregister_;
    std::vector<Saved> keys_;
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
    {
        UserClassesRoot root;
        if (enable) {
            enable();
            hr = trace.Run(entry + L"()", function);
        } else {
            MachineInterfaceKeys machine(path, unregister);
            hr = trace.Run(entry + L"()", function);
            machine.Restore();
        }
    }
    if (FAILED(hr)) throw Failure{kExitRegisterFailed, entry + L" of " + path + L" failed: " + HresultText(hr)};
    Out(std::wstring(unregister ? L"unregistered for the current user: " : L"registered for the current user: ") +
        path + L" (HKEY_CURRENT_USER\\Software\\Classes)");
}

}  // namespace host
