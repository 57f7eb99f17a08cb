// Test programs run on a single-threaded apartment, as the host's script thread does.
//
// No test sounds a real tone: every module of the test process that imports KERNEL32!Beep (the
// test program itself, Zummer.dll and the fixtures, whenever they load) has that import pointed
// at a silent stand-in, which a test's own recorder replaces and restores in turn. Set
// ZUMMER_TEST_REAL_TONE=1 to hear the tones on a machine with a speaker.
#include <windows.h>
#include <objbase.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include "owners.h"
#include "shipped_dll.h"

namespace {

BOOL WINAPI SilentBeep(DWORD, DWORD) { return TRUE; }

void Silence(HMODULE module) {
    auto base = reinterpret_cast<const BYTE*>(module);
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    if (nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_IMPORT ||
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT].Size == 0)
        return;  // a module that imports nothing
    test::PatchImport(module, "KERNEL32.dll", "Beep", reinterpret_cast<void*>(&SilentBeep));
}

// ntdll's loader notification (Windows Vista and later, Wine): a module has been mapped and its
// imports bound, before its code runs.
struct LoadedModule {
    ULONG flags;
    const void* fullName;
    const void* baseName;
    void* base;
    ULONG size;
};
constexpr ULONG kModuleLoaded = 1;
using LoaderNotification = VOID(CALLBACK*)(ULONG reason, const LoadedModule* module, void* context);
using RegisterLoaderNotification = LONG(NTAPI*)(ULONG flags, LoaderNotification notify, void* context, void** cookie);

VOID CALLBACK OnModuleLoaded(ULONG reason, const LoadedModule* module, void*) {
    if (reason == kModuleLoaded && module) Silence(static_cast<HMODULE>(module->base));
}

void SilenceTones() {
    const char* real = std::getenv("ZUMMER_TEST_REAL_TONE");
    if (real && std::strcmp(real, "1") == 0) return;
    Silence(GetModuleHandleW(nullptr));
    if (HMODULE zummer = GetModuleHandleW(L"Zummer.dll")) Silence(zummer);
    auto registerNotification = reinterpret_cast<RegisterLoaderNotification>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "LdrRegisterDllNotification")));
    void* cookie = nullptr;
    if (registerNotification) registerNotification(0, OnModuleLoaded, nullptr, &cookie);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    SilenceTones();
    const zummer::ComScope com(COINIT_APARTMENTTHREADED);
    if (!com.initialized()) return 2;
    return RUN_ALL_TESTS();
}
