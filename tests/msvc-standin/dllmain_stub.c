// The DllMain of a DLL that has none of its own, as Visual C++'s runtime supplies one: taken from
// the library only when the DLL defines no DllMain.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
