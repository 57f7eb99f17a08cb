// _ZummerDoc late-bound by name through the object's IDispatch, as automation clients use it.
#include <functional>
#include <vector>

#include "dll_fixture.h"

namespace test {
namespace {

const wchar_t* const kNames[] = {
    L"LoadProperties", L"SaveProperties", L"TermString", L"IInitDone_Init", L"IInitDone_Done",
    L"IInitDone_GetInfo", L"ILanguageExtender_RegisterExtensionAs", L"ILanguageExtender_GetNProps",
    L"ILanguageExtender_FindProp", L"ILanguageExtender_GetPropName", L"ILanguageExtender_GetPropVal",
    L"ILanguageExtender_SetPropVal", L"ILanguageExtender_IsPropReadable", L"ILanguageExtender_IsPropWritable",
    L"ILanguageExtender_GetNMethods", L"ILanguageExtender_FindMethod", L"ILanguageExtender_GetMethodName",
    L"ILanguageExtender_GetNParams", L"ILanguageExtender_GetParamDefValue", L"ILanguageExtender_HasRetVal",
    L"ILanguageExtender_CallAsProc", L"ILanguageExtender_CallAsFunc",
};

struct Outcome {
    HRESULT hr;
    SCODE scode;  // of the dispatch exception, when hr is DISP_E_EXCEPTION
    Variant result;
    UINT argError = ~0u;
};

class LateBound : public Registered {
protected:
    void SetUp() override {
        Registered::SetUp();
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_ZummerDoc, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dispatch)));
    }

    // Calls `name` as a method; `args` first to last (VARIANTs that may be VT_BYREF).
    Outcome Call(const wchar_t* name, std::vector<VARIANT> args = {}) {
        DISPID id = DISPID_UNKNOWN;
        LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
        Outcome out{dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id), 0, {}};
        if (FAILED(out.hr)) return out;
        std::vector<VARIANT> reversed(args.rbegin(), args.rend());
        DISPPARAMS params = {reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
        EXCEPINFO exception = {};
        out.hr = dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &out.result.v, &exception, &out.argError);
        out.scode = exception.scode;
        SysFreeString(exception.bstrSource);
        SysFreeString(exception.bstrDescription);
        SysFreeString(exception.bstrHelpFile);
        return out;
    }

    static VARIANT ByRef(VARTYPE vt, void* target) {
        VARIANT v;
        V_VT(&v) = VT_BYREF | vt;
        V_BYREF(&v) = target;
        return v;
    }
    static VARIANT I4(LONG value) {
        VARIANT v;
        V_VT(&v) = VT_I4;
        V_I4(&v) = value;
        return v;
    }

    ComPtr<IDispatch> dispatch;
};

TEST_F(LateBound, NamesResolveToTheirDispids) {
    for (UINT i = 0; i < std::size(kNames); ++i) {
        DISPID id = 0;
        LPOLESTR names[] = {const_cast<LPOLESTR>(kNames[i])};
        EXPECT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id)) << i;
        EXPECT_EQ(static_cast<DISPID>(0x60030000 + i), id) << i;
    }
    DISPID id = 0;
    LPOLESTR unknown[] = {const_cast<LPOLESTR>(L"Гонгля")};
    EXPECT_EQ(DISP_E_UNKNOWNNAME, dispatch->GetIDsOfNames(IID_NULL, unknown, 1, 0, &id));
}

// A type's attributes, given back when they go.
struct Attributes {
    explicit Attributes(ITypeInfo* info) : info_(info) { EXPECT_EQ(S_OK, info->GetTypeAttr(&attr)); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    ~Attributes() { if (attr) info_->ReleaseTypeAttr(attr); }
    const TYPEATTR* operator->() const { return attr; }
    ITypeInfo* info_;
    TYPEATTR* attr = nullptr;
};

TEST_F(LateBound, GetTypeInfoGivesTheDispatchSideAsTheTypeLibraryDoes) {
    UINT count = 0;
    EXPECT_EQ(S_OK, dispatch->GetTypeInfoCount(&count));
    EXPECT_EQ(1u, count);
    ComPtr<ITypeInfo> info;
    EXPECT_EQ(DISP_E_BADINDEX, dispatch->GetTypeInfo(1, 0, &info));
    ASSERT_EQ(S_OK, dispatch->GetTypeInfo(0, 0, &info));
    ComPtr<ITypeLib> library;
    UINT index = 0;
    ASSERT_EQ(S_OK, info->GetContainingTypeLib(&library, &index));
    ComPtr<ITypeInfo> fromLibrary;
    ASSERT_EQ(S_OK, library->GetTypeInfoOfGuid(IID__ZummerDoc, &fromLibrary));
    {
        Attributes attr(info.Get()), expected(fromLibrary.Get());
        ASSERT_TRUE(attr.attr && expected.attr);
        EXPECT_EQ(TKIND_DISPATCH, attr->typekind);
        EXPECT_EQ(IID__ZummerDoc, attr->guid);
        EXPECT_EQ(29, attr->cFuncs) << "the 22 members and the 7 of IUnknown and IDispatch";
        EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FDUAL);
        EXPECT_EQ(expected->typekind, attr->typekind);
        EXPECT_EQ(expected->cFuncs, attr->cFuncs);
        EXPECT_EQ(expected->wTypeFlags, attr->wTypeFlags);
    }
    LPOLESTR name[] = {const_cast<LPOLESTR>(L"TermString")};
    MEMBERID id = 0;
    EXPECT_EQ(S_OK, info->GetIDsOfNames(name, 1, &id));
    EXPECT_EQ(0x60030002, id);

    HREFTYPE interfaceRef = 0;
    ASSERT_EQ(S_OK, info->GetRefTypeOfImplType(-1, &interfaceRef));
    ComPtr<ITypeInfo> interfaceSide;
    ASSERT_EQ(S_OK, info->GetRefTypeInfo(interfaceRef, &interfaceSide));
    Attributes attr(interfaceSide.Get());
    ASSERT_TRUE(attr.attr);
    EXPECT_EQ(TKIND_INTERFACE, attr->typekind);
    EXPECT_EQ(IID__ZummerDoc, attr->guid);
    EXPECT_EQ(22, attr->cFuncs);
}

TEST_F(LateBound, HostOperationsShareTheConnectionWithTheEarlyBoundRoute) {
    RecordingConnection conn;
    VARIANT obj;
    V_VT(&obj) = VT_DISPATCH;
    V_DISPATCH(&obj) = &conn;
    EXPECT_EQ(S_OK, Call(L"IInitDone_Init", {obj}).hr);
    ASSERT_EQ(1u, conn.calls.size());
    EXPECT_EQ(1, conn.References());

    ComPtr<IInitDone> initDone;  // another object on this thread, early-bound
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_ZummerDoc, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&initDone)));
    EXPECT_EQ(S_OK, initDone->Done());
    EXPECT_EQ(2u, conn.calls.size()) << "Done posted through the connection stored late-bound";
    EXPECT_EQ(0, conn.References());

    Outcome again = Call(L"IInitDone_Done");
    EXPECT_EQ(DISP_E_EXCEPTION, again.hr) << "no connection left";
    EXPECT_EQ(E_POINTER, again.scode);
}

TEST_F(LateBound, ByReferenceArgumentsComeBackFilled) {
    Bstr text(L"stale");
    EXPECT_EQ(S_OK, Call(L"ILanguageExtender_RegisterExtensionAs", {ByRef(VT_BSTR, &text.s)}).hr);
    EXPECT_EQ(L"Zummer", text.str());

    LONG number = 99;
    EXPECT_EQ(S_OK, Call(L"ILanguageExtender_GetNMethods", {ByRef(VT_I4, &number)}).hr);
    EXPECT_EQ(1, number);

    Bstr method(L"Гонгля");
    VARIANT byValue;
    V_VT(&byValue) = VT_BSTR;
    V_BSTR(&byValue) = method.s;
    EXPECT_EQ(S_OK, Call(L"ILanguageExtender_FindMethod", {byValue, ByRef(VT_I4, &number)}).hr);
    EXPECT_EQ(0, number);

    EXPECT_EQ(S_OK, Call(L"ILanguageExtender_GetMethodName", {I4(0), I4(1), ByRef(VT_BSTR, &text.s)}).hr);
    EXPECT_EQ(L"Гонгля", text.str());

    Variant def;
    EXPECT_EQ(S_OK, Call(L"ILanguageExtender_GetParamDefValue", {I4(0), I4(0), ByRef(VT_VARIANT, &def.v)}).hr);
    EXPECT_EQ(VT_I2, V_VT(&def.v));
    EXPECT_EQ(600, V_I2(&def.v));

    Array info = Array::Vector(0, {Empty(), Long(7)});
    SAFEARRAY* infoArray = info.get();
    EXPECT_EQ(S_OK, Call(L"IInitDone_GetInfo", {ByRef(VT_ARRAY | VT_VARIANT, info.put())}).hr);
    EXPECT_EQ(infoArray, info.get());
    EXPECT_EQ(L"2000", TextOf(info.at(0)));

    Outcome loaded = Call(L"LoadProperties");
    EXPECT_EQ(S_OK, loaded.hr);
    EXPECT_EQ(VT_BOOL, V_VT(&loaded.result.v));
    EXPECT_EQ(VARIANT_TRUE, V_BOOL(&loaded.result.v));
    EXPECT_EQ(S_OK, Call(L"SaveProperties").hr);
}

TEST_F(LateBound, CallAsProcSoundsTheToneAndReportsFailuresAsExceptions) {
    BeepRecorder beep(GetModuleHandleW(ShippedDllPath().c_str()));
    ASSERT_TRUE(beep.installed());
    Array args = Array::Vector(0, {Long(440), Long(250)});
    EXPECT_EQ(S_OK, Call(L"ILanguageExtender_CallAsProc", {I4(0), ByRef(VT_ARRAY | VT_VARIANT, args.put())}).hr);
    EXPECT_EQ(1, beep.count());
    EXPECT_EQ(440u, beep.lastFrequency());
    EXPECT_EQ(250u, beep.lastDuration());

    Array oneBased = Array::Vector(1, {Long(440), Long(250)});
    Outcome failed = Call(L"ILanguageExtender_CallAsProc", {I4(0), ByRef(VT_ARRAY | VT_VARIANT, oneBased.put())});
    EXPECT_EQ(DISP_E_EXCEPTION, failed.hr);
    EXPECT_EQ(DISP_E_BADINDEX, failed.scode);
    EXPECT_EQ(1, beep.count());
}

std::wstring CommaAt(size_t position, size_t length) {
    std::wstring text(length, L'y');
    text[position - 1] = L',';
    return text;
}

TEST_F(LateBound, TermStringSplitsAtTheFirstComma) {
    struct Case { std::wstring text; LONG alias; HRESULT hr; SCODE scode; std::wstring result; };
    const Case cases[] = {
        {L"abc,def", 0, S_OK, 0, L"abc"},
        {L"abc,def", 1, S_OK, 0, L"def"},
        {L"abc,def", -1, S_OK, 0, L"def"},
        {L"a,b,c", 2, S_OK, 0, L"b,c"},
        {L"abc", 0, S_OK, 0, L""},
        {L"", 1, S_OK, 0, L""},
        {L"abc\xFF0C" L"def", 0, S_OK, 0, L""},
        {CommaAt(32767, 32768), 1, S_OK, 0, L"y"},
        {CommaAt(32768, 32769), 1, DISP_E_EXCEPTION, DISP_E_OVERFLOW, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.size());
        Bstr text(c.text);
        BSTR given = text.s;
        LONG alias = c.alias;
        Outcome out = Call(L"TermString", {ByRef(VT_BSTR, &text.s), ByRef(VT_I4, &alias)});
        EXPECT_EQ(c.hr, out.hr);
        EXPECT_EQ(c.scode, out.scode);
        if (SUCCEEDED(c.hr)) {
            EXPECT_EQ(VT_BSTR, V_VT(&out.result.v));
            EXPECT_EQ(c.result, TextOf(out.result.v));
        }
        EXPECT_EQ(given, text.s);
        EXPECT_EQ(c.text, text.str());
        EXPECT_EQ(c.alias, alias);
    }
}

// Variables as script clients pass them: VT_BYREF | VT_VARIANT, here for the typed in/out
// parameters (long*, BSTR*). The member sees the referenced value as the parameter's type;
// what it writes back lands in the caller's variant as that type. A value that does not
// convert fails the call before the member runs and leaves the variant as it was.
TEST_F(LateBound, VariantReferencesReachTypedLongAndTextParameters) {
    struct Case {
        const char* label;
        const wchar_t* member;
        std::vector<Variant> leading;  // by-value arguments before the reference
        Variant referenced;            // what the caller's variable holds
        HRESULT hr;
        Variant after;                 // what it holds afterwards
    };
    const Case cases[] = {
        {"long* holding a long", L"ILanguageExtender_GetNMethods", {}, Long(99), S_OK, Long(1)},
        {"long* holding Empty", L"ILanguageExtender_GetNMethods", {}, Empty(), S_OK, Long(1)},
        {"long* holding a short", L"ILanguageExtender_GetNProps", {}, Short(5), S_OK, Long(0)},
        {"long* holding numeric text", L"ILanguageExtender_GetNParams", {Long(0)}, Str(L"7"), S_OK, Long(2)},
        {"long* after a name, found", L"ILanguageExtender_FindMethod", {Str(L"Гонгля")}, Empty(), S_OK, Long(0)},
        {"long* after a name, not found", L"ILanguageExtender_FindMethod", {Str(L"гонгля")}, Double(3.5), S_OK, Long(-1)},
        {"long* the member leaves alone", L"ILanguageExtender_IsPropReadable", {Long(0)}, Short(7), S_OK, Long(7)},
        {"BSTR* holding text", L"ILanguageExtender_RegisterExtensionAs", {}, Str(L"stale"), S_OK, Str(L"Zummer")},
        {"BSTR* holding Empty", L"ILanguageExtender_RegisterExtensionAs", {}, Empty(), S_OK, Str(L"Zummer")},
        {"BSTR* holding a number", L"ILanguageExtender_GetMethodName", {Long(0), Long(0)}, Long(5), S_OK,
         Str(L"Гонгля")},
        {"long* holding text that is no number", L"ILanguageExtender_GetNMethods", {}, Str(L"abc"),
         DISP_E_TYPEMISMATCH, Str(L"abc")},
        {"long* holding text beyond 32 bits", L"ILanguageExtender_GetNMethods", {}, Str(L"99999999999"),
         DISP_E_OVERFLOW, Str(L"99999999999")},
        {"long* holding Null", L"ILanguageExtender_HasRetVal", {Long(0)}, Null(), DISP_E_TYPEMISMATCH, Null()},
        {"BSTR* holding Null", L"ILanguageExtender_GetPropName", {Long(0), Long(0)}, Null(), DISP_E_TYPEMISMATCH,
         Null()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Variant variable = c.referenced;
        std::vector<VARIANT> args;
        for (const Variant& v : c.leading) args.push_back(v.v);
        args.push_back(ByRef(VT_VARIANT, &variable.v));
        Outcome out = Call(c.member, args);
        EXPECT_EQ(c.hr, out.hr);
        if (FAILED(c.hr)) {
            EXPECT_EQ(0u, out.argError) << "the reference, the last argument";
        }
        EXPECT_EQ(V_VT(&c.after.v), V_VT(&variable.v));
        if (V_VT(&c.after.v) == VT_BSTR) {
            EXPECT_EQ(TextOf(c.after.v), TextOf(variable.v));
        } else if (V_VT(&c.after.v) == VT_I4) {
            EXPECT_EQ(V_I4(&c.after.v), V_I4(&variable.v));
        }
    }
}

TEST_F(LateBound, VariantReferencesReachArrayParameters) {
    Variant variable;
    Array info = Array::Vector(0, {Empty(), Long(7)});
    V_VT(&variable.v) = VT_ARRAY | VT_VARIANT;
    V_ARRAY(&variable.v) = info.get();
    EXPECT_EQ(S_OK, Call(L"IInitDone_GetInfo", {ByRef(VT_VARIANT, &variable.v)}).hr);
    ASSERT_EQ(VT_ARRAY | VT_VARIANT, V_VT(&variable.v));
    EXPECT_EQ(info.get(), V_ARRAY(&variable.v)) << "the member wrote into the caller's own array";
    EXPECT_EQ(L"2000", TextOf(info.at(0)));
    EXPECT_EQ(7, V_I4(&info.at(1)));
    V_VT(&variable.v) = VT_EMPTY;  // `info` owns the array

    BeepRecorder beep(GetModuleHandleW(ShippedDllPath().c_str()));
    ASSERT_TRUE(beep.installed());
    Array tone = Array::Vector(0, {Long(440), Str(L"250")});
    V_VT(&variable.v) = VT_ARRAY | VT_VARIANT;
    V_ARRAY(&variable.v) = tone.get();
    EXPECT_EQ(S_OK, Call(L"ILanguageExtender_CallAsProc", {I4(0), ByRef(VT_VARIANT, &variable.v)}).hr);
    EXPECT_EQ(1, beep.count());
    EXPECT_EQ(440u, beep.lastFrequency());
    EXPECT_EQ(250u, beep.lastDuration());

    // The member's own failure: reported as ever, the caller's array kept and unchanged.
    Array oneBased = Array::Vector(1, {Long(440), Long(250)});
    const std::vector<unsigned char> picture = Snapshot(oneBased.get());
    V_ARRAY(&variable.v) = oneBased.get();
    Outcome failed = Call(L"ILanguageExtender_CallAsProc", {I4(0), ByRef(VT_VARIANT, &variable.v)});
    EXPECT_EQ(DISP_E_EXCEPTION, failed.hr);
    EXPECT_EQ(DISP_E_BADINDEX, failed.scode);
    EXPECT_EQ(oneBased.get(), V_ARRAY(&variable.v));
    EXPECT_EQ(picture, Snapshot(oneBased.get()));
    EXPECT_EQ(1, beep.count());
    V_VT(&variable.v) = VT_EMPTY;

    // No array at all: Empty does not convert to one.
    Outcome empty = Call(L"IInitDone_GetInfo", {ByRef(VT_VARIANT, &variable.v)});
    EXPECT_EQ(DISP_E_TYPEMISMATCH, empty.hr);
    EXPECT_EQ(VT_EMPTY, V_VT(&variable.v));
}

TEST_F(LateBound, VariantReferencesForTermStringAreReadAndLeftAsTheyWere) {
    Variant name = Str(L"abc,def");
    const BSTR given = V_BSTR(&name.v);
    Variant alias = Short(1);
    Outcome out = Call(L"TermString", {ByRef(VT_VARIANT, &name.v), ByRef(VT_VARIANT, &alias.v)});
    EXPECT_EQ(S_OK, out.hr);
    EXPECT_EQ(L"def", TextOf(out.result.v));
    EXPECT_EQ(given, V_BSTR(&name.v)) << "the caller's own text, not a copy";
    EXPECT_EQ(VT_I4, V_VT(&alias.v)) << "stored back as the parameter's type";
    EXPECT_EQ(1, V_I4(&alias.v));

    // A variant that itself refers to a long variable: the variable is the one passed on.
    LONG zero = 0;
    Variant viaReference;
    V_VT(&viaReference.v) = VT_BYREF | VT_I4;
    V_I4REF(&viaReference.v) = &zero;
    out = Call(L"TermString", {ByRef(VT_VARIANT, &name.v), ByRef(VT_VARIANT, &viaReference.v)});
    EXPECT_EQ(L"abc", TextOf(out.result.v));
    EXPECT_EQ(VT_BYREF | VT_I4, V_VT(&viaReference.v));
    EXPECT_EQ(&zero, V_I4REF(&viaReference.v));
}

// Arguments other than variant references for typed in/out parameters: the object's Invoke
// answers exactly as ITypeInfo::Invoke does for the same call.
TEST_F(LateBound, OtherArgumentsFareAsUnderITypeInfoInvoke) {
    ComPtr<ITypeInfo> dispatchSide, interfaceSide;
    ASSERT_EQ(S_OK, dispatch->GetTypeInfo(0, 0, &dispatchSide));
    HREFTYPE interfaceRef = 0;
    ASSERT_EQ(S_OK, dispatchSide->GetRefTypeOfImplType(-1, &interfaceRef));
    ASSERT_EQ(S_OK, dispatchSide->GetRefTypeInfo(interfaceRef, &interfaceSide));
    ComPtr<_ZummerDoc> vtable;
    ASSERT_EQ(S_OK, dispatch.As(&vtable));
    RecordingConnection conn;

    // Each case builds fresh arguments (last argument first) in `store` for each of the two runs.
    struct Store {
        Variant values[10];
        LONG number = 0;
        short small = 0;
    };
    struct Case {
        const char* label;
        DISPID member;
        std::function<std::vector<VARIANT>(Store&)> args;
    };
    auto ref = [](Variant& v) { return ByRef(VT_VARIANT, &v.v); };
    const Case cases[] = {
        {"variant reference for an in long", 0x60030011, [&](Store& s) {
             s.values[0] = Long(0);
             return std::vector<VARIANT>{ByRef(VT_I4, &s.number), ref(s.values[0])};
         }},
        {"variant reference for an in BSTR, short reference for long*", 0x6003000F, [&](Store& s) {
             s.values[0] = Str(L"Гонгля");
             return std::vector<VARIANT>{ByRef(VT_I2, &s.small), ref(s.values[0])};
         }},
        {"variant reference for VARIANT*", 0x60030012, [&](Store& s) {
             s.values[0] = Str(L"stale");
             return std::vector<VARIANT>{ref(s.values[0]), I4(1), I4(0)};
         }},
        {"variant reference for an in IDispatch*", 0x60030003, [&](Store& s) {
             V_VT(&s.values[0].v) = VT_DISPATCH;
             V_DISPATCH(&s.values[0].v) = &conn;
             conn.AddRef();
             return std::vector<VARIANT>{ref(s.values[0])};
         }},
        {"unknown member", 0x60030099, [&](Store& s) { return std::vector<VARIANT>{ref(s.values[0])}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Store ours, theirs;
        std::vector<VARIANT> ourArgs = c.args(ours), theirArgs = c.args(theirs);
        DISPPARAMS ourParams = {ourArgs.data(), nullptr, static_cast<UINT>(ourArgs.size()), 0};
        DISPPARAMS theirParams = {theirArgs.data(), nullptr, static_cast<UINT>(theirArgs.size()), 0};
        Variant ourResult, theirResult;
        EXCEPINFO ourException = {}, theirException = {};
        const HRESULT ourHr = dispatch->Invoke(c.member, IID_NULL, 0, DISPATCH_METHOD, &ourParams, &ourResult.v,
                                               &ourException, nullptr);
        const HRESULT theirHr = interfaceSide->Invoke(vtable.Get(), c.member, DISPATCH_METHOD, &theirParams,
                                                      &theirResult.v, &theirException, nullptr);
        EXPECT_EQ(theirHr, ourHr);
        EXPECT_EQ(theirException.scode, ourException.scode);
        EXPECT_EQ(theirs.number, ours.number);
        EXPECT_EQ(theirs.small, ours.small);
        EXPECT_EQ(V_VT(&theirs.values[0].v), V_VT(&ours.values[0].v));
        for (EXCEPINFO* e : {&ourException, &theirException}) {
            SysFreeString(e->bstrSource);
            SysFreeString(e->bstrDescription);
            SysFreeString(e->bstrHelpFile);
        }
    }
    EXPECT_EQ(S_OK, vtable->IInitDone_Done());
    EXPECT_EQ(0, conn.References());
}

}  // namespace
}  // namespace test
