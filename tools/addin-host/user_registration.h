// Registration of an add-in DLL for the current user alone, without elevation.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "host.h"

#include "trace.h"

namespace host {

// What a DLL's type library describes, read without registering anything: the library, its
// interfaces (whose Interface keys registering it writes) and its classes, in the library's
// order. Empty when the file carries no type library.
struct Described {
    struct Type {
        GUID guid;
        bool isClass;  // a coclass; else an interface or dispinterface
    };
    std::optional<GUID> libid;  // none when the library's attributes cannot be read
    std::vector<Type> types;
};
Described Describe(const std::wstring& path);

// Runs the DLL's DllRegisterServer with HKEY_CLASSES_ROOT redirected to
// HKEY_CURRENT_USER\Software\Classes; warns where the user's type library key then hides the
// machine's registration of the other build. Throws Failure when it cannot be done.
void RegisterForUser(const std::wstring& dll, Tracer& trace);

// Removes a registration from the user's classes, both views, without loading any DLL: given a
// DLL's path (which need not exist), a ProgID or a {CLSID}, each CLSID\{...} whose
// InprocServer32 names that file (or the class named), the ProgIDs that name a removed class
// left in no view, the TypeLib entries that name the file with their parents once empty, and
// the Interface keys of a library that is then gone. Prints every key removed; touches nothing
// of the machine's. Warns as RegisterForUser does about what is left.
void UnregisterForUser(const std::wstring& target);

// The Interface keys of a DLL's type library that an oleaut32 without per-user registration
// (Wine's) writes into the machine's classes of the other view while HKEY_CLASSES_ROOT is
// redirected. Made before the registration; MoveInto after it moves every one that it wrote
// into ROOT\BASE (in the same view, or the root's one view) and removes it from the machine's.
class StrayInterfaceKeys {
public:
    explicit StrayInterfaceKeys(const Described& library);
    void MoveInto(HKEY root, const std::wstring& base, bool sameView);
private:
    struct Saved {
        std::wstring key;  // below the classes
        REGSAM view = 0;
        bool existed = false;
    };
    static std::wstring Machine(const std::wstring& key);
    std::vector<Saved> keys_;
};

}  // namespace host
