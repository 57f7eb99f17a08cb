// A DLL's own registration, written into a private key of addin-host's rather than into the
// classes, so that --check can judge what an unregistered DLL's DllRegisterServer writes. The
// key is addin-host's one write: <process id>.<process start time> below
// HKEY_CURRENT_USER\Software\Zummer\addin-host\Registration, removed before the run ends with
// every parent that the run created. A key left by a run that crashed or was ended is removed at the next start.
#pragma once

#include <string>
#include <vector>

#include "host.h"
#include "registry.h"
#include "trace.h"

namespace host {

// Where the private keys live, below HKEY_CURRENT_USER (for the README and the lines).
constexpr wchar_t kPrivateParent[] = L"Software\\Zummer\\addin-host\\Registration";

// Removes the private keys of runs that are no longer running.
void RemoveStalePrivateKeys();

class PrivateRegistration {
public:
    // Loads the DLL (its full path) and runs its DllRegisterServer with HKEY_CLASSES_ROOT
    // redirected to the private key. Throws Failure when the DLL cannot be loaded or has no
    // DllRegisterServer; a failing DllRegisterServer is kept in Result().
    PrivateRegistration(const std::wstring& path, Tracer& trace);
    PrivateRegistration(const PrivateRegistration&) = delete;
    PrivateRegistration& operator=(const PrivateRegistration&) = delete;
    ~PrivateRegistration();

    HRESULT Result() const { return result_; }
    Classes Read() const { return Classes::Private(key_.get()); }
    // "HKEY_CURRENT_USER\Software\Zummer\addin-host\Registration\1234.1dc5..."
    const std::wstring& Name() const { return name_; }
    // The keys that the DLL's registration wrote into the user's or the machine's classes, past
    // the redirected root: moved into the private key, and so removed from there.
    const std::vector<std::wstring>& Outside() const { return outside_; }
    // The classes that the registration wrote, as their key names.
    std::vector<std::wstring> ClassNames() const;

private:
    void Remove();
    std::wstring name_;
    Key key_;
    std::vector<std::wstring> created_;  // the parents that this run created, deepest last
    HRESULT result_ = S_OK;
    std::vector<std::wstring> outside_;
};

}  // namespace host
