// The add-in's DLL file as the tool meets it: its path, its kind and bitness, how it is loaded,
// and the bitness of this process and of the other one.
#pragma once

#include <string>

#include "host.h"
#include "registry.h"

namespace host {

// "32-bit" or "64-bit": the programs and DLLs this build of addin-host drives, and the others.
const wchar_t* OwnBitness();
const wchar_t* OtherBitness();
// The addin-host that drives DLLs of the other bitness, as the release names it.
const wchar_t* OtherHost();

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

// The DllRegisterServer of an add-in DLL, checked and loaded by its full path (CheckImage,
// LoadDll); the module stays loaded for the whole run. Throws Failure (exit 3) when it has none.
using RegisterServerFunction = HRESULT(STDAPICALLTYPE*)();
RegisterServerFunction LoadRegisterServer(const std::wstring& path);

// Asks oleaut32 to register type libraries below a redirected HKEY_CLASSES_ROOT, as they follow
// it only once asked to (Windows Vista and later). False where oleaut32 cannot (Wine's).
bool EnablePerUserTypeLibraries();

}  // namespace host
