/*
 * Turns a ProgID, {CLSID} or DLL path into a live COM object, together with a record of which file
 * and which registration it came from. CreateTarget resolves the name to a class, asks COM for the
 * object, then compares the answer with the merged classes and, if the user's registration was
 * passed over, builds the object straight from the DLL that it names. The fromFile flag set on
 * that route, and by CreateFromFile, tells CreateAnother which way to repeat. Failures leave as a
 * thrown Failure that carries an exit code and a message. The calling thread must have COM
 * initialised before any object is created.
 */
#include "target.h"

#include <cwctype>
#include <vector>

#include "dll_file.h"

namespace host {
namespace {

// Text for a message only, so %SystemRoot% stays unexpanded. The 32-bit tools of a 64-bit Windows
// live in SysWOW64, hence the second path.
const wchar_t* OwnRegsvr32() {
    return k64Bit ? L"%SystemRoot%\\System32\\regsvr32.exe"
                  : L"%SystemRoot%\\SysWOW64\\regsvr32.exe on 64-bit Windows";
}


}  // namespace

std::wstring Unquoted(std::wstring path) {
    // Both ends must be quotes, so a value quoted at one end stays as it is. The size test keeps a
    // lone quote, which is front and back at once, from making size() - 2 wrap around. For
    // "C:\a.dll" with its quotes, 10 characters, substr(1, 8) remains.
    if (path.size() > 1 && path.front() == L'"' && path.back() == L'"') path = path.substr(1, path.size() - 2);
    return path;
}

bool SameFile(const std::wstring& a, const std::wstring& b) {
    auto identify = [](const std::wstring& path, BY_HANDLE_FILE_INFORMATION& info) {
        // Access 0 is enough to query a file's identity, and sharing everything lets the open
        // succeed beside other users of the file, such as a process that has the DLL loaded.
        HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
        const bool ok = GetFileInformationByHandle(file, &info);
        CloseHandle(file);
        return ok;
    };
    BY_HANDLE_FILE_INFORMATION x, y;
    // Volume serial number and file index together identify a file, however its path is spelt. The
    // order matters: x and y are uninitialised until identify succeeds, and an empty name or a
    // file that cannot be opened gives false before they are compared.
    return !a.empty() && !b.empty() && identify(a, x) && identify(b, y) &&
           x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
           x.nFileIndexLow == y.nFileIndexLow;
}

bool SamePath(const std::wstring& a, const std::wstring& b) {
    // The spelling is compared first, so two equal paths match even when the file does not exist,
    // where SameFile alone would say false. Two empty strings also count as the same path.
    return lstrcmpiW(a.c_str(), b.c_str()) == 0 || SameFile(a, b);
}

bool Target::FromRegistered() const {
    // False as well when the class has no registration, when that names no file, or when either
    // file can no longer be opened.
    return registered && !registered->server.empty() && SameFile(server, registered->server);
}

HMODULE ObjectModule(IUnknown* object, bool keep) {
    HMODULE module = nullptr;
    // A COM object begins with the pointer to its interface table, which normally lies in the
    // image of the DLL that implements it, so that address leads to the module.
    void* code = *reinterpret_cast<void**>(object);  // the object's first interface table
    // With FROM_ADDRESS the name parameter is taken as an address. Without KEEP the reference
    // count is left alone and the handle is good only while something else holds the module; with
    // KEEP the caller owes one FreeLibrary.
    const DWORD flags = GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | (keep ? 0 : GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT);
    if (!GetModuleHandleExW(flags, static_cast<const wchar_t*>(code), &module)) return nullptr;
    return module;
}

bool LooksLikePath(const std::wstring& name) {
    // A separator or colon settles it whatever the extension. A bare name such as "addin.dll" is
    // recognised by its last four characters, while "AddIn.ZummerDoc" ends in "rDoc" and is taken
    // for a ProgID.
    if (name.find_first_of(L"\\/:") != std::wstring::npos) return true;
    // Guards the subtraction below, which would wrap for a shorter name.
    if (name.size() < 4) return false;
    std::wstring extension = name.substr(name.size() - 4);
    for (wchar_t& c : extension) c = static_cast<wchar_t>(std::towlower(c));
    return extension == L".dll" || extension == L".ocx";
}

namespace {

// The first class that the DLL's type library describes.
CLSID FirstClass(const std::wstring& path, Tracer& trace) {
    ComPtr<ITypeLib> library;
    // REGKIND_NONE loads the library without registering it, so reading the class does not change
    // the registry.
    HRESULT hr = trace.Run(L"LoadTypeLibEx(" + path + L", REGKIND_NONE)",
                           [&] { return LoadTypeLibEx(path.c_str(), REGKIND_NONE, library.ReleaseAndGetAddressOf()); });
    if (FAILED(hr) && path.size() >= MAX_PATH) {
        // Type library loaders may stop at MAX_PATH; the file's short name is shorter.
        std::vector<wchar_t> shortPath(path.size() + 1);
        const DWORD length = GetShortPathNameW(path.c_str(), shortPath.data(), static_cast<DWORD>(shortPath.size()));
        // On success the length excludes the terminating null and is below the buffer size; 0
        // means failure, and a larger value is the room needed. In both of those cases the first
        // error stands and is reported.
        if (length > 0 && length < shortPath.size()) {
            const std::wstring name(shortPath.data(), length);
            hr = trace.Run(L"LoadTypeLibEx(" + name + L", REGKIND_NONE)",
                           [&] { return LoadTypeLibEx(name.c_str(), REGKIND_NONE, library.ReleaseAndGetAddressOf()); });
        }
    }
    if (FAILED(hr))
        throw Failure{kExitNotComDll, L"not a COM DLL: " + path + L" carries no type library (" + HresultText(hr) + L")"};
    const UINT count = library->GetTypeInfoCount();
    for (UINT i = 0; i < count; ++i) {
        TYPEKIND kind;
        // Interfaces, enumerations and the like are passed over. An entry that cannot be read is
        // skipped too, so one bad entry does not hide a later class.
        if (FAILED(library->GetTypeInfoType(i, &kind)) || kind != TKIND_COCLASS) continue;
        ComPtr<ITypeInfo> info;
        zummer::TypeAttr attr;
        if (FAILED(library->GetTypeInfo(i, &info)) || FAILED(attr.Read(info.Get()))) continue;
        return attr->guid;
    }
    throw Failure{kExitNotComDll, L"not a COM DLL: the type library of " + path + L" describes no class"};
}

// Loads the DLL and calls its DllRegisterServer, as the host (or regsvr32) does.
CLSID RegisterDll(const std::wstring& name, Tracer& trace) {
    const std::wstring path = FullPath(name);
    // The module stays loaded for the whole run: COM hands out objects from this same copy.
    RegisterServerFunction registerServer = LoadRegisterServer(path);
    // Registration comes before the type library is read, so a DLL that fails to register is
    // reported as that, even if it has no type library either. Any success code passes, S_FALSE
    // included.
    const HRESULT hr = trace.Run(L"DllRegisterServer()", registerServer);
    if (FAILED(hr)) throw Failure{kExitRegisterFailed, L"DllRegisterServer of " + path + L" failed: " + HresultText(hr)};
    return FirstClass(path, trace);
}

std::wstring NotRegisteredHint() {
    // A fragment without capital or full stop, made to follow a semicolon in the messages of
    // ClassOf and CreateTarget.
    return std::wstring(L"register its ") + OwnBitness() + L" DLL (" + OwnRegsvr32() +
           L"), or for the current user alone with addin-host --register-user DLL";
}

// Creates the object from the DLL that the user's classes name, as Windows' COM would: the DLL's
// class object, then a new object from it.
ComPtr<IUnknown> CreateFromUserClasses(REFCLSID clsid, const std::wstring& path, Tracer& trace) {
    CheckImage(path);
    HMODULE module = LoadDll(path);
    // Calling the export directly bypasses COM's activation: the registry is not consulted, so no
    // ThreadingModel is applied and the object is made on the calling thread.
    auto getClassObject = Export<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>(module, "DllGetClassObject");
    if (!getClassObject) throw Failure{kExitNotCreated, L"cannot create the class: " + path + L" exports no DllGetClassObject"};
    ComPtr<IClassFactory> factory;
    HRESULT hr = trace.Run(L"DllGetClassObject(" + GuidText(clsid) + L", IClassFactory)", [&] {
        return getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(factory.GetAddressOf()));
    });
    // A success code with a null factory is also a failure; as hr then holds no error, E_POINTER
    // stands in for it in the message.
    if (FAILED(hr) || !factory)
        throw Failure{kExitNotCreated, L"class not available: " + path + L" does not provide class " +
                                           GuidText(clsid) + L" (" + HresultText(FAILED(hr) ? hr : E_POINTER) + L")"};
    ComPtr<IUnknown> object;
    hr = trace.Run(L"IClassFactory.CreateInstance(IUnknown)", [&] {
        return factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(object.GetAddressOf()));
    });
    // The factory is let go before the result is tested, so this happens on failure too. hr still
    // holds the result of CreateInstance.
    Tracer::Quiet(L"IClassFactory.Release()", [&] { factory.Reset(); });
    if (FAILED(hr) || !object)
        throw Failure{kExitNotCreated, L"cannot create " + GuidText(clsid) + L": " + HresultText(FAILED(hr) ? hr : E_POINTER)};
    return object;
}

// The DLL file that holds the object's code.
std::wstring ServerOf(IUnknown* object) {
    // No reference is taken, since the object itself is expected to keep its module loaded while
    // the name is read.
    const HMODULE module = ObjectModule(object, false);
    return module ? ModuleFile(module) : std::wstring();
}

[[noreturn]] void OtherBitnessOnly(const std::wstring& what, const std::wstring& server) {
    throw Failure{kExitWrongBitness, L"wrong bitness: " + what + L" is registered only for " + OtherBitness() +
                                         L" programs (" + server + L") and this addin-host is " + OwnBitness() +
                                         L": use " + OtherHost() + L", or register the add-in's " + OwnBitness() +
                                         L" DLL"};
}

}  // namespace

CLSID ClassOf(const std::wstring& name) {
    CLSID clsid;
    // NAME must not be empty, as its first character is read untested. A well-formed {CLSID} is
    // returned without a look in the registry, so an unregistered one is noticed only when
    // CreateTarget tries to create it.
    if (name.front() == L'{') {
        if (SUCCEEDED(CLSIDFromString(name.c_str(), &clsid))) return clsid;
        throw Failure{kExitNotRegistered, L"not registered: " + name + L" is not a class identifier"};
    }
    const std::wstring text = ProgIdClassText(name);
    // A ProgID whose CLSID value is malformed ends in the same message as one that does not exist.
    if (!text.empty() && SUCCEEDED(CLSIDFromString(text.c_str(), &clsid))) return clsid;
    throw Failure{kExitNotRegistered, L"not registered: " + name + L" is not a registered ProgID or class; " +
                                          NotRegisteredHint()};
}

Target CreateTarget(const std::wstring& name, Tracer& trace) {
    Target target;
    target.clsid = LooksLikePath(name) ? RegisterDll(name, trace) : ClassOf(name);
    const std::wstring clsid = GuidText(target.clsid);
    const std::wstring what = name.front() == L'{' ? name : name + L" (class " + clsid + L")";
    // hr is kept, not tested here: the registration read next decides whether COM's answer stands,
    // and the code is needed again at the end to explain a missing object.
    const HRESULT hr = trace.Run(L"CoCreateInstance(" + clsid + L", CLSCTX_INPROC_SERVER)", [&] {
        return CoCreateInstance(target.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                reinterpret_cast<void**>(target.object.ReleaseAndGetAddressOf()));
    });
    // Read after RegisterDll has run, so that a registration the DLL has just written is seen.
    target.registered = ReadClass(Classes::Merged(), target.clsid);
    const ClassEntry* registered = target.registered ? &*target.registered : nullptr;
    if (registered && registered->source.store == Store::kUser) {
        // Windows' COM creates from the user's registration, which hides the machine's. One that
        // reads no user's classes (Wine's) gives the machine's object or none: the object then
        // comes from the DLL that the user's classes name, as Windows' COM would make it.
        if (registered->server.empty())
            throw Failure{kExitNotRegistered, L"not registered properly: " + registered->source.Where() +
                                                  L" hold class " + clsid + L" without an InprocServer32 file, and "
                                                  L"hide the machine's registration of it; " + NotRegisteredHint()};
        std::wstring gave;
        if (target.object) {
            const HMODULE module = ObjectModule(target.object.Get(), false);
            // A module counts as another server only if it exports DllCanUnloadNow, as in-process
            // COM servers commonly do, and is a different file from the registered one. Otherwise
            // GAVE stays empty and COM's object is kept.
            if (module && Export<HRESULT(STDAPICALLTYPE*)()>(module, "DllCanUnloadNow") &&
                !SameFile(ModuleFile(module), registered->server))
                gave = ModuleFile(module);
        }
        if (!target.object || !gave.empty()) {
            target.comDiffers = L"this system's COM" + std::wstring(UnderWine() ? L" (Wine's, which reads no user's classes)" : L"") +
                                (gave.empty() ? L" found no registration" : L" gave the object of " + gave) +
                                L"; Windows gives the user's registration, and addin-host created the object from it";
            // COM's object, if there is one, is released before its replacement is made.
            Tracer::Quiet(L"Release()", [&] { target.object.Reset(); });
            Take(target.object, CreateFromUserClasses(target.clsid, registered->server, trace));
            // Reached only when the creation above did not throw. CreateAnother relies on it to
            // load the same DLL instead of asking COM again.
            target.fromFile = true;
        }
    }
    if (target.object) {
        // Taken from the object's code and not from the registry, which is what gives
        // FromRegistered two independent facts to compare.
        target.server = ServerOf(target.object.Get());
        return target;
    }

    // The loader's reason differs between systems (Wine reports "access denied" for any DLL it
    // cannot load, and "not registered" for a path longer than it reads), so a registered server
    // that is missing, too long or of the wrong kind is named here.
    const std::wstring server = registered ? registered->server : std::wstring();
    if (!server.empty()) {
        const DWORD attributes = GetFileAttributesW(server.c_str());
        // Only a path with a directory is declared missing. A bare file name is found through the
        // loader's search order, so failing to see it from the current directory proves nothing.
        if (attributes == INVALID_FILE_ATTRIBUTES && server.find_first_of(L"\\/") != std::wstring::npos)
            throw Failure{kExitNotRegistered, L"not registered properly: the DLL registered for " + what + L", " +
                                                  server + L", does not exist"};
        if (attributes != INVALID_FILE_ATTRIBUTES) CheckImage(server);
        if (hr == REGDB_E_CLASSNOTREG && server.size() >= MAX_PATH)
            throw Failure{kExitNotRegistered, L"not registered properly: the path registered for " + what + L" has " +
                                                  std::to_wstring(server.size()) +
                                                  L" characters, more than COM reads; register the DLL from a "
                                                  L"shorter path or by its short name"};
    }
    // The other view is consulted only when this one has no registration at all; a broken one in
    // this view is reported for what it is.
    if (hr == REGDB_E_CLASSNOTREG && HasOtherView() && !registered) {
        const std::optional<ClassEntry> other = ReadClass(Classes::Merged(), target.clsid, kOtherView);
        if (other && !other->server.empty()) OtherBitnessOnly(what, other->server);
    }
    // What remains is explained by COM's own code. The Win32 errors arrive wrapped as HRESULTs:
    // ERROR_BAD_EXE_FORMAT, 193, becomes 0x800700C1.
    switch (hr) {
    case REGDB_E_CLASSNOTREG:
        throw Failure{kExitNotRegistered, L"not registered: " + what + L" has no " + OwnBitness() +
                                              L" in-process server registered; " + NotRegisteredHint()};
    case __HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT):
        throw Failure{kExitWrongBitness, L"wrong bitness: the DLL registered for " + what + L" is not a " +
                                             OwnBitness() + L" DLL: use " + OtherHost()};
    // The loader gives this same code for a missing dependency, so the message has to allow for
    // both.
    case __HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND):
        throw Failure{kExitNotRegistered, L"not registered properly: the DLL registered for " + what +
                                              L" (or one that it needs) cannot be found"};
    case CLASS_E_CLASSNOTAVAILABLE:
        throw Failure{kExitNotCreated, L"class not available: the DLL registered for " + what +
                                           L" does not provide that class"};
    // A success code can get here if COM returned no object, hence the E_POINTER.
    default:
        throw Failure{kExitNotCreated, L"cannot create " + what + L": " + HresultText(FAILED(hr) ? hr : E_POINTER)};
    }
}

// Unlike RegisterDll, this does not call DllRegisterServer.
CLSID DllClass(const std::wstring& path, Tracer& trace) {
    CheckImage(path);
    return FirstClass(path, trace);
}

Target CreateFromFile(const std::wstring& path, REFCLSID clsid, Tracer& trace) {
    Target target;
    target.clsid = clsid;
    Take(target.object, CreateFromUserClasses(clsid, path, trace));
    // PATH is kept as given, because CreateAnother loads the DLL by it again.
    target.server = path;
    target.fromFile = true;
    // Plays no part in the creation; it lets FromRegistered tell whether the registry names this
    // same file, and is empty when the class is not registered.
    target.registered = ReadClass(Classes::Merged(), clsid);
    return target;
}

ComPtr<IUnknown> CreateAnother(const Target& target, Tracer& trace) {
    // Repeating the first route matters where COM and the user's classes disagree:
    // CoCreateInstance could then give an object from another DLL.
    if (target.fromFile) return CreateFromUserClasses(target.clsid, target.server, trace);
    ComPtr<IUnknown> object;
    const HRESULT hr = trace.Run(L"CoCreateInstance(" + GuidText(target.clsid) + L", CLSCTX_INPROC_SERVER)", [&] {
        return CoCreateInstance(target.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                reinterpret_cast<void**>(object.GetAddressOf()));
    });
    if (FAILED(hr) || !object)
        throw Failure{kExitNotCreated, L"cannot create " + GuidText(target.clsid) + L": " +
                                           HresultText(FAILED(hr) ? hr : E_POINTER)};
    return object;
}

}  // namespace host
