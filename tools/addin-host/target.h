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
    bool fromFile = false;  // made from the DLL's own class object, not by COM from the registry
};

// Whether TARGET names a DLL file rather than a ProgID or class.
bool LooksLikePath(const std::wstring& name);
// A registered path without the quotes that some registrations put around it.
std::wstring Unquoted(std::wstring path);
// Whether two names denote one file (a short and a long name, different spellings).
bool SameFile(const std::wstring& a, const std::wstring& b);

// Throws Failure when the object cannot be had; the message names the reason.
Target CreateTarget(const std::wstring& name, Tracer& trace);

// The class of a DLL: the first that its type library describes. Throws Failure.
CLSID DllClass(const std::wstring& path, Tracer& trace);
// An object of the DLL's class from the DLL itself, which is not registered (--check). Throws Failure.
Target CreateFromFile(const std::wstring& path, Tracer& trace);
// Another object of the target's class, made on the calling thread the way the first one was.
// Throws Failure.
ComPtr<IUnknown> CreateAnother(const Target& target, Tracer& trace);

}  // namespace host
