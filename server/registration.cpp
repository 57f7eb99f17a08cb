#include "registration.h"

#include <oleauto.h>

#include "AddIn.h"
#include "com_util.h"
#include "contract.h"
#include "module.h"
#include "module_path.h"
#include "registration_table.h"

namespace zummer {
namespace {

class UniqueKey {
public:
    UniqueKey() = default;
    UniqueKey(const UniqueKey&) = delete;
    UniqueKey& operator=(const UniqueKey&) = delete;
    ~UniqueKey() { if (key_) RegCloseKey(key_); }
    HKEY* put() { return &key_; }
    HKEY get() const { return key_; }
private:
    HKEY key_ = nullptr;
};

bool KeyExists(HKEY root, const wchar_t* key, REGSAM view = 0) {
    UniqueKey hkey;
    return RegOpenKeyExW(root, key, 0, KEY_QUERY_VALUE | view, hkey.put()) == ERROR_SUCCESS;
}

HRESULT DeleteTree(HKEY root, const wchar_t* key) {
    const LONG error = RegDeleteTreeW(root, key);
    return error == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(error);
}

// Deletes the key if it holds no subkey and no value.
HRESULT DeleteIfEmpty(const wchar_t* key) {
    UniqueKey hkey;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ, hkey.put()) != ERROR_SUCCESS) return S_OK;
    DWORD subkeys = 0, values = 0;
    if (RegQueryInfoKeyW(hkey.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                         nullptr, nullptr, nullptr) != ERROR_SUCCESS || subkeys || values)
        return S_OK;
    return HRESULT_FROM_WIN32(RegDeleteKeyW(HKEY_CLASSES_ROOT, key));
}

// The full name of an open key ("\REGISTRY\MACHINE\SOFTWARE\Classes\CLSID"), through ntdll's
// NtQueryKey (KeyNameInformation), looked up at run time; empty where it is missing or fails.
bool KeyName(HKEY key, wchar_t* name, ULONG capacity) {
    using QueryKey = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto query = ntdll ? reinterpret_cast<QueryKey>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryKey")))
                             : nullptr;
    struct { ULONG length; wchar_t text[512]; } info;  // KEY_NAME_INFORMATION
    ULONG size = 0;
    constexpr int kKeyNameInformation = 3;
    if (!query || query(key, kKeyNameInformation, &info, sizeof(info), &size) != 0) return false;
    const ULONG length = info.length / sizeof(wchar_t);
    if (length >= capacity || length >= ARRAYSIZE(info.text)) return false;
    lstrcpynW(name, info.text, length + 1);
    return true;
}

// This build's own view, named by its flag.
#ifdef _WIN64
constexpr REGSAM kOwnViewFlag = KEY_WOW64_64KEY;
#else
constexpr REGSAM kOwnViewFlag = KEY_WOW64_32KEY;
#endif

// Whether a KEY_WOW64_* open relative to HKEY_CLASSES_ROOT stays in the classes that
// HKEY_CLASSES_ROOT stands for. Wine 8 takes such an open to the machine's classes when
// HKEY_CLASSES_ROOT is overridden (RegOverridePredefKey to the user's classes, as a per-user
// registration does), and so does its UnRegisterTypeLib. Seen by opening CLSID with and without
// the flag of this build's own view: both must name the same key.
bool ViewFlagsStayInRoot() {
    UniqueKey plain, flagged;
    const bool plainOpen = RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ, plain.put()) == ERROR_SUCCESS;
    const bool flaggedOpen =
        RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ | kOwnViewFlag, flagged.put()) == ERROR_SUCCESS;
    if (plainOpen != flaggedOpen) return false;
    if (!plainOpen) return true;
    wchar_t plainName[600], flaggedName[600];
    if (!KeyName(plain.get(), plainName, ARRAYSIZE(plainName)) ||
        !KeyName(flagged.get(), flaggedName, ARRAYSIZE(flaggedName)))
        return true;  // no way to tell: as on Windows
    return lstrcmpiW(plainName, flaggedName) == 0;
}

// The other registry view of a key of ours on 64-bit Windows: the 64-bit build names the 32-bit
// view's key by its path (Wow6432Node), which works also in overridden classes; the 32-bit build
// reaches the 64-bit view with KEY_WOW64_64KEY where that flag stays in the root (on 32-bit
// Windows it is ignored and the key is its own, already deleted when this is asked).
class OtherView {
public:
    OtherView()
#ifdef _WIN64
        : reachable_(true) {}
#else
        : reachable_(ViewFlagsStayInRoot()) {}
#endif
    bool Has(const wchar_t* key) const {
        wchar_t path[kKeyCapacity + 16];
        return reachable_ && KeyExists(HKEY_CLASSES_ROOT, Path(path, key), kFlag);
    }
    HRESULT Delete(const wchar_t* key) const {
        wchar_t path[kKeyCapacity + 16];
        if (!Has(key)) return S_OK;
        Path(path, key);
        // RegDeleteTreeW takes no view flag: open the parent in that view and delete below it.
        wchar_t* last = path;
        for (wchar_t* at = path; *at; ++at)
            if (*at == L'\\') last = at;
        *last = L'\0';
        UniqueKey parent;
        LONG error = RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_READ | KEY_WRITE | DELETE | kFlag, parent.put());
        if (error == ERROR_SUCCESS) error = RegDeleteTreeW(parent.get(), last + 1);
        return error == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(error);
    }

private:
#ifdef _WIN64
    static constexpr REGSAM kFlag = 0;
    static wchar_t* Path(wchar_t (&out)[kKeyCapacity + 16], const wchar_t* key) {
        lstrcpyW(out, L"Wow6432Node\\");
        lstrcatW(out, key);
        return out;
    }
#else
    static constexpr REGSAM kFlag = KEY_WOW64_64KEY;
    static wchar_t* Path(wchar_t (&out)[kKeyCapacity + 16], const wchar_t* key) { return lstrcpyW(out, key); }
#endif
    bool reachable_;
};

// What one value of a registry entry held before registration, to put it back on failure.
class SavedValue {
public:
    SavedValue() = default;
    SavedValue(const SavedValue&) = delete;
    SavedValue& operator=(const SavedValue&) = delete;
    ~SavedValue() { if (data_) HeapFree(GetProcessHeap(), 0, data_); }

    // Records the entry's state: the first missing key on its path (created by the write,
    // deleted on undo) or else the value's type and data.
    HRESULT Save(const RegistryEntry& entry) {
        entry_ = &entry;
        createdKey_[0] = L'\0';
        for (int i = 0;; ++i) {
            const wchar_t c = entry.key[i];
            if (c == L'\\' || c == L'\0') {
                if (i >= kKeyCapacity) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
                lstrcpynW(createdKey_, entry.key, i + 1);
                if (!KeyExists(HKEY_CLASSES_ROOT, createdKey_)) return S_OK;
                createdKey_[0] = L'\0';
                if (c == L'\0') break;
            }
        }
        UniqueKey hkey;
        LONG error = RegOpenKeyExW(HKEY_CLASSES_ROOT, entry.key, 0, KEY_QUERY_VALUE, hkey.put());
        if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
        DWORD size = 0;
        error = RegQueryValueExW(hkey.get(), entry.name, nullptr, &type_, nullptr, &size);
        if (error == ERROR_FILE_NOT_FOUND) return S_OK;
        if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
        data_ = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, size ? size : 1));
        if (!data_) return E_OUTOFMEMORY;
        size_ = size;
        error = RegQueryValueExW(hkey.get(), entry.name, nullptr, &type_, data_, &size_);
        existed_ = error == ERROR_SUCCESS;
        return HRESULT_FROM_WIN32(error);
    }

    // Puts back what Save found.
    void Restore() const {
        if (!entry_) return;
        if (createdKey_[0]) {
            RegDeleteTreeW(HKEY_CLASSES_ROOT, createdKey_);
            return;
        }
        UniqueKey hkey;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, entry_->key, 0, KEY_SET_VALUE, hkey.put()) != ERROR_SUCCESS) return;
        if (existed_)
            RegSetValueExW(hkey.get(), entry_->name, 0, type_, data_, size_);
        else
            RegDeleteValueW(hkey.get(), entry_->name);
    }

private:
    const RegistryEntry* entry_ = nullptr;
    wchar_t createdKey_[kKeyCapacity];
    bool existed_ = false;
    DWORD type_ = 0;
    BYTE* data_ = nullptr;
    DWORD size_ = 0;
};

// The registration's undo list: each entry's previous state, restored in reverse order
// unless the registration is committed.
class Undo {
public:
    Undo() = default;
    Undo(const Undo&) = delete;
    Undo& operator=(const Undo&) = delete;
    ~Undo() {
        if (committed_) return;
        for (int i = count_; i-- > 0;) saved_[i].Restore();
    }
    HRESULT Save(const RegistryEntry& entry) {
        if (count_ == RegistryEntries::kCount) return E_UNEXPECTED;
        return saved_[count_++].Save(entry);
    }
    void Commit() { committed_ = true; }
private:
    SavedValue saved_[RegistryEntries::kCount];
    int count_ = 0;
    bool committed_ = false;
};

HRESULT Write(const RegistryEntry& entry) {
    UniqueKey hkey;
    LONG error = RegCreateKeyExW(HKEY_CLASSES_ROOT, entry.key, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                                 nullptr, hkey.put(), nullptr);
    if (error == ERROR_SUCCESS)
        error = RegSetValueExW(hkey.get(), entry.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(entry.data),
                               (lstrlenW(entry.data) + 1) * sizeof(wchar_t));
    return HRESULT_FROM_WIN32(error);
}

// True while the type library's version key holds an entry besides ours (another platform or
// locale) that the other build or another copy still uses; FLAGS and HELPDIR belong to all.
bool OtherTypeLibEntriesLeft(const RegistryKeys& keys) {
    UniqueKey version;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keys.versionKey, 0, KEY_READ, version.put()) != ERROR_SUCCESS) return false;
    wchar_t name[kKeyCapacity];
    for (DWORD i = 0;; ++i) {
        DWORD length = ARRAYSIZE(name);
        if (RegEnumKeyExW(version.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            return false;
        if (lstrcmpiW(name, L"FLAGS") == 0 || lstrcmpiW(name, L"HELPDIR") == 0) continue;
        if (lstrcmpiW(name, L"0") != 0) return true;  // another locale
        UniqueKey locale;
        if (RegOpenKeyExW(version.get(), name, 0, KEY_READ, locale.put()) != ERROR_SUCCESS) continue;
        wchar_t platform[kKeyCapacity];
        for (DWORD j = 0;; ++j) {
            DWORD platformLength = ARRAYSIZE(platform);
            if (RegEnumKeyExW(locale.get(), j, platform, &platformLength, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            if (lstrcmpiW(platform, kPlatformName) != 0) return true;
        }
    }
}

}  // namespace

HRESULT RegisterServer() {
    PathBuffer path, folder;
    HRESULT hr = LoadableModulePath(Module::Handle(), path);
    if (FAILED(hr)) return hr;
    if (!folder.allocated()) return E_OUTOFMEMORY;
    lstrcpyW(folder.get(), path.get());
    for (wchar_t* at = folder.get() + folder.length(); at > folder.get(); --at)
        if (at[-1] == L'\\') { at[-1] = L'\0'; break; }

    // The type library first, from the DLL's own resources: a path it cannot be loaded from
    // fails here, before anything is written.
    ComPtr<ITypeLib> library;
    hr = LoadTypeLibEx(path.get(), REGKIND_NONE, &library);
    if (FAILED(hr)) return hr;

    const RegistryKeys keys;
    const RegistryEntries entries(keys, path.get(), folder.get());
    Undo undo;  // puts back what was there unless every step succeeds
    for (const RegistryEntry& entry : entries) {
        if (entry.writer != Writer::Server) continue;
        hr = undo.Save(entry);
        if (SUCCEEDED(hr)) hr = Write(entry);
        if (FAILED(hr)) return hr;
    }
    for (const RegistryEntry& entry : entries) {
        if (entry.writer != Writer::TypeLibRegistration) continue;
        hr = undo.Save(entry);
        if (FAILED(hr)) return hr;
    }
    // Files the library under this build's platform and registers _ZummerDoc with the
    // automation marshaler.
    hr = RegisterTypeLib(library.Get(), path.get(), nullptr);
    if (FAILED(hr)) return hr;
    undo.Commit();
    return S_OK;
}

HRESULT UnregisterServer() {
    const RegistryKeys keys;
    const OtherView other;
    HRESULT first = S_OK;
    auto note = [&first](HRESULT hr) { if (FAILED(hr) && SUCCEEDED(first)) first = hr; };

    // The type library. UnRegisterTypeLib also removes _ZummerDoc's Interface keys, under Wine
    // from both views: it runs only when no other platform's entry is left, and not where the
    // view flags leave the classes being unregistered. It fails over a broken registration (the
    // registered file gone: 0x80028029; this platform's entry missing: E_INVALIDARG); the
    // removal below then does its part.
    const bool shared = OtherTypeLibEntriesLeft(keys);
    if (!shared && ViewFlagsStayInRoot() && KeyExists(HKEY_CLASSES_ROOT, keys.platformKey))
        UnRegisterTypeLib(LIBID_AddIn, kTypeLibMajor, kTypeLibMinor, kTypeLibLcid, kPlatform);
    note(DeleteTree(HKEY_CLASSES_ROOT, keys.platformKey));
    note(DeleteIfEmpty(keys.localeKey));
    if (!OtherTypeLibEntriesLeft(keys)) {
        note(DeleteTree(HKEY_CLASSES_ROOT, keys.versionKey));
        note(DeleteTree(HKEY_CLASSES_ROOT, keys.interfaceKey));
        // The other build's view, unless its class is still registered there.
        if (!other.Has(keys.classKey)) note(other.Delete(keys.interfaceKey));
        note(DeleteIfEmpty(keys.typeLib));
    }

    // The class in this view; the shared ProgID once no view has the class.
    note(DeleteTree(HKEY_CLASSES_ROOT, keys.classKey));
    const bool classElsewhere = other.Has(keys.classKey);
    if (!classElsewhere) note(DeleteTree(HKEY_CLASSES_ROOT, keys.progId));

    // Done when nothing of ours is left, whatever failed on the way.
    const bool left = KeyExists(HKEY_CLASSES_ROOT, keys.classKey) || KeyExists(HKEY_CLASSES_ROOT, keys.platformKey) ||
                      (!classElsewhere && KeyExists(HKEY_CLASSES_ROOT, keys.progId)) ||
                      (!OtherTypeLibEntriesLeft(keys) && (KeyExists(HKEY_CLASSES_ROOT, keys.versionKey) ||
                                                          KeyExists(HKEY_CLASSES_ROOT, keys.interfaceKey)));
    if (!left) return S_OK;
    return FAILED(first) ? first : E_FAIL;
}

}  // namespace zummer
