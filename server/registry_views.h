// The other registry view of 64-bit Windows, as unregistration reaches it, with what Wine 8 does
// differently from Windows there: a KEY_WOW64_* open relative to an overridden HKEY_CLASSES_ROOT
// leaves it for the machine's classes, and the user's classes of the two views are kept apart
// (a ProgID key that Windows shares between the views is one key per view).
#pragma once

#include <windows.h>

#include "registration_table.h"

namespace zummer {

// Cuts the last name off a key's path: returns that name, or null (and `path` unchanged) where
// the path has no parent key.
wchar_t* CutLast(wchar_t* path);

// Whether a KEY_WOW64_* open relative to HKEY_CLASSES_ROOT stays in the classes that
// HKEY_CLASSES_ROOT stands for, as on Windows. Wine 8 takes such an open to the machine's
// classes when HKEY_CLASSES_ROOT is overridden (RegOverridePredefKey to the user's classes, as a
// per-user registration does), and so does its UnRegisterTypeLib: where this is false, neither
// may be used, or they would change the machine's registration.
bool ViewFlagsStayInRoot();

// The other registry view of a key of ours on 64-bit Windows: the 64-bit build names the 32-bit
// view's key by its path (Wow6432Node), which works also in overridden classes; the 32-bit build
// reaches the 64-bit view with KEY_WOW64_64KEY where that flag stays in the root (on 32-bit
// Windows it is ignored and the key is its own, already deleted when this is asked).
class OtherView {
public:
    // `viewFlagsStayInRoot`: what ViewFlagsStayInRoot answered, asked once by the caller.
    explicit OtherView(bool viewFlagsStayInRoot);
    bool Has(const wchar_t* key) const;
    // Whether `key` of this view and the other view's are one key, as a ProgID is on Windows.
    // Wine keeps the user's classes of the two views apart, each build with its own ProgID key.
    // Told by the names of the keys as opened; where either is missing or a name cannot be read,
    // the key counts as shared, as on Windows.
    bool SharesKey(const wchar_t* key) const;
    // Deletes the other view's `key` with everything below it; S_OK where it is missing.
    HRESULT Delete(const wchar_t* key) const;

private:
    bool reachable_;
};

}  // namespace zummer
