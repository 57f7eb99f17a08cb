/*
 * Finds the Windows Installer product that a file belongs to and words the command that repairs
 * it. ProductOfFile walks the installed components and, for each, the products that use it, until
 * a key path matches the file; ProductInfo then fills in the name and the cached package. Mend
 * wraps the text of RepairCommand. The installer functions are reached through pointers that
 * LoadMsi resolves once, and ProductInfo calls them unchecked, so Loaded() has to be tested first,
 * as ProductOfFile does.
 */
#include "installer.h"

#include <windows.h>
#include <msi.h>

#include <type_traits>
#include <vector>

#include "registry.h"
#include "target.h"

namespace host {
namespace {

// msi.dll, loaded from the system's folder only when a mend needs it: most runs never ask.
struct Msi {
    // decltype only borrows the signatures from msi.h; the program needs no import of msi.dll.
    decltype(&MsiEnumComponentsW) enumComponents = nullptr;
    decltype(&MsiEnumClientsW) enumClients = nullptr;
    decltype(&MsiGetComponentPathW) componentPath = nullptr;
    decltype(&MsiGetProductInfoW) productInfo = nullptr;
    bool Loaded() const { return enumComponents && enumClients && componentPath && productInfo; }
};

const Msi& LoadMsi() {
    // Initialised once per process, so a failed load is remembered too and not tried again.
    static const Msi msi = [] {
        Msi loaded;
        const HMODULE module = LoadLibraryExW(L"msi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!module) return loaded;
        auto find = [&](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
                reinterpret_cast<void*>(GetProcAddress(module, name)));
        };
        find(loaded.enumComponents, "MsiEnumComponentsW");
        find(loaded.enumClients, "MsiEnumClientsW");
        find(loaded.componentPath, "MsiGetComponentPathW");
        find(loaded.productInfo, "MsiGetProductInfoW");
        return loaded;
    }();
    return msi;
}

std::wstring ProductInfo(const wchar_t* product, const wchar_t* property) {
    std::vector<wchar_t> value(MAX_PATH);
    for (;;) {
        DWORD length = static_cast<DWORD>(value.size());
        const UINT error = LoadMsi().productInfo(product, property, value.data(), &length);
        if (error == ERROR_SUCCESS) return std::wstring(value.data(), length);
        if (error != ERROR_MORE_DATA) return {};
        // The length that comes back leaves out the terminator, hence the extra character: a value
        // of 300 characters needs a buffer of 301.
        value.resize(length + 1);
    }
}

}  // namespace

std::wstring InstalledProduct::RepairCommand() const {
    // Without a cached package there is no path to name, so Wine gets the /fa form as well.
    if (UnderWine() && !package.empty())
        return L"msiexec /i \"" + package + L"\" REINSTALL=ALL REINSTALLMODE=amus /qn";
    return L"msiexec /fa " + code + L" /qn";
}

std::wstring InstalledProduct::Mend() const {
    return L"repair " + (name.empty() ? std::wstring(L"the product") : name) + L" (" + code +
           L"), which installed it, from an elevated prompt: " + RepairCommand();
}

std::optional<InstalledProduct> ProductOfFile(const std::wstring& file) {
    const Msi& msi = LoadMsi();
    if (!msi.Loaded()) return std::nullopt;
    // A GUID in braces takes 38 characters, plus the terminator.
    wchar_t component[39];
    // Any result but ERROR_SUCCESS ends a loop, so an enumeration error looks the same as the end
    // of the list.
    for (DWORD i = 0; msi.enumComponents(i, component) == ERROR_SUCCESS; ++i) {
        wchar_t product[39];
        for (DWORD j = 0; msi.enumClients(component, j, product) == ERROR_SUCCESS; ++j) {
            std::vector<wchar_t> path(MAX_PATH);
            DWORD length = static_cast<DWORD>(path.size());
            INSTALLSTATE state = msi.componentPath(product, component, path.data(), &length);
            if (state == INSTALLSTATE_MOREDATA) {
                path.resize(length + 1);
                // The call reads length as the capacity, so it is set again to the full new size.
                length = static_cast<DWORD>(path.size());
                state = msi.componentPath(product, component, path.data(), &length);
            }
            // A component whose file was deleted answers INSTALLSTATE_ABSENT with its path.
            if (state != INSTALLSTATE_LOCAL && state != INSTALLSTATE_ABSENT && state != INSTALLSTATE_SOURCE) continue;
            if (!SamePath(std::wstring(path.data(), length), file)) continue;
            InstalledProduct found;
            found.code = product;
            found.name = ProductInfo(product, INSTALLPROPERTY_INSTALLEDPRODUCTNAME);
            found.package = ProductInfo(product, INSTALLPROPERTY_LOCALPACKAGE);
            return found;
        }
    }
    return std::nullopt;
}

}  // namespace host
