#include "guard.h"

#include <csignal>
#include <vector>

#include "text.h"

namespace host {
namespace {

// The call each thread is making into the add-in.
struct Slot {
    DWORD thread;
    std::wstring what;   // empty between calls
    ULONGLONG start;     // GetTickCount64 when the call began
    bool limited;        // held to the time limit
    int unlimited;       // NoTimeLimit scopes alive on the thread
};

class Calls {
public:
    Calls() { InitializeCriticalSection(&lock_); }
    template <class F>
    auto With(F&& f) {
        EnterCriticalSection(&lock_);
        struct Leave {
            CRITICAL_SECTION* lock;
            ~Leave() { LeaveCriticalSection(lock); }
        } leave{&lock_};
        return f(slots_);
    }
    // This thread's slot, made on first use.
    static Slot& Own(std::vector<Slot>& slots) {
        const DWORD thread = GetCurrentThreadId();
        for (Slot& slot : slots)
            if (slot.thread == thread) return slot;
        slots.push_back({thread, {}, 0, false, 0});
        return slots.back();
    }

private:
    CRITICAL_SECTION lock_;
    std::vector<Slot> slots_;
};

Calls& calls() {
    static Calls* all = new Calls;  // never destroyed: the watchdog may read it while the process ends
    return *all;
}

void (*crashReport)(int, const std::wstring&) = nullptr;
unsigned limitSeconds = 0;

// Prints what the crash report gives once; a second end (a crash inside the report) skips it.
void PrintCrashReport(int exit, const std::wstring& line) {
    if (auto report = crashReport) {
        crashReport = nullptr;
        report(exit, line);
    }
}

const wchar_t* ExceptionName(DWORD code) {
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return L"access violation";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return L"integer division by zero";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return L"illegal instruction";
    case EXCEPTION_STACK_OVERFLOW: return L"stack overflow";
    case EXCEPTION_PRIV_INSTRUCTION: return L"privileged instruction";
    case 0xE06D7363: return L"a Visual C++ exception that nothing caught";
    case 0x20474343: return L"a C++ exception that nothing caught";
    default: return L"an exception that nothing handled";
    }
}

[[noreturn]] void Crashed(const std::wstring& what) {
    const std::wstring call = CurrentCall();
    const std::wstring where = call.empty() ? L"" : L" in " + call;
    const std::wstring line = L"the add-in crashed" + where + L": " + what;
    PrintCrashReport(kExitCrashed, line);
    Err(L"addin-host: " + line);
    // Nothing of the add-in runs after a crash: no DLL detach, no atexit handlers.
    TerminateProcess(GetCurrentProcess(), kExitCrashed);
    ExitProcess(kExitCrashed);
}

[[noreturn]] void CrashedWith(DWORD code) {
    Crashed(std::wstring(ExceptionName(code)) + L" (exception " + HresultCode(static_cast<HRESULT>(code)) + L")");
}

// The tool and a mingw-built add-in share msvcrt, whose abort() raises SIGABRT before it ends
// the process silently; an uncaught C++ exception ends in abort() too.
void OnAbort(int) { Crashed(L"it called abort() (or let a C++ exception escape)"); }

LONG WINAPI LastChance(EXCEPTION_POINTERS* exception) { CrashedWith(exception->ExceptionRecord->ExceptionCode); }

}  // namespace

void InstallCrashHandlers() {
    signal(SIGABRT, OnAbort);
    SetUnhandledExceptionFilter(LastChance);
}

void SetCurrentCall(const std::wstring& what) {
    calls().With([&](std::vector<Slot>& slots) {
        Slot& slot = Calls::Own(slots);
        slot.what = what;
        slot.start = GetTickCount64();
        slot.limited = slot.unlimited == 0;
        return 0;
    });
}

std::wstring CurrentCall() {
    return calls().With([](std::vector<Slot>& slots) { return Calls::Own(slots).what; });
}

void SetCrashReport(void (*report)(int, const std::wstring&)) { crashReport = report; }

NoTimeLimit::NoTimeLimit(bool active) : active_(active) {
    if (active_) calls().With([](std::vector<Slot>& slots) { return ++Calls::Own(slots).unlimited; });
}
NoTimeLimit::~NoTimeLimit() {
    if (active_) calls().With([](std::vector<Slot>& slots) { return --Calls::Own(slots).unlimited; });
}

namespace {

DWORD WINAPI Watch(void*) {
    const ULONGLONG limit = static_cast<ULONGLONG>(limitSeconds) * 1000;
    for (;;) {
        Sleep(50);
        // The call to name is the latest begun on any thread: a wait for another thread (the
        // second apartment) began before the call that thread is stuck in.
        const std::wstring stuck = calls().With([&](std::vector<Slot>& slots) {
            const ULONGLONG now = GetTickCount64();
            bool expired = false;
            const Slot* latest = nullptr;
            for (const Slot& slot : slots) {
                if (slot.what.empty()) continue;
                expired = expired || (slot.limited && now - slot.start >= limit);
                if (!latest || slot.start >= latest->start) latest = &slot;
            }
            return expired ? latest->what : std::wstring();
        });
        if (stuck.empty()) continue;
        const std::wstring line = L"the add-in did not return from " + stuck + L" within " +
                                  std::to_wstring(limitSeconds) + L" s (--timeout SECONDS sets the limit)";
        PrintCrashReport(kExitTimedOut, line);
        Err(L"addin-host: " + line);
        TerminateProcess(GetCurrentProcess(), kExitTimedOut);
    }
}

}  // namespace

void StartWatchdog(unsigned seconds) {
    limitSeconds = seconds;
    calls();
    HANDLE thread = CreateThread(nullptr, 0, Watch, nullptr, 0, nullptr);
    if (thread) CloseHandle(thread);
}

unsigned WatchdogSeconds() { return limitSeconds; }

#if defined(_MSC_VER)

// Visual C++ (and clang-cl): the guard frame is a __try block whose filter reports any exception
// that reaches it, before anything unwinds.
namespace {
int GuardFilter(EXCEPTION_POINTERS* exception) { CrashedWith(exception->ExceptionRecord->ExceptionCode); }
}  // namespace

HRESULT CallGuarded(GuardedFunction function, void* context) {
    __try {
        return function(context);
    } __except (GuardFilter(GetExceptionInformation())) {
    }
    return E_UNEXPECTED;  // not reached: the filter ends the process
}

#else

// GCC and Clang for mingw-w64, which offer no __try: the handler of a guard frame made by hand.
// Any exception that reaches it escaped from the add-in.
extern "C" __attribute__((used)) EXCEPTION_DISPOSITION GuardHandler(EXCEPTION_RECORD* record, void*, CONTEXT*,
                                                                     void*) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) return ExceptionContinueSearch;
    CrashedWith(record->ExceptionCode);
}

#if defined(__x86_64__)
}  // namespace host

// x64: the guard frame is a small function whose unwind data names GuardHandler as its
// exception handler (the compiler offers no __try for this).
extern "C" HRESULT GuardFrame(host::GuardedFunction function, void* context);
asm(R"(
    .text
    .p2align 4
    .globl GuardFrame
    .def GuardFrame; .scl 2; .type 32; .endef
    .seh_proc GuardFrame
GuardFrame:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    .seh_handler GuardHandler, @except
    movq %rcx, %rax
    movq %rdx, %rcx
    callq *%rax
    nop
    addq $40, %rsp
    ret
    .seh_endproc
)");

namespace host {

HRESULT CallGuarded(GuardedFunction function, void* context) { return GuardFrame(function, context); }

#elif defined(__i386__)

// x86: the guard frame is an exception registration record pushed on the thread's chain.
struct Registration {
    Registration* next;
    void* handler;
};

__attribute__((noinline)) HRESULT CallGuarded(GuardedFunction function, void* context) {
    Registration frame;
    asm volatile("movl %%fs:0, %0" : "=r"(frame.next));
    frame.handler = reinterpret_cast<void*>(GuardHandler);
    asm volatile("movl %0, %%fs:0" : : "r"(&frame) : "memory");
    const HRESULT hr = function(context);
    asm volatile("movl %0, %%fs:0" : : "r"(frame.next) : "memory");
    return hr;
}

#else
#error "addin-host builds for x86 and x64"
#endif

#endif  // _MSC_VER

}  // namespace host
