// The add-in's DLL file as the tool meets it: its path, its kind and bitness, how it is loaded,
// and the registry views of this process's bitness and of the other one.
#pragma once

#include <string>

#include "host.h"

namespace host {

constexpr bool k64Bit = sizeof(void*) == 8;
// The registry view of the other bitness, seen from this process.
constexpr REGSAM kOtherView = k64Bit ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;
constexpr wchar_t kUserClasses[] = L"Software\\Classes";     // under HKEY_CURRENT_USER
constexpr wchar_t kMachineClasses[] = L"Software\\Classes";  // under HKEY_LOCAL_MACHINE

// "32-bit" or "64-bit": the programs and DLLs this build of addin-host drives, and the others.
const wchar_t* OwnBitness();
const wchar_t* OtherBitness();
// The addin-host that drives DLLs of the other bitness, as the release names it.
const wchar_t* OtherHost();
// Whether this Windows has a registry view of the other bitness (a 32-bit Windows has none).
bool HasOtherView();

// Closes the key it holds.
class Key {
public:
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { if (key_) RegCloseKey(key_); }
    HKEY get() const { return key_; }
    HKEY* put() { return &key_; }
private:
    HKEY key_ = nullptr;
};

// A string value (REG_SZ, or REG_EXPAND_SZ expanded) of any length; empty when there is none.
std::wstring ReadString(HKEY root, const std::wstring& key, const wchar_t* value, REGSAM view = 0);

// The full path of a file name, of any length; throws Failure (exit 2) when there is none.
std::wstring FullPath(const std::wstring& name);
std::wstring ModuleFile(HMODULE module);

// Throws Failure unless the file is a DLL of this bitness: missing (2), a folder or not a DLL (3),
// another machine (4).
void CheckImage(const std::wstring& path);

// Loads an add-in DLL by its full path. Its own folder and the system's folders are searched for
// the DLLs it needs, never the current folder. Throws Failure (exit 6) when it cannot be loaded.
HMODULE LoadDll(const std::wstring& path);

template <class Function>
Function Export(HMODULE module, const char* name) {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace host
