// The DLL that needs_dependency.dll imports. Loaded, it says so on standard error, so that a
// test sees a copy planted in the current folder being picked up.
#include <windows.h>

extern "C" __declspec(dllexport) int DependencyMark() { return 1; }

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        char path[MAX_PATH * 4];
        const DWORD length = GetModuleFileNameA(instance, path, sizeof path);
        DWORD written;
        HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
        WriteFile(err, "dependency.dll loaded from ", 27, &written, nullptr);
        WriteFile(err, path, length, &written, nullptr);
        WriteFile(err, "\n", 1, &written, nullptr);
    }
    return TRUE;
}
