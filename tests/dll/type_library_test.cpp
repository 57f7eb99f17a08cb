// The registered type library read back and compared with the published contract.
#include <vector>

#include "contract.h"
#include "dll_fixture.h"
#include "owners.h"

namespace test {
namespace {

// A parameter's type, written as in IDL: "long", "BSTR*", "SAFEARRAY(VARIANT)*", ...
std::string TypeName(const TYPEDESC& t) {
    switch (t.vt) {
    // Pointers and arrays wrap the type they refer to, so the recursion builds the text from the
    // inside out: a pointer to an array of VARIANT becomes "VARIANT", "SAFEARRAY(VARIANT)", then
    // "SAFEARRAY(VARIANT)*".
    case VT_PTR: return TypeName(*t.lptdesc) + "*";
    case VT_SAFEARRAY: return "SAFEARRAY(" + TypeName(*t.lptdesc) + ")";
    case VT_I4: return "long";
    case VT_INT: return "int";
    case VT_BSTR: return "BSTR";
    case VT_VARIANT: return "VARIANT";
    case VT_BOOL: return "VARIANT_BOOL";
    // The star belongs to the type here: VT_DISPATCH is already a pointer, with no VT_PTR around
    // it.
    case VT_DISPATCH: return "IDispatch*";
    case VT_HRESULT: return "HRESULT";
    // An unexpected type becomes its number, for example "vt29", so a failed comparison shows what
    // was found.
    default: return "vt" + std::to_string(t.vt);
    }
}

// Keeps the low byte of each character, which is enough for the ASCII names compared here. A null
// BSTR has length 0 and gives an empty string.
std::string Narrow(BSTR s) {
    std::string out;
    for (UINT i = 0; i < SysStringLen(s); ++i) out += static_cast<char>(s[i]);
    return out;
}

struct Param { std::string name, type; USHORT flags; };
// The HRESULT is not part of params, while an [out, retval] result is listed as the last
// parameter.
struct Function { std::string name; MEMBERID id; std::vector<Param> params; };

constexpr USHORT kIn = PARAMFLAG_FIN, kInOut = PARAMFLAG_FIN | PARAMFLAG_FOUT,
                 kRetval = PARAMFLAG_FOUT | PARAMFLAG_FRETVAL;

// The order is part of the contract: entry f is compared with function f of the interface, and the
// ids rise by one from 0x60030000 to 0x60030015, 22 in all. Adding or moving an entry changes what
// the test demands of the library.
const std::vector<Function> kFunctions = {
    {"LoadProperties", 0x60030000, {{"Result", "VARIANT_BOOL*", kRetval}}},
    {"SaveProperties", 0x60030001, {}},
    {"TermString", 0x60030002, {{"strName", "BSTR*", kInOut}, {"Alias", "long*", kInOut}, {"Result", "BSTR*", kRetval}}},
    {"IInitDone_Init", 0x60030003, {{"Obj", "IDispatch*", kIn}}},
    {"IInitDone_Done", 0x60030004, {}},
    {"IInitDone_GetInfo", 0x60030005, {{"pInfoItems", "SAFEARRAY(VARIANT)*", kInOut}}},
    {"ILanguageExtender_RegisterExtensionAs", 0x60030006, {{"strExtName", "BSTR*", kInOut}}},
    {"ILanguageExtender_GetNProps", 0x60030007, {{"lProps", "long*", kInOut}}},
    {"ILanguageExtender_FindProp", 0x60030008, {{"strPropName", "BSTR", kIn}, {"lPropNum", "long*", kInOut}}},
    {"ILanguageExtender_GetPropName", 0x60030009,
     {{"lPropNum", "long", kIn}, {"lPropAlias", "long", kIn}, {"strPropName", "BSTR*", kInOut}}},
    {"ILanguageExtender_GetPropVal", 0x6003000A, {{"lPropNum", "long", kIn}, {"retVal", "VARIANT*", kInOut}}},
    {"ILanguageExtender_SetPropVal", 0x6003000B, {{"lPropNum", "long", kIn}, {"retVal", "VARIANT*", kInOut}}},
    {"ILanguageExtender_IsPropReadable", 0x6003000C, {{"lPropNum", "long", kIn}, {"retVal", "long*", kInOut}}},
    {"ILanguageExtender_IsPropWritable", 0x6003000D, {{"lPropNum", "long", kIn}, {"retVal", "long*", kInOut}}},
    {"ILanguageExtender_GetNMethods", 0x6003000E, {{"lMethods", "long*", kInOut}}},
    {"ILanguageExtender_FindMethod", 0x6003000F, {{"strMethodName", "BSTR", kIn}, {"lMethodNum", "long*", kInOut}}},
    {"ILanguageExtender_GetMethodName", 0x60030010,
     {{"lMethodNum", "long", kIn}, {"MethAlias", "long", kIn}, {"strMethodName", "BSTR*", kInOut}}},
    {"ILanguageExtender_GetNParams", 0x60030011, {{"lMethodNum", "long", kIn}, {"lMethodParams", "long*", kInOut}}},
    {"ILanguageExtender_GetParamDefValue", 0x60030012,
     {{"lMethodNum", "long", kIn}, {"lParamNum", "long", kIn}, {"retVal", "VARIANT*", kInOut}}},
    {"ILanguageExtender_HasRetVal", 0x60030013, {{"lMethodNum", "long", kIn}, {"boolRet", "long*", kInOut}}},
    {"ILanguageExtender_CallAsProc", 0x60030014,
     {{"lMethodNum", "long", kIn}, {"ParamVal", "SAFEARRAY(VARIANT)*", kInOut}}},
    {"ILanguageExtender_CallAsFunc", 0x60030015,
     {{"lMethodNum", "long", kIn}, {"retVal", "VARIANT*", kInOut}, {"ParamVal", "SAFEARRAY(VARIANT)*", kInOut}}},
};

class TypeLibrary : public Registered {
protected:
    void SetUp() override {
        // The base set-up has to come first, because LoadRegTypeLib finds the library through its
        // registration.
        Registered::SetUp();
        // Asks for version 27.0 in the neutral locale. A failure here keeps the test body from
        // running, so the tests use library without checking it.
        ASSERT_EQ(S_OK, LoadRegTypeLib(LIBID_AddIn, 27, 0, 0, &library));
    }
    std::string NameOf(UINT index) {
        zummer::UniqueBstr name;
        // The result is not checked; the name is judged by the caller's comparison.
        library->GetDocumentation(index, name.put(), nullptr, nullptr, nullptr);
        return Narrow(name.get());
    }
    ComPtr<ITypeLib> library;
};

TEST_F(TypeLibrary, LibraryAttributesAndTypesInOrder) {
    zummer::LibAttr attr;
    ASSERT_EQ(S_OK, attr.Read(library.Get()));
    EXPECT_EQ(LIBID_AddIn, attr->guid);
    EXPECT_EQ(0u, attr->lcid);
#ifdef _WIN64
    EXPECT_EQ(SYS_WIN64, attr->syskind);
#else
    EXPECT_EQ(SYS_WIN32, attr->syskind);
#endif
    EXPECT_EQ(27, attr->wMajorVerNum);
    EXPECT_EQ(0, attr->wMinorVerNum);
    // The disk-image bit is masked out, so it may be set or clear; any other flag fails.
    EXPECT_EQ(0, attr->wLibFlags & ~LIBFLAG_FHASDISKIMAGE) << "no library flags";

    zummer::UniqueBstr name, doc, help;
    // Starts at 1 so that the 0 expected below must have been written by the call.
    DWORD context = 1;
    // Index -1 asks for the library itself and not one of its types.
    ASSERT_EQ(S_OK, library->GetDocumentation(-1, name.put(), doc.put(), &context, help.put()));
    EXPECT_EQ("AddIn", Narrow(name.get()));
    EXPECT_EQ(0u, doc.length());
    EXPECT_EQ(0u, help.length());
    EXPECT_EQ(0u, context);

    // A null guid means that the identifier is not compared. That holds for the enumerations,
    // which a later test looks up by their identifiers; their flags are not compared either.
    struct Type { std::string name; TYPEKIND kind; const GUID* guid; WORD flags; };
    const Type types[] = {
        {"_ZummerDoc", TKIND_DISPATCH, &IID__ZummerDoc, 0x10D0},  // dispatch side; the interface side holds 0x11D0
        {"ZummerDoc", TKIND_COCLASS, &CLSID_ZummerDoc, 0},
        {"IInitDone", TKIND_INTERFACE, &IID_IInitDone, 0},
        {"ILanguageExtender", TKIND_INTERFACE, &IID_ILanguageExtender, 0},
        {"Param", TKIND_ENUM, nullptr, 0},
        {"Props", TKIND_ENUM, nullptr, 0},
        {"Methods", TKIND_ENUM, nullptr, 0},
    };
    // Stops the test on a different count, because the loop pairs types by index and a shifted
    // list would fail in every row.
    ASSERT_EQ(std::size(types), library->GetTypeInfoCount());
    for (UINT i = 0; i < std::size(types); ++i) {
        SCOPED_TRACE(types[i].name);
        EXPECT_EQ(types[i].name, NameOf(i));
        ComPtr<ITypeInfo> info;
        ASSERT_EQ(S_OK, library->GetTypeInfo(i, &info));
        zummer::TypeAttr t;
        ASSERT_EQ(S_OK, t.Read(info.Get()));
        EXPECT_EQ(types[i].kind, t->typekind);
        if (types[i].guid) {
            EXPECT_EQ(*types[i].guid, t->guid);
        }
        if (types[i].kind != TKIND_ENUM) {
            EXPECT_EQ(types[i].flags, t->wTypeFlags);
        }
        // Each type carries version 1.0, apart from the library's 27.0.
        EXPECT_EQ(1, t->wMajorVerNum);
        EXPECT_EQ(0, t->wMinorVerNum);
    }
}

TEST_F(TypeLibrary, ZummerDocIsADualInterfaceWithTheTwentyTwoMethods) {
    ComPtr<ITypeInfo> dispatchSide, interfaceSide;
    ASSERT_EQ(S_OK, library->GetTypeInfoOfGuid(IID__ZummerDoc, &dispatchSide));
    HREFTYPE ref = 0;
    // A dual interface has two descriptions, and the lookup by identifier gives the dispatch one.
    // Index -1 is the special value that leads from there to the interface side.
    ASSERT_EQ(S_OK, dispatchSide->GetRefTypeOfImplType(-1, &ref));
    ASSERT_EQ(S_OK, dispatchSide->GetRefTypeInfo(ref, &interfaceSide));
    zummer::TypeAttr t;
    ASSERT_EQ(S_OK, t.Read(interfaceSide.Get()));
    EXPECT_EQ(TKIND_INTERFACE, t->typekind);
    // The sum is 0x1000 + 0x100 + 0x80 + 0x40 + 0x10. The dispatch side's 0x10D0 differs by the
    // 0x100 of oleautomation.
    EXPECT_EQ(0x11D0, t->wTypeFlags) << "hidden, dual, nonextensible, oleautomation, dispatchable";
    // The interface side counts its own methods without those inherited from IDispatch, so the
    // number matches the table directly.
    ASSERT_EQ(kFunctions.size(), t->cFuncs);

    ComPtr<ITypeInfo> base;
    // On the interface side, index 0 is the base interface.
    ASSERT_EQ(S_OK, interfaceSide->GetRefTypeOfImplType(0, &ref));
    ASSERT_EQ(S_OK, interfaceSide->GetRefTypeInfo(ref, &base));
    // From here t describes the base, so checks on the interface's own attributes belong above
    // this line.
    ASSERT_EQ(S_OK, t.Read(base.Get()));
    EXPECT_EQ(IID_IDispatch, t->guid);

    for (UINT f = 0; f < kFunctions.size(); ++f) {
        const Function& want = kFunctions[f];
        SCOPED_TRACE(want.name);
        zummer::FuncDesc fd;
        ASSERT_EQ(S_OK, fd.Read(interfaceSide.Get(), f));
        EXPECT_EQ(want.id, fd->memid);
        EXPECT_EQ(INVOKE_FUNC, fd->invkind);
        EXPECT_EQ(0, fd->cParamsOpt);
        // Visible on the interface side alone: the dispatch side hides the HRESULT and shows the
        // retval parameter as the return type.
        EXPECT_EQ(VT_HRESULT, fd->elemdescFunc.tdesc.vt);
        // Room for the method's name and seven parameters; the longest entries in the table need
        // four slots.
        BSTR names[8] = {};
        UINT count = 0;
        ASSERT_EQ(S_OK, interfaceSide->GetNames(fd->memid, names, 8, &count));
        zummer::UniqueBstr owned[8];
        // GetNames hands over strings that the caller must free. They get their owners before the
        // next ASSERT can leave the test, and names still points to them for the comparisons
        // below.
        for (UINT n = 0; n < count; ++n) owned[n].reset(names[n]);
        EXPECT_EQ(want.name, Narrow(names[0]));
        // Guards the loop, which indexes want.params by the library's own parameter count.
        ASSERT_EQ(want.params.size(), static_cast<size_t>(fd->cParams));
        for (SHORT p = 0; p < fd->cParams; ++p) {
            // Slot 0 is the method, so parameter p is in slot p + 1. A parameter for which no name
            // came back compares as empty and fails.
            EXPECT_EQ(want.params[p].name, p + 1u < count ? Narrow(names[p + 1]) : "") << "parameter " << p;
            EXPECT_EQ(want.params[p].type, TypeName(fd->lprgelemdescParam[p].tdesc)) << want.params[p].name;
            // The flags must match exactly, so an added optional or default marker also fails.
            EXPECT_EQ(want.params[p].flags, fd->lprgelemdescParam[p].paramdesc.wParamFlags) << want.params[p].name;
        }
    }
}

TEST_F(TypeLibrary, ClassListsItsInterfacesWithTheDefaultFirst) {
    ComPtr<ITypeInfo> coclass;
    ASSERT_EQ(S_OK, library->GetTypeInfoOfGuid(CLSID_ZummerDoc, &coclass));
    zummer::TypeAttr t;
    ASSERT_EQ(S_OK, t.Read(coclass.Get()));
    EXPECT_EQ(0, t->wTypeFlags & TYPEFLAG_FCANCREATE) << "not marked creatable";
    EXPECT_EQ(0, t->wTypeFlags & TYPEFLAG_FAGGREGATABLE);
    // Checked before the loop, which pairs the three implemented interfaces with the table by
    // position.
    ASSERT_EQ(3, t->cImplTypes);

    struct Impl { const GUID* iid; INT flags; };
    const Impl impls[] = {{&IID__ZummerDoc, IMPLTYPEFLAG_FDEFAULT}, {&IID_IInitDone, 0}, {&IID_ILanguageExtender, 0}};
    for (UINT i = 0; i < 3; ++i) {
        // Starts at a value that matches no row, so the call has to write the flags.
        INT flags = -1;
        ASSERT_EQ(S_OK, coclass->GetImplTypeFlags(i, &flags));
        EXPECT_EQ(impls[i].flags, flags) << i;
        HREFTYPE ref = 0;
        ComPtr<ITypeInfo> impl;
        ASSERT_EQ(S_OK, coclass->GetRefTypeOfImplType(i, &ref));
        // The class holds references to its interfaces, so each is resolved to its own description
        // before its identifier can be compared.
        ASSERT_EQ(S_OK, coclass->GetRefTypeInfo(ref, &impl));
        ASSERT_EQ(S_OK, t.Read(impl.Get()));
        EXPECT_EQ(*impls[i].iid, t->guid) << i;
    }
}

// The enumerations publish the numbers that the object answers with: the IDL's members, in
// order, hold the contract header's constants, so that neither file changes without the other.
TEST_F(TypeLibrary, EnumerationsPublishTheExtensionNumbers) {
    struct Enum {
        const char* name;
        GUID guid;
        std::vector<std::pair<std::string, LONG>> members;
    };
    // LastProp and LastMethod are compared with the counts of properties and methods, not with the
    // number of the last one.
    const Enum enums[] = {
        {"Param", {0xD00682AB, 0xF483, 0x475D, {0xB0, 0x6F, 0x5E, 0x4E, 0xF0, 0x47, 0x7E, 0x79}},
         {{"prmSound", zummer::kSoundParamCount},
          {"prmSound1", zummer::kParamFrequency},
          {"prmSound2", zummer::kParamDuration}}},
        {"Props", {0x44A45E62, 0x362A, 0x47C7, {0x8E, 0xEE, 0x67, 0xB8, 0xA8, 0x75, 0xA1, 0x19}},
         {{"LastProp", zummer::kPropertyCount}}},
        {"Methods", {0x07DDA9F7, 0xCFA5, 0x48D1, {0x8F, 0x73, 0xFA, 0xCB, 0x97, 0xF7, 0xE5, 0xEE}},
         {{"metSound", zummer::kMethodSound}, {"LastMethod", zummer::kMethodCount}}},
    };
    for (const Enum& e : enums) {
        SCOPED_TRACE(e.name);
        ComPtr<ITypeInfo> info;
        // Looked up by identifier, so a changed GUID fails here even if the name and members stay
        // the same.
        ASSERT_EQ(S_OK, library->GetTypeInfoOfGuid(e.guid, &info));
        zummer::TypeAttr t;
        ASSERT_EQ(S_OK, t.Read(info.Get()));
        EXPECT_EQ(TKIND_ENUM, t->typekind);
        // An extra member in the library fails here, before members are paired by position.
        ASSERT_EQ(e.members.size(), t->cVars);
        for (UINT v = 0; v < e.members.size(); ++v) {
            zummer::VarDesc vd;
            ASSERT_EQ(S_OK, vd.Read(info.Get(), v));
            zummer::UniqueBstr name;
            UINT count = 0;
            info->GetNames(vd->memid, name.put(), 1, &count);
            EXPECT_EQ(e.members[v].first, Narrow(name.get()));
            // Stops the test for another kind of variable, because lpvarValue shares a union and
            // is valid for constants alone.
            ASSERT_EQ(VAR_CONST, vd->varkind);
            Variant value;
            // Converts into a separate VARIANT, so the value is compared as a long whatever
            // integer type the library stores, and the library's own copy stays as it is.
            ASSERT_EQ(S_OK, VariantChangeType(value.get(), vd->lpvarValue, 0, VT_I4)) << e.members[v].first;
            EXPECT_EQ(e.members[v].second, V_I4(value.get())) << e.members[v].first;
        }
    }
}

}  // namespace
}  // namespace test
