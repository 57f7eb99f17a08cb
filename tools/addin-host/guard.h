// Calls into the add-in run under a structured exception handler of the tool's own, and the C
// runtime's abort signal is caught: an add-in that crashes inside a call ends the tool with
// kExitCrashed and one line on standard error that names the call.
#pragma once

#include <string>

#include "host.h"

namespace host {

// Installs the abort signal handler and the process's last-chance exception filter.
void InstallCrashHandlers();

// The call into the add-in that is running now on this thread (named in a crash report and when
// it does not return), or empty. While it runs, the watchdog holds it to its time limit.
void SetCurrentCall(const std::wstring& what);
std::wstring CurrentCall();

// The watchdog: a thread that ends the process with kExitTimedOut (TerminateProcess: a call stuck
// in DllMain holds the loader lock that ExitProcess would wait for) once a call into the add-in
// has run longer than `seconds`, after the crash report and one line naming the call. Started
// before any DLL of the add-in is loaded, so that it needs nothing that such a call holds.
void StartWatchdog(unsigned seconds);
unsigned WatchdogSeconds();

// While one lives, this thread's calls run without a time limit (the method call of the call
// modes, which may sound a long tone, unless --timeout is given).
class NoTimeLimit {
public:
    explicit NoTimeLimit(bool active = true);
    ~NoTimeLimit();
    NoTimeLimit(const NoTimeLimit&) = delete;
    NoTimeLimit& operator=(const NoTimeLimit&) = delete;

private:
    bool active_;
};

// Called once, before the line on standard error, when an add-in crashes or a call does not
// return (--check prints its lines so far), with the exit code and that line.
void SetCrashReport(void (*report)(int exit, const std::wstring& line));

using GuardedFunction = HRESULT (*)(void* context);
// Runs function(context) inside a frame whose exception handler reports any exception that
// reaches it and ends the process. The function must not throw C++ exceptions of the tool's own.
HRESULT CallGuarded(GuardedFunction function, void* context);

template <class Call>
HRESULT Guarded(Call& call) {
    // Deliberately not noexcept: a terminate region here would catch the add-in's exception
    // before the handler of CallGuarded sees it.
    return CallGuarded([](void* context) -> HRESULT { return (*static_cast<Call*>(context))(); }, &call);
}

}  // namespace host
