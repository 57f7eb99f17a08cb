// The program side of the static C runtime stand-in (see crt_startup.c): the arguments from
// ucrtbase.dll, main or wmain, then ucrtbase's exit with what it returned.
#include <windows.h>

int __cdecl StandinStartModule(void);
void __cdecl StandinRunExitList(void);

// ucrtbase.dll's own start-up functions (the UCRT's, documented with its start-up code).
__declspec(dllimport) int __cdecl _configure_wide_argv(int mode);
__declspec(dllimport) int __cdecl _configure_narrow_argv(int mode);
__declspec(dllimport) int* __cdecl __p___argc(void);
__declspec(dllimport) wchar_t*** __cdecl __p___wargv(void);
__declspec(dllimport) char*** __cdecl __p___argv(void);
__declspec(dllimport) void __cdecl exit(int code);

int __cdecl wmain(int argc, wchar_t** argv);
int __cdecl main(int argc, char** argv);

int __cdecl wmainCRTStartup(void) {
    if (StandinStartModule() != 0 || _configure_wide_argv(1) != 0) exit(255);
    int code = wmain(*__p___argc(), *__p___wargv());
    StandinRunExitList();
    exit(code);
    return code;
}

int __cdecl mainCRTStartup(void) {
    if (StandinStartModule() != 0 || _configure_narrow_argv(1) != 0) exit(255);
    int code = main(*__p___argc(), *__p___argv());
    StandinRunExitList();
    exit(code);
    return code;
}
