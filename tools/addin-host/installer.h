// Which product that Windows Installer installed a file belongs to, and the command that
// repairs it: a mend for a registered file that is missing or damaged.
#pragma once

#include <optional>
#include <string>

namespace host {

struct InstalledProduct {
    std::wstring code;     // {ProductCode}
    std::wstring name;     // as "Apps and features" lists it
    std::wstring package;  // the installed package's cached copy, or empty
    // "msiexec /fa {ProductCode}" on Windows; under Wine, whose msiexec does not repair with
    // /fa, the REINSTALL=ALL REINSTALLMODE=amus form with the cached package.
    std::wstring RepairCommand() const;
    // "repair Zummer ({...}): msiexec ..."
    std::wstring Mend() const;
};

// The product one of whose installed components has FILE as its key path (the file need not
// exist any more), asked of Windows Installer; nullopt when none has.
std::optional<InstalledProduct> ProductOfFile(const std::wstring& file);

}  // namespace host
