// registry-entries PATH: prints the registry entries of this build's Zummer.dll registered at
// PATH, one per line, tab-separated: view (own or shared), writer (server or typelib), key below
// HKEY_CLASSES_ROOT, value name ("" for the default value), data. An installer takes its
// entries from here; PATH may be the installer's own placeholder for the file.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "registration_table.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fputs("usage: registry-entries PATH\n", stderr);
        return 1;
    }
    _setmode(_fileno(stdout), _O_BINARY);  // lines end in "\n" only
    const std::wstring path = argv[1];
    const size_t slash = path.find_last_of(L"\\/");
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);

    const zummer::RegistryKeys keys;
    const zummer::RegistryEntries entries(keys, path.c_str(), folder.c_str());
    for (const zummer::RegistryEntry& entry : entries) {
        const std::wstring line = std::wstring(entry.view == zummer::View::Own ? L"own" : L"shared") + L"\t" +
                                  (entry.writer == zummer::Writer::Server ? L"server" : L"typelib") + L"\t" +
                                  entry.key + L"\t" + (entry.name ? entry.name : L"") + L"\t" + entry.data + L"\n";
        // UTF-8, so that a path in any script survives a pipe.
        const int size = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, nullptr, 0, nullptr, nullptr);
        std::string utf8(size > 0 ? size - 1 : 0, '\0');
        WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, &utf8[0], size, nullptr, nullptr);
        std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    }
    return 0;
}
