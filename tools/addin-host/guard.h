// Calls into the add-in run under a structured exception handler of the tool's own, and the C
// runtime's abort signal is caught: an add-in that crashes inside a call ends the tool with
// kExitCrashed and one line on standard error that names the call.
#pragma once

#include <string>

#include "host.h"

namespace host {

// Installs the abort signal handler and the process's last-chance exception filter.
void InstallCrashHandlers();

// The call into the add-in that is running now (named in a crash report), or empty.
void SetCurrentCall(const std::wstring& what);
const std::wstring& CurrentCall();

// Called once, before the crash line, when an add-in crashes (--check prints its lines so far).
void SetCrashReport(void (*report)());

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
