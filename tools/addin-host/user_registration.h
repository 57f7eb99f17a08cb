// Registration of an add-in DLL for the current user alone, without elevation.
#pragma once

#include <string>

#include "trace.h"

namespace host {

// Runs the DLL's DllRegisterServer (or DllUnregisterServer) with HKEY_CLASSES_ROOT redirected
// to HKEY_CURRENT_USER\Software\Classes. Throws Failure when it cannot be done.
void RegisterForUser(const std::wstring& dll, bool unregister, Tracer& trace);

}  // namespace host
