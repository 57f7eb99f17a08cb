#include "registration.h"

#include <oleauto.h>

#include "AddIn.h"
#include "contract.h"
#include "module.h"
#include "module_path.h"
#include "owners.h"
#include "registration_table.h"
#include "registry_views.h"

namespace zummer {
namespace {

HRESULT DeleteTree(HKEY root, const wchar_t* key) {
    const LONG error = RegDeleteTreeW(root, key);
    return error == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(error);
}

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

// Whether the entry's value holds the entry's data (letter case aside, as in a GUID). The
// entries removed by value hold short texts.
bool ValueHolds(const RegistryEntry& entry) {
    wchar_t value[kKeyCapacity];
    DWORD size = sizeof(value);
    return RegGetValueW(HKEY_CLASSES_ROOT, entry.key, entry.name, RRF_RT_REG_SZ, nullptr, value, &size) ==
               ERROR_SUCCESS &&
           lstrcmpiW(value, entry.data) == 0;
}

HRESULT DeleteValue(const RegistryEntry& entry) {
    UniqueKey key;
    LONG error = Open(entry.key, KEY_SET_VALUE, key);
    if (error == ERROR_SUCCESS) error = RegDeleteValueW(key.get(), entry.name);
    return error == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(error);
}

// Deletes `from` and the keys above it up to `owner`, each once it holds no subkey and no
// value, and stops at the first that holds something; a key already missing is passed over.
HRESULT DeleteEmptyKeys(const wchar_t* from, const wchar_t* owner) {
    wchar_t path[kKeyCapacity];
    lstrcpynW(path, from, kKeyCapacity);
    while (IsWithin(path, owner)) {
        UniqueKey key;
        const LONG error = Open(path, KEY_READ, key);
        if (error == ERROR_SUCCESS) {
            DWORD subkeys = 0, values = 0;
            if (RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                                 nullptr, nullptr, nullptr) != ERROR_SUCCESS || subkeys || values)
                return S_OK;
            key.reset();
            const LONG deleted = RegDeleteKeyW(HKEY_CLASSES_ROOT, path);
            if (deleted != ERROR_SUCCESS) return HRESULT_FROM_WIN32(deleted);
        } else if (error != ERROR_FILE_NOT_FOUND) {
            return S_OK;
        }
        if (!CutLast(path)) break;
    }
    return S_OK;
}

// Unregistration, entry by entry (see Removal), with what it has found out on the way.
class Removing {
public:
    explicit Removing(const RegistryKeys& keys)
        : keys_(keys), viewFlagsStay_(ViewFlagsStayInRoot()), other_(viewFlagsStay_),
          otherPlatforms_(OtherTypeLibEntriesLeft(keys)) {}

    // True while another platform or locale of the type library is registered.
    bool otherPlatforms() const { return otherPlatforms_; }
    // Whether the view flags stay in the classes being unregistered (ViewFlagsStayInRoot).
    bool viewFlagsStay() const { return viewFlagsStay_; }

    // Whether the entry stays for another user of it.
    bool Kept(const RegistryEntry& entry) const {
        switch (entry.removal.sharedWith) {
        case SharedWith::Nobody: return false;
        case SharedWith::OtherPlatforms: return otherPlatforms_;
        case SharedWith::OtherView: return other_.Has(keys_.classKey) && other_.SharesKey(entry.removal.owner);
        }
        return false;
    }

    // Takes the entry back; false where it is still there, after a failure.
    bool TakeBack(const RegistryEntry& entry) {
        const Removal& removal = entry.removal;
        if (!removal.key) {
            if (!ValueHolds(entry)) return true;  // another class's, or gone
            if (FAILED(Note(DeleteValue(entry)))) return false;
            Note(DeleteEmptyKeys(entry.key, removal.owner));
            return true;
        }
        if (Gone(removal.key)) return true;
        if (FAILED(Note(DeleteTree(HKEY_CLASSES_ROOT, removal.key)))) return false;
        if (gone_ < RegistryEntries::kCount) goneKeys_[gone_++] = removal.key;
        // The system's type-library registration writes these into the other view as well
        // (Wine's 64-bit one does): that copy goes too, unless the other build's class is there.
        if (entry.writer == Writer::TypeLibRegistration && entry.view == View::Own && !other_.Has(keys_.classKey))
            Note(other_.Delete(removal.key));
        wchar_t parent[kKeyCapacity];
        lstrcpynW(parent, removal.key, kKeyCapacity);
        if (CutLast(parent)) Note(DeleteEmptyKeys(parent, removal.owner));
        return true;
    }

    // The first failure met, or S_OK.
    HRESULT first() const { return first_; }

private:
    HRESULT Note(HRESULT hr) {
        if (FAILED(hr) && SUCCEEDED(first_)) first_ = hr;
        return hr;
    }
    // Whether `key` lies in a key deleted already (the entries of one key follow each other).
    bool Gone(const wchar_t* key) const {
        for (int i = 0; i < gone_; ++i)
            if (IsWithin(key, goneKeys_[i])) return true;
        return false;
    }

    const RegistryKeys& keys_;
    const bool viewFlagsStay_;
    const OtherView other_;
    const bool otherPlatforms_;
    HRESULT first_ = S_OK;
    const wchar_t* goneKeys_[RegistryEntries::kCount] = {};
    int gone_ = 0;
};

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
    // Removal reads no module path or folder: the entries that hold them go with their keys.
    const RegistryEntries entries(keys, L"", L"");
    Removing removing(keys);

    // The type library. UnRegisterTypeLib also removes _ZummerDoc's Interface keys, under Wine
    // from both views: it runs only when no other platform's entry is left, and not where the
    // view flags leave the classes being unregistered. It fails over a broken registration (the
    // registered file gone: 0x80028029; this platform's entry missing: E_INVALIDARG); the
    // removal below then does its part.
    if (!removing.otherPlatforms() && removing.viewFlagsStay() && KeyExists(HKEY_CLASSES_ROOT, keys.platformKey))
        UnRegisterTypeLib(LIBID_AddIn, kTypeLibMajor, kTypeLibMinor, kTypeLibLcid, kPlatform);

    // The entries in the reverse order of the table, so that the ProgID comes once this view's
    // class is gone (on 32-bit Windows, which has one view, the "other view" is this one). Done
    // when no entry of ours is left, whatever else failed on the way.
    bool left = false;
    for (const RegistryEntry* entry = entries.end(); entry-- != entries.begin();)
        if (!removing.Kept(*entry) && !removing.TakeBack(*entry)) left = true;
    return left ? removing.first() : S_OK;
}

}  // namespace zummer
