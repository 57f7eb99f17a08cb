// Access to the shipped Zummer.dll (built beside the test programs) the way the system uses it.
#pragma once

#include <windows.h>

#include <string>

namespace test {

// Full path of Zummer.dll in the folder of the running test program.
std::wstring ShippedDllPath();

// The two entry points through which COM (or a host) uses a loaded in-process server.
using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using CanUnloadNowFn = HRESULT(STDAPICALLTYPE*)();
struct DllEntryPoints {
    GetClassObjectFn getClassObject = nullptr;
    CanUnloadNowFn canUnloadNow = nullptr;
};
// The entry points that `module` exports; null for each one it lacks, both null for no module.
DllEntryPoints FindEntryPoints(HMODULE module);

// Runs `regsvr32.exe /s [extra] "<dll>"` and returns its exit code (0: success).
DWORD RunRegsvr32(const std::wstring& dll, const wchar_t* extraSwitch = nullptr);

// Registers the shipped DLL with regsvr32, as an installer does; true on success.
bool RegisterShippedDll();

// Copies `dll` to C:\zummer-test\<x86|x64>\ (this program's bitness), a folder inside the Wine
// prefix whose path is ASCII wherever the build is, and returns the copy's path ("" on failure).
// Wine's typelib marshaler reads a registered type library's path through the ANSI code page, so
// a test that marshals across apartments registers the DLL from such a copy: a build folder with,
// say, Cyrillic letters in its path would otherwise fail with TYPE_E_CANTLOADLIBRARY.
std::wstring CopyIntoPrefix(const std::wstring& dll);

// Registers a copy of the shipped DLL made by CopyIntoPrefix; returns its path ("" on failure).
std::wstring RegisterShippedDllFromPrefix();

// Points the import-table slot `module`!`dll`!`function` at `replacement`; returns the
// previous target, or null when the module does not import that function.
void* PatchImport(HMODULE module, const char* dll, const char* function, void* replacement);

// Records KERNEL32!Beep calls made by the shipped DLL loaded in this process: installs itself
// in the DLL's import table on construction and restores the slot on destruction.
class BeepRecorder {
public:
    explicit BeepRecorder(HMODULE zummer);
    ~BeepRecorder();
    BeepRecorder(const BeepRecorder&) = delete;
    BeepRecorder& operator=(const BeepRecorder&) = delete;
    bool installed() const { return original_ != nullptr; }
    LONG count() const;
    DWORD lastFrequency() const;
    DWORD lastDuration() const;
    void reset();

private:
    HMODULE module_;
    void* original_;
};

}  // namespace test
