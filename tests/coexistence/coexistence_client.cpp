// A client of one bitness for the coexistence test.
//   coexistence_client works    the class works for this bitness (ProgID, type info, marshaling)
//   coexistence_client absent   no key of the class, ProgID or type library in either view
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <initializer_list>
#include <string>

#include "registered_class.h"

namespace {

// Paths below HKEY_CLASSES_ROOT; Absent opens each one in both registry views.
constexpr const wchar_t* kKeys[] = {
    L"AddIn.ZummerDoc",
    L"CLSID\\{2B9782D3-C01E-4E19-A62F-AF08C1F0F4BF}",
    L"TypeLib\\{AE2D5BA8-BBF7-4AA5-98DB-26F71B3D75BE}",
    L"Interface\\{3ED2B03D-0DE8-4F94-B130-5EB7E3540C09}",
};

const char* Bitness() { return sizeof(void*) == 8 ? "64-bit" : "32-bit"; }

// An empty fault text means that the class works. The exit code carries the verdict, 0 or 1, and
// the printed line gives the reason.
int Works() {
    const std::wstring fault = test::RegisteredClassFault();
    if (fault.empty()) {
        std::printf("%s client: works\n", Bitness());
        return 0;
    }
    std::printf("%s client: %ls\n", Bitness(), fault.c_str());
    return 1;
}

// Counts what is left instead of stopping at the first find, so one run lists every leftover.
int Absent() {
    int left = 0;
    for (const wchar_t* key : kKeys) {
        // The flag selects the view explicitly, so a client of either bitness inspects both.
        for (REGSAM view : {REGSAM(KEY_WOW64_32KEY), REGSAM(KEY_WOW64_64KEY)}) {
            HKEY h = nullptr;
            if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ | view, &h) != ERROR_SUCCESS) continue;
            RegCloseKey(h);
            std::printf("%s client: left in the %s view: HKCR\\%ls\n", Bitness(),
                        view == KEY_WOW64_32KEY ? "32-bit" : "64-bit", key);
            ++left;
        }
    }
    CLSID clsid;
    // Asks COM itself as well, since that is the lookup a real client performs.
    if (SUCCEEDED(CLSIDFromProgID(L"AddIn.ZummerDoc", &clsid))) {
        std::printf("%s client: the ProgID still resolves\n", Bitness());
        ++left;
    }
    if (!left) std::printf("%s client: nothing left\n", Bitness());
    return left ? 1 : 0;
}

}  // namespace

// Exits with 0 for a pass, 1 for a failed check, and 2 for a wrong argument or when COM cannot be
// initialised.
int main(int argc, char** argv) {
    if (argc != 2) return 2;
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 2;
    const std::string mode = argv[1];
    const int result = mode == "works" ? Works() : mode == "absent" ? Absent() : 2;
    CoUninitialize();
    return result;
}
