#include "registration.h"

#include <oleauto.h>

#include "AddIn.h"
#include "com_util.h"
#include "contract.h"
#include "module.h"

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

// A registry key path under HKEY_CLASSES_ROOT, built from parts.
struct KeyName {
    wchar_t text[128];
    KeyName(const wchar_t* first, const wchar_t* second = nullptr, const wchar_t* third = nullptr) {
        text[0] = L'\0';
        const wchar_t* parts[] = {first, second, third};
        for (const wchar_t* part : parts) {
            if (!part) continue;
            if (text[0]) lstrcatW(text, L"\\");
            lstrcatW(text, part);
        }
    }
};

// A GUID in registry form: upper case, braces.
struct GuidText {
    wchar_t text[39];
    explicit GuidText(REFGUID guid) { StringFromGUID2(guid, text, ARRAYSIZE(text)); }
};

// The longest path Windows knows, in characters.
constexpr DWORD kMaxPath = 32768;

// HKCR\<key>, value <name> (null: the default value) = <data>; creates the key if missing.
HRESULT WriteValue(const KeyName& key, const wchar_t* name, const wchar_t* data) {
    UniqueKey hkey;
    LONG error = RegCreateKeyExW(HKEY_CLASSES_ROOT, key.text, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_SET_VALUE, nullptr, hkey.put(), nullptr);
    if (error == ERROR_SUCCESS)
        error = RegSetValueExW(hkey.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(data),
                               (lstrlenW(data) + 1) * sizeof(wchar_t));
    return HRESULT_FROM_WIN32(error);
}

HRESULT DeleteTree(const KeyName& key) {
    LONG error = RegDeleteTreeW(HKEY_CLASSES_ROOT, key.text);
    return error == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(error);
}

// Appends `value` in lower-case hexadecimal, as the type library's version key spells it.
wchar_t* AppendHex(wchar_t* at, unsigned value) {
    wchar_t digits[8];
    int n = 0;
    do {
        digits[n++] = L"0123456789abcdef"[value % 16];
        value /= 16;
    } while (value);
    while (n) *at++ = digits[--n];
    *at = L'\0';
    return at;
}

bool TypeLibRegistered() {
    wchar_t version[16];  // "1b.0"
    wchar_t* end = AppendHex(version, kTypeLibMajor);
    *end++ = L'.';
    AppendHex(end, kTypeLibMinor);
    UniqueKey hkey;
    return RegOpenKeyExW(HKEY_CLASSES_ROOT, KeyName(L"TypeLib", GuidText(LIBID_AddIn).text, version).text, 0,
                         KEY_READ, hkey.put()) == ERROR_SUCCESS;
}

}  // namespace

HRESULT RegisterServer() {
    wchar_t path[kMaxPath];
    const DWORD length = GetModuleFileNameW(Module::Handle(), path, kMaxPath);
    if (length == 0 || length >= kMaxPath) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    const GuidText clsid(CLSID_ZummerDoc);
    const GuidText libid(LIBID_AddIn);

    HRESULT hr = WriteValue(KeyName(kProgId, L"CLSID"), nullptr, clsid.text);
    if (SUCCEEDED(hr)) hr = WriteValue(KeyName(L"CLSID", clsid.text, L"InprocServer32"), nullptr, path);
    if (SUCCEEDED(hr))
        hr = WriteValue(KeyName(L"CLSID", clsid.text, L"InprocServer32"), L"ThreadingModel", kThreadingModel);
    if (SUCCEEDED(hr)) hr = WriteValue(KeyName(L"CLSID", clsid.text, L"ProgID"), nullptr, kProgId);
    if (SUCCEEDED(hr)) hr = WriteValue(KeyName(L"CLSID", clsid.text, L"TypeLib"), nullptr, libid.text);
    if (FAILED(hr)) return hr;

    // The type library from the DLL's own resources, registered with the DLL's full path;
    // this also registers _ZummerDoc with the automation marshaler.
    ComPtr<ITypeLib> library;
    hr = LoadTypeLibEx(path, REGKIND_NONE, &library);
    if (FAILED(hr)) return hr;
    return RegisterTypeLib(library.Get(), path, nullptr);
}

HRESULT UnregisterServer() {
    // The entry this build's RegisterTypeLib wrote: win32 or win64 under the version key.
#ifdef _WIN64
    constexpr SYSKIND kOwnPlatform = SYS_WIN64;
#else
    constexpr SYSKIND kOwnPlatform = SYS_WIN32;
#endif
    HRESULT hr = S_OK;
    if (TypeLibRegistered())
        hr = UnRegisterTypeLib(LIBID_AddIn, kTypeLibMajor, kTypeLibMinor, kTypeLibLcid, kOwnPlatform);
    if (FAILED(hr)) return hr;
    hr = DeleteTree(KeyName(kProgId));
    if (FAILED(hr)) return hr;
    return DeleteTree(KeyName(L"CLSID", GuidText(CLSID_ZummerDoc).text));
}

}  // namespace zummer
