// Self-registration through regsvr32, read back from the registry.
#include "dll_fixture.h"

namespace test {
namespace {

const std::wstring kClsid = L"{2B9782D3-C01E-4E19-A62F-AF08C1F0F4BF}";
const std::wstring kLibid = L"{AE2D5BA8-BBF7-4AA5-98DB-26F71B3D75BE}";
const std::wstring kIid = L"{3ED2B03D-0DE8-4F94-B130-5EB7E3540C09}";
const std::wstring kAutomationMarshaler = L"{00020424-0000-0000-C000-000000000046}";
const std::wstring kClassKey = L"CLSID\\" + kClsid;
const std::wstring kTypeLibKey = L"TypeLib\\" + kLibid;
#ifdef _WIN64
const std::wstring kPlatform = L"win64";
#else
const std::wstring kPlatform = L"win32";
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
    EXPECT_EQ(Lower(path), Lower(ReadString(HKEY_CLASSES_ROOT, kTypeLibKey + L"\\1b.0\\0\\" + kPlatform)));
    EXPECT_EQ(L"AddIn", ReadString(HKEY_CLASSES_ROOT, kTypeLibKey + L"\\1b.0"));
    EXPECT_EQ(kAutomationMarshaler, ReadString(HKEY_CLASSES_ROOT, L"Interface\\" + kIid + L"\\ProxyStubClsid32"));
    EXPECT_EQ(kLibid, ReadString(HKEY_CLASSES_ROOT, L"Interface\\" + kIid + L"\\TypeLib"));
}

void ExpectNothingLeft() {
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"AddIn.ZummerDoc"));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, kTypeLibKey + L"\\1b.0"));
    EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"Interface\\" + kIid));
    CLSID clsid;
    EXPECT_NE(S_OK, CLSIDFromProgID(L"AddIn.ZummerDoc", &clsid));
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
        EXPECT_EQ(S_OK, ext->RegisterExtensionAs(&name.s));
        EXPECT_EQ(L"Zummer", name.str());
    }
    EXPECT_EQ(0u, RunRegsvr32(copy, L"/u"));
    ExpectNothingLeft();
    CoFreeUnusedLibrariesEx(0, 0);
}

}  // namespace
}  // namespace test
