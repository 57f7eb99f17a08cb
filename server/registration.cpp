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
    void reset() {
        if (key_) RegCloseKey(key_);
        key_ = nullptr;
    }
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
    // Whether `key` of this view and the other view's are one key, as a ProgID is on Windows.
    // Wine keeps the user's classes of the two views apart, each build with its own ProgID key.
    // Told by the names of the keys as opened; where either is missing or a name cannot be read,
    // the key counts as shared, as on Windows.
    bool SharesKey(const wchar_t* key) const {
        wchar_t path[kKeyCapacity + 16];
        UniqueKey own, other;
        if (!reachable_ || RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_QUERY_VALUE, own.put()) != ERROR_SUCCESS ||
            RegOpenKeyExW(HKEY_CLASSES_ROOT, Path(path, key), 0, KEY_QUERY_VALUE | kFlag, other.put()) != ERROR_SUCCESS)
            return reachable_;
        wchar_t ownName[600], otherName[600];
        if (!KeyName(own.get(), ownName, ARRAYSIZE(ownName)) || !KeyName(other.get(), otherName, ARRAYSIZE(otherName)))
            return true;
        return lstrcmpiW(ownName, otherName) == 0;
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

// Opens `path` below HKEY_CLASSES_ROOT; ERROR_FILE_NOT_FOUND where it does not exist.
LONG Open(const wchar_t* path, REGSAM access, UniqueKey& key) {
    return RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, access, key.put());
}

// Whether `key` is `ancestor` or lies below it.
bool IsWithin(const wchar_t* key, const wchar_t* ancestor) {
    const int length = lstrlenW(ancestor);
    if (!length || lstrlenW(key) < length || (key[length] != L'\0' && key[length] != L'\\')) return false;
    return CompareStringOrdinal(key, length, ancestor, length, TRUE) == CSTR_EQUAL;
}

// What one value of a registry entry held before registration, to put it back on failure.
class SavedValue {
public:
    SavedValue() = default;
    SavedValue(const SavedValue&) = delete;
    SavedValue& operator=(const SavedValue&) = delete;
    ~SavedValue() { if (data_) HeapFree(GetProcessHeap(), 0, data_); }

    // Records that `path`, whose key is missing, is created by the registration: the first
    // missing key on the path, deleted on undo. A key's ancestors exist whenever it does, so they are tried
    // from the nearest one up.
    HRESULT SaveMissing(const wchar_t* path) {
        int end = lstrlenW(path);
        if (end >= kKeyCapacity) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
        lstrcpyW(createdKey_, path);
        for (int at = end; at-- > 0;) {
            if (createdKey_[at] != L'\\') continue;
            createdKey_[at] = L'\0';
            UniqueKey parent;
            const LONG error = Open(createdKey_, KEY_QUERY_VALUE, parent);
            if (error == ERROR_SUCCESS) {
                createdKey_[at] = L'\\';
                createdKey_[end] = L'\0';
                return S_OK;
            }
            if (error != ERROR_FILE_NOT_FOUND) {
                createdKey_[0] = L'\0';
                return HRESULT_FROM_WIN32(error);
            }
            end = at;
        }
        return S_OK;  // a key right below the root
    }

    // Records the value `name` of the open `key` as it is.
    HRESULT SaveValue(HKEY key, const wchar_t* name) {
        name_ = name;
        BYTE local[512];  // most values of ours; a longer one is read into the heap
        DWORD size = sizeof(local);
        LONG error = RegQueryValueExW(key, name, nullptr, &type_, local, &size);
        if (error == ERROR_FILE_NOT_FOUND) return S_OK;  // undo deletes the value
        const BYTE* read = local;
        while (error == ERROR_MORE_DATA) {
            if (data_) HeapFree(GetProcessHeap(), 0, data_);
            data_ = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, size));
            if (!data_) return E_OUTOFMEMORY;
            error = RegQueryValueExW(key, name, nullptr, &type_, data_, &size);
            read = data_;
        }
        if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
        if (read == local) {
            data_ = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), 0, size ? size : 1));
            if (!data_) return E_OUTOFMEMORY;
            CopyMemory(data_, local, size);
        }
        size_ = size;
        existed_ = true;
        return S_OK;
    }

    void SetKey(const wchar_t* key) { key_ = key; }

    // The key that undo deletes, or empty.
    const wchar_t* created() const { return createdKey_; }

    // Whether the value holds `data` as a REG_SZ already.
    bool Holds(const wchar_t* data) const {
        const DWORD bytes = (lstrlenW(data) + 1) * sizeof(wchar_t);
        return existed_ && type_ == REG_SZ && size_ == bytes && RtlEqualMemory(data_, data, bytes);
    }

    // Puts back what was saved.
    void Restore() const {
        if (createdKey_[0]) {
            RegDeleteTreeW(HKEY_CLASSES_ROOT, createdKey_);
            return;
        }
        if (!key_) return;
        UniqueKey hkey;
        if (Open(key_, KEY_SET_VALUE, hkey) != ERROR_SUCCESS) return;
        if (existed_)
            RegSetValueExW(hkey.get(), name_, 0, type_, data_, size_);
        else
            RegDeleteValueW(hkey.get(), name_);
    }

private:
    const wchar_t* key_ = nullptr;
    const wchar_t* name_ = nullptr;
    wchar_t createdKey_[kKeyCapacity] = {};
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

    // Records the entry's state before it is written. `key` is open on the entry's key, or else
    // null: where the key exists, it is opened with `access` and left open for the write. Where
    // the entry lies in a key that this registration creates (or found missing for an earlier
    // entry), undoing that key covers it and nothing is read. `*unchanged` (where given) tells
    // that the entry holds its data already.
    HRESULT Save(const RegistryEntry& entry, REGSAM access, UniqueKey& key, bool* unchanged = nullptr) {
        if (unchanged) *unchanged = false;
        for (int i = 0; i < count_; ++i)
            if (IsWithin(entry.key, saved_[i].created())) return S_OK;
        if (count_ == RegistryEntries::kCount) return E_UNEXPECTED;
        SavedValue& saved = saved_[count_++];
        if (!key.get()) {
            const LONG error = Open(entry.key, access, key);
            if (error == ERROR_FILE_NOT_FOUND) return saved.SaveMissing(entry.key);
            if (error != ERROR_SUCCESS) return HRESULT_FROM_WIN32(error);
        }
        saved.SetKey(entry.key);
        const HRESULT hr = saved.SaveValue(key.get(), entry.name);
        if (unchanged) *unchanged = SUCCEEDED(hr) && saved.Holds(entry.data);
        return hr;
    }
    void Commit() { committed_ = true; }

private:
    SavedValue saved_[RegistryEntries::kCount];
    int count_ = 0;
    bool committed_ = false;
};

// Writes the entry's data, through `key` where it is open on the entry's key.
HRESULT Write(const RegistryEntry& entry, UniqueKey& key) {
    LONG error = ERROR_SUCCESS;
    if (!key.get())
        error = RegCreateKeyExW(HKEY_CLASSES_ROOT, entry.key, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, key.put(), nullptr);
    if (error == ERROR_SUCCESS)
        error = RegSetValueExW(key.get(), entry.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(entry.data),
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

// Whether the ProgID's CLSID names this class (in any letter case).
bool ProgIdNamesThisClass(const RegistryKeys& keys) {
    wchar_t clsid[40];
    DWORD size = sizeof(clsid);
    return RegGetValueW(HKEY_CLASSES_ROOT, keys.progIdClsid, nullptr, RRF_RT_REG_SZ, nullptr, clsid, &size) ==
               ERROR_SUCCESS &&
           lstrcmpiW(clsid, keys.clsid) == 0;
}

// Removes what registration writes under the ProgID (its CLSID value) where it names this class,
// and the CLSID and ProgID keys once nothing else is in them. A ProgID that names another class
// belongs to another product; so does anything else under ours (a CurVer key, a description).
HRESULT RemoveProgId(const RegistryKeys& keys) {
    if (!ProgIdNamesThisClass(keys)) return S_OK;
    UniqueKey clsid;
    LONG error = RegOpenKeyExW(HKEY_CLASSES_ROOT, keys.progIdClsid, 0, KEY_SET_VALUE, clsid.put());
    if (error == ERROR_SUCCESS) error = RegDeleteValueW(clsid.get(), nullptr);
    if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) return HRESULT_FROM_WIN32(error);
    HRESULT hr = DeleteIfEmpty(keys.progIdClsid);
    if (SUCCEEDED(hr)) hr = DeleteIfEmpty(keys.progId);
    return hr;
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
    // Each step costs a call to the registry (under Wine a round trip to its server): a key is
    // opened once for the entries of it that follow each other in the table, an entry is read
    // only where undoing it needs its value, and written only where it changes.
    Undo undo;  // puts back what was there unless every step succeeds
    UniqueKey key;
    const wchar_t* keyName = nullptr;  // the entry key that `key` is open on
    for (const RegistryEntry& entry : entries) {
        if (entry.writer != Writer::Server) continue;
        if (entry.key != keyName) key.reset();
        keyName = entry.key;
        bool unchanged = false;
        hr = undo.Save(entry, KEY_QUERY_VALUE | KEY_SET_VALUE, key, &unchanged);
        if (SUCCEEDED(hr) && !unchanged) hr = Write(entry, key);
        if (FAILED(hr)) return hr;
    }
    key.reset();
    keyName = nullptr;
    for (const RegistryEntry& entry : entries) {
        if (entry.writer != Writer::TypeLibRegistration) continue;
        if (entry.key != keyName) key.reset();
        keyName = entry.key;
        hr = undo.Save(entry, KEY_QUERY_VALUE, key);
        if (FAILED(hr)) return hr;
    }
    key.reset();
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

    // The class in this view; the ProgID once no view that shares it has the class.
    note(DeleteTree(HKEY_CLASSES_ROOT, keys.classKey));
    const bool progIdInUse = other.Has(keys.classKey) && other.SharesKey(keys.progId);
    if (!progIdInUse) note(RemoveProgId(keys));

    // Done when nothing of ours is left, whatever failed on the way.
    const bool left = KeyExists(HKEY_CLASSES_ROOT, keys.classKey) || KeyExists(HKEY_CLASSES_ROOT, keys.platformKey) ||
                      (!progIdInUse && ProgIdNamesThisClass(keys)) ||
                      (!OtherTypeLibEntriesLeft(keys) && (KeyExists(HKEY_CLASSES_ROOT, keys.versionKey) ||
                                                          KeyExists(HKEY_CLASSES_ROOT, keys.interfaceKey)));
    if (!left) return S_OK;
    return FAILED(first) ? first : E_FAIL;
}

}  // namespace zummer
