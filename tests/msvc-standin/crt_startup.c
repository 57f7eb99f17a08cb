// A stand-in for what Visual C++'s static C runtime (libcmt) puts into every DLL and program,
// for test builds with clang-cl over Wine's headers and import libraries, which have no static
// runtime. Never shipped: a real Visual C++ build links Microsoft's libcmt instead.
//
// It runs the C and C++ initialisers (.CRT$XI*, .CRT$XC*), keeps the atexit list, sets up the
// /GS cookie and calls DllMain or wmain/main. The C library itself is ucrtbase.dll's.
#include <windows.h>
#include <intrin.h>

typedef void(__cdecl* PVFV)(void);
typedef int(__cdecl* PIFV)(void);

#pragma section(".CRT$XIA", long, read)
#pragma section(".CRT$XIZ", long, read)
#pragma section(".CRT$XCA", long, read)
#pragma section(".CRT$XCZ", long, read)
__declspec(allocate(".CRT$XIA")) PIFV __xi_a[] = {0};
__declspec(allocate(".CRT$XIZ")) PIFV __xi_z[] = {0};
__declspec(allocate(".CRT$XCA")) PVFV __xc_a[] = {0};
__declspec(allocate(".CRT$XCZ")) PVFV __xc_z[] = {0};
#pragma comment(linker, "/merge:.CRT=.rdata")

// Floating-point code references it; its presence is all that matters.
int _fltused = 0x9875;

// ---- /GS ----
#ifdef _WIN64
#define DEFAULT_COOKIE ((UINT_PTR)0x00002B992DDFA232ull)
#else
#define DEFAULT_COOKIE ((UINT_PTR)0xBB40E64Eu)
#endif
UINT_PTR __security_cookie = DEFAULT_COOKIE;
UINT_PTR __security_cookie_complement = ~DEFAULT_COOKIE;

void __cdecl __security_init_cookie(void) {
    if (__security_cookie != DEFAULT_COOKIE) return;
    FILETIME time;
    LARGE_INTEGER counter;
    GetSystemTimeAsFileTime(&time);
    QueryPerformanceCounter(&counter);
    UINT_PTR cookie = ((UINT_PTR)time.dwHighDateTime << 16) ^ time.dwLowDateTime;
    cookie ^= GetCurrentThreadId() ^ ((UINT_PTR)GetCurrentProcessId() << 8) ^ GetTickCount();
    cookie ^= (UINT_PTR)counter.QuadPart ^ (UINT_PTR)&cookie;
#ifdef _WIN64
    cookie &= 0x0000FFFFFFFFFFFFull;
#endif
    if (cookie == DEFAULT_COOKIE || cookie == 0) cookie = DEFAULT_COOKIE ^ 0x4711;
    __security_cookie = cookie;
    __security_cookie_complement = ~cookie;
}

void __fastcall __security_check_cookie(UINT_PTR cookie) {
    if (cookie != __security_cookie) __fastfail(2 /* FAST_FAIL_STACK_COOKIE_CHECK_FAILURE */);
}

void __cdecl __report_rangecheckfailure(void) { __fastfail(8 /* FAST_FAIL_RANGE_CHECK_FAILURE */); }

// ---- initialisers and atexit ----
static int RunInitialisers(void) {
    for (PIFV* p = __xi_a; p < __xi_z; ++p)
        if (*p && (*p)() != 0) return -1;
    for (PVFV* p = __xc_a; p < __xc_z; ++p)
        if (*p) (*p)();
    return 0;
}

// The functions registered by this module, run in reverse order when it ends (a DLL at its
// detach, a program when its main returns).
// A slim lock needs neither making nor freeing: a DLL loaded and freed again leaves nothing.
static PVFV* exitList;
static size_t exitCount, exitCapacity;
static SRWLOCK exitLock = SRWLOCK_INIT;

int __cdecl atexit(PVFV function) {
    int result = 0;
    AcquireSRWLockExclusive(&exitLock);
    if (exitCount == exitCapacity) {
        size_t capacity = exitCapacity ? exitCapacity * 2 : 32;
        PVFV* grown = exitList ? (PVFV*)HeapReAlloc(GetProcessHeap(), 0, exitList, capacity * sizeof(PVFV))
                               : (PVFV*)HeapAlloc(GetProcessHeap(), 0, capacity * sizeof(PVFV));
        if (!grown) result = -1;
        else { exitList = grown; exitCapacity = capacity; }
    }
    if (result == 0) exitList[exitCount++] = function;
    ReleaseSRWLockExclusive(&exitLock);
    return result;
}

void __cdecl StandinRunExitList(void) {
    for (;;) {
        AcquireSRWLockExclusive(&exitLock);
        PVFV function = exitCount ? exitList[--exitCount] : 0;
        ReleaseSRWLockExclusive(&exitLock);
        if (!function) break;
        function();
    }
    AcquireSRWLockExclusive(&exitLock);
    if (exitList) HeapFree(GetProcessHeap(), 0, exitList);
    exitList = 0;
    exitCapacity = 0;
    ReleaseSRWLockExclusive(&exitLock);
}

int __cdecl StandinStartModule(void) {
    __security_init_cookie();
    return RunInitialisers();
}
