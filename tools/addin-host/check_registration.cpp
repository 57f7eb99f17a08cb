/*
 * Judges how a COM add-in is registered, and puts the findings into the report under the ids
 * reg.progid to reg.views. CheckRegistration turns the target (a DLL path, a braced class
 * identifier or a ProgID) into a class, and a Registration gathers what is learnt on the way. The
 * later checks read that shared state in a fixed order: server file, threading model, type
 * library, then the interfaces the library describes. A DLL whose class is registered nowhere is
 * first registered into a private key, and reg.classes then sends the checks there. Report.Ready
 * decides whether a check still runs after the earlier ones.
 */
#include "check_registration.h"

#include <utility>

#include "dll_file.h"
#include "installer.h"
#include "private_registration.h"
#include "target.h"
#include "text.h"

namespace host {
namespace {

// A type library version key ("1.0", "1b.0": hexadecimal) as one number; -1 when it is none.
long VersionNumber(const std::wstring& text, int base) {
    // Both halves must have digits, so "1", ".0" and "1." give -1. The base matters to the result:
    // "1b.0" is 27 << 16 in base 16, but in base 10 the parse stops at the b, short of the dot,
    // and gives -1.
    const size_t dot = text.find(L'.');
    if (dot == std::wstring::npos || dot == 0 || dot + 1 >= text.size()) return -1;
    wchar_t* end = nullptr;
    const unsigned long major = wcstoul(text.c_str(), &end, base);
    if (end != text.c_str() + dot) return -1;
    const unsigned long minor = wcstoul(text.c_str() + dot + 1, &end, base);
    // Text after the minor number ("1.0.2") is refused. Each half must fit 16 bits, or the major
    // would be shifted out of the result and the minor would run into the major.
    if (*end || major > 0xFFFF || minor > 0xFFFF) return -1;
    return static_cast<long>(major << 16 | minor);
}

// A version key as the IDL writes the version, with the key's hexadecimal form beside it where
// they differ: "27.0 (key 1b.0)".
std::wstring VersionWords(const std::wstring& key) {
    const long number = VersionNumber(key, 16);
    // A key that is no version is shown as it stands.
    if (number < 0) return key;
    const std::wstring words = Number(number >> 16) + L"." + Number(number & 0xFFFF);
    return words == key ? words : words + L" (key " + key + L")";
}

// The addin-host of this build, as the release names it.
std::wstring OwnHost() { return k64Bit ? L"x64\\addin-host.exe" : L"x86\\addin-host.exe"; }

// What CheckServer found wrong with the registered file: no file there, CheckImage failing with
// kExitWrongBitness, or CheckImage failing with another code. FileMend words its advice by it.
enum class FileFault { kMissing, kWrongBitness, kNotProgram };

// What an administrator does about a registered file that is missing, of the wrong bitness or
// no program: repair the product that installed it, where Windows Installer knows one; else
// remove a stale registration of the user's, or put a sound copy back and register it.
std::wstring FileMend(const ClassEntry& entry, FileFault fault) {
    // The installed product comes before the kind of fault: where one is known for the file, its
    // own repair is the advice in all three cases. The file looked up is entry.server, which
    // CheckTypeLib replaces with the type library's path.
    if (const std::optional<InstalledProduct> product = ProductOfFile(entry.server)) return product->Mend();
    if (fault == FileFault::kMissing && entry.source.store == Store::kUser)
        return L"remove the stale registration of this user (" + OwnHost() + L" --unregister-user \"" + entry.server +
               L"\"), or register the add-in's DLL again from where it is now (addin-host --register-user DLL)";
    if (fault == FileFault::kMissing)
        return L"register the add-in's DLL again from where it is now (regsvr32 DLL as administrator), or "
               L"reinstall the add-in";
    if (fault == FileFault::kWrongBitness)
        return std::wstring(L"put the add-in's ") + OwnBitness() + L" build back at " + entry.server +
               L" (the host's bitness is the host's) and register it again, or reinstall the add-in";
    // Only kNotProgram gets here; the other two faults have returned above.
    return L"put a sound copy of the add-in's DLL at " + entry.server + L" and register it again, or reinstall the add-in";
}

// What to do about a registration that the DLL itself writes wrong: for a DLL target, the add-in's
// developer mends the DLL; for a registered add-in, the administrator registers it again.
std::wstring RegistrationMend(const Registration& reg, const std::wstring& developer) {
    // reg.own is set when the DLL's own DllRegisterServer wrote what is being judged, so
    // registering again would write the same and only a change to the DLL helps.
    if (reg.own) return developer;
    if (reg.effective && !reg.effective->server.empty())
        if (const std::optional<InstalledProduct> product = ProductOfFile(reg.effective->server))
            return product->Mend() + L"; if the repaired registration is the same, " + developer;
    return L"register the add-in again (regsvr32 DLL as administrator, or addin-host --register-user DLL for this "
           L"user alone); if its registration writes the same, " + developer;
}

// ---- The registration checks ----

// reg.progid for a ProgID target: finds the class it names, and whether that class names the
// ProgID back (another product may have taken the name over).
void CheckProgId(Report& report, const std::wstring& progId, Registration& reg) {
    std::wstring where;
    // An empty result covers two cases, a ProgID that does not exist and one without a class. The
    // lookup of the bare ProgID key below tells them apart for the message.
    const std::wstring found = ProgIdClassText(progId, &where);
    if (found.empty()) {
        const bool exists = Classes::Merged().Find(progId, 0).has_value();
        report.Fail(L"reg.progid", (exists ? L"ProgID " + progId + L" in " + where + L" names no class (it has no CLSID key)"
                                           : L"no ProgID " + progId + L" in the user's or the machine's classes") +
                                       L"; " + RegisterHint());
        return;
    }
    // The parsed identifier goes straight into reg.clsid, but haveClass is still false here, so on
    // failure CheckRegistration goes no further with the class than its reg.views line.
    if (FAILED(CLSIDFromString(found.c_str(), &reg.clsid))) {
        report.Fail(L"reg.progid", L"ProgID " + progId + L" in " + where + L" names " + Quoted(found) +
                                       L", which is no class identifier; " + RegisterHint());
        return;
    }
    reg.haveClass = true;
    // Both views are read, so a class registered only for programs of the other bitness is still
    // found here, and it is left to reg.server to say so.
    reg.entries = ReadClassEverywhere(Classes::Both(), reg.clsid);
    const std::wstring named = L"ProgID " + progId + L" (" + where + L") names class " + GuidText(reg.clsid);
    if (reg.entries.empty()) {
        report.Fail(L"reg.progid", named + L", whose key exists in no registry view; " + RegisterHint(),
                    L"the class is not registered");
        return;
    }
    // The merged classes are asked first. When they do not hold the class, the first entry found
    // elsewhere supplies the names; there is one, since the empty case has returned above.
    std::optional<ClassEntry> entry = ReadClass(Classes::Merged(), reg.clsid);
    if (!entry) entry = reg.entries.front();
    std::wstring other;
    bool back = false;
    // One match among the class's two names is enough. `other` keeps the first name that does not
    // match, for the message: asked for X.Y, a class naming A.B.1 and A.B leaves back false and
    // other A.B.1.
    for (const std::wstring& name : {entry->progId, entry->versionIndependentProgId}) {
        if (name.empty()) continue;
        if (SameProgId(name, progId)) back = true;
        else if (other.empty()) other = name;
    }
    // A class that names no ProgID at all gives no sign of a takeover, so it passes too, with
    // words saying that the link could not be confirmed.
    if (back || other.empty()) {
        report.Ok(L"reg.progid", named + (back ? L", whose registration names it back"
                                               : L"; the class names no ProgID, so that it is this ProgID's own "
                                                 L"could not be confirmed"));
        return;
    }
    // The host gets the other product's object: nothing the object does then says anything about
    // the add-in that owns the name.
    report.FailAlone(L"reg.progid", named + L", whose registration (" + entry->source.Where() + L") names ProgID " +
                                        other + L" and the file " +
                                        (entry->server.empty() ? std::wstring(L"(none)") : entry->server) +
                                        L": another product has taken the name over, and the host gets its object; "
                                        L"register (or repair) the add-in that owns " + progId +
                                        L" again (regsvr32 its DLL as administrator, or addin-host --register-user "
                                        L"DLL), and the other product then loses the name");
    report.SpoilFrom(L"reg.progid", L"obj.interfaces", L"the object is another product's");
}

// Goes from the registry to the file, and the first obstacle ends the check with its own advice:
// no entry for this bitness, no file named, file missing, file not loadable, file other than the
// target. reg.entries must not be empty, because without an effective entry its first element is
// what the message describes; CheckRegistration reports the empty case itself.
void CheckServer(Report& report, const Registration& reg) {
    const wchar_t* id = L"reg.server";
    const std::wstring clsid = GuidText(reg.clsid);
    if (!reg.effective) {
        const ClassEntry& other = reg.entries.front();
        // For a DLL target this is a warning, since the object's checks can still create the
        // object from the DLL's own class object. For a registered add-in it is a failure: a host
        // of this bitness has nothing to create.
        if (!reg.path.empty()) {
            report.Warn(id, L"class " + clsid + L" is registered only for " + OtherBitness() + L" programs, in " +
                                other.source.Where() + L" (" + other.server + L"); " + OwnBitness() +
                                L" hosts get no object until this DLL is registered");
            report.Spoil(id, std::wstring(L"no ") + OwnBitness() + L" registration");
            return;
        }
        report.Fail(id, L"class " + clsid + L" is registered only for " + OtherBitness() + L" programs, in " +
                            other.source.Where() + L" (" + other.server + L"), and this addin-host is " +
                            OwnBitness() + L"; use " + OtherHost() + L", or register the add-in's " + OwnBitness() +
                            L" DLL for " + OwnBitness() + L" hosts",
                    std::wstring(L"no ") + OwnBitness() + L" registration");
        return;
    }
    const ClassEntry& entry = *reg.effective;
    const std::wstring where = entry.source.Where();
    // oneView stays true only where the system has a second registry view, the registration is a
    // real one, and all entries found lie in this program's view. The message then adds that hosts
    // of the other bitness do not see the class.
    bool oneView = HasOtherView() && !reg.own;
    for (const ClassEntry& other : reg.entries)
        if (!other.source.Own()) oneView = false;
    const std::wstring view = oneView ? L"; in that view only" : L"";
    const std::wstring hides = entry.source.store == Store::kUser && reg.entries.size() > 1
                                   ? L" (it hides the machine's registration of the class)"
                                   : L"";
    if (entry.server.empty()) {
        report.FailAlone(id, L"class " + clsid + L" (" + where + L") has no InprocServer32 file" + hides + L"; " +
                                 (reg.own ? L"the DLL's registration must name its file under InprocServer32"
                                          : RegisterHint()));
        return;
    }
    // Looked at before CheckImage, so that a missing file gets the advice for a stale or moved
    // registration rather than that for a bad image.
    const DWORD attributes = GetFileAttributesW(entry.server.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        report.FailAlone(id, L"class " + clsid + L" names " + entry.server + L" (" + where +
                                 L"), which does not exist (moved or deleted)" + hides + L"; " +
                                 FileMend(entry, FileFault::kMissing));
        return;
    }
    // CheckImage reports through a thrown Failure. Its code separates a DLL built for the other
    // bitness from a file that is no loadable image, and that chooses both the wording and the
    // FileFault.
    try {
        CheckImage(entry.server);
    } catch (const Failure& failure) {
        const bool bitness = failure.code == kExitWrongBitness;
        report.FailAlone(id, L"class " + clsid + L" names " + entry.server + L" (" + where + L")" +
                                 (bitness ? L", which is no " + std::wstring(OwnBitness()) + L" DLL: " + OwnBitness() +
                                                L" hosts cannot load it"
                                          : L", which the host cannot load (" + failure.message + L")") +
                                 L"; " + FileMend(entry, bitness ? FileFault::kWrongBitness : FileFault::kNotProgram));
        return;
    }
    // The file is sound, but for a DLL target it must also be the one that was asked about.
    // Otherwise hosts run another copy, and the findings on this file would not describe what they
    // load.
    if (!reg.path.empty() && !SameFile(reg.path, entry.server)) {
        report.Warn(id, L"class " + clsid + L" names " + entry.server + L", not this file: the host loads that one (" +
                            where + view + L")");
        return;
    }
    report.Ok(id, entry.server + L", a " + OwnBitness() + L" DLL (" + where + view + L")");
}

// Judges the model by where COM would create the object for a host that calls from a
// single-threaded apartment. reg.effective must hold an entry.
void CheckThreading(Report& report, const Registration& reg) {
    const wchar_t* id = L"reg.threading";
    const ClassEntry& entry = *reg.effective;
    // Lowered for the comparisons alone; the messages show the value as it was written.
    const std::wstring model = Lower(entry.threading);
    const std::wstring where = L" (" + entry.source.Where() + L")";
    const std::wstring mend = RegistrationMend(
        reg, L"the add-in's registration must write ThreadingModel=Apartment (or Both) under its InprocServer32 key");
    // A model that puts the object in another apartment than the host's thread: the host gets
    // COM's proxy, through which its interfaces cannot pass. What the object's checks would find
    // then is the registration's doing; a DLL target's object comes from its own class object,
    // so its checks still say something about its code.
    auto wrong = [&](const std::wstring& why) {
        report.Fail(id, why + L"; " + mend);
        if (!reg.own)
            report.SpoilFrom(id, L"obj.interfaces", L"the host's thread gets COM's proxy, not the object");
    };
    // Both models let COM create the object in the calling single-threaded apartment itself, so
    // the host gets direct interface pointers and no proxy.
    if (model == L"apartment" || model == L"both") {
        report.Ok(id, L"ThreadingModel " + entry.threading + where);
    } else if (model == L"neutral") {
        report.Warn(id, L"ThreadingModel Neutral" + where + L": the host's calls reach the object on its own "
                        L"thread, but COM keeps it in the neutral apartment behind a proxy of its own, and the add-in "
                        L"must bear calls from any thread; Apartment is what the host expects");
        // What COM's neutral apartment holds on to, or cannot pass to another thread, is COM's.
        report.Spoil(id, L"the object lives in COM's neutral apartment");
    } else if (model.empty()) {
        wrong(L"class " + GuidText(reg.clsid) + where + L" has no ThreadingModel: COM creates the object in the "
              L"process's first single-threaded apartment, not on the host's calling thread, and the host's "
              L"interfaces cannot be marshaled there");
    } else if (model == L"free") {
        wrong(L"ThreadingModel Free" + where + L": COM creates the object in the multithreaded apartment and hands "
              L"the host, which calls from a single-threaded apartment, a proxy that the host's interfaces cannot "
              L"cross");
    } else {
        wrong(L"ThreadingModel " + Quoted(entry.threading) + where + L" is none that COM knows");
    }
}

// Follows the registry as a type library lookup does: library identifier, version, locale,
// platform, file. It then loads the file and makes sure that it describes this class. Each step
// needs the result of the one before, so the first failure ends the check, and reg.library is set
// only when the whole chain holds.
void CheckTypeLib(Report& report, Registration& reg) {
    const wchar_t* id = L"reg.typelib";
    const ClassEntry& entry = *reg.effective;
    const Classes& classes = reg.classes;
    if (entry.typeLib.empty()) {
        report.Warn(id, L"the class has no TypeLib entry (" + entry.source.Where() + L"): hosts that call it through "
                        L"its interfaces do without, late-bound clients and marshaling cannot");
        report.Spoil(id, L"no type library");
        return;
    }
    GUID libid;
    // CLSIDFromString parses the braced form of a GUID whatever the GUID identifies, so it serves
    // for a library identifier too.
    if (FAILED(CLSIDFromString(entry.typeLib.c_str(), &libid))) {
        report.Fail(id, L"the class's TypeLib entry " + Quoted(entry.typeLib) + L" (" + entry.source.Where() +
                            L") is no library identifier; " + RegisterHint());
        return;
    }
    const std::wstring libKey = L"TypeLib\\" + GuidText(libid);
    const std::optional<Source> source = classes.Find(libKey, 0);
    if (!source) {
        report.Fail(id, L"type library " + GuidText(libid) + L", which the class names, is not registered" +
                            (reg.own ? L" by the DLL's registration" : L" in the user's or the machine's classes") +
                            L"; " + RegisterHint());
        return;
    }
    const std::wstring from = L" (" + source->Where() + L")";
    std::wstring version;
    long best = -1;
    // With a Version on the class, a key matches when that text, read as hexadecimal or as
    // decimal, gives the key's number: Version "27.0" finds key "1b.0" through its decimal
    // reading, 27. Without one, the highest version wins, compared as numbers: "1.a" (0x1000A)
    // beats "1.9" (0x10009).
    for (const std::wstring& name : classes.SubKeys(*source, libKey)) {
        const long number = VersionNumber(name, 16);
        // Also keeps the comparison below honest: a class Version that does not parse gives -1,
        // and with negative keys skipped it matches none.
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
        report.Fail(id, L"type library " + GuidText(libid) + from + L" has no registered version" +
                            (entry.version.empty() ? std::wstring() : L" " + entry.version + L" (the class's Version)") +
                            L"; " + RegisterHint());
        return;
    }
    const std::wstring versionKey = libKey + L"\\" + version;
    std::wstring locale;
    // A version key holds more than locales. Names with a character that is no hexadecimal digit,
    // such as FLAGS and HELPDIR, are passed over. The neutral locale 0 is preferred, else the
    // first one stands: of 409, 0 and FLAGS, 409 is taken first and then replaced by 0.
    for (const std::wstring& name : classes.SubKeys(*source, versionKey)) {
        if (name.empty() || name.find_first_not_of(L"0123456789abcdefABCDEF") != std::wstring::npos) continue;
        if (locale.empty() || name == L"0") locale = name;
    }
    const std::wstring platform = k64Bit ? L"win64" : L"win32", otherPlatform = k64Bit ? L"win32" : L"win64";
    const std::wstring below = versionKey + L"\\" + locale + L"\\";
    // No locale key at all gives an empty file as well, so both cases share the report below.
    const std::wstring file = locale.empty() ? std::wstring() : Unquoted(classes.Value(*source, below + platform));
    const std::wstring what = L"type library " + GuidText(libid) + L" " + VersionWords(version);
    if (file.empty()) {
        // The user's TypeLib key hides the machine's whole key: a user's registration of the
        // other build takes this build's entry away from every process of the user.
        if (!reg.own && source->store == Store::kUser) {
            // Only a hidden machine entry for this very platform explains the gap; the first such
            // entry is reported, with the way to mend either side. Without one the loop falls
            // through to the plain failure after it.
            for (const HiddenEntry& hidden : HiddenTypeLibEntries(libid)) {
                if (lstrcmpiW(hidden.platform.c_str(), platform.c_str()) != 0) continue;
                // The file that the user's registration names for the other platform. It may be
                // empty, in which case the advice says DLL in its place.
                const std::wstring users = Unquoted(classes.Value(*source, below + otherPlatform));
                report.Fail(id, what + from + L" names no " + platform + L" file: the user's registration of the " +
                                    OtherBitness() + L" build" + (users.empty() ? L"" : L" (" + users + L")") +
                                    L" hides the machine's whole TypeLib\\" + GuidText(libid) + L" key, whose " +
                                    hidden.key + L" entry names " + hidden.file + L"; register this build for the "
                                    L"user too (" + OwnHost() + L" --register-user \"" + hidden.file +
                                    L"\"), or remove the user's registration (" + HostFor(otherPlatform) +
                                    L" --unregister-user \"" + (users.empty() ? std::wstring(L"DLL") : users) + L"\")");
                return;
            }
        }
        report.Fail(id, what + from + L" names no " + platform + L" file; " + RegisterHint());
        return;
    }
    if (GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
        // FileMend works on a class entry, so it gets a copy whose server is the type library's
        // file. The copy keeps the class entry's source, and the wording for a stale registration
        // of the user's depends on that.
        ClassEntry named = entry;
        named.server = file;
        report.Fail(id, what + from + L" names " + file + L", which does not exist; " +
                            FileMend(named, FileFault::kMissing));
        return;
    }
    ComPtr<ITypeLib> library;
    // REGKIND_NONE loads the library without registering it. Another kind could write to the
    // registry that is being checked.
    const HRESULT hr = LoadTypeLibEx(file.c_str(), REGKIND_NONE, &library);
    if (FAILED(hr)) {
        report.Fail(id, what + from + L": " + file + L" does not load (" + HresultText(hr) + L"); " + RegisterHint());
        return;
    }
    ComPtr<ITypeInfo> info;
    // Finding the identifier in the library is not enough, since an interface may carry it as well
    // as a class: the type must be a coclass. The lambda runs only once `info` has been filled in.
    if (FAILED(library->GetTypeInfoOfGuid(reg.clsid, &info)) ||
        [&] {
            zummer::TypeAttr attr;
            return FAILED(attr.Read(info.Get())) || attr->typekind != TKIND_COCLASS;
        }()) {
        report.Fail(id, what + from + L": " + file + L" does not describe class " + GuidText(reg.clsid) + L"; " +
                            RegisterHint());
        return;
    }
    // CheckMarshal walks this library's types.
    reg.library = library;
    report.Ok(id, what + L": " + file + L" describes the class" + from);
}

// Walks the types in the library that CheckTypeLib stored, which must be set, and sorts the
// automation interfaces into those registered with one of the two system proxies and those that
// are not. One interface in the second list makes the whole check a warning.
void CheckMarshal(Report& report, const Registration& reg) {
    const wchar_t* id = L"reg.marshal";
    // The automation marshaler, and the dispatch-only proxy of pure dispinterfaces.
    const std::wstring automation = L"{00020424-0000-0000-C000-000000000046}";
    const std::wstring dispatch = L"{00020420-0000-0000-C000-000000000046}";
    std::vector<GUID> seen;
    std::wstring good, missing, where;
    for (UINT i = 0, count = reg.library->GetTypeInfoCount(); i < count; ++i) {
        ComPtr<ITypeInfo> info;
        zummer::TypeAttr attr;
        if (FAILED(reg.library->GetTypeInfo(i, &info)) || FAILED(attr.Read(info.Get()))) continue;
        // Dispinterfaces count as they are; an ordinary interface counts only when it is flagged
        // dual or oleautomation. Other custom interfaces cannot be marshaled from a type library,
        // so this check does not ask for the automation proxy on them.
        const bool automated = attr->typekind == TKIND_DISPATCH ||
                               (attr->typekind == TKIND_INTERFACE &&
                                (attr->wTypeFlags & (TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION)));
        const GUID iid = attr->guid;
        bool known = false;
        // An interface identifier that the library lists more than once is judged and named once.
        for (const GUID& g : seen) known = known || IsEqualGUID(g, iid);
        if (!automated || known) continue;
        seen.push_back(iid);
        Bstr name;
        info->GetDocumentation(MEMBERID_NIL, name.put(), nullptr, nullptr, nullptr);
        const std::wstring key = L"Interface\\" + GuidText(iid);
        // Windows keeps Interface keys apart for 32-bit and 64-bit programs, so a real
        // registration is read in this program's own view. The private key is read without that
        // restriction.
        const std::optional<Source> source = reg.classes.Find(key, reg.own ? 0 : kOwnView);
        const std::wstring proxy = source ? reg.classes.Value(*source, key + L"\\ProxyStubClsid32") : std::wstring();
        // The place where the first registered interface was found; the messages give this one
        // place for the whole list.
        if (source && where.empty()) where = source->Where();
        const std::wstring shown = Str(name) + L" " + GuidText(iid);
        if (lstrcmpiW(proxy.c_str(), automation.c_str()) == 0 || lstrcmpiW(proxy.c_str(), dispatch.c_str()) == 0)
            good += (good.empty() ? L"" : L", ") + shown;
        else
            missing += (missing.empty() ? L"" : L", ") + shown +
                       (proxy.empty() ? std::wstring(L" (not registered)") : L" (proxy " + proxy + L")");
    }
    const std::wstring from = where.empty() ? std::wstring() : L" (" + where + L")";
    if (!missing.empty())
        report.Warn(id, missing + from + L": not registered with the automation marshaler, so the object cannot be "
                                         L"used from another apartment; " + RegisterHint());
    else if (good.empty())
        report.Ok(id, L"the type library describes no dual or automation interface");
    else
        report.Ok(id, good + L": registered with the automation marshaler" + from);
}

void CheckShadow(Report& report, const Registration& reg) {
    if (reg.own) {
        report.Ok(L"reg.shadow", L"neither the user's nor the machine's classes register the class: the DLL's own "
                                 L"registration is judged");
        return;
    }
    // The first entry of each store in this program's view. Entries of the other view are left
    // out, because they cannot hide one that this program's bitness reads.
    const ClassEntry *user = nullptr, *machine = nullptr;
    for (const ClassEntry& entry : reg.entries) {
        if (!entry.source.Own()) continue;
        if (entry.source.store == Store::kUser && !user) user = &entry;
        if (entry.source.store == Store::kMachine && !machine) machine = &entry;
    }
    if (user && machine)
        report.Warn(L"reg.shadow", L"the user's classes name " + user->server + L" and the machine's " +
                                       machine->server + L": a process that is not elevated gets the user's (" +
                                       user->server + L"), which hides the machine's, an elevated one the machine's; "
                                       L"remove the one not wanted (" + OwnHost() + L" --unregister-user \"" +
                                       user->server + L"\", or regsvr32 /u as administrator)");
    else
        report.Ok(L"reg.shadow", std::wstring(L"only ") + (user ? L"the user's classes" : L"the machine's classes") +
                                     L" register the class" + (HasOtherView() ? L" in this view" : L""));
}

// Reports Ok whatever it finds: this is a record of where the class is registered, for reading
// beside the other findings, and not a judgement. CheckRegistration therefore calls it without
// asking Ready.
void CheckViews(Report& report, const Registration& reg) {
    std::wstring text;
    for (const ClassEntry& entry : reg.entries)
        text += (text.empty() ? L"" : L"; ") + entry.source.Where() + L": " +
                (entry.server.empty() ? std::wstring(L"no file") : entry.server);
    if (text.empty()) text = L"no registry view holds class " + GuidText(reg.clsid);
    if (reg.own) {
        text += L"; written by the DLL's DllRegisterServer into " + reg.own->Name() + L", removed again";
        if (!reg.own->Outside().empty()) {
            std::wstring outside;
            for (const std::wstring& key : reg.own->Outside()) outside += (outside.empty() ? L"" : L", ") + key;
            text += L"; the DLL's registration also wrote past the redirected root, into " + outside +
                    L" (moved into the private key and removed there)";
        }
    }
    // COM ignores the user's own classes in an elevated process, so what this run sees can differ
    // from what the affected user's host sees. Under Wine the note is left out.
    if (Elevated() && !UnderWine())
        text += L"; this addin-host runs elevated, and its COM reads the machine's classes only: run it as the "
                L"affected user, not elevated";
    report.Ok(L"reg.views", text);
}

// A DLL target that is registered nowhere: its own DllRegisterServer runs into the private key,
// and the class checked is the one whose InprocServer32 names the file (with several, the one
// that the type library's first coclass names).
void RegisterPrivately(Registration& reg, const std::optional<CLSID>& described, Tracer& trace) {
    // From here on reg.classes reads the private key, so the later checks judge what the DLL wrote
    // just as they would a real registration. The shared pointer keeps that registration alive in
    // copies of `reg`.
    reg.own = std::make_shared<PrivateRegistration>(reg.path, trace);
    reg.classes = reg.own->Read();
    // The classes whose server is this very file. One that points at another file, or whose key
    // name is no identifier, is not a candidate.
    std::vector<CLSID> naming;
    for (const std::wstring& name : reg.own->ClassNames()) {
        CLSID clsid;
        if (FAILED(CLSIDFromString(name.c_str(), &clsid))) continue;
        const std::optional<ClassEntry> entry = ReadClass(reg.classes, clsid, 0);
        if (entry && !entry->server.empty() && SameFile(entry->server, reg.path)) naming.push_back(clsid);
    }
    reg.haveClass = true;
    // The type library's class is settled on at once if the DLL registered it. If not, the first
    // class naming the file replaces it below. With none, it stays, and reg.server later fails
    // because nothing registers it. So library class X with A and B registered gives A; X with
    // nothing registered gives X.
    if (described) {
        reg.clsid = *described;
        for (const CLSID& clsid : naming)
            if (IsEqualGUID(clsid, *described)) return;
    }
    if (!naming.empty()) {
        reg.clsid = naming.front();
        return;
    }
    // Neither source named a class. noClass holds the reason for the caller, and the class checks
    // are skipped.
    if (!described) {
        reg.haveClass = false;
        reg.noClass = Failure{kExitNotComDll, L"not a COM DLL: " + reg.path + L" carries no type library, and its "
                                                  L"DllRegisterServer registers no class that names it"};
    }
}

}  // namespace

// Written to follow a semicolon in a longer message, hence the small first letter and no full
// stop.
std::wstring RegisterHint() {
    return std::wstring(L"register the add-in's ") + OwnBitness() + L" DLL again (regsvr32 DLL as administrator, " +
           L"or addin-host --register-user DLL for this user alone)";
}

// Settles the class first, then runs the checks in the order their state builds up. A name that is
// not a path must not be empty, since its first character tells a class identifier from a ProgID.
// The Registration is returned on failure too; haveClass says whether the rest of it can be used.
Registration CheckRegistration(const std::wstring& name, Report& report, Tracer& trace) {
    Registration reg;
    const bool file = LooksLikePath(name);
    if (file) {
        try {
            reg.path = FullPath(name);
            CheckImage(reg.path);
            std::optional<CLSID> described;
            // A failure here is an answer, not an error, so it is caught apart. One from the outer
            // block, such as a bad image, ends the search for a class.
            try {
                described = DllClass(reg.path, trace);
            } catch (const Failure&) {
                // No type library: the DLL's own registration names its class.
            }
            // A registration in either view is enough to judge the real one. Only a class found in
            // neither, or a DLL without a type library, goes on to the private registration.
            if (described) reg.entries = ReadClassEverywhere(Classes::Both(), *described);
            if (described && !reg.entries.empty()) {
                reg.clsid = *described;
                reg.haveClass = true;
            } else {
                RegisterPrivately(reg, described, trace);
                if (reg.haveClass) reg.entries = ReadClassEverywhere(reg.classes, reg.clsid);
            }
        } catch (const Failure& failure) {
            reg.noClass = failure;
            // Set back because the failure may have come after RegisterPrivately had already set
            // it.
            reg.haveClass = false;
        }
    } else if (name.front() == L'{') {
        reg.haveClass = SUCCEEDED(CLSIDFromString(name.c_str(), &reg.clsid));
        if (reg.haveClass) reg.entries = ReadClassEverywhere(Classes::Both(), reg.clsid);
    } else {
        CheckProgId(report, name, reg);
    }
    if (file && !reg.haveClass) {
        // The ids that depend on a class are skipped as one range, from reg.progid to reg.shadow,
        // and reg.views still gets its line.
        report.SkipRange(L"reg.progid", L"the DLL's class is not known", L"reg.shadow");
        report.Ok(L"reg.views", L"no class to look up");
        return reg;
    }
    if (!reg.haveClass) {
        // A ProgID target has had its failure reported by CheckProgId, so only the malformed
        // identifier is left to report.
        if (name.front() == L'{') report.Fail(L"reg.progid", name + L" is not a class identifier");
        report.Ok(L"reg.views", L"no class to look up");
        return reg;
    }
    // The entry a program of this bitness gets. It can be absent although reg.entries is not, when
    // the class is registered for the other bitness alone; CheckServer deals with that.
    reg.effective = ReadClass(reg.classes, reg.clsid, reg.own ? 0 : kOwnView);
    if (!file && name.front() == L'{') {
        // A class given by its identifier: its ProgID, if it names one, must name it back.
        const std::wstring progId = reg.effective ? reg.effective->progId : std::wstring();
        CLSID back;
        if (progId.empty())
            report.Ok(L"reg.progid", L"the class names no ProgID; it is reached by its identifier");
        else if (FAILED(CLSIDFromString(ProgIdClassText(progId).c_str(), &back)) || !IsEqualGUID(back, reg.clsid))
            report.Warn(L"reg.progid", L"the class names ProgID " + progId + L", which does not name it back");
        else
            report.Ok(L"reg.progid", L"the class's ProgID " + progId + L" names it");
    } else if (file) {
        const std::wstring progId = reg.effective ? reg.effective->progId : std::wstring();
        report.Ok(L"reg.progid", L"class " + GuidText(reg.clsid) + (progId.empty() ? L"" : L", ProgID " + progId) +
                                     (reg.own ? L" (from the DLL's own registration)" : L" (from the DLL's type library)"));
    }
    if (report.Ready(L"reg.server")) {
        // The result of DllRegisterServer comes first: after a failed run, missing entries are a
        // consequence of it, and naming them would hide the cause.
        if (reg.own && FAILED(reg.own->Result()))
            report.Fail(L"reg.server", L"the DLL's DllRegisterServer fails: " + HresultText(reg.own->Result()));
        else if (reg.entries.empty())
            report.Fail(L"reg.server", L"class " + GuidText(reg.clsid) + L" is registered in no view" +
                                           (reg.own ? L": the DLL's registration does not register it"
                                                    : L"; " + RegisterHint()));
        else
            CheckServer(report, reg);
    }
    // The order matters: these checks read reg.effective, and CheckMarshal needs the library that
    // CheckTypeLib loads. Ready is asked afresh before each, so that a finding just made can hold
    // back the next.
    if (report.Ready(L"reg.threading")) CheckThreading(report, reg);
    if (report.Ready(L"reg.typelib")) CheckTypeLib(report, reg);
    if (report.Ready(L"reg.marshal")) CheckMarshal(report, reg);
    if (report.Ready(L"reg.shadow")) CheckShadow(report, reg);
    CheckViews(report, reg);
    return reg;
}

}  // namespace host
