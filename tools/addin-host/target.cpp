#include "target.h"

#include <cwctype>

namespace host {
namespace {

bool LooksLikePath(const std::wstring& name) {
    if (name.find_first_of(L"\\/:") != std::wstring::npos) return true;
    if (name.size() < 4) return false;
    std::wstring extension = name.substr(name.size() - 4);
    for (wchar_t& c : extension) c = static_cast<wchar_t>(std::towlower(c));
    return extension == L".dll" || extension == L".ocx";
}

// What the file's headers say it is, before the loader is asked to take it.
void CheckImage(const std::wstring& path) {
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
    bool pe = ReadFile(file, &dos, sizeof dos, &read, nullptr) && read == sizeof dos &&
              dos.e_magic == IMAGE_DOS_SIGNATURE && dos.e_lfanew > 0 &&
              SetFilePointer(file, dos.e_lfanew, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
              ReadFile(file, &signature, sizeof signature, &read, nullptr) && read == sizeof signature &&
              signature == IMAGE_NT_SIGNATURE && ReadFile(file, &header, sizeof header, &read, nullptr) &&
              read == sizeof header;
    CloseHandle(file);
    if (!pe) throw Failure{kExitNotComDll, L"not a COM DLL: " + path + L" is not a Windows program file"};
#ifdef _WIN64
    constexpr WORD kOwnMachine = IMAGE_FILE_MACHINE_AMD64;
    const std::wstring own = L"64-bit";
#else
    constexpr WORD kOwnMachine = IMAGE_FILE_MACHINE_I386;
    const std::wstring own = L"32-bit";
#endif
    if (header.Machine != kOwnMachine) {
        const wchar_t* kind = header.Machine == IMAGE_FILE_MACHINE_AMD64   ? L"a 64-bit (x64)"
                              : header.Machine == IMAGE_FILE_MACHINE_ARM64 ? L"a 64-bit (ARM64)"
                              : header.Machine == IMAGE_FILE_MACHINE_I386  ? L"a 32-bit (x86)"
                                                                           : L"an unknown kind of";
        throw Failure{kExitWrongBitness, L"wrong bitness: " + path + L" is " + kind + L" DLL; this addin-host is " +
                                             own + L" and loads only " + own + L" DLLs"};
    }
    if (!(header.Characteristics & IMAGE_FILE_DLL))
        throw Failure{kExitNotComDll, L"not a COM DLL: " + path + L" is a program, not a DLL"};
}

// The first class that the DLL's type library describes.
CLSID FirstClass(const std::wstring& path, Tracer& trace) {
    ComPtr<ITypeLib> library;
    HRESULT hr = trace.Run(L"LoadTypeLibEx(" + path + L", REGKIND_NONE)",
                           [&] { return LoadTypeLibEx(path.c_str(), REGKIND_NONE, library.ReleaseAndGetAddressOf()); });
    if (FAILED(hr))
        throw Failure{kExitNotComDll, L"not a COM DLL: " + path + L" carries no type library (" + HresultText(hr) + L")"};
    const UINT count = library->GetTypeInfoCount();
    for (UINT i = 0; i < count; ++i) {
        TYPEKIND kind;
        if (FAILED(library->GetTypeInfoType(i, &kind)) || kind != TKIND_COCLASS) continue;
        ComPtr<ITypeInfo> info;
        TYPEATTR* attr = nullptr;
        if (FAILED(library->GetTypeInfo(i, &info)) || FAILED(info->GetTypeAttr(&attr))) continue;
        const CLSID clsid = attr->guid;
        info->ReleaseTypeAttr(attr);
        return clsid;
    }
    throw Failure{kExitNotComDll, L"not a COM DLL: the type library of " + path + L" describes no class"};
}

// Loads the DLL and calls its DllRegisterServer, as the host (or regsvr32) does.
CLSID RegisterDll(const std::wstring& name, Tracer& trace) {
    wchar_t full[MAX_PATH];
    const DWORD length = GetFullPathNameW(name.c_str(), MAX_PATH, full, nullptr);
    if (length == 0 || length >= MAX_PATH) throw Failure{kExitNotRegistered, L"no such file: " + name};
    const std::wstring path(full, length);
    CheckImage(path);

    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
        const DWORD error = GetLastError();
        if (error == ERROR_MOD_NOT_FOUND)
            throw Failure{kExitNotCreated, L"cannot load " + path + L": a DLL that it needs is missing"};
        throw Failure{kExitNotCreated, L"cannot load " + path + L": " + HresultText(HRESULT_FROM_WIN32(error))};
    }
    // The module stays loaded for the whole run: COM hands out objects from this same copy.
    using RegisterFunction = HRESULT(STDAPICALLTYPE*)();
    auto registerServer = reinterpret_cast<RegisterFunction>(
        reinterpret_cast<void*>(GetProcAddress(module, "DllRegisterServer")));
    if (!registerServer)
        throw Failure{kExitNotComDll, L"not a COM DLL: " + path + L" exports no DllRegisterServer"};
    const HRESULT hr = trace.Run(L"DllRegisterServer()", registerServer);
    if (FAILED(hr)) throw Failure{kExitRegisterFailed, L"DllRegisterServer of " + path + L" failed: " + HresultText(hr)};
    return FirstClass(path, trace);
}

// The DLL that the registry names as the class's in-process server, or empty.
std::wstring RegisteredServer(REFCLSID clsid) {
    const std::wstring key = L"CLSID\\" + GuidText(clsid) + L"\\InprocServer32";
    wchar_t path[MAX_PATH];
    DWORD size = sizeof path;
    if (RegGetValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, path,
                     &size) != ERROR_SUCCESS)
        return std::wstring();
    std::wstring server = path;
    if (server.size() > 1 && server.front() == L'"' && server.back() == L'"') server = server.substr(1, server.size() - 2);
    return server;
}

CLSID ClassOf(const std::wstring& name) {
    CLSID clsid;
    const HRESULT hr = name.front() == L'{' ? CLSIDFromString(name.c_str(), &clsid) : CLSIDFromProgID(name.c_str(), &clsid);
    if (FAILED(hr))
        throw Failure{kExitNotRegistered, L"not registered: " + name + L" is not a registered ProgID or class; "
                                              L"register the add-in's DLL first (regsvr32)"};
    return clsid;
}

}  // namespace

Target CreateTarget(const std::wstring& name, Tracer& trace) {
    Target target;
    target.clsid = LooksLikePath(name) ? RegisterDll(name, trace) : ClassOf(name);
    const std::wstring clsid = GuidText(target.clsid);
    const HRESULT hr = trace.Run(L"CoCreateInstance(" + clsid + L", CLSCTX_INPROC_SERVER)", [&] {
        return CoCreateInstance(target.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                reinterpret_cast<void**>(target.object.ReleaseAndGetAddressOf()));
    });
    if (SUCCEEDED(hr) && target.object) return target;
    const std::wstring what = name.front() == L'{' ? name : name + L" (class " + clsid + L")";
    // The loader's reason differs between systems (Wine reports "access denied" for any DLL it
    // cannot load), so a registered server that is missing or of the wrong kind is named here.
    if (hr != REGDB_E_CLASSNOTREG) {
        const std::wstring server = RegisteredServer(target.clsid);
        if (!server.empty() && GetFileAttributesW(server.c_str()) == INVALID_FILE_ATTRIBUTES &&
            server.find_first_of(L"\\/") != std::wstring::npos)
            throw Failure{kExitNotRegistered, L"not registered properly: the DLL registered for " + what + L", " +
                                                  server + L", does not exist"};
        if (!server.empty() && GetFileAttributesW(server.c_str()) != INVALID_FILE_ATTRIBUTES) CheckImage(server);
    }
    switch (hr) {
    case REGDB_E_CLASSNOTREG:
        throw Failure{kExitNotRegistered, L"not registered: " + what +
                                              L" has no 32-bit in-process server registered (on 64-bit Windows, "
                                              L"register it with %SystemRoot%\\SysWOW64\\regsvr32.exe)"};
    case HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT):
        throw Failure{kExitWrongBitness, L"wrong bitness: the DLL registered for " + what +
                                             L" is not a 32-bit DLL; the host and addin-host are 32-bit"};
    case HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND):
        throw Failure{kExitNotRegistered, L"not registered properly: the DLL registered for " + what +
                                              L" (or one that it needs) cannot be found"};
    case CLASS_E_CLASSNOTAVAILABLE:
        throw Failure{kExitNotCreated, L"class not available: the DLL registered for " + what +
                                           L" does not provide that class"};
    default:
        throw Failure{kExitNotCreated, L"cannot create " + what + L": " + HresultText(FAILED(hr) ? hr : E_POINTER)};
    }
}

}  // namespace host
