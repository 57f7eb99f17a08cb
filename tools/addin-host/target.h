// Obtains the add-in object the way the host does: from a registered ProgID (or {CLSID}), or
// from a DLL file, which is first registered through its own DllRegisterServer.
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

// Throws Failure when the object cannot be had; the message names the reason.
Target CreateTarget(const std::wstring& name, Tracer& trace);

}  // namespace host
