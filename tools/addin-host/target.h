// Obtains the add-in object the way the host does: from a registered ProgID (or {CLSID}), or
// from a DLL file, which is first registered through its own DllRegisterServer. Registers a DLL
// for the current user alone, too.
#pragma once

#include <string>

#include "host.h"
#include "trace.h"

namespace host {

// Where the class that was created is registered.
enum class Root { kUnknown, kUser, kMachine };

struct Target {
    ComPtr<IUnknown> object;
    CLSID clsid = CLSID_NULL;
    std::wstring server;  // the DLL file that the object came from
    Root root = Root::kUnknown;
};

// "32-bit" or "64-bit": the programs and DLLs this build of addin-host drives.
const wchar_t* OwnBitness();

// Throws Failure when the object cannot be had; the message names the reason.
Target CreateTarget(const std::wstring& name, Tracer& trace);

// Runs the DLL's DllRegisterServer (or DllUnregisterServer) with HKEY_CLASSES_ROOT redirected
// to HKEY_CURRENT_USER\Software\Classes: a registration for the current user, without elevation.
void RegisterForUser(const std::wstring& dll, bool unregister, Tracer& trace);

}  // namespace host
