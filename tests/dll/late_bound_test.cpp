// _ZummerDoc late-bound by name through the object's IDispatch, as automation clients use it.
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
        UINT argError = 0;
        out.hr = dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &params, &out.result.v, &exception, &argError);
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

    UINT count = 0;
    EXPECT_EQ(S_OK, dispatch->GetTypeInfoCount(&count));
    EXPECT_EQ(1u, count);
    ComPtr<ITypeInfo> info;
    EXPECT_EQ(S_OK, dispatch->GetTypeInfo(0, 0, &info));
    EXPECT_EQ(DISP_E_BADINDEX, dispatch->GetTypeInfo(1, 0, &info));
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

}  // namespace
}  // namespace test
