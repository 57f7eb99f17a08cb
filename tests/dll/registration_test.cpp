// Self-registration through regsvr32 and the exports, read back from the registry.
#include "dll_fixture.h"
#include "owners.h"
#include "registered_class.h"
#include "registration_table.h"

namespace test {
namespace {

const std::wstring kClsid = L"{2B9782D3-C01E-4E19-A62F-AF08C1F0F4BF}";
const std::wstring kLibid = L"{AE2D5BA8-BBF7-4AA5-98DB-26F71B3D75BE}";
const std::wstring kIid = L"{3ED2B03D-0DE8-4F94-B130-5EB7E3540C09}";
const std::wstring kAutomationMarshaler = L"{00020424-0000-0000-C000-000000000046}";
const std::wstring kClassKey = L"CLSID\\" + kClsid;
const std::wstring kTypeLibKey = L"TypeLib\\" + kLibid;
#ifdef _WIN64
const std::wstring kPlatformKey = kTypeLibKey + L"\\1b.0\\0\\win64";
#else
const std::wstring kPlatformKey = kTypeLibKey + L"\\1b.0\\0\\win32";
#endif

RegistryPicture Everything() {
    RegistryPicture all;
    for (const std::wstring& key : {std::wstring(L"AddIn.ZummerDoc"), kClassKey, kTypeLibKey,
                                    L"Interface\\" + kIid}) {
        RegistryPicture part = ReadTree(HKEY_CLASSES_ROOT, key);
        all.insert(part.begin(), part.end());
    }
    return all;
}

void ExpectRegisteredAt(const std::wstring& path) {
    EXPECT_EQ(kClsid, ReadString(HKEY_CLASSES_ROOT, L"AddIn.ZummerDoc\\CLSID"));
    EXPECT_EQ(Lower(path), Lower(ReadString(HKEY_CLASSES_ROOT, kClassKey + L"\\InprocServer32")));
    EXPECT_EQ(L"Apartment", ReadString(HKEY_CLASSES_ROOT, kClassKey + L"\\InprocServer32", L"ThreadingModel"));
    EXPECT_EQ(L"AddIn.ZummerDoc", ReadString(HKEY_CLASSES_ROOT, kClassKey + L"\\ProgID"));
    EXPECT_EQ(kLibid, ReadString(HKEY_CLASSES_ROOT, kClassKey + L"\\TypeLib"));
    EXPECT_EQ(Lower(path), Lower(ReadString(HKEY_CLASSES_ROOT, kPlatformKey)));
    EXPECT_EQ(L"AddIn", ReadString(HKEY_CLASSES_ROOT, kTypeLibKey + L"\\1b.0"));
    EXPECT_EQ(kAutomationMarshaler, ReadString(HKEY_CLASSES_ROOT, L"Interface\\" + kIid + L"\\ProxyStubClsid32"));
    EXPECT_EQ(kLibid, ReadString(HKEY_CLASSES_ROOT, L"Interface\\" + kIid + L"\\TypeLib"));
}

void ExpectNothingLeft() {
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"AddIn.ZummerDoc"));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kTypeLibKey)) << "an empty type library key is removed too";
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"Interface\\" + kIid));
    CLSID clsid;
    EXPECT_NE(S_OK, CLSIDFromProgID(L"AddIn.ZummerDoc", &clsid));
    // Nor any key of the table that registration and unregistration are driven from.
    const zummer::RegistryKeys keys;
    for (const zummer::RegistryEntry& entry : zummer::RegistryEntries(keys, L"", L""))
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, entry.key)) << entry.key;
}

class Registration : public testing::Test {
protected:
    void TearDown() override { EXPECT_TRUE(RegisterShippedDll()) << "leave the shipped DLL registered"; }
};

TEST_F(Registration, WritesTheClassProgIdAndTypeLibrary) {
    ASSERT_EQ(0u, RunRegsvr32(ShippedDllPath()));
    ExpectRegisteredAt(ShippedDllPath());
    // The host's own interfaces are the host's to register.
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"Interface\\" + GuidText(IID_IInitDone)));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"Interface\\" + GuidText(IID_ILanguageExtender)));
    // Nothing promises a document object.
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey + L"\\DocObject"));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey + L"\\Insertable"));

    CLSID clsid = {};
    EXPECT_EQ(S_OK, CLSIDFromProgID(L"AddIn.ZummerDoc", &clsid));
    EXPECT_EQ(CLSID_ZummerDoc, clsid);
    ComPtr<ITypeLib> library;
    EXPECT_EQ(S_OK, LoadRegTypeLib(LIBID_AddIn, 27, 0, 0, &library));
}

// The table that installers take their entries from is what registration writes: every entry
// holds its data afterwards, and every value of ours in the registry is an entry.
TEST_F(Registration, WritesExactlyTheEntriesOfItsTable) {
    ASSERT_EQ(0u, RunRegsvr32(ShippedDllPath(), L"/u"));
    ASSERT_EQ(0u, RunRegsvr32(ShippedDllPath()));
    const std::wstring path = ShippedDllPath();
    const std::wstring folder = path.substr(0, path.rfind(L'\\'));
    const zummer::RegistryKeys keys;
    const zummer::RegistryEntries entries(keys, path.c_str(), folder.c_str());

    std::map<std::wstring, std::wstring> table;
    for (const zummer::RegistryEntry& entry : entries) {
        const std::wstring name = entry.name ? entry.name : L"";
        table[std::wstring(entry.key) + L"|" + name] = entry.data;
        // Wine's type-library registration writes FLAGS "8" (FHASDISKIMAGE, which its loader adds).
        if (std::wstring(entry.key) == keys.flagsKey) continue;
        EXPECT_EQ(Lower(entry.data), Lower(ReadString(HKEY_CLASSES_ROOT, entry.key, entry.name)))
            << entry.key << " " << name;
    }
    for (const auto& [name, data] : Everything()) {
        if (data != L"<key>") {
            EXPECT_EQ(1u, table.count(name)) << "not in the table: " << name << " = " << data;
        }
    }
}

TEST_F(Registration, RegisteringTwiceLeavesWhatRegisteringOnceDoes) {
    ASSERT_EQ(0u, RunRegsvr32(ShippedDllPath(), L"/u"));
    ASSERT_EQ(0u, RunRegsvr32(ShippedDllPath()));
    RegistryPicture once = Everything();
    ASSERT_EQ(0u, RunRegsvr32(ShippedDllPath()));
    EXPECT_EQ(once, Everything());
    EXPECT_FALSE(once.empty());
}

TEST_F(Registration, UnregisteringLeavesNothingAndCanBeRepeated) {
    ASSERT_EQ(0u, RunRegsvr32(ShippedDllPath()));
    EXPECT_EQ(0u, RunRegsvr32(ShippedDllPath(), L"/u"));
    ExpectNothingLeft();
    EXPECT_EQ(0u, RunRegsvr32(ShippedDllPath(), L"/u")) << "nothing left to remove is no failure";
    ExpectNothingLeft();

    ComPtr<IUnknown> object;
    EXPECT_EQ(REGDB_E_CLASSNOTREG,
              CoCreateInstance(CLSID_ZummerDoc, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&object)));
}

TEST_F(Registration, WorksFromAFolderWithSpacesAndCyrillicLetters) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring folder = std::wstring(temp) + L"Папка Зуммер с пробелами";
    const std::wstring copy = folder + L"\\Zummer.dll";
    CreateDirectoryW(folder.c_str(), nullptr);
    ASSERT_TRUE(CopyFileW(ShippedDllPath().c_str(), copy.c_str(), FALSE));

    ASSERT_EQ(0u, RunRegsvr32(copy));
    ExpectRegisteredAt(copy);
    {
        ComPtr<ILanguageExtender> ext;
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_ZummerDoc, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&ext)));
        EXPECT_NE(nullptr, GetModuleHandleW(copy.c_str())) << "COM loaded the copy";
        Bstr name;
        EXPECT_EQ(S_OK, ext->RegisterExtensionAs(name.addressof()));
        EXPECT_EQ(L"Zummer", TextOf(name.get()));
    }
    EXPECT_EQ(0u, RunRegsvr32(copy, L"/u"));
    ExpectNothingLeft();
    CoFreeUnusedLibrariesEx(0, 0);
}

// Another product's registration under the same ProgID (the host names add-ins "AddIn.<name>"):
// its own class, a description and a CurVer key. The component writes only the ProgID's CLSID.
const std::wstring kProgId = L"AddIn.ZummerDoc";
const std::wstring kOtherClass = L"{6C1E0E51-7A35-4B8E-9D0C-3F5B0A1D2E10}";

void SetString(const std::wstring& key, const std::wstring& data) {
    ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CLASSES_ROOT, key.c_str(), nullptr, REG_SZ, data.c_str(),
                                             static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))));
}

// The other product's keys under the ProgID, besides its CLSID.
void WriteOtherProductsKeys() {
    SetString(kProgId, L"Other Product Document");
    SetString(kProgId + L"\\CurVer", L"AddIn.ZummerDoc.2");
}

// What is left of the ProgID once only the other product's keys besides its CLSID are there.
const RegistryPicture kOtherProductsKeys = {{kProgId + L"|", L"Other Product Document"},
                                            {kProgId + L"\\CurVer", L"<key>"},
                                            {kProgId + L"\\CurVer|", L"AddIn.ZummerDoc.2"}};

class ForeignProgId : public Registration {
protected:
    void SetUp() override {
        ASSERT_EQ(0u, RunRegsvr32(ShippedDllPath(), L"/u"));
        ASSERT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kProgId));
    }
    void TearDown() override {
        RegDeleteTreeW(HKEY_CLASSES_ROOT, kProgId.c_str());
        Registration::TearDown();
    }
};

// A ProgID that names another class is that product's: unregistering leaves it whole and
// succeeds, whether the component was never registered or was and the ProgID was pointed
// elsewhere later. With nothing of ours registered, nothing changes at all.
TEST_F(ForeignProgId, UnregisteringLeavesAProgIdOfAnotherClassWhole) {
    for (const bool registered : {false, true}) {
        SCOPED_TRACE(registered ? "registered, then the ProgID pointed at another class" : "never registered");
        RegDeleteTreeW(HKEY_CLASSES_ROOT, kProgId.c_str());
        if (registered) {
            ASSERT_EQ(0u, RunRegsvr32(ShippedDllPath()));
        }
        WriteOtherProductsKeys();
        SetString(kProgId + L"\\CLSID", kOtherClass);
        const RegistryPicture before = Everything();
        const RegistryPicture progId = ReadTree(HKEY_CLASSES_ROOT, kProgId);
        ASSERT_EQ(5u, progId.size());

        EXPECT_EQ(0u, RunRegsvr32(ShippedDllPath(), L"/u"));
        EXPECT_EQ(progId, ReadTree(HKEY_CLASSES_ROOT, kProgId));
        if (!registered) {
            EXPECT_EQ(before, Everything());
        }
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kTypeLibKey));
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"Interface\\" + kIid));
        CLSID clsid = {};
        EXPECT_EQ(S_OK, CLSIDFromProgID(kProgId.c_str(), &clsid));
        EXPECT_EQ(kOtherClass, GuidText(clsid)) << "the other product still resolves";
    }
}

// Where the ProgID names this class (in any letter case), unregistering takes its CLSID and
// leaves the keys it never writes; the key goes only when nothing else is in it.
TEST_F(ForeignProgId, UnregisteringTakesOnlyItsOwnEntryFromTheProgId) {
    ASSERT_EQ(0u, RunRegsvr32(ShippedDllPath()));
    WriteOtherProductsKeys();
    SetString(kProgId + L"\\CLSID", Lower(kClsid));
    EXPECT_EQ(0u, RunRegsvr32(ShippedDllPath(), L"/u"));
    EXPECT_EQ(kOtherProductsKeys, ReadTree(HKEY_CLASSES_ROOT, kProgId));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
}

// Registering over another class's ProgID points it at this class, as registrars do, and keeps
// the other product's keys under it; unregistering then takes back only what it wrote.
TEST_F(ForeignProgId, RegisteringOverAProgIdOfAnotherClassTakesItOver) {
    WriteOtherProductsKeys();
    SetString(kProgId + L"\\CLSID", kOtherClass);
    ASSERT_EQ(0u, RunRegsvr32(ShippedDllPath()));
    ExpectRegisteredAt(ShippedDllPath());
    EXPECT_EQ(L"Other Product Document", ReadString(HKEY_CLASSES_ROOT, kProgId));
    EXPECT_EQ(L"AddIn.ZummerDoc.2", ReadString(HKEY_CLASSES_ROOT, kProgId + L"\\CurVer"));

    EXPECT_EQ(0u, RunRegsvr32(ShippedDllPath(), L"/u"));
    EXPECT_EQ(kOtherProductsKeys, ReadTree(HKEY_CLASSES_ROOT, kProgId));
}

// A file path that the Win32 calls accept at any length.
std::wstring Extended(const std::wstring& path) { return L"\\\\?\\" + path; }

// A fresh folder below the temporary folder whose full path has exactly `length` characters.
std::wstring MakeFolder(const std::wstring& name, size_t length) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring folder = std::wstring(temp) + name;
    CreateDirectoryW(folder.c_str(), nullptr);
    for (wchar_t letter = L'a'; folder.size() < length; ++letter) {
        const size_t room = length - folder.size() - 1;  // after the backslash
        size_t part = room > 60 ? 50 : room;             // leave no remainder under 2
        folder += L"\\" + std::wstring(part, letter);
        CreateDirectoryW(Extended(folder).c_str(), nullptr);
    }
    return folder;
}

// Removes `file` and the folders above it up to the temporary folder's child `name`.
void RemoveCopy(const std::wstring& file, const std::wstring& name) {
    CoFreeUnusedLibrariesEx(0, 0);
    DeleteFileW(Extended(file).c_str());
    std::wstring folder = file.substr(0, file.rfind(L'\\'));
    while (folder.size() > name.size() && folder.compare(folder.size() - name.size(), name.size(), name) != 0) {
        RemoveDirectoryW(Extended(folder).c_str());
        folder.erase(folder.rfind(L'\\'));
    }
    RemoveDirectoryW(folder.c_str());
}

std::wstring CopyShippedDllTo(const std::wstring& folder) {
    const std::wstring copy = folder + L"\\Zummer.dll";
    EXPECT_TRUE(CopyFileW(ShippedDllPath().c_str(), Extended(copy).c_str(), FALSE)) << "copy into " << folder.size();
    return copy;
}

struct PathCase {
    const char* what;
    size_t folderLength;
};
std::ostream& operator<<(std::ostream& out, const PathCase& c) { return out << c.what; }

class LongPath : public Registration, public testing::WithParamInterface<PathCase> {};

// Around MAX_PATH (260) for the DLL's full path and for its folder's: a path the loaders cannot
// take is registered in its short form, and COM then loads the DLL and the marshaler its type
// library from it.
TEST_P(LongPath, RegistersAPathThatComAndTheMarshalerCanLoad) {
    const std::wstring copy = CopyShippedDllTo(MakeFolder(L"long", GetParam().folderLength));
    ASSERT_EQ(GetParam().folderLength + 11, copy.size());

    ASSERT_EQ(0u, RunRegsvr32(copy));
    const std::wstring server = ReadString(HKEY_CLASSES_ROOT, kClassKey + L"\\InprocServer32");
    EXPECT_LT(server.size(), size_t{MAX_PATH}) << server;
    EXPECT_TRUE(SameFile(copy, server)) << server;
    if (copy.size() < MAX_PATH) {
        EXPECT_EQ(Lower(copy), Lower(server)) << "a path that fits is kept as it is";
    }
    EXPECT_EQ(Lower(server), Lower(ReadString(HKEY_CLASSES_ROOT, kPlatformKey)));
    EXPECT_EQ(L"Apartment", ReadString(HKEY_CLASSES_ROOT, kClassKey + L"\\InprocServer32", L"ThreadingModel"));

    std::wstring loaded;
    EXPECT_EQ(L"", RegisteredClassFault(&loaded));
    EXPECT_TRUE(SameFile(copy, loaded)) << "COM loaded " << loaded;

    EXPECT_EQ(0u, RunRegsvr32(copy, L"/u"));
    ExpectNothingLeft();
    RemoveCopy(copy, L"long");
}

INSTANTIATE_TEST_SUITE_P(
    AroundMaxPath, LongPath,
    testing::Values(PathCase{"dll path 259", 248}, PathCase{"dll path 260", 249}, PathCase{"dll path 261", 250},
                    PathCase{"folder 259", 259}, PathCase{"folder 260", 260}, PathCase{"folder 261", 261},
                    PathCase{"folder 300", 300}));

// Registry state that a failing registration must leave exactly as it found it. A volatile key
// refuses a lasting subkey, which makes one step of the registration fail.
struct RollbackCase {
    const char* what;
    const wchar_t* volatileKey;      // made volatile before registering
    const wchar_t* oldProgIdClsid;   // an older AddIn.ZummerDoc\CLSID value, or null
    HRESULT expected;                // 0: any failure
    bool copyRegistered = false;     // a copy in another folder registered first: values to put back
};
std::ostream& operator<<(std::ostream& out, const RollbackCase& c) { return out << c.what; }

class FailedRegistration : public Registration, public testing::WithParamInterface<RollbackCase> {
protected:
    void TearDown() override {
        RegDeleteTreeW(HKEY_CLASSES_ROOT, GetParam().volatileKey);
        RegDeleteTreeW(HKEY_CLASSES_ROOT, L"AddIn.ZummerDoc");
        Registration::TearDown();
    }
};

TEST_P(FailedRegistration, PutsBackWhatWasThere) {
    const RollbackCase& c = GetParam();
    ASSERT_EQ(0u, RunRegsvr32(ShippedDllPath(), L"/u"));
    std::wstring copy;
    if (c.copyRegistered) {
        copy = CopyShippedDllTo(MakeFolder(L"earlier", 0));
        ASSERT_EQ(0u, RunRegsvr32(copy));
        RegDeleteTreeW(HKEY_CLASSES_ROOT, c.volatileKey);
    }
    {
        zummer::UniqueKey key;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, c.volatileKey, 0, nullptr, REG_OPTION_VOLATILE,
                                                 KEY_ALL_ACCESS, nullptr, key.put(), nullptr));
        const wchar_t kept[] = L"kept";
        RegSetValueExW(key.get(), L"Mark", 0, REG_SZ, reinterpret_cast<const BYTE*>(kept), sizeof(kept));
    }
    if (c.oldProgIdClsid) {
        ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CLASSES_ROOT, L"AddIn.ZummerDoc\\CLSID", nullptr, REG_SZ,
                                                 c.oldProgIdClsid, (lstrlenW(c.oldProgIdClsid) + 1) * sizeof(wchar_t)));
    }
    const RegistryPicture before = Everything();

    auto registerServer = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(ShippedModule(), "DllRegisterServer")));
    ASSERT_NE(nullptr, registerServer);
    const HRESULT hr = registerServer();
    EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
    if (c.expected) {
        EXPECT_EQ(c.expected, hr) << "the failing step's own error";
    }
    EXPECT_EQ(before, Everything());
    EXPECT_EQ(5u, RunRegsvr32(ShippedDllPath())) << "regsvr32 reports the failure";
    EXPECT_EQ(before, Everything());
    if (!copy.empty()) {
        EXPECT_EQ(Lower(copy), Lower(ReadString(HKEY_CLASSES_ROOT, kClassKey + L"\\InprocServer32")));
        RemoveCopy(copy, L"earlier");
    }
}

INSTANTIATE_TEST_SUITE_P(
    OneStepFails, FailedRegistration,
    testing::Values(
        RollbackCase{"class key refuses InprocServer32, ProgID had an older class",
                     L"CLSID\\{2B9782D3-C01E-4E19-A62F-AF08C1F0F4BF}", L"{00000000-0000-0000-0000-000000000001}",
                     HRESULT_FROM_WIN32(ERROR_CHILD_MUST_BE_VOLATILE)},
        RollbackCase{"type library key refuses its version key",
                     L"TypeLib\\{AE2D5BA8-BBF7-4AA5-98DB-26F71B3D75BE}", nullptr, 0},
        RollbackCase{"a copy elsewhere registered, its type library key refuses the version key",
                     L"TypeLib\\{AE2D5BA8-BBF7-4AA5-98DB-26F71B3D75BE}", nullptr, 0, true}));

// A registration that was broken behind the server's back: unregistering still removes all.
struct BrokenCase {
    const char* what;
    bool (*breakIt)();  // from a registration of the shipped DLL
};
std::ostream& operator<<(std::ostream& out, const BrokenCase& c) { return out << c.what; }

class BrokenRegistration : public Registration, public testing::WithParamInterface<BrokenCase> {};

bool RegisterACopyThenDeleteIt() {
    const std::wstring folder = MakeFolder(L"gone", 0);
    const std::wstring copy = CopyShippedDllTo(folder);
    if (RunRegsvr32(copy) != 0) return false;
    const bool deleted = DeleteFileW(copy.c_str()) != 0;
    RemoveDirectoryW(folder.c_str());
    return deleted;
}

bool DeletePlatformEntry() {
    return RunRegsvr32(ShippedDllPath()) == 0 && RegDeleteTreeW(HKEY_CLASSES_ROOT, kPlatformKey.c_str()) == ERROR_SUCCESS;
}

TEST_P(BrokenRegistration, UnregisteringRemovesEverything) {
    ASSERT_TRUE(GetParam().breakIt());
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_EQ(0u, RunRegsvr32(ShippedDllPath(), L"/u"));
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(
    BehindItsBack, BrokenRegistration,
    testing::Values(BrokenCase{"the registered copy was deleted", &RegisterACopyThenDeleteIt},
                    BrokenCase{"the type library's platform entry is missing", &DeletePlatformEntry}));

// A per-user registration: HKEY_CLASSES_ROOT overridden to a key of the user's, as an installer
// without elevation does it. Everything lands there and goes again, and the machine's
// registration, in both views, stays as it was (under Wine a view flag relative to an
// overridden root reaches the machine's classes).
class PerUser : public Registration {
protected:
#ifdef _WIN64
    static constexpr REGSAM kOtherView = KEY_WOW64_32KEY;
#else
    static constexpr REGSAM kOtherView = KEY_WOW64_64KEY;
#endif
    static constexpr const wchar_t* kUserClasses = L"Software\\ZummerPerUserTest";

    // The machine's keys of ours in this view, and _ZummerDoc's Interface key in the other one.
    static RegistryPicture Machine() {
        RegistryPicture all = Everything();
        zummer::UniqueKey interfaces;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"Interface", 0, KEY_READ | kOtherView, interfaces.put()) == ERROR_SUCCESS) {
            for (const auto& [name, data] : ReadTree(interfaces.get(), kIid)) all[L"other view: " + name] = data;
        }
        return all;
    }
    void SetUp() override {
        RegDeleteTreeW(HKEY_CURRENT_USER, kUserClasses);
        ASSERT_TRUE(RegisterShippedDll());
        // The other view's Interface key exists when the other build is registered; here it is
        // made for the test.
        zummer::UniqueKey key;
        DWORD disposition = 0;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, (L"Interface\\" + kIid).c_str(), 0, nullptr, 0,
                                                 KEY_ALL_ACCESS | kOtherView, nullptr, key.put(), &disposition));
        madeMarker_ = disposition == REG_CREATED_NEW_KEY;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kUserClasses, 0, nullptr, 0, KEY_ALL_ACCESS,
                                                 nullptr, user_.put(), nullptr));
    }
    void TearDown() override {
        RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
        user_.reset();
        RegDeleteTreeW(HKEY_CURRENT_USER, kUserClasses);
        if (madeMarker_) RegDeleteKeyExW(HKEY_CLASSES_ROOT, (L"Interface\\" + kIid).c_str(), kOtherView, 0);
        Registration::TearDown();
    }
    static HRESULT Call(const char* exportName) {
        auto function = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
            reinterpret_cast<void*>(GetProcAddress(ShippedModule(), exportName)));
        return function ? function() : E_NOTIMPL;
    }
    zummer::UniqueKey user_;
    bool madeMarker_ = false;
};

TEST_F(PerUser, RegistersIntoTheOverriddenClassesAndLeavesTheMachinesAlone) {
    const RegistryPicture machine = Machine();
    ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CLASSES_ROOT, user_.get()));

    EXPECT_EQ(S_OK, Call("DllRegisterServer"));
    EXPECT_EQ(Lower(ShippedDllPath()), Lower(ReadString(HKEY_CLASSES_ROOT, kClassKey + L"\\InprocServer32")));
    EXPECT_EQ(kClsid, ReadString(HKEY_CLASSES_ROOT, L"AddIn.ZummerDoc\\CLSID"));
    EXPECT_EQ(Lower(ShippedDllPath()), Lower(ReadString(HKEY_CLASSES_ROOT, kPlatformKey)));
    EXPECT_TRUE(KeyExists(HKEY_CLASSES_ROOT, L"Interface\\" + kIid));
    EXPECT_EQ(S_OK, Call("DllUnregisterServer"));
    for (const std::wstring& key : {std::wstring(L"AddIn.ZummerDoc"), kClassKey, kTypeLibKey, L"Interface\\" + kIid})
        EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, key)) << "left in the user's classes: " << key;

    ASSERT_EQ(ERROR_SUCCESS, RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr));
    EXPECT_EQ(machine, Machine());
}

}  // namespace
}  // namespace test
