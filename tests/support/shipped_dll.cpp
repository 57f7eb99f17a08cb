/*
 * Finds the DLL beside the running program, registers it through regsvr32 from there or from a
 * copy, and redirects single imports of a loaded module. The beep recorder builds on that
 * redirection: once installed, it sends the module's Beep calls to a function that keeps the last
 * arguments and a count. Those values are shared by the whole process, so a new recorder clears
 * them for any other, and recorders on one module must be destroyed in reverse order of
 * construction.
 */
#include "shipped_dll.h"

#include <cstring>

namespace test {
namespace {
volatile LONG beepCount = 0;
volatile DWORD beepFrequency = 0;
volatile DWORD beepDuration = 0;

BOOL WINAPI RecordBeep(DWORD frequency, DWORD duration) {
    beepFrequency = frequency;
    beepDuration = duration;
    // Counted last, so that a thread that sees the count rise finds the arguments already stored.
    InterlockedIncrement(&beepCount);
    return TRUE;
}
}  // namespace

std::wstring ShippedDllPath() {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, length);
    // The separator is kept: C:\t\a.exe gives C:\t\Zummer.dll.
    return dir.substr(0, dir.find_last_of(L"\\/") + 1) + L"Zummer.dll";
}

DllEntryPoints FindEntryPoints(HMODULE module) {
    DllEntryPoints found;
    if (!module) return found;
    found.getClassObject =
        reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllGetClassObject")));
    found.canUnloadNow =
        reinterpret_cast<CanUnloadNowFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    return found;
}

DWORD RunRegsvr32(const std::wstring& dll, const wchar_t* extraSwitch) {
    std::wstring command = L"regsvr32.exe /s ";
    if (extraSwitch) command += std::wstring(extraSwitch) + L" ";
    command += L"\"" + dll + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    // CreateProcessW may write to its command line, so it gets the string's own buffer. A failed
    // start returns 0xFFFFFFFF, which callers that test for 0 take as failure.
    if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return static_cast<DWORD>(-1);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = static_cast<DWORD>(-1);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

bool RegisterShippedDll() { return RunRegsvr32(ShippedDllPath()) == 0; }

std::wstring CopyIntoPrefix(const std::wstring& dll) {
#ifdef _WIN64
    const std::wstring folder = L"C:\\zummer-test\\x64";
#else
    const std::wstring folder = L"C:\\zummer-test\\x86";
#endif
    // A folder that already exists makes this call fail without harm; one that cannot be created
    // shows up as a failed copy below.
    CreateDirectoryW(L"C:\\zummer-test", nullptr);
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring copy = folder + L"\\" + dll.substr(dll.find_last_of(L"\\/") + 1);
    return CopyFileW(dll.c_str(), copy.c_str(), FALSE) ? copy : std::wstring();
}

std::wstring RegisterShippedDllFromPrefix() {
    const std::wstring copy = CopyIntoPrefix(ShippedDllPath());
    return !copy.empty() && RunRegsvr32(copy) == 0 ? copy : std::wstring();
}

// Walks the import descriptors to the one with a null Name, then two parallel arrays: the names,
// and the slots that the loader filled with addresses. The position of the name gives the slot.
// The module must be loaded and have an import directory, which this does not check. The DLL name
// matches in any case, the function name only exactly.
void* PatchImport(HMODULE module, const char* dll, const char* function, void* replacement) {
    auto base = reinterpret_cast<BYTE*>(module);
    auto dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto imp = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); imp->Name; ++imp) {
        if (_stricmp(reinterpret_cast<char*>(base + imp->Name), dll) != 0) continue;
        auto names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->OriginalFirstThunk);
        auto slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imp->FirstThunk);
        for (; names->u1.AddressOfData; ++names, ++slots) {
            // An import by ordinal holds a number instead of the offset of a name, so there is
            // nothing to compare.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            auto byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<char*>(byName->Name), function) != 0) continue;
            DWORD protect = 0;
            // The import table is usually read-only once loaded, so the slot is made writable for
            // the store and then gets its old protection back.
            VirtualProtect(&slots->u1.Function, sizeof(void*), PAGE_READWRITE, &protect);
            void* previous = reinterpret_cast<void*>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof(void*), protect, &protect);
            return previous;
        }
    }
    return nullptr;
}

BeepRecorder::BeepRecorder(HMODULE zummer)
    : module_(zummer), original_(PatchImport(zummer, "KERNEL32.dll", "Beep", reinterpret_cast<void*>(&RecordBeep))) {
    reset();
}

BeepRecorder::~BeepRecorder() {
    // A null original_ means that no slot was changed.
    if (original_) PatchImport(module_, "KERNEL32.dll", "Beep", original_);
}

LONG BeepRecorder::count() const { return beepCount; }
DWORD BeepRecorder::lastFrequency() const { return beepFrequency; }
DWORD BeepRecorder::lastDuration() const { return beepDuration; }
void BeepRecorder::reset() {
    beepCount = 0;
    beepFrequency = 0;
    beepDuration = 0;
}

}  // namespace test
