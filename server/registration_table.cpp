#include "registration_table.h"

#include <objbase.h>

#include <initializer_list>

#include "AddIn.h"
#include "contract.h"

namespace zummer {
namespace {

// The standard automation marshaler (PSOAInterface), proxy and stub of a dual interface.
constexpr wchar_t kAutomationMarshaler[] = L"{00020424-0000-0000-C000-000000000046}";
constexpr wchar_t kInterfaceName[] = L"_ZummerDoc";
constexpr wchar_t kTypeLibName[] = L"AddIn";
// FLAGS of the type library: not restricted, not a control, not hidden.
constexpr wchar_t kTypeLibFlags[] = L"0";

// `out` = the parts joined by backslashes. Our key names are far shorter than kKeyCapacity.
void Join(wchar_t (&out)[kKeyCapacity], const wchar_t* first, const wchar_t* second,
          const wchar_t* third = nullptr, const wchar_t* fourth = nullptr) {
    out[0] = L'\0';
    for (const wchar_t* part : {first, second, third, fourth}) {
        if (!part) continue;
        if (out[0] && lstrlenW(out) + 1 < kKeyCapacity) lstrcatW(out, L"\\");
        if (lstrlenW(out) + lstrlenW(part) < kKeyCapacity) lstrcatW(out, part);
    }
}

// Appends `value` in lower-case hexadecimal, as the type library's version key spells it.
wchar_t* AppendHex(wchar_t* at, unsigned value) {
    wchar_t digits[8];
    int n = 0;
    do {
        digits[n++] = L"0123456789abcdef"[value % 16];
        value /= 16;
    } while (value);
    while (n) *at++ = digits[--n];
    *at = L'\0';
    return at;
}

}  // namespace

RegistryKeys::RegistryKeys() {
    StringFromGUID2(CLSID_ZummerDoc, clsid, ARRAYSIZE(clsid));
    StringFromGUID2(LIBID_AddIn, libid, ARRAYSIZE(libid));
    StringFromGUID2(IID__ZummerDoc, iid, ARRAYSIZE(iid));
    wchar_t* end = AppendHex(version, kTypeLibMajor);
    *end++ = L'.';
    AppendHex(end, kTypeLibMinor);
    wchar_t locale[12];
    AppendHex(locale, kTypeLibLcid);

    Join(progId, kProgId, nullptr);
    Join(progIdClsid, kProgId, L"CLSID");
    Join(classKey, L"CLSID", clsid);
    Join(inproc, L"CLSID", clsid, L"InprocServer32");
    Join(classProgId, L"CLSID", clsid, L"ProgID");
    Join(classTypeLib, L"CLSID", clsid, L"TypeLib");
    Join(typeLib, L"TypeLib", libid);
    Join(versionKey, L"TypeLib", libid, version);
    Join(localeKey, L"TypeLib", libid, version, locale);
    Join(platformKey, localeKey, kPlatformName);
    Join(flagsKey, versionKey, L"FLAGS");
    Join(helpDirKey, versionKey, L"HELPDIR");
    Join(interfaceKey, L"Interface", iid);
    Join(proxyStub, interfaceKey, L"ProxyStubClsid");
    Join(proxyStub32, interfaceKey, L"ProxyStubClsid32");
    Join(interfaceTypeLib, interfaceKey, L"TypeLib");
}

RegistryEntries::RegistryEntries(const RegistryKeys& k, const wchar_t* modulePath, const wchar_t* folder) {
    // The ProgID may hold another product's keys; the class and the interface are named by our
    // GUIDs; the type library's version key is shared by every platform and locale registered,
    // its platform key is this build's.
    const Removal progId{nullptr, k.progId, SharedWith::OtherView};
    const Removal theClass{k.classKey, k.classKey, SharedWith::Nobody};
    const Removal version{k.versionKey, k.typeLib, SharedWith::OtherPlatforms};
    const Removal platform{k.platformKey, k.typeLib, SharedWith::Nobody};
    const Removal iface{k.interfaceKey, k.interfaceKey, SharedWith::OtherPlatforms};
    const RegistryEntry table[] = {
        {Writer::Server, View::Shared, k.progIdClsid, nullptr, k.clsid, progId},
        {Writer::Server, View::Own, k.inproc, nullptr, modulePath, theClass},
        {Writer::Server, View::Own, k.inproc, L"ThreadingModel", kThreadingModel, theClass},
        {Writer::Server, View::Own, k.classProgId, nullptr, kProgId, theClass},
        {Writer::Server, View::Own, k.classTypeLib, nullptr, k.libid, theClass},
        {Writer::TypeLibRegistration, View::Shared, k.versionKey, nullptr, kTypeLibName, version},
        {Writer::TypeLibRegistration, View::Shared, k.platformKey, nullptr, modulePath, platform},
        {Writer::TypeLibRegistration, View::Shared, k.flagsKey, nullptr, kTypeLibFlags, version},
        {Writer::TypeLibRegistration, View::Shared, k.helpDirKey, nullptr, folder, version},
        {Writer::TypeLibRegistration, View::Own, k.interfaceKey, nullptr, kInterfaceName, iface},
        {Writer::TypeLibRegistration, View::Own, k.proxyStub, nullptr, kAutomationMarshaler, iface},
        {Writer::TypeLibRegistration, View::Own, k.proxyStub32, nullptr, kAutomationMarshaler, iface},
        {Writer::TypeLibRegistration, View::Own, k.interfaceTypeLib, nullptr, k.libid, iface},
        {Writer::TypeLibRegistration, View::Own, k.interfaceTypeLib, L"Version", k.version, iface},
    };
    static_assert(ARRAYSIZE(table) == kCount, "kCount counts the table");
    for (int i = 0; i < kCount; ++i) entries_[i] = table[i];
}

}  // namespace zummer
