// Obtains the add-in object the way the host does: from a registered ProgID (or {CLSID}), or
// from a DLL file, which is first registered through its own DllRegisterServer.
#pragma once

#include <optional>
#include <string>

#include "host.h"
#include "registry.h"
#include "trace.h"

namespace host {

struct Target {
    ComPtr<IUnknown> object;
    CLSID clsid = CLSID_NULL;
    std::wstring server;  // the DLL file that the object came from
    // The registration that a process of this bitness gets (the merged classes, this view).
    std::optional<ClassEntry> registered;
    bool fromFile = false;  // made from the DLL's own class object, not by COM from the registry
    // Where this system's COM gave another registration than Windows' would (Wine's reads no
    // user's classes), and what addin-host did instead; empty when they agree.
    std::wstring comDiffers;
    // Whether the object's DLL is the one that `registered` names.
    bool FromRegistered() const;
};

// Whether TARGET names a DLL file rather than a ProgID or class.
bool LooksLikePath(const std::wstring& name);
// A registered path without the quotes that some registrations put around it.
std::wstring Unquoted(std::wstring path);
// Whether two names denote one file (a short and a long name, different spellings).
bool SameFile(const std::wstring& a, const std::wstring& b);
// Whether two paths name one file: spelt alike without letter case, or SameFile.
bool SamePath(const std::wstring& a, const std::wstring& b);

// The class that a ProgID or {CLSID} names, read as Windows reads it. Throws Failure (exit 2).
CLSID ClassOf(const std::wstring& name);
// The module that holds an object's code (its first interface table), or null; with `keep`,
// a reference of the caller's own on it.
HMODULE ObjectModule(IUnknown* object, bool keep);

// Throws Failure when the object cannot be had; the message names the reason.
Target CreateTarget(const std::wstring& name, Tracer& trace);

// The class of a DLL: the first that its type library describes. Throws Failure.
CLSID DllClass(const std::wstring& path, Tracer& trace);
// An object of the class from the DLL itself (its full path), which is not registered (--check).
// Throws Failure.
Target CreateFromFile(const std::wstring& path, REFCLSID clsid, Tracer& trace);
// Another object of the target's class, made on the calling thread the way the first one was.
// Throws Failure.
ComPtr<IUnknown> CreateAnother(const Target& target, Tracer& trace);

}  // namespace host
