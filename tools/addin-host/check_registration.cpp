#include "check_registration.h"

#include <utility>

#include "dll_file.h"
#include "target.h"
#include "text.h"

namespace host {
namespace {

// ---- The registry, read in both views ----

const Place kUser = {HKEY_CURRENT_USER, L"the user's classes"};
const Place kMachine = {HKEY_LOCAL_MACHINE, L"the machine's classes"};

// This process's view first.
std::vector<View> Views() {
    if (!HasOtherView()) return {{0, L""}};
    const View v32 = {KEY_WOW64_32KEY, L"32-bit view"}, v64 = {KEY_WOW64_64KEY, L"64-bit view"};
    return k64Bit ? std::vector<View>{v64, v32} : std::vector<View>{v32, v64};
}

bool KeyExists(const Place& place, const std::wstring& key, REGSAM view) {
    Key opened;
    if (RegOpenKeyExW(place.root, (std::wstring(L"Software\\Classes\\") + key).c_str(), 0, KEY_QUERY_VALUE | view,
                      opened.put()) != ERROR_SUCCESS)
        return false;
    // The 32-bit view of a class key lives under Wow6432Node. Wine opens the shared key for the
    // 32-bit view of a root that has no Wow6432Node yet, so the key's own place is asked too.
    if (view != KEY_WOW64_32KEY || key.compare(0, 6, L"CLSID\\") != 0) return true;
    Key own;
    return RegOpenKeyExW(place.root, (L"Software\\Classes\\Wow6432Node\\" + key).c_str(), 0,
                         KEY_QUERY_VALUE | KEY_WOW64_64KEY, own.put()) == ERROR_SUCCESS;
}
std::wstring Value(const Place& place, const std::wstring& key, const wchar_t* name, REGSAM view) {
    return ReadString(place.root, L"Software\\Classes\\" + key, name, view);
}
std::vector<std::wstring> SubKeys(const Place& place, const std::wstring& key, REGSAM view) {
    std::vector<std::wstring> names;
    Key opened;
    if (RegOpenKeyExW(place.root, (L"Software\\Classes\\" + key).c_str(), 0, KEY_ENUMERATE_SUB_KEYS | view,
                      opened.put()) != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD length = 256;
        if (RegEnumKeyExW(opened.get(), i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        names.emplace_back(name, length);
    }
    return names;
}


std::vector<Entry> ReadClass(REFCLSID clsid) {
    std::vector<Entry> entries;
    const std::wstring key = L"CLSID\\" + GuidText(clsid);
    const std::vector<View> views = Views();
    for (const Place& place : {kUser, kMachine}) {
        for (const View& view : views) {
            if (!KeyExists(place, key, view.sam)) continue;
            Entry entry{place, view, view.sam == views[0].sam, {}, {}, {}, {}, {}};
            entry.server = Unquoted(Value(place, key + L"\\InprocServer32", nullptr, view.sam));
            entry.threading = Value(place, key + L"\\InprocServer32", L"ThreadingModel", view.sam);
            entry.typeLib = Value(place, key + L"\\TypeLib", nullptr, view.sam);
            entry.version = Value(place, key + L"\\Version", nullptr, view.sam);
            entry.progId = Value(place, key + L"\\ProgID", nullptr, view.sam);
            entries.push_back(entry);
        }
    }
    return entries;
}



// A type library version key ("1.0", "1b.0": hexadecimal) as one number; -1 when it is none.
long VersionNumber(const std::wstring& text, int base) {
    const size_t dot = text.find(L'.');
    if (dot == std::wstring::npos || dot == 0 || dot + 1 >= text.size()) return -1;
    wchar_t* end = nullptr;
    const unsigned long major = wcstoul(text.c_str(), &end, base);
    if (end != text.c_str() + dot) return -1;
    const unsigned long minor = wcstoul(text.c_str() + dot + 1, &end, base);
    if (*end || major > 0xFFFF || minor > 0xFFFF) return -1;
    return static_cast<long>(major << 16 | minor);
}

// ---- The registration checks ----

// Which of the DLL's registrations in this view a process gets: the user's over the machine's.
std::optional<Entry> Effective(const std::vector<Entry>& entries) {
    for (const Entry& entry : entries)
        if (entry.own && entry.place.root == HKEY_CURRENT_USER && !entry.server.empty()) return entry;
    for (const Entry& entry : entries)
        if (entry.own && entry.place.root == HKEY_LOCAL_MACHINE) return entry;
    for (const Entry& entry : entries)
        if (entry.own) return entry;
    return std::nullopt;
}

// The class that a ProgID names, as text, read where a process that is not elevated finds it:
// the user's classes before the machine's, this view first (Wine's COM reads no user's classes,
// so the registry is read here rather than asked of CLSIDFromProgID). Empty when there is none.
std::wstring ProgIdClass(const std::wstring& progId, std::wstring* where = nullptr) {
    for (const View& view : Views()) {
        for (const Place& place : {kUser, kMachine}) {
            const std::wstring text = Value(place, progId + L"\\CLSID", nullptr, view.sam);
            if (text.empty()) continue;
            if (where) *where = std::wstring(place.name) + (*view.name ? L", " + std::wstring(view.name) : L"");
            return text;
        }
    }
    // Whatever else COM itself finds.
    CLSID clsid;
    if (SUCCEEDED(CLSIDFromProgID(progId.c_str(), &clsid))) {
        if (where) *where = L"the classes that COM reads";
        return GuidText(clsid);
    }
    return {};
}

// reg.progid for a ProgID target: finds the class it names.
void CheckProgId(Report& report, const std::wstring& progId, Registration& reg) {
    std::wstring where;
    const std::wstring found = ProgIdClass(progId, &where);
    if (found.empty()) {
        bool exists = false;
        for (const View& view : Views())
            for (const Place& place : {kUser, kMachine}) exists = exists || KeyExists(place, progId, view.sam);
        report.Fail(L"reg.progid", (exists ? L"ProgID " + progId + L" names no class (it has no CLSID key)"
                                           : L"no ProgID " + progId + L" in the user's or the machine's classes") +
                                       L"; " + RegisterHint());
        return;
    }
    if (FAILED(CLSIDFromString(found.c_str(), &reg.clsid))) {
        report.Fail(L"reg.progid", L"ProgID " + progId + L" in " + where + L" names " + Quoted(found) +
                                       L", which is no class identifier; " + RegisterHint());
        return;
    }
    reg.haveClass = true;
    reg.entries = ReadClass(reg.clsid);
    if (reg.entries.empty())
        report.Fail(L"reg.progid", L"ProgID " + progId + L" names class " + GuidText(reg.clsid) +
                                       L", whose key exists in no registry view; " + RegisterHint(),
                    L"the class is not registered");
    else
        report.Ok(L"reg.progid", L"ProgID " + progId + L" names class " + GuidText(reg.clsid));
}

void CheckServer(Report& report, const Registration& reg, const std::wstring& file) {
    const wchar_t* id = L"reg.server";
    if (!reg.effective) {
        const Entry& other = reg.entries.front();
        if (!file.empty()) {
            report.Warn(id, L"class " + GuidText(reg.clsid) + L" is registered only for " + OtherBitness() +
                                L" programs, in " + other.Where() + L" (" + other.server + L"); " + OwnBitness() +
                                L" hosts get no object until this DLL is registered");
            report.Spoil(id, std::wstring(L"no ") + OwnBitness() + L" registration");
            return;
        }
        report.Fail(id, L"class " + GuidText(reg.clsid) + L" is registered only for " + OtherBitness() +
                            L" programs, in " + other.Where() + L" (" + other.server + L"), and this addin-host is " +
                            OwnBitness() + L"; use " + OtherHost() + L", or register the add-in's " + OwnBitness() +
                            L" DLL for " + OwnBitness() + L" hosts",
                    std::wstring(L"no ") + OwnBitness() + L" registration");
        return;
    }
    const Entry& entry = *reg.effective;
    const std::wstring where = entry.Where();
    bool oneView = HasOtherView();
    for (const Entry& other : reg.entries)
        if (!other.own) oneView = false;
    const std::wstring view = oneView ? L"; in that view only" : L"";
    if (entry.server.empty()) {
        report.FailAlone(id, where + L" hold class " + GuidText(reg.clsid) + L" without an InprocServer32 file; " +
                                RegisterHint());
        return;
    }
    const DWORD attributes = GetFileAttributesW(entry.server.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        report.FailAlone(id, L"the DLL that " + where + L" name, " + entry.server +
                                L", does not exist (moved or deleted); register the DLL again from where it is now");
        return;
    }
    try {
        CheckImage(entry.server);
    } catch (const Failure& failure) {
        report.FailAlone(id, failure.message);
        return;
    }
    if (!file.empty() && !SameFile(file, entry.server)) {
        report.Warn(id, where + L" name " + entry.server + L", not this file: the host loads that one (" + where +
                            view + L")");
        return;
    }
    report.Ok(id, entry.server + L", a " + OwnBitness() + L" DLL (" + where + view + L")");
}

void CheckThreading(Report& report, const Entry& entry) {
    const wchar_t* id = L"reg.threading";
    const std::wstring model = Lower(entry.threading);
    const std::wstring fix = L"the add-in's registration must write ThreadingModel=Apartment (or Both) under its "
                             L"InprocServer32 key; register it again once fixed";
    if (model == L"apartment" || model == L"both")
        report.Ok(id, L"ThreadingModel " + entry.threading);
    else if (model == L"neutral")
        report.Warn(id, L"ThreadingModel Neutral: the host's calls reach the object on its own thread, but the "
                        L"add-in must bear calls from any thread; Apartment is what the host expects");
    else if (model.empty())
        report.Fail(id, L"no ThreadingModel: COM creates the object in the process's first single-threaded "
                        L"apartment, not on the host's calling thread, and the host's interfaces cannot be "
                        L"marshaled there; " + fix);
    else if (model == L"free")
        report.Fail(id, L"ThreadingModel Free: COM creates the object in the multithreaded apartment and hands "
                        L"the host, which calls from a single-threaded apartment, a proxy that the host's "
                        L"interfaces cannot cross; " + fix);
    else
        report.Fail(id, L"ThreadingModel " + Quoted(entry.threading) + L" is none that COM knows; " + fix);
}

void CheckTypeLib(Report& report, Registration& reg) {
    const wchar_t* id = L"reg.typelib";
    const Entry& entry = *reg.effective;
    if (entry.typeLib.empty()) {
        report.Warn(id, L"the class has no TypeLib entry: hosts that call it through its interfaces do "
                        L"without, late-bound clients and marshaling cannot");
        report.Spoil(id, L"no type library");
        return;
    }
    GUID libid;
    if (FAILED(CLSIDFromString(entry.typeLib.c_str(), &libid))) {
        report.Fail(id, L"the class's TypeLib entry " + Quoted(entry.typeLib) + L" is no library identifier; " +
                            RegisterHint());
        return;
    }
    const std::wstring libKey = L"TypeLib\\" + GuidText(libid);
    // The type library's key, in the user's classes before the machine's, this view first.
    std::optional<Place> place;
    REGSAM view = 0;
    for (const View& v : Views())
        for (const Place& p : {kUser, kMachine})
            if (!place && KeyExists(p, libKey, v.sam)) place = p, view = v.sam;
    if (!place) {
        report.Fail(id, L"type library " + GuidText(libid) + L", which the class names, is not registered; " +
                            RegisterHint());
        return;
    }
    std::wstring version;
    long best = -1;
    for (const std::wstring& name : SubKeys(*place, libKey, view)) {
        const long number = VersionNumber(name, 16);
        if (number < 0) continue;
        if (!entry.version.empty()) {
            if (number == VersionNumber(entry.version, 16) || number == VersionNumber(entry.version, 10))
                version = name;
        } else if (number > best) {
            best = number;
            version = name;
        }
    }
    if (version.empty()) {
        report.Fail(id, L"type library " + GuidText(libid) + L" has no registered version" +
                            (entry.version.empty() ? std::wstring() : L" " + entry.version + L" (the class's Version)") +
                            L"; " + RegisterHint());
        return;
    }
    const std::wstring versionKey = libKey + L"\\" + version;
    std::wstring locale;
    for (const std::wstring& name : SubKeys(*place, versionKey, view)) {
        if (name.empty() || name.find_first_not_of(L"0123456789abcdefABCDEF") != std::wstring::npos) continue;
        if (locale.empty() || name == L"0") locale = name;
    }
    const wchar_t* platform = k64Bit ? L"win64" : L"win32";
    const std::wstring file =
        locale.empty() ? std::wstring() : Unquoted(Value(*place, versionKey + L"\\" + locale + L"\\" + platform, nullptr, view));
    const std::wstring what = L"type library " + GuidText(libid) + L" " + version;
    if (file.empty()) {
        report.Fail(id, what + L" names no " + platform + L" file; " + RegisterHint());
        return;
    }
    if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
        report.Fail(id, what + L" names " + file + L", which does not exist; " + RegisterHint());
        return;
    }
    ComPtr<ITypeLib> library;
    const HRESULT hr = LoadTypeLibEx(file.c_str(), REGKIND_NONE, &library);
    if (FAILED(hr)) {
        report.Fail(id, what + L": " + file + L" does not load (" + HresultText(hr) + L"); " + RegisterHint());
        return;
    }
    ComPtr<ITypeInfo> info;
    if (FAILED(library->GetTypeInfoOfGuid(reg.clsid, &info)) ||
        [&] {
            TYPEATTR* attr = nullptr;
            if (FAILED(info->GetTypeAttr(&attr))) return true;
            const bool coclass = attr->typekind == TKIND_COCLASS;
            info->ReleaseTypeAttr(attr);
            return !coclass;
        }()) {
        report.Fail(id, what + L": " + file + L" does not describe class " + GuidText(reg.clsid) + L"; " +
                            RegisterHint());
        return;
    }
    reg.library = library;
    report.Ok(id, what + L": " + file + L" describes the class");
}

void CheckMarshal(Report& report, const Registration& reg) {
    const wchar_t* id = L"reg.marshal";
    // The automation marshaler, and the dispatch-only proxy of pure dispinterfaces.
    const std::wstring automation = L"{00020424-0000-0000-C000-000000000046}";
    const std::wstring dispatch = L"{00020420-0000-0000-C000-000000000046}";
    std::vector<GUID> seen;
    std::wstring good, missing;
    for (UINT i = 0, count = reg.library->GetTypeInfoCount(); i < count; ++i) {
        ComPtr<ITypeInfo> info;
        TYPEATTR* attr = nullptr;
        if (FAILED(reg.library->GetTypeInfo(i, &info)) || FAILED(info->GetTypeAttr(&attr))) continue;
        const bool automated = attr->typekind == TKIND_DISPATCH ||
                               (attr->typekind == TKIND_INTERFACE &&
                                (attr->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION)));
        const GUID iid = attr->guid;
        info->ReleaseTypeAttr(attr);
        bool known = false;
        for (const GUID& g : seen) known = known || IsEqualGUID(g, iid);
        if (!automated || known) continue;
        seen.push_back(iid);
        Bstr name;
        info->GetDocumentation(MEMBERID_NIL, name.put(), nullptr, nullptr, nullptr);
        const std::wstring key = L"Interface\\" + GuidText(iid) + L"\\ProxyStubClsid32";
        std::wstring proxy;
        for (const Place& place : {kUser, kMachine})
            if (proxy.empty()) proxy = Value(place, key, nullptr, Views()[0].sam);
        const std::wstring shown = name.str() + L" " + GuidText(iid);
        if (lstrcmpiW(proxy.c_str(), automation.c_str()) == 0 || lstrcmpiW(proxy.c_str(), dispatch.c_str()) == 0)
            good += (good.empty() ? L"" : L", ") + shown;
        else
            missing += (missing.empty() ? L"" : L", ") + shown +
                       (proxy.empty() ? std::wstring(L" (not registered)") : L" (proxy " + proxy + L")");
    }
    if (!missing.empty())
        report.Warn(id, missing + L": not registered with the automation marshaler, so the object cannot be used "
                                  L"from another apartment; " + RegisterHint());
    else if (good.empty())
        report.Ok(id, L"the type library describes no dual or automation interface");
    else
        report.Ok(id, good + L": registered with the automation marshaler");
}

void CheckShadow(Report& report, const Registration& reg) {
    const Entry *user = nullptr, *machine = nullptr;
    for (const Entry& entry : reg.entries) {
        if (!entry.own) continue;
        if (entry.place.root == HKEY_CURRENT_USER && !user) user = &entry;
        if (entry.place.root == HKEY_LOCAL_MACHINE && !machine) machine = &entry;
    }
    if (user && machine)
        report.Warn(L"reg.shadow", L"the user's classes name " + user->server + L" and the machine's " +
                                       machine->server + L": a process that is not elevated gets the user's (" +
                                       user->server + L"), an elevated one the machine's; remove the one not wanted");
    else
        report.Ok(L"reg.shadow", std::wstring(L"only ") + (user ? kUser.name : kMachine.name) +
                                     L" register the class" + (*Views()[0].name ? L" in this view" : L""));
}

void CheckViews(Report& report, const Registration& reg) {
    std::wstring text;
    for (const Entry& entry : reg.entries)
        text += (text.empty() ? L"" : L"; ") + entry.Where() + L": " +
                (entry.server.empty() ? std::wstring(L"no file") : entry.server);
    report.Ok(L"reg.views", text.empty() ? L"no registry view holds class " + GuidText(reg.clsid) : text);
}

}  // namespace

std::wstring RegisterHint() {
    return std::wstring(L"register the add-in's ") + OwnBitness() + L" DLL again (regsvr32 DLL as administrator, " +
           L"or addin-host --register-user DLL for this user alone)";
}

Registration CheckRegistration(const std::wstring& name, Report& report, Tracer& trace) {
    Registration reg;
    const bool file = LooksLikePath(name);
    if (file) {
        try {
            reg.path = FullPath(name);
            reg.clsid = DllClass(reg.path, trace);
            reg.haveClass = true;
            reg.entries = ReadClass(reg.clsid);
        } catch (const Failure& failure) {
            reg.noClass = failure;
        }
    } else if (name.front() == L'{') {
        reg.haveClass = SUCCEEDED(CLSIDFromString(name.c_str(), &reg.clsid));
        if (reg.haveClass) reg.entries = ReadClass(reg.clsid);
    } else {
        CheckProgId(report, name, reg);
    }
    if (file && !reg.haveClass) {
        report.SkipRange(L"reg.progid", L"the DLL's class is not known", L"reg.shadow");
        report.Ok(L"reg.views", L"no class to look up");
    } else if (file && reg.entries.empty()) {
        report.SkipRange(L"reg.progid", L"class " + GuidText(reg.clsid) + L" is not registered: the DLL is checked as a file", L"reg.shadow");
        report.Ok(L"reg.views", L"no registry view holds class " + GuidText(reg.clsid));
    } else if (!reg.haveClass) {
        if (name.front() == L'{') report.Fail(L"reg.progid", name + L" is not a class identifier");
        report.Ok(L"reg.views", L"no class to look up");
    } else {
        if (!file && name.front() == L'{') {
            // A class given by its identifier: its ProgID, if it names one, must name it back.
            std::optional<Entry> entry = Effective(reg.entries);
            const std::wstring progId = entry ? entry->progId : std::wstring();
            CLSID back;
            if (progId.empty())
                report.Ok(L"reg.progid", L"the class names no ProgID; it is reached by its identifier");
            else if (FAILED(CLSIDFromString(ProgIdClass(progId).c_str(), &back)) || !IsEqualGUID(back, reg.clsid))
                report.Warn(L"reg.progid", L"the class names ProgID " + progId + L", which does not name it back");
            else
                report.Ok(L"reg.progid", L"the class's ProgID " + progId + L" names it");
        } else if (file) {
            std::optional<Entry> entry = Effective(reg.entries);
            report.Ok(L"reg.progid", L"class " + GuidText(reg.clsid) +
                                        (entry && !entry->progId.empty() ? L", ProgID " + entry->progId : L"") +
                                        L" (from the DLL's type library)");
        }
        reg.effective = Effective(reg.entries);
        if (report.Ready(L"reg.server")) {
            if (reg.entries.empty())
                report.Fail(L"reg.server", L"class " + GuidText(reg.clsid) + L" is registered in no view; " + RegisterHint());
            else
                CheckServer(report, reg, reg.path);
        }
        if (report.Ready(L"reg.threading")) CheckThreading(report, *reg.effective);
        if (report.Ready(L"reg.typelib")) CheckTypeLib(report, reg);
        if (report.Ready(L"reg.marshal")) CheckMarshal(report, reg);
        if (report.Ready(L"reg.shadow")) CheckShadow(report, reg);
        CheckViews(report, reg);
    }
    return reg;
}

}  // namespace host
