// Resources, exports and imports of the shipped file, read back from it.
#include <cstring>
#include <set>
#include <vector>

#include "dll_fixture.h"

namespace test {
namespace {

// Reads the built DLL back and checks what it carries. The resource tests look up bytes in the
// loaded module and then enumerate names and languages, because a successful lookup does not show
// that nothing else is present. Version data takes another path: ReadVersionInfo works from a file
// path, so the same code serves the DLL and the host program, and it fills a VersionInfo that the
// tests compare. The last test walks the mapped headers for exports and imports. The tests share
// no state of their own beyond the module that ShippedModule returns.
const WORD kNeutral = MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL);
const WORD kUsEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// An empty result stands for a resource that was not found, so callers test the size before they
// index into the bytes.
std::vector<BYTE> Resource(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language) {
    HRSRC found = FindResourceExW(module, type, name, language);
    if (!found) return {};
    // The locked pointer refers to the module's own image and needs no release; the caller gets a
    // copy.
    const BYTE* data = static_cast<const BYTE*>(LockResource(LoadResource(module, found)));
    return std::vector<BYTE>(data, data + SizeofResource(module, found));
}

// A numbered name arrives as a small integer in the pointer itself, so the pointer value is stored
// as it is. A textual name would store an address, which matches none of the expected numbers.
// Returning TRUE keeps the enumeration going.
BOOL CALLBACK CollectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR out) {
    reinterpret_cast<std::vector<UINT_PTR>*>(out)->push_back(reinterpret_cast<UINT_PTR>(name));
    return TRUE;
}
BOOL CALLBACK CollectLanguage(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR out) {
    reinterpret_cast<std::vector<WORD>*>(out)->push_back(language);
    return TRUE;
}
std::vector<UINT_PTR> Names(HMODULE module, LPCWSTR type) {  // numbered names only
    std::vector<UINT_PTR> names;
    // The return value is not used: a type that is absent leaves the vector empty, and the
    // caller's comparison then fails.
    EnumResourceNamesW(module, type, CollectName, reinterpret_cast<LONG_PTR>(&names));
    return names;
}
std::vector<WORD> Languages(HMODULE module, LPCWSTR type, LPCWSTR name) {
    std::vector<WORD> languages;
    EnumResourceLanguagesW(module, type, name, CollectLanguage, reinterpret_cast<LONG_PTR>(&languages));
    return languages;
}

TEST(Resources, TypeLibraryAndInterfaceIdentifier) {
    HMODULE module = ShippedModule();
    EXPECT_FALSE(Resource(module, L"TYPELIB", MAKEINTRESOURCEW(1), kNeutral).empty());
    // Comparing whole vectors checks the count as well as the value, so a second language for the
    // same resource fails here.
    EXPECT_EQ(std::vector<WORD>{kNeutral}, Languages(module, L"TYPELIB", MAKEINTRESOURCEW(1)));

    std::vector<BYTE> iid = Resource(module, L"_IID_ZUMMERDOC", MAKEINTRESOURCEW(1), kNeutral);
    // 4 bytes of length and 16 of identifier. It must stop the test on a mismatch, because the
    // comparisons below read up to byte 19.
    ASSERT_EQ(20u, iid.size());
    const DWORD length = 16;
    EXPECT_EQ(0, std::memcmp(iid.data(), &length, 4));
    EXPECT_EQ(0, std::memcmp(iid.data() + 4, &IID__ZummerDoc, 16));
}

TEST(Resources, IconGroupOfThreeImages) {
    HMODULE module = ShippedModule();
    std::vector<BYTE> group = Resource(module, MAKEINTRESOURCEW(14), MAKEINTRESOURCEW(1), kNeutral);
    // A 6-byte header and three 14-byte entries, 48 bytes in all; the fixed offsets below stay
    // within that.
    ASSERT_EQ(6u + 3 * 14, group.size());
    // Joins two bytes, low one first: bytes 03 00 at offset 4 give 3.
    auto word = [&](size_t at) { return static_cast<WORD>(group[at] | group[at + 1] << 8); };
    EXPECT_EQ(0, word(0));
    EXPECT_EQ(1, word(2));  // icons
    ASSERT_EQ(3, word(4));

    struct Image { BYTE size, colours; WORD bits, id; };
    const Image images[] = {{32, 2, 1, 30001}, {32, 16, 4, 30002}, {16, 16, 4, 30003}};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(images[i].id);
        // Entries start at offsets 6, 20 and 34.
        const BYTE* e = group.data() + 6 + 14 * i;
        EXPECT_EQ(images[i].size, e[0]);
        EXPECT_EQ(images[i].size, e[1]);
        EXPECT_EQ(images[i].colours, e[2]);
        EXPECT_EQ(images[i].bits, word(6 + 14 * i + 6));
        DWORD bytes = 0;
        // Copied, not read through a DWORD pointer, because the field falls on an unaligned offset
        // such as 14 for the first entry.
        std::memcpy(&bytes, e + 8, 4);
        // For the third entry this is 6 + 28 + 12 = 46, the last two bytes of the group.
        EXPECT_EQ(images[i].id, word(6 + 14 * i + 12));

        std::vector<BYTE> image = Resource(module, MAKEINTRESOURCEW(3), MAKEINTRESOURCEW(images[i].id), kNeutral);
        // The size stated in the directory must be the real one, since it is also what
        // CreateIconFromResourceEx receives below.
        ASSERT_EQ(bytes, image.size());
        BITMAPINFOHEADER header;
        std::memcpy(&header, image.data(), sizeof(header));
        EXPECT_EQ(images[i].size, header.biWidth);
        // The header counts the rows of both bitmaps, so the 32-pixel images state 64 and the
        // 16-pixel one 32.
        EXPECT_EQ(images[i].size * 2, header.biHeight) << "colour bits and mask";
        EXPECT_EQ(images[i].bits, header.biBitCount);
        // Zero for width, height and flags keeps the image's own size and makes an unshared icon,
        // which the test has to destroy.
        HICON icon = CreateIconFromResourceEx(image.data(), bytes, TRUE, 0x00030000, 0, 0, 0);
        EXPECT_NE(nullptr, icon);
        if (icon) DestroyIcon(icon);
    }
    // Enumerating the images shows that none exists outside the group.
    EXPECT_EQ((std::vector<UINT_PTR>{30001, 30002, 30003}), Names(module, MAKEINTRESOURCEW(3)));
}

TEST(Resources, OneStringInUsEnglish) {
    HMODULE module = ShippedModule();
    wchar_t text[64] = {};
    // LoadStringW returns the characters copied without the terminator, and "ZummerDoc" has nine.
    EXPECT_EQ(9, LoadStringW(module, 100, text, 64));
    EXPECT_STREQ(L"ZummerDoc", text);
    // String 100 sits in block 7 (strings 96-111); that block alone, in U.S. English alone.
    EXPECT_EQ(std::vector<UINT_PTR>{7}, Names(module, MAKEINTRESOURCEW(6)));
    EXPECT_EQ(std::vector<WORD>{kUsEnglish}, Languages(module, MAKEINTRESOURCEW(6), MAKEINTRESOURCEW(7)));
    // A block holds 16 strings, and block 7 starts at (7 - 1) * 16 = 96. The other 15 slots must
    // be empty, which LoadStringW reports as 0.
    for (UINT id = 96; id < 112; ++id)
        if (id != 100) {
            EXPECT_EQ(0, LoadStringW(module, id, text, 64)) << id;
        }
}

// The entries of a version resource's string table, by walking its blocks.
struct Block {
    std::wstring key;
    std::wstring text;  // for string values
    std::vector<Block> children;
};

// Reads one block and, by recursion, the blocks nested in it. Lengths found in the data steer the
// walk, so the pointer must be at the start of a whole, well-formed block. Offsets are rounded
// relative to this block, which works because each child itself starts on a 4-byte boundary of its
// parent.
Block ParseBlock(const BYTE* at) {
    auto word = [](const BYTE* p) { WORD w; std::memcpy(&w, p, 2); return w; };
    const WORD length = word(at), valueLength = word(at + 2), type = word(at + 4);
    Block block;
    const wchar_t* key = reinterpret_cast<const wchar_t*>(at + 6);
    block.key = key;
    // The value follows the 6-byte header, the key and its terminator, rounded up to 4.
    // "VS_VERSION_INFO" has 15 characters: 6 + 32 = 38, so its value starts at 40.
    size_t offset = (6 + (block.key.size() + 1) * 2 + 3) & ~3u;
    // The length of a text value counts its terminator, hence the minus one. A zero length is left
    // out first, as the subtraction would turn it into a huge count; the text then stays empty.
    if (type == 1 && valueLength) block.text.assign(reinterpret_cast<const wchar_t*>(at + offset), valueLength - 1);
    // Text lengths are in characters and binary ones in bytes: "1.00" with its terminator is 5 and
    // takes 10 bytes, while the 52 of the fixed part is taken as it stands.
    offset += type == 1 ? valueLength * 2 : valueLength;
    offset = (offset + 3) & ~3u;
    // A block without children ends here at once, since its rounded offset has already reached or
    // passed its length.
    while (offset < length) {
        Block child = ParseBlock(at + offset);
        // A block's length leaves out the padding after it: a child at 92 with length 30 ends at
        // 122, and the next starts at 124.
        offset = (offset + word(at + offset) + 3) & ~3u;
        block.children.push_back(child);
    }
    return block;
}

// A file's version resource as GetFileVersionInfo reads it: the fixed part, the translation
// and the one string block's entries.
struct VersionInfo {
    VS_FIXEDFILEINFO fixed = {};
    std::vector<WORD> translation;
    std::vector<std::wstring> blockKeys;
    std::map<std::wstring, std::wstring> strings;
};

// Returns nothing and fills a parameter because the ASSERT macros need a void function. A failed
// one leaves only this function, with info partly filled, so callers wrap the call in
// ASSERT_NO_FATAL_FAILURE.
void ReadVersionInfo(const std::wstring& path, VersionInfo& info) {
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
    ASSERT_NE(0u, size) << "no version resource";
    std::vector<BYTE> data(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, data.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_EQ(sizeof(VS_FIXEDFILEINFO), length);
    EXPECT_EQ(VS_FFI_SIGNATURE, fixed->dwSignature);
    // Copied because the pointer leads into data, which is gone when the function returns.
    info.fixed = *fixed;

    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                               &length));
    // The length is in bytes: 4 bytes make two words, a language and a code page.
    info.translation.assign(translation, translation + length / 2);

    Block root = ParseBlock(data.data());
    EXPECT_EQ(L"VS_VERSION_INFO", root.key);
    const Block* strings = nullptr;
    for (const Block& child : root.children)
        if (child.key == L"StringFileInfo") strings = &child;
    ASSERT_NE(nullptr, strings);
    for (const Block& block : strings->children) info.blockKeys.push_back(block.key);
    ASSERT_FALSE(strings->children.empty());
    // Entries come from the first string block alone; blockKeys lets a test see whether there are
    // more.
    for (const Block& entry : strings->children[0].children) info.strings[entry.key] = entry.text;
}

std::wstring ShippedHostPath() {
    const std::wstring dll = ShippedDllPath();
    // Keeps the last separator. Without one, npos + 1 wraps to 0 and the bare file name remains.
    return dll.substr(0, dll.find_last_of(L"\\/") + 1) + L"addin-host.exe";
}

TEST(Resources, VersionInformation) {
    EXPECT_EQ(std::vector<WORD>{kUsEnglish}, Languages(ShippedModule(), MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(1)));
    VersionInfo info;
    ASSERT_NO_FATAL_FAILURE(ReadVersionInfo(ShippedDllPath(), info));
    const VS_FIXEDFILEINFO* fixed = &info.fixed;
    // The high word is the major number and the low word the minor one, so this is 1.0.
    EXPECT_EQ(0x00010000u, fixed->dwFileVersionMS);
    EXPECT_EQ(0u, fixed->dwFileVersionLS);
    EXPECT_EQ(0x00010000u, fixed->dwProductVersionMS);
    EXPECT_EQ(0u, fixed->dwProductVersionLS);
    EXPECT_EQ(0u, fixed->dwFileFlagsMask);
    EXPECT_EQ(0u, fixed->dwFileFlags);
    EXPECT_EQ(static_cast<DWORD>(VOS__WINDOWS32), fixed->dwFileOS);
    EXPECT_EQ(static_cast<DWORD>(VFT_DLL), fixed->dwFileType);
    EXPECT_EQ(0u, fixed->dwFileSubtype);
    EXPECT_EQ(0u, fixed->dwFileDateMS);
    EXPECT_EQ(0u, fixed->dwFileDateLS);

    EXPECT_EQ((std::vector<WORD>{0x0409, 1200}), info.translation);
    // The key repeats the translation in hexadecimal: language 0409, then 1200, which is 04B0.
    EXPECT_EQ(std::vector<std::wstring>{L"040904B0"}, info.blockKeys) << "one string block";
    const std::map<std::wstring, std::wstring> expected = {
        {L"CompanyName", L"Zummer developers"}, {L"FileVersion", L"1.00"}, {L"InternalName", L"Zummer"},
        {L"OLESelfRegister", L""}, {L"OriginalFilename", L"Zummer.dll"}, {L"ProductName", L"Zummer"},
        {L"ProductVersion", L"1.00"}};
    // Map equality also fails on an extra or missing entry, so OLESelfRegister has to be present
    // although its value is empty.
    EXPECT_EQ(expected, info.strings);
}

// addin-host.exe beside the DLL carries the same version, as a program of the same product.
TEST(Resources, HostVersionInformationIsTheDlls) {
    VersionInfo dll, host;
    ASSERT_NO_FATAL_FAILURE(ReadVersionInfo(ShippedDllPath(), dll));
    ASSERT_NO_FATAL_FAILURE(ReadVersionInfo(ShippedHostPath(), host));
    EXPECT_EQ(dll.fixed.dwFileVersionMS, host.fixed.dwFileVersionMS);
    EXPECT_EQ(dll.fixed.dwFileVersionLS, host.fixed.dwFileVersionLS);
    EXPECT_EQ(dll.fixed.dwProductVersionMS, host.fixed.dwProductVersionMS);
    EXPECT_EQ(dll.fixed.dwProductVersionLS, host.fixed.dwProductVersionLS);
    EXPECT_EQ(0u, host.fixed.dwFileFlags);
    EXPECT_EQ(static_cast<DWORD>(VOS__WINDOWS32), host.fixed.dwFileOS);
    EXPECT_EQ(static_cast<DWORD>(VFT_APP), host.fixed.dwFileType);
    EXPECT_EQ(0u, host.fixed.dwFileDateMS);
    EXPECT_EQ(0u, host.fixed.dwFileDateLS);

    EXPECT_EQ(dll.translation, host.translation);
    EXPECT_EQ(dll.blockKeys, host.blockKeys);
    for (const wchar_t* key : {L"CompanyName", L"FileVersion", L"ProductName", L"ProductVersion"})
        EXPECT_EQ(dll.strings[key], host.strings[key]) << key;
    EXPECT_EQ(L"addin-host.exe", host.strings[L"OriginalFilename"]);
    EXPECT_EQ(L"addin-host", host.strings[L"InternalName"]);
    // An absent key reads as an empty string through operator[], so this fails for a missing
    // description too.
    EXPECT_FALSE(host.strings[L"FileDescription"].empty());
    // Uses count because operator[] could not tell an absent entry from the empty one that the DLL
    // has.
    EXPECT_EQ(0u, host.strings.count(L"OLESelfRegister")) << "the program registers nothing itself";
}

TEST(Exports, FourNamedEntryPointsAndSystemImportsOnly) {
    // The handle of a loaded module is its base address, so relative addresses from the headers
    // can be added to it directly.
    auto base = reinterpret_cast<const BYTE*>(ShippedModule());
    auto nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
#ifdef _WIN64
    EXPECT_EQ(IMAGE_FILE_MACHINE_AMD64, nt->FileHeader.Machine);
#else
    EXPECT_EQ(IMAGE_FILE_MACHINE_I386, nt->FileHeader.Machine);
#endif
    EXPECT_TRUE(nt->FileHeader.Characteristics & IMAGE_FILE_DLL);

    const IMAGE_DATA_DIRECTORY& exportDir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    auto exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + exportDir.VirtualAddress);
    // Counts exports by ordinal alone as well; with the four names below, no unnamed one is left
    // over.
    EXPECT_EQ(4u, exports->NumberOfFunctions);
    std::set<std::string> names;
    auto nameRvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) names.insert(reinterpret_cast<const char*>(base + nameRvas[i]));
    EXPECT_EQ((std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                     "DllUnregisterServer"}),
              names);

    const std::set<std::string> system = {"kernel32.dll", "advapi32.dll", "ole32.dll", "oleaut32.dll",
                                          "msvcrt.dll", "user32.dll"};
    const IMAGE_DATA_DIRECTORY& importDir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // The import table has no count and ends with a zeroed descriptor.
    for (auto imp = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + importDir.VirtualAddress); imp->Name;
         ++imp) {
        std::string dll = reinterpret_cast<const char*>(base + imp->Name);
        // The spelling of DLL names varies in case, while the set holds lower case.
        for (char& c : dll) c = static_cast<char>(tolower(c));
        EXPECT_TRUE(system.count(dll)) << dll << " is not a system DLL";
    }
}

}  // namespace
}  // namespace test
