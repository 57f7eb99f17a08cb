// The DLL side of the static C runtime stand-in (see crt_startup.c): initialisers before
// DllMain sees the attach, the module's atexit list after DllMain has seen the detach.
#include <windows.h>

int __cdecl StandinStartModule(void);
void __cdecl StandinRunExitList(void);
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

BOOL WINAPI _DllMainCRTStartup(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH && StandinStartModule() != 0) {
        StandinRunExitList();
        return FALSE;
    }
    BOOL result = DllMain(instance, reason, reserved);
    if ((reason == DLL_PROCESS_ATTACH && !result) || reason == DLL_PROCESS_DETACH) StandinRunExitList();
    return result;
}
