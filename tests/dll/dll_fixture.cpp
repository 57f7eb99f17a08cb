/*
 * Turns registry contents, GUIDs and names into wide strings that tests can compare, and loads the
 * shipped DLL. ReadTree opens a key and passes it to ReadInto, which lists the values, then
 * recurses into the subkeys, adding to one map under a growing path prefix. A key or value that
 * cannot be opened or read gives an empty or shorter result, not an error.
 */
#include "dll_fixture.h"

#include <algorithm>
#include <cwctype>

#include "owners.h"

namespace test {

std::wstring GuidText(REFGUID guid) {
    // A braced GUID is 38 characters, plus the terminator.
    wchar_t text[39];
    StringFromGUID2(guid, text, 39);
    return text;
}

std::wstring Lower(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return std::towlower(c); });
    return text;
}

bool KeyExists(HKEY root, const std::wstring& key) { return zummer::KeyExists(root, key.c_str()); }

std::wstring ReadString(HKEY root, const std::wstring& key, const wchar_t* value) {
    wchar_t data[1024];
    DWORD size = sizeof(data);
    if (RegGetValueW(root, key.c_str(), value, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS) return {};
    return data;
}

static void ReadInto(HKEY key, const std::wstring& prefix, RegistryPicture& out) {
    wchar_t name[256];
    BYTE data[2048];
    for (DWORD i = 0;; ++i) {
        // Both lengths go in as capacity and come back as size used, so they are reset every
        // round.
        DWORD nameLength = 256, type = 0, size = sizeof(data);
        if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
        std::wstring text = type == REG_SZ ? std::wstring(reinterpret_cast<wchar_t*>(data)) : L"<binary>";
        out[prefix + L"|" + name] = text;
    }
    for (DWORD i = 0;; ++i) {
        DWORD nameLength = 256;
        if (RegEnumKeyExW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        zummer::UniqueKey sub;
        if (RegOpenKeyExW(key, name, 0, KEY_READ, sub.put()) == ERROR_SUCCESS) {
            // Recorded before the recursion, so an empty subkey still shows: A with subkey B
            // holding v gives "A\B" and "A\B|v".
            out[prefix + L"\\" + name] = L"<key>";
            ReadInto(sub.get(), prefix + L"\\" + name, out);
        }
    }
}

RegistryPicture ReadTree(HKEY root, const std::wstring& key) {
    RegistryPicture picture;
    zummer::UniqueKey h;
    if (RegOpenKeyExW(root, key.c_str(), 0, KEY_READ, h.put()) != ERROR_SUCCESS) return picture;
    ReadInto(h.get(), key, picture);
    return picture;
}

HMODULE ShippedModule() {
    // Loaded by the first call; later calls return the same handle.
    static HMODULE module = LoadLibraryW(ShippedDllPath().c_str());
    return module;
}

}  // namespace test
