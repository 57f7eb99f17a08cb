// Access to the shipped Zummer.dll (built beside the test programs) the way the system uses it.
#pragma once

#include <windows.h>

#include <string>

namespace test {

// Full path of Zummer.dll in the folder of the running test program.
std::wstring ShippedDllPath();

// Runs `regsvr32.exe /s [extra] "<dll>"` and returns its exit code (0: success).
DWORD RunRegsvr32(const std::wstring& dll, const wchar_t* extraSwitch = nullptr);

// Registers the shipped DLL with regsvr32, as an installer does; true on success.
bool RegisterShippedDll();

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
