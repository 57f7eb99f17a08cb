/*
 * Decides whether a DLL file suits this process and then loads it. LoadRegisterServer runs the
 * steps in order: CheckImage reads the headers from disk, LoadDll hands the file to the loader,
 * and the export is looked up last. A file that is missing, of the wrong kind or of the wrong
 * bitness is therefore reported with its own exit code before any of its code can run. The bitness
 * functions supply the words of the mismatch message. The two path functions treat MAX_PATH as a
 * first guess only and retry with a larger buffer.
 */
#include "dll_file.h"

#include <vector>

#include "text.h"
#include "trace.h"

namespace host {
namespace {

constexpr WORD kOwnMachine = k64Bit ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386;

}  // namespace

const wchar_t* OwnBitness() { return k64Bit ? L"64-bit" : L"32-bit"; }
const wchar_t* OtherBitness() { return k64Bit ? L"32-bit" : L"64-bit"; }
const wchar_t* OtherHost() {
    return k64Bit ? L"the 32-bit addin-host (x86\\addin-host.exe)" : L"the 64-bit addin-host (x64\\addin-host.exe)";
}
std::wstring FullPath(const std::wstring& name) {
    std::vector<wchar_t> full(MAX_PATH);
    for (;;) {
        const DWORD length = GetFullPathNameW(name.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (length == 0) throw Failure{kExitNotRegistered, L"no such file: " + name};
        // On success the length leaves out the terminator, and on a short buffer it is the size
        // needed with it, so only a strictly smaller value means success. A path of 300 characters
        // first returns 301, and the second pass returns 300 in a buffer of 301.
        if (length < full.size()) return std::wstring(full.data(), length);
        full.resize(length);
    }
}

std::wstring ModuleFile(HMODULE module) {
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) return std::wstring(path.data(), length);
        // Unlike GetFullPathNameW, this call truncates and returns just the buffer size, never the
        // size needed, so the buffer doubles: 260, 520, 1040.
        path.resize(path.size() * 2);
    }
}

// What the file's headers say, before the loader is asked to take it.
void CheckImage(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set and would pass the directory test, so it is
    // excluded first. A folder must be caught here because CreateFileW, opened without backup
    // semantics, would refuse it with a plain access error.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        throw Failure{kExitNotComDll, L"not a COM DLL: " + path + L" is a folder, not a DLL file"};
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            throw Failure{kExitNotRegistered, L"no such file: " + path};
        throw Failure{kExitNotCreated, L"cannot open " + path + L": " + HresultText(HRESULT_FROM_WIN32(error))};
    }
    IMAGE_DOS_HEADER dos = {};
    IMAGE_FILE_HEADER header = {};
    DWORD signature = 0, read = 0;
    // The order of the && chain matters: each read continues where the last one left the file
    // pointer, and a short read or wrong signature stops it. The file header follows directly
    // after the PE signature.
    bool pe = ReadFile(file, &dos, sizeof dos, &read, nullptr) && read == sizeof dos &&
              dos.e_magic == IMAGE_DOS_SIGNATURE && dos.e_lfanew > 0 &&
              SetFilePointer(file, dos.e_lfanew, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
              ReadFile(file, &signature, sizeof signature, &read, nullptr) && read == sizeof signature &&
              signature == IMAGE_NT_SIGNATURE && ReadFile(file, &header, sizeof header, &read, nullptr) &&
              read == sizeof header;
    // Closed before the checks below, as each of them may throw.
    CloseHandle(file);
    if (!pe) throw Failure{kExitNotComDll, L"not a COM DLL: " + path + L" is not a Windows program file"};
    if (header.Machine != kOwnMachine) {
        if (header.Machine == IMAGE_FILE_MACHINE_I386 || header.Machine == IMAGE_FILE_MACHINE_AMD64)
            throw Failure{kExitWrongBitness, L"wrong bitness: " + path + L" is a " + OtherBitness() +
                                                 L" DLL and this addin-host is " + OwnBitness() + L": use " +
                                                 OtherHost()};
        throw Failure{kExitWrongBitness, L"wrong bitness: " + path + L" is not an x86 or x64 DLL; this addin-host "
                                             L"loads only " + std::wstring(OwnBitness()) + L" x" +
                                             (k64Bit ? L"64" : L"86") + L" DLLs"};
    }
    if (!(header.Characteristics & IMAGE_FILE_DLL))
        throw Failure{kExitNotComDll, L"not a COM DLL: " + path + L" is a program, not a DLL"};
}

HMODULE LoadDll(const std::wstring& path) {
    HMODULE module = nullptr;
    DWORD error = ERROR_SUCCESS;
    Tracer::Quiet(L"LoadLibraryEx(" + path + L")", [&] {
        module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
        // Read inside the lambda, straight after the load, because later work in Quiet could
        // overwrite the thread's last error.
        error = GetLastError();
    });
    if (module) return module;
    // After CheckImage has opened the file itself, this error points to one of the DLLs it depends
    // on.
    if (error == ERROR_MOD_NOT_FOUND)
        throw Failure{kExitNotCreated, L"cannot load " + path +
                                           L": a DLL that it needs is missing (its own folder and the system's "
                                           L"folders are searched, never the current folder)"};
    throw Failure{kExitNotCreated, L"cannot load " + path + L": " + HresultText(HRESULT_FROM_WIN32(error))};
}

RegisterServerFunction LoadRegisterServer(const std::wstring& path) {
    CheckImage(path);
    auto registerServer = Export<RegisterServerFunction>(LoadDll(path), "DllRegisterServer");
    if (!registerServer) throw Failure{kExitNotComDll, L"not a COM DLL: " + path + L" exports no DllRegisterServer"};
    return registerServer;
}

bool EnablePerUserTypeLibraries() {
    auto enable =
        Export<void(STDAPICALLTYPE*)()>(GetModuleHandleW(L"oleaut32.dll"), "OaEnablePerUserTLibRegistration");
    if (enable) enable();
    return enable != nullptr;
}

}  // namespace host
