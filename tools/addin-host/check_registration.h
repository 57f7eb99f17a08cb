// addin-host --check: the registration half (reg.*), read from the registry in both views.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "AddInLib.h"
#include "check_report.h"
#include "host.h"
#include "trace.h"

namespace host {

struct View {
    REGSAM sam;
    const wchar_t* name;  // "32-bit view", or empty where Windows has one view only
};
struct Place {
    HKEY root;
    const wchar_t* name;  // "the user's classes" or "the machine's classes"
};

// The class's registration in one root and view.
struct Entry {
    Place place;
    View view;
    bool own;  // this process's view
    std::wstring server, threading, typeLib, version, progId;
    std::wstring Where() const {
        return std::wstring(place.name) + (*view.name ? L", " + std::wstring(view.name) : L"");
    }
};

// What the registration checks found, for the object's checks.
struct Registration {
    std::wstring path;                // a DLL target's full path, or empty
    std::optional<Failure> noClass;   // why a DLL target's class is not known
    CLSID clsid = CLSID_NULL;
    bool haveClass = false;
    std::vector<Entry> entries;
    std::optional<Entry> effective;  // the one a process of this bitness that is not elevated gets
    ComPtr<ITypeLib> library;        // the registered type library, when it loads
};

// The registration checks of TARGET (a ProgID, {CLSID} or DLL path), into `report`.
Registration CheckRegistration(const std::wstring& target, Report& report, Tracer& trace);

// What to do about a registration that is missing or broken.
std::wstring RegisterHint();

}  // namespace host
