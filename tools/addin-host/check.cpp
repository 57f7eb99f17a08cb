#include "check.h"

#include <cwctype>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "AddInLib.h"
#include "connection.h"
#include "dll_file.h"
#include "target.h"
#include "text.h"

namespace host {
namespace {

// The checks, in the order they are printed. The IDs are matched by scripts: never rename one.
const wchar_t* const kChecks[] = {
    L"reg.progid",     L"reg.server",      L"reg.threading",  L"reg.typelib",     L"reg.marshal",
    L"reg.shadow",     L"reg.views",       L"obj.create",     L"obj.interfaces",  L"obj.identity",
    L"obj.refcount",   L"life.init",       L"life.info",      L"life.name",       L"life.messages",
    L"life.done",      L"life.connection", L"life.unload",    L"ext.props",       L"ext.methods",
    L"ext.defaults",   L"ext.unique",      L"ext.unknown",    L"ext.range",       L"thread.apartments",
};

enum class Outcome { kOk, kFail, kWarn, kSkip };

// What each check observed. Checks run in the order the add-in's life needs (the extension
// surface between Init and Done, the second apartment before the first object's Done) and are
// printed in the table's order.
class Report {
public:
    void Set(const wchar_t* id, Outcome outcome, const std::wstring& text) {
        results_[id] = {outcome, text};
    }
    void Ok(const wchar_t* id, const std::wstring& text) { Set(id, Outcome::kOk, text); }
    void Fail(const wchar_t* id, const std::wstring& text) { Set(id, Outcome::kFail, text); }
    void Warn(const wchar_t* id, const std::wstring& text) { Set(id, Outcome::kWarn, text); }
    void Skip(const wchar_t* id, const std::wstring& text) { Set(id, Outcome::kSkip, text); }
    // Skips every check from `first` up to `last` (or to the end) that has no result yet.
    void SkipFrom(const wchar_t* first, const std::wstring& why, const wchar_t* last = nullptr) {
        bool on = false;
        for (const wchar_t* id : kChecks) {
            on = on || std::wstring(id) == first;
            if (on && !results_.count(id)) Skip(id, why);
            if (last && std::wstring(id) == last) break;
        }
    }
    bool Failed(const wchar_t* id) const {
        auto found = results_.find(id);
        return found != results_.end() && found->second.outcome == Outcome::kFail;
    }
    bool AnyFailed() const {
        for (const auto& result : results_)
            if (result.second.outcome == Outcome::kFail) return true;
        return false;
    }

    // The lines of the checks that have a result; with `closing`, the count after them.
    void Print(bool closing) const {
        int passed = 0, failed = 0, warnings = 0;
        for (const wchar_t* id : kChecks) {
            auto found = results_.find(id);
            if (found == results_.end()) continue;
            const wchar_t* word = L"skip";
            switch (found->second.outcome) {
            case Outcome::kOk: word = L"ok"; ++passed; break;
            case Outcome::kFail: word = L"FAIL"; ++failed; break;
            case Outcome::kWarn: word = L"warn"; ++warnings; break;
            case Outcome::kSkip: break;
            }
            Out(std::wstring(word) + L" " + id + L": " + found->second.text);
        }
        if (!closing) return;
        std::wstring line = std::to_wstring(passed) + L" passed, " + std::to_wstring(failed) + L" failed";
        if (warnings) line += L", " + std::to_wstring(warnings) + L" warnings";
        Out(line);
    }

private:
    struct Result {
        Outcome outcome;
        std::wstring text;
    };
    std::map<std::wstring, Result> results_;
};

Report* report;  // for the crash report: the lines so far

std::wstring Number(long value) { return std::to_wstring(value); }
std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }
std::wstring Plural(long n, const wchar_t* one, const wchar_t* many) { return Number(n) + L" " + (n == 1 ? one : many); }
std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

// ---- The registry, read in both views ----

struct View {
    REGSAM sam;
    const wchar_t* name;  // "32-bit view", or empty where Windows has one view only
};
struct Place {
    HKEY root;
    const wchar_t* name;  // "the user's classes" or "the machine's classes"
};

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

// The class's registration in one root and view.
struct Entry {
    Place place;
    View view;
    bool own;  // this process's view
    std::wstring server, threading, typeLib, version, progId;
    std::wstring Where() const {
        return std::wstring(place.name) + (*view.name ? L", " + std::wstring(view.name) : L"");
    }
};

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


std::wstring RegisterHint() {
    return std::wstring(L"register the add-in's ") + OwnBitness() + L" DLL again (regsvr32 DLL as administrator, " +
           L"or addin-host --register-user DLL for this user alone)";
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

struct Registration {
    CLSID clsid = CLSID_NULL;
    bool haveClass = false;
    std::vector<Entry> entries;
    std::optional<Entry> effective;  // the one a process of this bitness that is not elevated gets
    ComPtr<ITypeLib> library;        // the registered type library, when it loads
};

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
void CheckProgId(const std::wstring& progId, Registration& reg) {
    std::wstring where;
    const std::wstring found = ProgIdClass(progId, &where);
    if (found.empty()) {
        bool exists = false;
        for (const View& view : Views())
            for (const Place& place : {kUser, kMachine}) exists = exists || KeyExists(place, progId, view.sam);
        report->Fail(L"reg.progid", (exists ? L"ProgID " + progId + L" names no class (it has no CLSID key)"
                                            : L"no ProgID " + progId + L" in the user's or the machine's classes") +
                                        L"; " + RegisterHint());
        return;
    }
    if (FAILED(CLSIDFromString(found.c_str(), &reg.clsid))) {
        report->Fail(L"reg.progid", L"ProgID " + progId + L" in " + where + L" names " + Quoted(found) +
                                        L", which is no class identifier; " + RegisterHint());
        return;
    }
    reg.haveClass = true;
    reg.entries = ReadClass(reg.clsid);
    if (reg.entries.empty())
        report->Fail(L"reg.progid", L"ProgID " + progId + L" names class " + GuidText(reg.clsid) +
                                        L", whose key exists in no registry view; " + RegisterHint());
    else
        report->Ok(L"reg.progid", L"ProgID " + progId + L" names class " + GuidText(reg.clsid));
}

void CheckServer(const Registration& reg, const std::wstring& file) {
    const wchar_t* id = L"reg.server";
    if (!reg.effective) {
        const Entry& other = reg.entries.front();
        if (!file.empty()) {
            report->Warn(id, L"class " + GuidText(reg.clsid) + L" is registered only for " + OtherBitness() +
                                 L" programs, in " + other.Where() + L" (" + other.server + L"); " + OwnBitness() +
                                 L" hosts get no object until this DLL is registered");
            return;
        }
        report->Fail(id, L"class " + GuidText(reg.clsid) + L" is registered only for " + OtherBitness() +
                             L" programs, in " + other.Where() + L" (" + other.server + L"), and this addin-host is " +
                             OwnBitness() + L"; use " + OtherHost() + L", or register the add-in's " + OwnBitness() +
                             L" DLL for " + OwnBitness() + L" hosts");
        return;
    }
    const Entry& entry = *reg.effective;
    const std::wstring where = entry.Where();
    bool oneView = HasOtherView();
    for (const Entry& other : reg.entries)
        if (!other.own) oneView = false;
    const std::wstring view = oneView ? L"; in that view only" : L"";
    if (entry.server.empty()) {
        report->Fail(id, where + L" hold class " + GuidText(reg.clsid) + L" without an InprocServer32 file; " +
                             RegisterHint());
        return;
    }
    const DWORD attributes = GetFileAttributesW(entry.server.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        report->Fail(id, L"the DLL that " + where + L" name, " + entry.server +
                             L", does not exist (moved or deleted); register the DLL again from where it is now");
        return;
    }
    try {
        CheckImage(entry.server);
    } catch (const Failure& failure) {
        report->Fail(id, failure.message);
        return;
    }
    if (!file.empty() && !SameFile(file, entry.server)) {
        report->Warn(id, where + L" name " + entry.server + L", not this file: the host loads that one (" + where +
                             view + L")");
        return;
    }
    report->Ok(id, entry.server + L", a " + OwnBitness() + L" DLL (" + where + view + L")");
}

void CheckThreading(const Entry& entry) {
    const wchar_t* id = L"reg.threading";
    const std::wstring model = Lower(entry.threading);
    const std::wstring fix = L"the add-in's registration must write ThreadingModel=Apartment (or Both) under its "
                             L"InprocServer32 key; register it again once fixed";
    if (model == L"apartment" || model == L"both")
        report->Ok(id, L"ThreadingModel " + entry.threading);
    else if (model == L"neutral")
        report->Warn(id, L"ThreadingModel Neutral: the host's calls reach the object on its own thread, but the "
                         L"add-in must bear calls from any thread; Apartment is what the host expects");
    else if (model.empty())
        report->Fail(id, L"no ThreadingModel: COM creates the object in the process's first single-threaded "
                         L"apartment, not on the host's calling thread, and the host's interfaces cannot be "
                         L"marshaled there; " + fix);
    else if (model == L"free")
        report->Fail(id, L"ThreadingModel Free: COM creates the object in the multithreaded apartment and hands "
                         L"the host, which calls from a single-threaded apartment, a proxy that the host's "
                         L"interfaces cannot cross; " + fix);
    else
        report->Fail(id, L"ThreadingModel " + Quoted(entry.threading) + L" is none that COM knows; " + fix);
}

void CheckTypeLib(Registration& reg) {
    const wchar_t* id = L"reg.typelib";
    const Entry& entry = *reg.effective;
    if (entry.typeLib.empty()) {
        report->Warn(id, L"the class has no TypeLib entry: hosts that call it through its interfaces do "
                         L"without, late-bound clients and marshaling cannot");
        return;
    }
    GUID libid;
    if (FAILED(CLSIDFromString(entry.typeLib.c_str(), &libid))) {
        report->Fail(id, L"the class's TypeLib entry " + Quoted(entry.typeLib) + L" is no library identifier; " +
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
        report->Fail(id, L"type library " + GuidText(libid) + L", which the class names, is not registered; " +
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
        report->Fail(id, L"type library " + GuidText(libid) + L" has no registered version" +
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
        report->Fail(id, what + L" names no " + platform + L" file; " + RegisterHint());
        return;
    }
    if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
        report->Fail(id, what + L" names " + file + L", which does not exist; " + RegisterHint());
        return;
    }
    ComPtr<ITypeLib> library;
    const HRESULT hr = LoadTypeLibEx(file.c_str(), REGKIND_NONE, &library);
    if (FAILED(hr)) {
        report->Fail(id, what + L": " + file + L" does not load (" + HresultText(hr) + L"); " + RegisterHint());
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
        report->Fail(id, what + L": " + file + L" does not describe class " + GuidText(reg.clsid) + L"; " +
                             RegisterHint());
        return;
    }
    reg.library = library;
    report->Ok(id, what + L": " + file + L" describes the class");
}

void CheckMarshal(const Registration& reg) {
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
        report->Warn(id, missing + L": not registered with the automation marshaler, so the object cannot be used "
                                   L"from another apartment; " + RegisterHint());
    else if (good.empty())
        report->Ok(id, L"the type library describes no dual or automation interface");
    else
        report->Ok(id, good + L": registered with the automation marshaler");
}

void CheckShadow(const Registration& reg) {
    const Entry *user = nullptr, *machine = nullptr;
    for (const Entry& entry : reg.entries) {
        if (!entry.own) continue;
        if (entry.place.root == HKEY_CURRENT_USER && !user) user = &entry;
        if (entry.place.root == HKEY_LOCAL_MACHINE && !machine) machine = &entry;
    }
    if (user && machine)
        report->Warn(L"reg.shadow", L"the user's classes name " + user->server + L" and the machine's " +
                                        machine->server + L": a process that is not elevated gets the user's (" +
                                        user->server + L"), an elevated one the machine's; remove the one not wanted");
    else
        report->Ok(L"reg.shadow", std::wstring(L"only ") + (user ? kUser.name : kMachine.name) +
                                      L" register the class" + (*Views()[0].name ? L" in this view" : L""));
}

void CheckViews(const Registration& reg) {
    std::wstring text;
    for (const Entry& entry : reg.entries)
        text += (text.empty() ? L"" : L"; ") + entry.Where() + L": " +
                (entry.server.empty() ? std::wstring(L"no file") : entry.server);
    report->Ok(L"reg.views", text.empty() ? L"no registry view holds class " + GuidText(reg.clsid) : text);
}

// ---- The object ----

// One object of the add-in as the check holds it.
struct Object {
    ComPtr<IUnknown> unknown;
    ComPtr<IInitDone> initDone;
    ComPtr<ILanguageExtender> ext;
    void Release() {
        Tracer::Quiet(L"Release()", [&] {
            ext.Reset();
            initDone.Reset();
            unknown.Reset();
        });
    }
};

// A made-up interface that no add-in answers.
const IID kNoInterface = {0x6C1E0E51, 0x7A35, 0x4B8E, {0x9D, 0x0C, 0x3F, 0x5B, 0x0A, 0x1D, 0x2E, 0xFF}};

// obj.interfaces, obj.identity, obj.refcount. False when the object is not an add-in or may be gone.
bool CheckObject(Object& object, Tracer& trace, const std::wstring& name) {
    std::wstring wrong;
    auto query = [&](IUnknown* from, REFIID iid, const wchar_t* what, void** out) {
        return trace.Run(std::wstring(L"QueryInterface(") + what + L")", [&] { return from->QueryInterface(iid, out); });
    };
    HRESULT hr = query(object.unknown.Get(), IID_IInitDone, L"IInitDone",
                       reinterpret_cast<void**>(object.initDone.GetAddressOf()));
    if (FAILED(hr) || !object.initDone) wrong += L"no IInitDone (" + HresultText(FAILED(hr) ? hr : E_POINTER) + L")";
    hr = query(object.unknown.Get(), IID_ILanguageExtender, L"ILanguageExtender",
               reinterpret_cast<void**>(object.ext.GetAddressOf()));
    if (FAILED(hr) || !object.ext)
        wrong += (wrong.empty() ? L"" : L", ") + std::wstring(L"no ILanguageExtender (") +
                 HresultText(FAILED(hr) ? hr : E_POINTER) + L")";
    if (!wrong.empty()) {
        report->Fail(L"obj.interfaces", L"not an add-in: " + name + L" answers " + wrong +
                                            L"; the host cannot use it as an add-in");
        return false;
    }
    void* none = reinterpret_cast<void*>(1);
    hr = query(object.unknown.Get(), kNoInterface, GuidText(kNoInterface).c_str(), &none);
    if (SUCCEEDED(hr)) {
        // Whatever it is, it is a reference that the add-in handed out.
        if (none) Tracer::Quiet(L"Release()", [&] { static_cast<IUnknown*>(none)->Release(); });
        report->Fail(L"obj.interfaces", L"QueryInterface of an interface that it cannot know answers " +
                                            HresultCode(hr) + L"; it must answer E_NOINTERFACE and a null pointer");
    } else if (hr != E_NOINTERFACE || none) {
        report->Fail(L"obj.interfaces", L"QueryInterface of an unknown interface answers " + HresultCode(hr) +
                                            (none ? L" and leaves the pointer set" : L"") +
                                            L"; it must answer E_NOINTERFACE and a null pointer");
    } else {
        report->Ok(L"obj.interfaces", L"IInitDone and ILanguageExtender; an unknown interface gives E_NOINTERFACE");
    }

    // Identity: IUnknown from every interface is one pointer.
    IUnknown* from[] = {object.unknown.Get(), object.initDone.Get(), object.ext.Get()};
    const wchar_t* names[] = {L"IUnknown", L"IInitDone", L"ILanguageExtender"};
    std::vector<IUnknown*> identities;
    std::wstring identity;
    for (int i = 0; i < 3; ++i) {
        ComPtr<IUnknown> unknown;
        hr = trace.Run(std::wstring(names[i]) + L".QueryInterface(IUnknown)",
                       [&] { return from[i]->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(unknown.GetAddressOf())); });
        if (FAILED(hr) || !unknown) identity += std::wstring(L"; ") + names[i] + L" gives no IUnknown (" + HresultCode(hr) + L")";
        identities.push_back(unknown.Get());
        Tracer::Quiet(L"Release()", [&] { unknown.Reset(); });
    }
    if (identity.empty() && (identities[0] != identities[1] || identities[0] != identities[2]))
        identity = L"; IUnknown differs between its interfaces";
    if (identity.empty())
        report->Ok(L"obj.identity", L"one IUnknown from every interface");
    else
        report->Fail(L"obj.identity", identity.substr(2) + L": COM and the host compare objects by that pointer; "
                                                            L"every QueryInterface(IUnknown) must give the same one");

    // Reference counts: pairs of AddRef and Release leave a live object.
    std::wstring odd;
    for (int i = 0; i < 3; ++i) {
        for (int pair = 0; pair < 2; ++pair) {
            ULONG added = 0, released = 0;
            Tracer::Quiet(std::wstring(names[i]) + L".AddRef()", [&] { added = from[i]->AddRef(); });
            Tracer::Quiet(std::wstring(names[i]) + L".Release()", [&] { released = from[i]->Release(); });
            if ((added == 0 || released + 1 != added) && odd.empty())
                odd = std::wstring(names[i]) + L".AddRef gave " + Number(static_cast<long>(added)) + L", Release " +
                      Number(static_cast<long>(released));
        }
    }
    ComPtr<IUnknown> after;
    hr = trace.Run(L"ILanguageExtender.QueryInterface(IInitDone)", [&] {
        return object.ext->QueryInterface(IID_IInitDone, reinterpret_cast<void**>(after.GetAddressOf()));
    });
    Tracer::Quiet(L"Release()", [&] { after.Reset(); });
    if (FAILED(hr)) {
        report->Fail(L"obj.refcount", L"after pairs of AddRef and Release the object no longer answers "
                                      L"QueryInterface (" + HresultText(hr) + L"): a Release frees it too soon, or an "
                                      L"AddRef does not count");
        return false;
    }
    if (!odd.empty())
        report->Warn(L"obj.refcount", odd + L" (COM lets these be anything, but odd counts often mean a count "
                                            L"that is kept wrong)");
    else
        report->Ok(L"obj.refcount", L"AddRef and Release pairs leave a live object");
    return true;
}

// ---- The extension surface ----

// A value that says "none": empty or Null.
bool Nothing(const VARIANT& v) { return V_VT(&v) == VT_EMPTY || V_VT(&v) == VT_NULL; }

// More members than any add-in has: a count beyond it is taken as garbage, not read one by one.
constexpr LONG kMostMembers = 100000;

struct Member {
    std::wstring name, alias;
};

class Surface {
public:
    Surface(Tracer& trace, ILanguageExtender* ext) : trace_(trace), ext_(ext) {}

    void Run() {
        Props();
        Methods();
        Defaults();
        Unique();
        Unknown();
        Range();
    }

private:
    template <class Call, class Outputs>
    HRESULT Ask(const std::wstring& what, Call&& call, Outputs&& outputs) {
        return trace_.Run(L"ILanguageExtender." + what, call, outputs);
    }
    HRESULT Name(bool prop, LONG number, LONG alias, Bstr& name) {
        const std::wstring op = prop ? L"GetPropName" : L"GetMethodName";
        return Ask(op + L"(" + Number(number) + L", " + Number(alias) + L")",
                   [&] { return prop ? ext_->GetPropName(number, alias, name.put()) : ext_->GetMethodName(number, alias, name.put()); },
                   [&] { return Quoted(name.str()); });
    }
    HRESULT Find(bool prop, const std::wstring& name, LONG& number) {
        Bstr text(name);
        return Ask(std::wstring(prop ? L"FindProp" : L"FindMethod") + L"(" + Quoted(name) + L")",
                   [&] { return prop ? ext_->FindProp(text.get(), &number) : ext_->FindMethod(text.get(), &number); },
                   [&] { return Number(number); });
    }
    HRESULT Flag(const wchar_t* op, LONG number, LONG& flag) {
        const std::wstring what = op;
        return Ask(what + L"(" + Number(number) + L")", [&] {
            if (what == L"IsPropReadable") return ext_->IsPropReadable(number, &flag);
            if (what == L"IsPropWritable") return ext_->IsPropWritable(number, &flag);
            return ext_->HasRetVal(number, &flag);
        }, [&] { return Number(flag); });
    }
    HRESULT Params(LONG number, LONG& count) {
        return Ask(L"GetNParams(" + Number(number) + L")", [&] { return ext_->GetNParams(number, &count); },
                   [&] { return Number(count); });
    }
    HRESULT Default(LONG number, LONG param, Variant& value) {
        return Ask(L"GetParamDefValue(" + Number(number) + L", " + Number(param) + L")",
                   [&] { return ext_->GetParamDefValue(number, param, value.get()); },
                   [&] { return Literal(*value) + L" (" + TypeName(V_VT(&*value)) + L")"; });
    }
    // Both names of each member, or why they cannot be had.
    std::wstring Names(bool prop, LONG number, Member& member) {
        Bstr name, alias;
        const HRESULT a = Name(prop, number, 0, name), b = Name(prop, number, 1, alias);
        member = {name.str(), alias.str()};
        std::wstring wrong;
        if (FAILED(a) || FAILED(b))
            wrong = L"its names cannot be had (" + HresultCode(FAILED(a) ? a : b) + L")";
        else if (member.name.empty() || member.alias.empty())
            wrong = L"a name is empty (" + Quoted(member.name) + L", alias " + Quoted(member.alias) + L")";
        if (!wrong.empty()) return wrong;
        for (const std::wstring& each : {member.name, member.alias}) {
            LONG found = -2;
            const HRESULT hr = Find(prop, each, found);
            if (FAILED(hr) || found != number)
                return std::wstring(prop ? L"FindProp(" : L"FindMethod(") + Quoted(each) + L") gives " +
                       (FAILED(hr) ? HresultCode(hr) : Number(found)) + L", not " + Number(number);
        }
        return {};
    }

    void Props() {
        LONG count = 0;
        const HRESULT hr = Ask(L"GetNProps()", [&] { return ext_->GetNProps(&count); }, [&] { return Number(count); });
        if (FAILED(hr) || count < 0 || count > kMostMembers) {
            props_ok_ = false;
            report->Fail(L"ext.props", L"GetNProps " + (FAILED(hr) ? L"fails: " + HresultText(hr) : L"gives " + Number(count)) +
                                           L"; an add-in with no properties answers 0");
            return;
        }
        std::wstring text, wrong;
        for (LONG i = 0; i < count && wrong.empty(); ++i) {
            Member member;
            wrong = Names(true, i, member);
            props_.push_back(member);
            if (!wrong.empty()) {
                wrong = L"property " + Number(i) + L": " + wrong;
                break;
            }
            LONG readable = 0, writable = 0;
            const HRESULT r = Flag(L"IsPropReadable", i, readable), w = Flag(L"IsPropWritable", i, writable);
            if (FAILED(r) || FAILED(w)) {
                wrong = L"property " + member.name + L": " + (FAILED(r) ? L"IsPropReadable" : L"IsPropWritable") +
                        L" fails: " + HresultText(FAILED(r) ? r : w);
                break;
            }
            std::wstring shown = member.name + L" (alias " + member.alias + L")";
            if (readable) {
                Variant value;
                const HRESULT v = Ask(L"GetPropVal(" + Number(i) + L")", [&] { return ext_->GetPropVal(i, value.get()); },
                                      [&] { return Literal(*value); });
                if (FAILED(v)) {
                    wrong = L"property " + member.name + L" is readable, but GetPropVal fails: " + HresultText(v);
                    break;
                }
                shown += L" = " + Literal(*value);
            } else {
                shown += L", not readable";
            }
            shown += writable ? L", writable" : L", not writable";
            text += (i ? L"; " : L"") + shown;
        }
        if (!wrong.empty())
            report->Fail(L"ext.props", wrong + L"; each property needs two non-empty names that FindProp finds");
        else
            report->Ok(L"ext.props", Plural(count, L"property", L"properties") + (count ? L": " + text : L""));
    }

    void Methods() {
        LONG count = 0;
        const HRESULT hr = Ask(L"GetNMethods()", [&] { return ext_->GetNMethods(&count); }, [&] { return Number(count); });
        if (FAILED(hr) || count < 0 || count > kMostMembers) {
            methods_ok_ = false;
            report->Fail(L"ext.methods", L"GetNMethods " +
                                             (FAILED(hr) ? L"fails: " + HresultText(hr) : L"gives " + Number(count)) +
                                             L"; an add-in with no methods answers 0");
            return;
        }
        std::wstring text, wrong;
        for (LONG i = 0; i < count; ++i) {
            Member member;
            wrong = Names(false, i, member);
            methods_.push_back(member);
            if (!wrong.empty()) {
                wrong = L"method " + Number(i) + L": " + wrong;
                break;
            }
            LONG params = 0, function = 0;
            const HRESULT p = Params(i, params), f = Flag(L"HasRetVal", i, function);
            if (FAILED(p) || FAILED(f) || params < 0) {
                wrong = L"method " + member.name + L": " +
                        (FAILED(p) ? L"GetNParams fails: " + HresultText(p)
                         : FAILED(f) ? L"HasRetVal fails: " + HresultText(f)
                                     : L"GetNParams gives " + Number(params));
                break;
            }
            params_.push_back(params);
            text += (i ? L"; " : L"") + member.name + L" (alias " + member.alias + L"), " +
                    Plural(params, L"parameter", L"parameters") + (function ? L", function" : L", procedure");
        }
        if (!wrong.empty()) {
            methods_ok_ = false;
            report->Fail(L"ext.methods", wrong + L"; each method needs two non-empty names that FindMethod finds, "
                                                 L"and GetNParams and HasRetVal must answer");
        } else {
            report->Ok(L"ext.methods", Plural(count, L"method", L"methods") + (count ? L": " + text : L""));
        }
    }

    void Defaults() {
        if (!methods_ok_) {
            report->Skip(L"ext.defaults", L"the methods could not be read (ext.methods)");
            return;
        }
        std::wstring text, wrong;
        for (size_t m = 0; m < params_.size() && wrong.empty(); ++m) {
            std::wstring shown;
            for (LONG p = 0; p < params_[m]; ++p) {
                Variant value;
                const HRESULT hr = Default(static_cast<LONG>(m), p, value);
                if (FAILED(hr)) {
                    wrong = methods_[m].name + L" parameter " + Number(p) + L": GetParamDefValue fails: " +
                            HresultText(hr) + L"; a parameter without a default answers S_OK and an empty variant";
                    break;
                }
                shown += (p ? L", " : L"") + (V_VT(&*value) == VT_EMPTY ? std::wstring(L"no default")
                                                                       : Literal(*value) + L" (" + TypeName(V_VT(&*value)) + L")");
            }
            if (params_[m]) text += (text.empty() ? L"" : L"; ") + methods_[m].name + L"(" + shown + L")";
        }
        if (!wrong.empty())
            report->Fail(L"ext.defaults", wrong);
        else
            report->Ok(L"ext.defaults", text.empty() ? L"no method has parameters" : text);
    }

    // Names that differ only in letter case (Cyrillic too): a host whose script language ignores
    // case reaches only one of them, one that passes the name as written reaches both.
    static bool SameButCase(const std::wstring& a, const std::wstring& b) {
        return CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size())) == CSTR_EQUAL;
    }

    void Unique() {
        std::wstring twice, caseOnly;
        auto look = [&](const std::vector<Member>& members, const wchar_t* kind) {
            for (size_t i = 0; i < members.size() && twice.empty(); ++i)
                for (size_t j = i + 1; j < members.size() && twice.empty(); ++j)
                    for (const std::wstring& a : {members[i].name, members[i].alias}) {
                        const std::wstring pair = std::wstring(kind) + L" " + Number(static_cast<long>(i)) + L" and " +
                                                  Number(static_cast<long>(j));
                        if (twice.empty() && (a == members[j].name || a == members[j].alias))
                            twice = pair + L" share the name " + a;
                        else if (caseOnly.empty() && (SameButCase(a, members[j].name) || SameButCase(a, members[j].alias)))
                            caseOnly = pair + L" have names that differ only in letter case (" + a + L")";
                    }
        };
        look(props_, L"properties");
        look(methods_, L"methods");
        if (!twice.empty())
            report->Fail(L"ext.unique", twice + L": a script reaches only one of them; give each its own names");
        else if (!caseOnly.empty())
            report->Warn(L"ext.unique", caseOnly + L": a script language that ignores case reaches only one of them");
        else
            report->Ok(L"ext.unique", L"every property and method name is its own");
    }

    void Unknown() {
        // A name that none has: the members' names are all known by now.
        std::wstring name = L"AddInHostNoSuchMember";
        auto taken = [&] {
            for (const auto* members : {&props_, &methods_})
                for (const Member& m : *members)
                    if (m.name == name || m.alias == name) return true;
            return false;
        };
        while (taken()) name += L"X";
        LONG prop = 0, method = 0;
        Find(true, name, prop);
        Find(false, name, method);
        if (prop == -1 && method == -1)
            report->Ok(L"ext.unknown", L"FindProp and FindMethod of an unknown name give -1");
        else
            report->Fail(L"ext.unknown", std::wstring(prop != -1 ? L"FindProp" : L"FindMethod") + L"(" + Quoted(name) +
                                             L") gives " + Number(prop != -1 ? prop : method) +
                                             L", not -1: a script's misspelt name would reach a real member");
    }

    // Asked for numbers that do not exist, the describing operations must not answer as if they did.
    void Range() {
        std::wstring wrong;
        auto note = [&](const std::wstring& what) {
            if (wrong.empty()) wrong = what;
        };
        const LONG props = static_cast<LONG>(props_.size()), methods = static_cast<LONG>(methods_.size());
        for (LONG n : {props, -1L}) {
            if (!props_ok_) break;
            for (LONG alias : {0L, 1L}) {
                Bstr name;
                if (SUCCEEDED(Name(true, n, alias, name)) && !name.str().empty())
                    note(L"GetPropName(" + Number(n) + L", " + Number(alias) + L") gives " + Quoted(name.str()));
            }
            LONG flag = 0;
            Flag(L"IsPropReadable", n, flag);
            Flag(L"IsPropWritable", n, flag);
        }
        for (LONG n : {methods, -1L}) {
            if (!methods_ok_) break;
            for (LONG alias : {0L, 1L}) {
                Bstr name;
                if (SUCCEEDED(Name(false, n, alias, name)) && !name.str().empty())
                    note(L"GetMethodName(" + Number(n) + L", " + Number(alias) + L") gives " + Quoted(name.str()));
            }
            LONG params = 0, flag = 0;
            if (SUCCEEDED(Params(n, params)) && params != 0)
                note(L"GetNParams(" + Number(n) + L") gives " + Number(params));
            Flag(L"HasRetVal", n, flag);
            Variant value;
            if (SUCCEEDED(Default(n, 0, value)) && !Nothing(*value))
                note(L"GetParamDefValue(" + Number(n) + L", 0) gives " + Literal(*value));
        }
        for (size_t m = 0; m < params_.size() && methods_ok_; ++m) {
            for (LONG p : {params_[m], -1L}) {
                Variant value;
                if (SUCCEEDED(Default(static_cast<LONG>(m), p, value)) && !Nothing(*value))
                    note(L"GetParamDefValue(" + Number(static_cast<long>(m)) + L", " + Number(p) + L") gives " +
                         Literal(*value));
            }
        }
        if (wrong.empty())
            report->Ok(L"ext.range", L"numbers one past the last and -1 are answered as no such member");
        else
            report->Fail(L"ext.range", wrong + L" for a number that does not exist; answer a failure, or success "
                                               L"with nothing in it");
    }

    Tracer& trace_;
    ILanguageExtender* ext_;
    bool props_ok_ = true, methods_ok_ = true;
    std::vector<Member> props_, methods_;
    std::vector<LONG> params_;
};

// ---- The life cycle ----

std::wstring ShowMessage(const Message& message) {
    std::wstring args;
    for (size_t i = 0; i < message.args.size(); ++i) {
        const bool text = message.types[i] == VT_BSTR;
        args += (i ? L", " : L"") + (text ? Quoted(message.args[i]) : message.args[i]);
    }
    return message.name + L"(" + args + L")";
}

// Why a message is malformed, or empty.
std::wstring Malformed(const Message& message) {
    if (!message.malformed.empty()) return message.malformed;
    auto integer = [](VARTYPE vt) { return vt == VT_I2 || vt == VT_I4; };
    if (message.name == kRegisterProfileAs) {
        if (message.types[0] != VT_BSTR) return L"its argument is " + TypeName(message.types[0]) + L", not BSTR";
        return {};
    }
    const wchar_t* names[] = {L"code", L"source", L"text", L"status"};
    for (int i = 0; i < 4; ++i) {
        const bool wantText = i == 1 || i == 2;
        if (wantText ? message.types[i] != VT_BSTR : !integer(message.types[i]))
            return std::wstring(L"its ") + names[i] + L" is " + TypeName(message.types[i]) + L", not " +
                   (wantText ? L"BSTR" : L"I2 or I4");
    }
    return {};
}

void CheckMessages(const Connection& connection) {
    std::wstring shown, wrong;
    for (const Message& message : connection.Messages()) {
        const std::wstring why = Malformed(message);
        shown += (shown.empty() ? L"" : L"; ") + (message.malformed.empty() ? ShowMessage(message) : message.name + L"(...)");
        if (!why.empty() && wrong.empty()) wrong = message.name + L": " + why;
    }
    std::wstring others;
    for (const std::wstring& other : connection.Others()) others += (others.empty() ? L"" : L", ") + other;
    const std::wstring posted = shown.empty() ? L"no messages" : shown;
    if (!wrong.empty())
        report->Fail(L"life.messages", wrong + L" (the host takes AddError(I4 code, BSTR source, BSTR text, I4 "
                                               L"status) and RegisterProfileAs(BSTR)); posted: " + posted);
    else if (!others.empty())
        report->Warn(L"life.messages", posted + L"; the connection was also asked for " + others +
                                           L", which the host does not offer");
    else
        report->Ok(L"life.messages", posted);
}

// ---- The second apartment ----

struct SecondApartment {
    const Target* target = nullptr;
    Tracer* trace = nullptr;
    Connection connection{false};
    std::wstring wrong;       // what went wrong, or empty
    HRESULT done = S_OK;      // the second object's Done, judged beside the first one's
};

void DriveSecond(SecondApartment& run) {
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        run.wrong = L"COM would not start on a second thread";
        return;
    }
    Tracer& trace = *run.trace;
    {
        Object object;
        try {
            Take(object.unknown, CreateAnother(*run.target, trace));
        } catch (const Failure& failure) {
            run.wrong = L"no second object: " + failure.message;
        }
        if (object.unknown) {
            trace.Run(L"QueryInterface(IInitDone)", [&] {
                return object.unknown->QueryInterface(IID_IInitDone, reinterpret_cast<void**>(object.initDone.GetAddressOf()));
            });
            if (!object.initDone) run.wrong = L"the second object answers no IInitDone";
        }
        if (object.initDone) {
            HRESULT hr = trace.Run(L"IInitDone.Init(connection)", [&] { return object.initDone->Init(&run.connection); });
            if (FAILED(hr))
                run.wrong = L"Init of the second object fails: " + HresultText(hr);
            else
                run.done = trace.Run(L"IInitDone.Done()", [&] { return object.initDone->Done(); });
        }
        object.Release();
    }
    Tracer::Quiet(L"CoUninitialize()", [] { CoUninitialize(); });
}

DWORD WINAPI SecondThread(void* context) {
    DriveSecond(*static_cast<SecondApartment*>(context));
    return 0;
}

// ---- The run ----

void PrintOnCrash() { if (report) report->Print(false); }

// The DLL that holds the object's code, with a reference of the check's own, so that its
// DllCanUnloadNow can be asked after the last release.
HMODULE ModuleOf(IUnknown* object, const std::wstring& registered) {
    HMODULE module = nullptr;
    void* code = *reinterpret_cast<void**>(object);
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, static_cast<const wchar_t*>(code), &module);
    if (module && Export<HRESULT(STDAPICALLTYPE*)()>(module, "DllCanUnloadNow")) return module;
    // A proxy's code is COM's: the add-in's DLL is the registered one, loaded in this process.
    HMODULE server = nullptr;
    if (!registered.empty() && GetModuleHandleExW(0, registered.c_str(), &server)) return server;
    return module;
}

}  // namespace

int RunCheck(const std::wstring& name, Tracer& trace) {
    Report results;
    report = &results;
    SetCrashReport(PrintOnCrash);
    const bool file = LooksLikePath(name);
    const std::wstring notAfter = L"no object";

    // Registration.
    Registration reg;
    std::optional<Failure> noClass;
    std::wstring path;
    if (file) {
        try {
            path = FullPath(name);
            reg.clsid = DllClass(path, trace);
            reg.haveClass = true;
            reg.entries = ReadClass(reg.clsid);
        } catch (const Failure& failure) {
            noClass = failure;
        }
    } else if (name.front() == L'{') {
        reg.haveClass = SUCCEEDED(CLSIDFromString(name.c_str(), &reg.clsid));
        if (reg.haveClass) reg.entries = ReadClass(reg.clsid);
    } else {
        CheckProgId(name, reg);
    }
    if (file && !reg.haveClass) {
        results.SkipFrom(L"reg.progid", L"the DLL's class is not known", L"reg.shadow");
        results.Ok(L"reg.views", L"no class to look up");
    } else if (file && reg.entries.empty()) {
        results.SkipFrom(L"reg.progid", L"class " + GuidText(reg.clsid) + L" is not registered: the DLL is checked as a file", L"reg.shadow");
        results.Ok(L"reg.views", L"no registry view holds class " + GuidText(reg.clsid));
    } else if (!reg.haveClass) {
        if (name.front() == L'{') results.Fail(L"reg.progid", name + L" is not a class identifier");
        results.SkipFrom(L"reg.server", L"no class (reg.progid)", L"reg.shadow");
        results.Ok(L"reg.views", L"no class to look up");
    } else {
        if (!file && name.front() == L'{') {
            // A class given by its identifier: its ProgID, if it names one, must name it back.
            std::optional<Entry> entry = Effective(reg.entries);
            const std::wstring progId = entry ? entry->progId : std::wstring();
            CLSID back;
            if (progId.empty())
                results.Ok(L"reg.progid", L"the class names no ProgID; it is reached by its identifier");
            else if (FAILED(CLSIDFromString(ProgIdClass(progId).c_str(), &back)) || !IsEqualGUID(back, reg.clsid))
                results.Warn(L"reg.progid", L"the class names ProgID " + progId + L", which does not name it back");
            else
                results.Ok(L"reg.progid", L"the class's ProgID " + progId + L" names it");
        } else if (file) {
            std::optional<Entry> entry = Effective(reg.entries);
            results.Ok(L"reg.progid", L"class " + GuidText(reg.clsid) +
                                          (entry && !entry->progId.empty() ? L", ProgID " + entry->progId : L"") +
                                          L" (from the DLL's type library)");
        }
        reg.effective = Effective(reg.entries);
        if (reg.entries.empty() && results.Failed(L"reg.progid")) {
            results.SkipFrom(L"reg.server", L"the class is not registered (reg.progid)", L"reg.shadow");
        } else if (reg.entries.empty()) {
            results.Fail(L"reg.server", L"class " + GuidText(reg.clsid) + L" is registered in no view; " + RegisterHint());
            results.SkipFrom(L"reg.threading", L"no registration (reg.server)", L"reg.shadow");
        } else {
            CheckServer(reg, path);
            if (!reg.effective) {
                results.SkipFrom(L"reg.threading", std::wstring(L"no ") + OwnBitness() + L" registration (reg.server)", L"reg.shadow");
            } else {
                CheckThreading(*reg.effective);
                CheckTypeLib(reg);
                if (reg.library)
                    CheckMarshal(reg);
                else
                    results.Skip(L"reg.marshal", L"no type library (reg.typelib)");
                CheckShadow(reg);
            }
        }
        CheckViews(reg);
    }

    // The object.
    std::optional<Failure> notCreated = noClass;
    Target target = [&] {
        try {
            if (!notCreated) return file ? CreateFromFile(path, trace) : CreateTarget(name, trace);
        } catch (const Failure& failure) {
            notCreated = failure;
        }
        return Target();
    }();
    if (notCreated) {
        // The tool's message names the cause; what to do follows unless it says so already.
        std::wstring text = notCreated->message;
        if (text.find(L"; ") == std::wstring::npos && text.find(L": use ") == std::wstring::npos) {
            if (notCreated->code == kExitNotRegistered) text += L"; " + RegisterHint();
            if (notCreated->code == kExitNotComDll) text += L"; this file is no add-in of the host's contract";
            if (notCreated->code == kExitNotCreated)
                text += L"; the add-in's DLL, or a DLL that it needs, is damaged or missing: reinstall the add-in";
        }
        results.Fail(L"obj.create", text);
        results.SkipFrom(L"obj.interfaces", notAfter + L" (obj.create)");
        results.Print(true);
        return notCreated->code;
    }
    const std::wstring registered = reg.effective ? reg.effective->server : std::wstring();
    if (!target.fromFile && !registered.empty() && !SameFile(target.server, registered))
        results.Ok(L"obj.create", L"in process, but in another apartment: the host gets COM's proxy (" + target.server +
                                      L"), not the object of " + registered);
    else
        results.Ok(L"obj.create", L"in process from " + target.server +
                                      (target.fromFile ? L" (the DLL's own class object)" : L" (by COM, as registered)"));
    const HMODULE module = ModuleOf(target.object.Get(), reg.effective ? reg.effective->server : path);

    Connection connection(false);
    Object object;
    // Handed over without an AddRef of the check's own (WRL's move assignment copies).
    Take(object.unknown, std::move(target.object));
    if (!CheckObject(object, trace, name)) {
        const bool addIn = object.initDone && object.ext;
        object.Release();
        results.SkipFrom(L"obj.identity", addIn ? L"the object may be gone (obj.refcount)" : L"not an add-in (obj.interfaces)");
        results.Print(true);
        return addIn ? kExitCheckFailed : kExitNotAddIn;
    }

    // The life cycle, with the extension surface and the second apartment between Init and Done.
    SecondApartment second;
    second.target = &target;
    second.trace = &trace;
    HRESULT hr = trace.Run(L"IInitDone.Init(connection)", [&] { return object.initDone->Init(&connection); });
    if (FAILED(hr)) {
        results.Fail(L"life.init", L"Init fails: " + HresultText(hr) + L"; the host gives up on the add-in");
        for (const wchar_t* id : {L"life.info", L"life.name", L"life.done", L"ext.props", L"ext.methods",
                                  L"ext.defaults", L"ext.unique", L"ext.unknown", L"ext.range", L"thread.apartments"})
            results.Skip(id, L"Init failed (life.init)");
    } else {
        results.Ok(L"life.init", L"Init succeeds");
        SafeArray info(SafeArrayCreateVector(VT_VARIANT, 0, 1));
        auto element0 = [&] {
            Variant item;
            LONG index = 0;
            if (info.get()) SafeArrayGetElement(info.get(), &index, item.get());
            return item;
        };
        hr = trace.Run(L"IInitDone.GetInfo(pInfoItems[0..0])", [&] { return object.initDone->GetInfo(info.put()); },
                       [&] { return L"pInfoItems[0] = " + Literal(*element0()); });
        const Variant version = element0();
        if (FAILED(hr))
            results.Fail(L"life.info", L"GetInfo fails: " + HresultText(hr));
        else if (V_VT(&*version) == VT_EMPTY)
            results.Fail(L"life.info", L"GetInfo succeeds but leaves element 0 empty; it must hold the version");
        else
            results.Ok(L"life.info", L"version " + Literal(*version));

        Bstr extension;
        hr = trace.Run(L"ILanguageExtender.RegisterExtensionAs()",
                       [&] { return object.ext->RegisterExtensionAs(extension.put()); },
                       [&] { return L"strExtName = " + Quoted(extension.str()); });
        if (FAILED(hr))
            results.Fail(L"life.name", L"RegisterExtensionAs fails: " + HresultText(hr));
        else if (extension.str().empty())
            results.Fail(L"life.name", L"RegisterExtensionAs gives an empty name; scripts reach the add-in by it");
        else
            results.Ok(L"life.name", L"extension " + extension.str());

        Surface(trace, object.ext.Get()).Run();

        if (results.Failed(L"reg.threading")) {
            results.Skip(L"thread.apartments", L"the threading model is wrong (reg.threading)");
        } else {
            const size_t before = connection.Messages().size() + connection.Others().size();
            HANDLE thread = CreateThread(nullptr, 0, SecondThread, &second, 0, nullptr);
            if (!thread) {
                second.wrong = L"no second thread could be started";
            } else {
                // This apartment goes on answering calls while it waits, as an STA must.
                DWORD index = 0;
                CoWaitForMultipleHandles(0, INFINITE, 1, &thread, &index);
                CloseHandle(thread);
            }
            if (second.wrong.empty() && connection.Messages().size() + connection.Others().size() != before)
                second.wrong = L"the second object's calls reached the first object's connection";
        }

        hr = trace.Run(L"IInitDone.Done()", [&] { return object.initDone->Done(); });
        if (FAILED(hr))
            results.Fail(L"life.done", L"Done fails: " + HresultText(hr));
        else
            results.Ok(L"life.done", L"Done succeeds");
    }
    object.Release();

    CheckMessages(connection);
    const LONG first = connection.References(), other = second.connection.References();
    if (first != 0)
        results.Fail(L"life.connection", L"the add-in still holds " + Number(first) +
                                             L" reference(s) on the connection after Done and its release; it keeps "
                                             L"the host's objects alive: release it in Done");
    else
        results.Ok(L"life.connection", L"no reference to the connection is left");
    if (!results.Failed(L"thread.apartments") && results.Failed(L"life.init") == false &&
        !results.Failed(L"reg.threading")) {
        // What fails for both objects is the first one's check's to report (life.done, life.connection).
        if (second.wrong.empty() && FAILED(second.done) && !results.Failed(L"life.done"))
            second.wrong = L"Done of the second object fails: " + HresultText(second.done);
        if (second.wrong.empty() && other != 0 && first == 0)
            second.wrong = L"the second object holds " + Number(other) + L" reference(s) on its connection after Done";
        if (second.wrong.empty())
            results.Ok(L"thread.apartments", L"a second object works on a second single-threaded apartment, on its "
                                             L"own connection");
        else
            results.Fail(L"thread.apartments", second.wrong + L"; the host runs one add-in object per thread and "
                                                              L"each must keep to its own connection");
    }

    using CanUnload = HRESULT(STDAPICALLTYPE*)();
    CanUnload canUnload = module ? Export<CanUnload>(module, "DllCanUnloadNow") : nullptr;
    if (!canUnload) {
        results.Fail(L"life.unload", L"the DLL exports no DllCanUnloadNow: it is never unloaded");
    } else {
        hr = trace.Run(L"DllCanUnloadNow()", canUnload);
        if (hr == S_OK)
            results.Ok(L"life.unload", L"after the last release the DLL can be unloaded");
        else
            results.Fail(L"life.unload", L"after the last release DllCanUnloadNow answers " + HresultCode(hr) +
                                             L": an object, lock or reference is left behind");
    }

    results.Print(true);
    return results.AnyFailed() ? kExitCheckFailed : kExitOk;
}

}  // namespace host
