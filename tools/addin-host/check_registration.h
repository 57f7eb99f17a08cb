// addin-host --check: the registration half (reg.*), read from the classes as Windows merges
// them (registry.h), or, for a DLL target that is not registered, from what the DLL's own
// registration writes into addin-host's private key.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AddInLib.h"
#include "check_report.h"
#include "host.h"
#include "registry.h"
#include "trace.h"

namespace host {

class PrivateRegistration;

// What the registration checks found, for the object's checks.
struct Registration {
    std::wstring path;                // a DLL target's full path, or empty
    std::optional<Failure> noClass;   // why a DLL target's class is not known
    CLSID clsid = CLSID_NULL;
    bool haveClass = false;
    // Where the checks read: the merged classes, or a DLL target's own registration.
    Classes classes = Classes::Merged();
    std::vector<ClassEntry> entries;      // every store and view that holds the class
    std::optional<ClassEntry> effective;  // the one a process of this bitness gets
    ComPtr<ITypeLib> library;             // the registered type library, when it loads
    // An unregistered DLL target's own registration, written into addin-host's private key and
    // removed when the last copy of this goes.
    std::shared_ptr<PrivateRegistration> own;
};

// The registration checks of TARGET (a ProgID, {CLSID} or DLL path), into `report`.
Registration CheckRegistration(const std::wstring& target, Report& report, Tracer& trace);

// What to do about a registration that is missing or broken.
std::wstring RegisterHint();

}  // namespace host
