// _ZummerDoc late-bound by name through the object's IDispatch, as automation clients use it.
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "contract.h"
#include "dll_fixture.h"
#include "malformed_calls.h"
#include "zummer_dispids.h"

namespace test {
namespace {

using zummer::kErrUnknownInterface;
using zummer::kProgId;

// Every member by name and by the constant the tests use for it (zummer_dispids.h).
const struct {
    const wchar_t* name;
    DISPID id;
} kMembers[] = {
    {L"LoadProperties", dispid::LoadProperties},
    {L"SaveProperties", dispid::SaveProperties},
    {L"TermString", dispid::TermString},
    {L"IInitDone_Init", dispid::IInitDone_Init},
    {L"IInitDone_Done", dispid::IInitDone_Done},
    {L"IInitDone_GetInfo", dispid::IInitDone_GetInfo},
    {L"ILanguageExtender_RegisterExtensionAs", dispid::ILanguageExtender_RegisterExtensionAs},
    {L"ILanguageExtender_GetNProps", dispid::ILanguageExtender_GetNProps},
    {L"ILanguageExtender_FindProp", dispid::ILanguageExtender_FindProp},
    {L"ILanguageExtender_GetPropName", dispid::ILanguageExtender_GetPropName},
    {L"ILanguageExtender_GetPropVal", dispid::ILanguageExtender_GetPropVal},
    {L"ILanguageExtender_SetPropVal", dispid::ILanguageExtender_SetPropVal},
    {L"ILanguageExtender_IsPropReadable", dispid::ILanguageExtender_IsPropReadable},
    {L"ILanguageExtender_IsPropWritable", dispid::ILanguageExtender_IsPropWritable},
    {L"ILanguageExtender_GetNMethods", dispid::ILanguageExtender_GetNMethods},
    {L"ILanguageExtender_FindMethod", dispid::ILanguageExtender_FindMethod},
    {L"ILanguageExtender_GetMethodName", dispid::ILanguageExtender_GetMethodName},
    {L"ILanguageExtender_GetNParams", dispid::ILanguageExtender_GetNParams},
    {L"ILanguageExtender_GetParamDefValue", dispid::ILanguageExtender_GetParamDefValue},
    {L"ILanguageExtender_HasRetVal", dispid::ILanguageExtender_HasRetVal},
    {L"ILanguageExtender_CallAsProc", dispid::ILanguageExtender_CallAsProc},
    {L"ILanguageExtender_CallAsFunc", dispid::ILanguageExtender_CallAsFunc},
};

// What one late-bound call gave back. `argError` starts as ~0u, which is no valid argument index,
// so an index of 0 can be told from none reported.
struct Outcome {
    HRESULT hr;
    SCODE scode;  // of the dispatch exception, when hr is DISP_E_EXCEPTION
    Variant result;
    UINT argError = ~0u;
};

// Holds the object only as IDispatch, so every call through Call goes by name lookup and Invoke,
// as a script client's would.
class LateBound : public Registered {
protected:
    void SetUp() override {
        Registered::SetUp();
        ASSERT_EQ(S_OK, CoCreateInstance(CLSID_ZummerDoc, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&dispatch)));
    }

    // Calls `name` as a method; `args` first to last (VARIANTs that may be VT_BYREF).
    Outcome Call(const wchar_t* name, std::vector<VARIANT> args = {}) {
        Outcome out{E_FAIL, S_OK, {}};
        // The result is written straight into `out`, which owns it. The other fields are copied
        // over afterwards, and a text returned by the member stays valid for as long as the
        // Outcome lives.
        const LateOutcome late = LateCall(dispatch.Get(), name, std::move(args), out.result.get());
        out.hr = late.hr;
        out.scode = late.scode;
        out.argError = late.argError;
        return out;
    }

    // `target` must have the type that `vt` names and must outlive the call. The VARIANT only
    // points at it, so what the member writes lands in the caller's variable.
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

// Looks up each name in the table and compares the number with the constant, because other tests
// invoke by constant alone and would reach the wrong member if the two drifted apart.
TEST_F(LateBound, NamesResolveToTheirDispids) {
    for (const auto& member : kMembers) {
        DISPID id = 0;
        LPOLESTR names[] = {const_cast<LPOLESTR>(member.name)};
        EXPECT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &id)) << member.name;
        EXPECT_EQ(member.id, id) << member.name;
    }
    DISPID id = 0;
    // This is the name the component gives its host through FindMethod. It is no member of the
    // dispatch interface, so here it must be unknown.
    LPOLESTR unknown[] = {const_cast<LPOLESTR>(L"Гонгля")};
    EXPECT_EQ(DISP_E_UNKNOWNNAME, dispatch->GetIDsOfNames(IID_NULL, unknown, 1, 0, &id));
}

// The interface is dual, so it has two descriptions: a dispatch side that lists inherited
// functions too, and an interface side with only its own. The test checks the first against the
// type library and then steps across to the second.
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
        zummer::TypeAttr attr, expected;
        EXPECT_EQ(S_OK, attr.Read(info.Get()));
        EXPECT_EQ(S_OK, expected.Read(fromLibrary.Get()));
        ASSERT_TRUE(attr && expected);
        EXPECT_EQ(TKIND_DISPATCH, attr->typekind);
        EXPECT_EQ(IID__ZummerDoc, attr->guid);
        // 22 own members, 3 of IUnknown and 4 of IDispatch make 29.
        EXPECT_EQ(29, attr->cFuncs) << "the 22 members and the 7 of IUnknown and IDispatch";
        EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FDUAL);
        EXPECT_EQ(expected->typekind, attr->typekind);
        EXPECT_EQ(expected->cFuncs, attr->cFuncs);
        EXPECT_EQ(expected->wTypeFlags, attr->wTypeFlags);
    }
    LPOLESTR name[] = {const_cast<LPOLESTR>(L"TermString")};
    MEMBERID id = 0;
    EXPECT_EQ(S_OK, info->GetIDsOfNames(name, 1, &id));
    EXPECT_EQ(dispid::TermString, id);

    HREFTYPE interfaceRef = 0;
    // For a dual interface, index -1 asks the dispatch side for its counterpart, the interface
    // with the vtable.
    ASSERT_EQ(S_OK, info->GetRefTypeOfImplType(-1, &interfaceRef));
    ComPtr<ITypeInfo> interfaceSide;
    ASSERT_EQ(S_OK, info->GetRefTypeInfo(interfaceRef, &interfaceSide));
    zummer::TypeAttr attr;
    ASSERT_EQ(S_OK, attr.Read(interfaceSide.Get()));
    EXPECT_EQ(TKIND_INTERFACE, attr->typekind);
    EXPECT_EQ(IID__ZummerDoc, attr->guid);
    // Inherited functions are not counted on this side, so the 29 of the dispatch side become 22.
    EXPECT_EQ(22, attr->cFuncs);
}

// The connection is not kept per object. One object's late-bound Init stores it, and a second
// object's early-bound Done uses and releases it, after which the first object has none either.
TEST_F(LateBound, HostOperationsShareTheConnectionWithTheEarlyBoundRoute) {
    RecordingConnection conn;
    VARIANT obj;
    V_VT(&obj) = VT_DISPATCH;
    V_DISPATCH(&obj) = &conn;
    EXPECT_EQ(S_OK, Call(L"IInitDone_Init", {obj}).hr);
    ASSERT_EQ(1u, conn.calls.size());
    // The VARIANT holds no reference of its own, so this one was taken by Init.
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

// Passes typed references, whose type matches the parameter exactly, so the member works on the
// caller's variables directly and no conversion or storing back is involved.
TEST_F(LateBound, ByReferenceArgumentsComeBackFilled) {
    Bstr text = BstrOf(L"stale");
    // The member replaces the old text in the caller's BSTR, and `text` then owns the new one. The
    // same variable is reused below for the method name.
    EXPECT_EQ(S_OK, Call(L"ILanguageExtender_RegisterExtensionAs", {ByRef(VT_BSTR, text.addressof())}).hr);
    EXPECT_EQ(L"Zummer", TextOf(text.get()));

    LONG number = 99;
    EXPECT_EQ(S_OK, Call(L"ILanguageExtender_GetNMethods", {ByRef(VT_I4, &number)}).hr);
    EXPECT_EQ(1, number);

    Bstr method = BstrOf(L"Гонгля");
    VARIANT byValue;
    V_VT(&byValue) = VT_BSTR;
    V_BSTR(&byValue) = method.get();
    EXPECT_EQ(S_OK, Call(L"ILanguageExtender_FindMethod", {byValue, ByRef(VT_I4, &number)}).hr);
    EXPECT_EQ(0, number);

    // The second argument picks which of the method's names is wanted. Index 1 is asked for here
    // and index 0 in the variant reference test; both give the same text.
    EXPECT_EQ(S_OK, Call(L"ILanguageExtender_GetMethodName", {I4(0), I4(1), ByRef(VT_BSTR, text.addressof())}).hr);
    EXPECT_EQ(L"Гонгля", TextOf(text.get()));

    Variant def;
    EXPECT_EQ(S_OK, Call(L"ILanguageExtender_GetParamDefValue", {I4(0), I4(0), ByRef(VT_VARIANT, def.get())}).hr);
    // The type is checked before the value because V_I2 is meaningful only when the variant holds
    // a short.
    EXPECT_EQ(VT_I2, V_VT(def.get()));
    EXPECT_EQ(600, V_I2(def.get()));

    Array info = Array::Vector(0, {Empty(), Long(7)});
    SAFEARRAY* infoArray = info.get();
    EXPECT_EQ(S_OK, Call(L"IInitDone_GetInfo", {ByRef(VT_ARRAY | VT_VARIANT, info.addressof())}).hr);
    // The same array pointer before and after shows that GetInfo filled element 0 in place and did
    // not put a new array in the caller's variable.
    EXPECT_EQ(infoArray, info.get());
    EXPECT_EQ(L"2000", TextOf(info.at(0)));

    Outcome loaded = Call(L"LoadProperties");
    EXPECT_EQ(S_OK, loaded.hr);
    // LoadProperties hands its answer back as the call's result, not through an argument, so it is
    // read from the Outcome.
    EXPECT_EQ(VT_BOOL, V_VT(loaded.result.get()));
    EXPECT_EQ(VARIANT_TRUE, V_BOOL(loaded.result.get()));
    EXPECT_EQ(S_OK, Call(L"SaveProperties").hr);
}

TEST_F(LateBound, CallAsProcSoundsTheToneAndReportsFailuresAsExceptions) {
    BeepRecorder beep(GetModuleHandleW(ShippedDllPath().c_str()));
    ASSERT_TRUE(beep.installed());
    Array args = Array::Vector(0, {Long(440), Long(250)});
    EXPECT_EQ(S_OK, Call(L"ILanguageExtender_CallAsProc", {I4(0), ByRef(VT_ARRAY | VT_VARIANT, args.addressof())}).hr);
    EXPECT_EQ(1, beep.count());
    EXPECT_EQ(440u, beep.lastFrequency());
    EXPECT_EQ(250u, beep.lastDuration());

    Array oneBased = Array::Vector(1, {Long(440), Long(250)});
    // The array covers indexes 1 and 2, so the parameter at index 0 is missing. The failure comes
    // from the member itself, hence DISP_E_EXCEPTION with the real code in scode.
    Outcome failed = Call(L"ILanguageExtender_CallAsProc", {I4(0), ByRef(VT_ARRAY | VT_VARIANT, oneBased.addressof())});
    EXPECT_EQ(DISP_E_EXCEPTION, failed.hr);
    EXPECT_EQ(DISP_E_BADINDEX, failed.scode);
    // Still the one tone from before: the failed call made no sound.
    EXPECT_EQ(1, beep.count());
}

// `position` counts from 1. CommaAt(32767, 32768) puts the comma at index 32766 and leaves a
// single "y" after it, which is the result the table expects.
std::wstring CommaAt(size_t position, size_t length) {
    std::wstring text(length, L'y');
    text[position - 1] = L',';
    return text;
}

// Alias 0 asks for the part before the first comma, and the other values tried, 1, -1 and 2, for
// all that follows it: "a,b,c" with 2 gives "b,c". Without a comma the result is empty either way,
// and the full-width comma U+FF0C does not count as one. Position 32767 is the last that works.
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
        Bstr text = BstrOf(c.text);
        // The raw pointer is kept so that the check after the call can tell an untouched BSTR from
        // one replaced by an equal copy.
        BSTR given = text.get();
        LONG alias = c.alias;
        Outcome out = Call(L"TermString", {ByRef(VT_BSTR, text.addressof()), ByRef(VT_I4, &alias)});
        EXPECT_EQ(c.hr, out.hr);
        EXPECT_EQ(c.scode, out.scode);
        if (SUCCEEDED(c.hr)) {
            EXPECT_EQ(VT_BSTR, V_VT(out.result.get()));
            EXPECT_EQ(c.result, TextOf(*out.result));
        }
        EXPECT_EQ(given, text.get());
        EXPECT_EQ(c.text, TextOf(text.get()));
        EXPECT_EQ(c.alias, alias);
    }
}

// Variables as script clients pass them: VT_BYREF | VT_VARIANT, here for the typed in/out
// parameters (long*, BSTR*). The member sees the referenced value as the parameter's type;
// what it writes back lands in the caller's variant as that type. A value that does not
// convert fails the call before the member runs and leaves the variant as it was.
TEST_F(LateBound, VariantReferencesReachTypedLongAndTextParameters) {
    // `after` records type as well as value, because a successful call stores the value back as
    // the parameter's type: a short 7 that the member never writes still comes back as a long 7.
    // In the failing rows `after` equals `referenced`.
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
        // A fresh copy for the call to change; the table itself stays as written.
        Variant variable = c.referenced;
        std::vector<VARIANT> args;
        // Copies the VARIANT structure only. Texts inside still belong to `c.leading`, which
        // outlives the call.
        for (const Variant& v : c.leading) args.push_back(*v);
        args.push_back(ByRef(VT_VARIANT, variable.get()));
        Outcome out = Call(c.member, args);
        EXPECT_EQ(c.hr, out.hr);
        if (FAILED(c.hr)) {
            // Invoke numbers arguments from the last to the first, so the last one has index 0.
            EXPECT_EQ(0u, out.argError) << "the reference, the last argument";
        }
        // For Null the type is the whole value. Only texts and longs need the further comparison
        // below, and the types must agree before either is read.
        EXPECT_EQ(V_VT(c.after.get()), V_VT(variable.get()));
        if (V_VT(c.after.get()) == VT_BSTR) {
            EXPECT_EQ(TextOf(*c.after), TextOf(*variable));
        } else if (V_VT(c.after.get()) == VT_I4) {
            EXPECT_EQ(V_I4(c.after.get()), V_I4(variable.get()));
        }
    }
}

// The same idea for arrays: the variant holds the array itself, and the member must work on that
// array, not on a converted copy. The test goes through a call that writes, one that reads, one
// that fails and one with no array.
TEST_F(LateBound, VariantReferencesReachArrayParameters) {
    Variant variable;
    Array info = Array::Vector(0, {Empty(), Long(7)});
    V_VT(variable.get()) = VT_ARRAY | VT_VARIANT;
    // Only lent: `info` still owns the array. The variant has to be emptied or pointed elsewhere
    // before it is destroyed, or the array would be freed twice.
    V_ARRAY(variable.get()) = info.get();
    EXPECT_EQ(S_OK, Call(L"IInitDone_GetInfo", {ByRef(VT_VARIANT, variable.get())}).hr);
    ASSERT_EQ(VT_ARRAY | VT_VARIANT, V_VT(variable.get()));
    EXPECT_EQ(info.get(), V_ARRAY(variable.get())) << "the member wrote into the caller's own array";
    EXPECT_EQ(L"2000", TextOf(info.at(0)));
    EXPECT_EQ(7, V_I4(&info.at(1)));
    V_VT(variable.get()) = VT_EMPTY;  // `info` owns the array

    BeepRecorder beep(GetModuleHandleW(ShippedDllPath().c_str()));
    ASSERT_TRUE(beep.installed());
    // The duration is given as text, which CallAsProc converts, so "250" sounds for 250.
    Array tone = Array::Vector(0, {Long(440), Str(L"250")});
    V_VT(variable.get()) = VT_ARRAY | VT_VARIANT;
    V_ARRAY(variable.get()) = tone.get();
    EXPECT_EQ(S_OK, Call(L"ILanguageExtender_CallAsProc", {I4(0), ByRef(VT_VARIANT, variable.get())}).hr);
    EXPECT_EQ(1, beep.count());
    EXPECT_EQ(440u, beep.lastFrequency());
    EXPECT_EQ(250u, beep.lastDuration());

    // The member's own failure: reported as ever, the caller's array kept and unchanged.
    Array oneBased = Array::Vector(1, {Long(440), Long(250)});
    // Taken before the call, so that a change to any part of the array the snapshot covers shows
    // in the comparison afterwards, even where the pointer stays the same.
    const std::vector<unsigned char> picture = Snapshot(oneBased.get());
    V_ARRAY(variable.get()) = oneBased.get();
    Outcome failed = Call(L"ILanguageExtender_CallAsProc", {I4(0), ByRef(VT_VARIANT, variable.get())});
    EXPECT_EQ(DISP_E_EXCEPTION, failed.hr);
    EXPECT_EQ(DISP_E_BADINDEX, failed.scode);
    EXPECT_EQ(oneBased.get(), V_ARRAY(variable.get()));
    EXPECT_EQ(picture, Snapshot(oneBased.get()));
    EXPECT_EQ(1, beep.count());
    // Ends the loan from `oneBased` and at the same time prepares the next call, which needs a
    // variable holding Empty.
    V_VT(variable.get()) = VT_EMPTY;

    // No array at all: Empty does not convert to one.
    Outcome empty = Call(L"IInitDone_GetInfo", {ByRef(VT_VARIANT, variable.get())});
    // The mismatch is the call's own return value and not a scode under DISP_E_EXCEPTION: the call
    // was refused before GetInfo ran.
    EXPECT_EQ(DISP_E_TYPEMISMATCH, empty.hr);
    EXPECT_EQ(VT_EMPTY, V_VT(variable.get()));
}

// TermString takes both arguments by reference but changes neither. The text must keep its very
// pointer, while the short alias still comes back as a long, since storing back depends on the
// parameter's type and not on whether the member wrote.
TEST_F(LateBound, VariantReferencesForTermStringAreReadAndLeftAsTheyWere) {
    Variant name = Str(L"abc,def");
    const BSTR given = V_BSTR(name.get());
    Variant alias = Short(1);
    Outcome out = Call(L"TermString", {ByRef(VT_VARIANT, name.get()), ByRef(VT_VARIANT, alias.get())});
    EXPECT_EQ(S_OK, out.hr);
    EXPECT_EQ(L"def", TextOf(*out.result));
    EXPECT_EQ(given, V_BSTR(name.get())) << "the caller's own text, not a copy";
    EXPECT_EQ(VT_I4, V_VT(alias.get())) << "stored back as the parameter's type";
    EXPECT_EQ(1, V_I4(alias.get()));

    // A variant that itself refers to a long variable: the variable is the one passed on.
    LONG zero = 0;
    Variant viaReference;
    V_VT(viaReference.get()) = VT_BYREF | VT_I4;
    V_I4REF(viaReference.get()) = &zero;
    // The argument refers to a variant that refers to `zero`, two steps in all. Alias 0 gives
    // "abc", and the inner variant must remain a reference to the same variable, not be replaced
    // by the number.
    out = Call(L"TermString", {ByRef(VT_VARIANT, name.get()), ByRef(VT_VARIANT, viaReference.get())});
    EXPECT_EQ(L"abc", TextOf(*out.result));
    EXPECT_EQ(VT_BYREF | VT_I4, V_VT(viaReference.get()));
    EXPECT_EQ(&zero, V_I4REF(viaReference.get()));
}

// A chain of variant references: `links` variants, each VT_BYREF | VT_VARIANT to the next,
// the last one referring to `variable`. The argument refers to the first link.
struct Chain {
    // The vector gets its full size at once and is not resized afterwards, because each link
    // stores the address of the next. With three links, 0 points to 1, 1 to 2, and 2 to
    // `variable`.
    Chain(size_t links, VARIANT* variable) : link(links) {
        for (size_t i = 0; i < links; ++i) {
            V_VT(link[i].get()) = VT_BYREF | VT_VARIANT;
            V_VARIANTREF(link[i].get()) = i + 1 < links ? link[i + 1].get() : variable;
        }
    }
    ~Chain() { for (Variant& l : link) V_VT(l.get()) = VT_EMPTY; }  // the links own nothing
    // Points into this Chain, so the Chain must live until the call returns. An empty chain gives
    // a null reference.
    VARIANT Argument() { return LateBoundByRef(link.empty() ? nullptr : link[0].get()); }
    static VARIANT LateBoundByRef(VARIANT* target) {
        VARIANT v;
        V_VT(&v) = VT_BYREF | VT_VARIANT;
        V_VARIANTREF(&v) = target;
        return v;
    }
    // Every link still refers where it did.
    bool Intact(VARIANT* variable) const {
        // Works out the expected target exactly as the constructor does, so an overwritten type
        // and a redirected pointer are both noticed.
        for (size_t i = 0; i < link.size(); ++i)
            if (V_VT(link[i].get()) != (VT_BYREF | VT_VARIANT) ||
                V_VARIANTREF(link[i].get()) != (i + 1 < link.size() ? link[i + 1].get() : variable))
                return false;
        return true;
    }
    std::vector<Variant> link;
};

// References to references: the chain is followed to the variable at its end, which receives
// what the member writes (as the parameter's type); no link is overwritten. A chain that ends
// in a typed reference of the parameter's type is written through; one of another type is
// refused before the member runs.
TEST_F(LateBound, ReferenceChainsReachTheVariableAtTheirEnd) {
    // 16 references are the most that are followed. The 15-link round sits exactly on that limit,
    // and the 16-link chain further down is the first one beyond it.
    for (size_t links : {1u, 2u, 15u}) {  // with the argument itself: 2, 3 and 16 references
        SCOPED_TRACE(links);
        Variant variable = Str(L"stale");
        Chain chain(links, variable.get());
        EXPECT_EQ(S_OK, Call(L"ILanguageExtender_RegisterExtensionAs", {chain.Argument()}).hr);
        EXPECT_TRUE(chain.Intact(variable.get())) << "a link was overwritten";
        EXPECT_EQ(VT_BSTR, V_VT(variable.get()));
        EXPECT_EQ(L"Zummer", TextOf(*variable));

        // Starting from a number adds a conversion at the end of the chain: 5 becomes text for the
        // parameter, the member replaces it, and the variable ends up holding text.
        Variant number = Long(5);  // converted for the BSTR* parameter, stored back as text
        Chain toNumber(links, number.get());
        EXPECT_EQ(S_OK, Call(L"ILanguageExtender_RegisterExtensionAs", {toNumber.Argument()}).hr);
        EXPECT_TRUE(toNumber.Intact(number.get()));
        EXPECT_EQ(L"Zummer", TextOf(*number));

        // For a VARIANT* parameter there is no type to convert to. The variable at the end is
        // passed as it is, which is why it ends as a short, the type the member wrote, and not as
        // text.
        Variant def = Str(L"stale");  // VARIANT*: the member writes into the variable
        Chain toDef(links, def.get());
        EXPECT_EQ(S_OK, Call(L"ILanguageExtender_GetParamDefValue", {I4(0), I4(1), toDef.Argument()}).hr);
        EXPECT_TRUE(toDef.Intact(def.get()));
        EXPECT_EQ(VT_I2, V_VT(def.get()));
        EXPECT_EQ(100, V_I2(def.get()));
    }

    // Ending in a typed reference of the parameter's type: the caller's BSTR is replaced there.
    Bstr text = BstrOf(L"stale");
    Variant typed;
    V_VT(typed.get()) = VT_BYREF | VT_BSTR;
    V_BSTRREF(typed.get()) = text.addressof();
    Chain toTyped(1, typed.get());
    // Nothing is stored back into `typed`. It must still refer to the address of `text`, and the
    // new name is found in `text` itself.
    EXPECT_EQ(S_OK, Call(L"ILanguageExtender_RegisterExtensionAs", {toTyped.Argument()}).hr);
    EXPECT_EQ(VT_BYREF | VT_BSTR, V_VT(typed.get()));
    EXPECT_EQ(text.addressof(), V_BSTRREF(typed.get()));
    EXPECT_EQ(L"Zummer", TextOf(text.get()));
    V_VT(typed.get()) = VT_EMPTY;

    // A typed reference of another type (LONG for BSTR*): refused, neither written.
    LONG number = 42;
    Variant toLong;
    V_VT(toLong.get()) = VT_BYREF | VT_I4;
    V_I4REF(toLong.get()) = &number;
    // The LONG would have to be written as text through a long pointer, so no conversion is tried.
    // Index 0 names the last argument, the reference.
    Outcome refused = Call(L"ILanguageExtender_GetMethodName", {I4(0), I4(0), Chain::LateBoundByRef(toLong.get())});
    EXPECT_EQ(DISP_E_TYPEMISMATCH, refused.hr);
    EXPECT_EQ(0u, refused.argError);
    EXPECT_EQ(VT_BYREF | VT_I4, V_VT(toLong.get()));
    EXPECT_EQ(&number, V_I4REF(toLong.get()));
    EXPECT_EQ(42, number);
    // Three more links in front make no difference: the type at the end of the chain decides.
    Chain longer(3, toLong.get());
    EXPECT_EQ(DISP_E_TYPEMISMATCH, Call(L"ILanguageExtender_GetMethodName", {I4(0), I4(0), longer.Argument()}).hr);
    EXPECT_EQ(42, number);
    V_VT(toLong.get()) = VT_EMPTY;

    // Longer than 16 references, a cycle, a null link: refused, every link as it was.
    Variant distant = Str(L"distant");
    // 16 links and the argument make 17 references, one over the limit. The variable at the end
    // would have been a good target, so its unchanged text shows that the length alone was the
    // reason.
    Chain tooLong(16, distant.get());
    Outcome outcome = Call(L"ILanguageExtender_RegisterExtensionAs", {tooLong.Argument()});
    EXPECT_EQ(DISP_E_TYPEMISMATCH, outcome.hr);
    EXPECT_EQ(0u, outcome.argError);
    EXPECT_TRUE(tooLong.Intact(distant.get()));
    EXPECT_EQ(L"distant", TextOf(*distant));
    Chain cycle(3, nullptr);
    // Link 0 leads to 1, 1 to 2, and 2 back to 1, so the chain never reaches a variable. Only a
    // limit on the steps can end such a walk.
    V_VARIANTREF(cycle.link[2].get()) = cycle.link[1].get();
    EXPECT_EQ(DISP_E_TYPEMISMATCH, Call(L"ILanguageExtender_RegisterExtensionAs", {cycle.Argument()}).hr);
    EXPECT_EQ(cycle.link[1].get(), V_VARIANTREF(cycle.link[2].get()));
    // The last link refers to nothing. This time the chain is for the name, the first argument, so
    // input parameters are checked as well as outputs.
    Chain toNull(2, nullptr);
    EXPECT_EQ(DISP_E_TYPEMISMATCH, Call(L"ILanguageExtender_FindMethod", {toNull.Argument(), I4(0)}).hr);
}

// A member that fails, or a call refused before it runs, leaves every variable as it was.
TEST_F(LateBound, FailedCallsLeaveTheCallersVariablesAsTheyWere) {
    // The comma at position 32768 makes TermString fail only once it runs, when the alias "1" has
    // already been converted to a long for it. The converted value must then be thrown away.
    Variant name = Str(CommaAt(32768, 32769));
    Variant alias = Str(L"1");
    Outcome failed = Call(L"TermString", {ByRef(VT_VARIANT, name.get()), ByRef(VT_VARIANT, alias.get())});
    EXPECT_EQ(DISP_E_EXCEPTION, failed.hr);
    EXPECT_EQ(DISP_E_OVERFLOW, failed.scode);
    EXPECT_EQ(VT_BSTR, V_VT(alias.get())) << "the alias text became a number";
    EXPECT_EQ(L"1", TextOf(*alias));
    EXPECT_EQ(CommaAt(32768, 32769), TextOf(*name));

    // A null BSTR reference: refused, and the short alias is not turned into a long.
    Variant shortAlias = Short(1);
    VARIANT nullText;
    V_VT(&nullText) = VT_BYREF | VT_BSTR;
    V_BSTRREF(&nullText) = nullptr;
    failed = Call(L"TermString", {nullText, ByRef(VT_VARIANT, shortAlias.get())});
    EXPECT_EQ(DISP_E_TYPEMISMATCH, failed.hr);
    // Counted from the last argument: the alias is 0 and the text 1.
    EXPECT_EQ(1u, failed.argError) << "the text, the first of two arguments";
    EXPECT_EQ(VT_I2, V_VT(shortAlias.get()));
    // The alias was convertible and harmless in itself. It must stay a short because another
    // argument of the same call was refused.
    EXPECT_EQ(1, V_I2(shortAlias.get()));

    // The member's own failure through a converted array variable: nothing stored back.
    Variant notAnArray = Str(L"abc");
    failed = Call(L"ILanguageExtender_CallAsProc", {I4(0), ByRef(VT_VARIANT, notAnArray.get())});
    // A plain DISP_E_TYPEMISMATCH, not DISP_E_EXCEPTION, means that the text could not be turned
    // into an array and CallAsProc did not run.
    EXPECT_EQ(DISP_E_TYPEMISMATCH, failed.hr);
    EXPECT_EQ(L"abc", TextOf(*notAnArray));
}

// Calls whose shape is wrong are answered before anything runs, as Windows' ITypeInfo::Invoke
// answers them, with an error object of the object's own; arguments passed by value come back
// exactly as given (script literals rely on this), and nothing the call brought is kept.
TEST_F(LateBound, MalformedCallsAreRefusedAndLeaveTheArgumentsAlone) {
    // The connection appears as an argument in calls that are refused. Its reference count shows
    // whether such a call held on to it.
    RecordingConnection conn;
    const Bstr longText = BstrOf(std::wstring(40000, L'x'));
    Bstr name = BstrOf(L"Гонгля");
    LONG number = 7;
    VARIANT connection;
    V_VT(&connection) = VT_DISPATCH;
    V_DISPATCH(&connection) = &conn;
    VARIANT text;
    V_VT(&text) = VT_BSTR;
    // Borrows the BSTR from `longText`. The cases below carry bitwise copies of this VARIANT, so
    // they all refer to the one text whose length and content are checked afterwards.
    V_BSTR(&text) = longText.get();
    VARIANT nullLong;
    V_VT(&nullLong) = VT_BYREF | VT_I4;
    V_I4REF(&nullLong) = nullptr;
    VARIANT nullVariant = Chain::LateBoundByRef(nullptr);
    VARIANT nameArg;
    V_VT(&nameArg) = VT_BSTR;
    V_BSTR(&nameArg) = name.get();
    const VARIANT numberRef = ByRef(VT_I4, &number);
    Variant aliasVariable = Short(1);
    const VARIANT aliasRef = ByRef(VT_VARIANT, aliasVariable.get());
    using Call = MalformedCall;
    // Arguments stand in the order Invoke takes them, last first, so FindMethod's name comes
    // second. Refused gives the expected code, the error text and, where it applies, the index of
    // the argument at fault. Rows without Refused are odd in shape but must succeed, such as a
    // plain value given for an output parameter.
    const std::vector<MalformedCall> cases = {
        Call{"null rgvarg with an argument", dispid::ILanguageExtender_GetNMethods, {I4(1)}}.NullArgs().Refused(
            E_INVALIDARG, kErrBadDispParams),
        Call{"more named arguments than arguments", dispid::ILanguageExtender_FindMethod, {nameArg}}
            .Named({0, 1}).Refused(E_INVALIDARG, kErrBadDispParams),
        Call{"named arguments, null DISPIDs", dispid::ILanguageExtender_GetNMethods, {numberRef}}
            .NamedCount(1).NullNamed().Refused(E_INVALIDARG, kErrBadDispParams),
        Call{"too few, one the connection", dispid::ILanguageExtender_CallAsFunc, {connection, I4(0)}}.Refused(
            DISP_E_BADPARAMCOUNT, kErrBadParamCount),
        Call{"too few, a long text", dispid::TermString, {text}}.Refused(DISP_E_BADPARAMCOUNT, kErrBadParamCount),
        Call{"too many, one a null reference", dispid::ILanguageExtender_GetNMethods, {nullVariant, connection, I4(1)}}
            .Refused(DISP_E_BADPARAMCOUNT, kErrBadParamCount),
        Call{"none for a member that takes one", dispid::ILanguageExtender_GetNMethods, {}}
            .Refused(DISP_E_BADPARAMCOUNT, kErrBadParamCount),
        Call{"a named DISPID the member lacks", dispid::ILanguageExtender_FindMethod, {numberRef, nameArg}}.Named({5})
            .Refused(DISP_E_PARAMNOTFOUND, kErrParamNotFound, 0),
        Call{"a named DISPID given positionally too", dispid::ILanguageExtender_FindMethod, {numberRef, nameArg}}
            .Named({0}).Refused(DISP_E_PARAMNOTFOUND, kErrParamNotFound, 0),
        Call{"a null typed reference", dispid::ILanguageExtender_FindMethod, {nullLong, nameArg}}.Refused(
            DISP_E_TYPEMISMATCH, kErrBadReference, 0),
        Call{"a null variant reference", dispid::ILanguageExtender_FindMethod, {numberRef, nullVariant}}.Refused(
            DISP_E_TYPEMISMATCH, kErrBadReference, 1),
        Call{"named arguments in any order", dispid::ILanguageExtender_FindMethod, {numberRef, nameArg}}.Named({1, 0}),
        Call{"a value for long*", dispid::ILanguageExtender_GetNMethods, {I4(-1)}},
        Call{"a value for BSTR*", dispid::ILanguageExtender_RegisterExtensionAs, {text}},
        Call{"a value for VARIANT*", dispid::ILanguageExtender_GetParamDefValue, {text, I4(0), I4(0)}},
        Call{"values for TermString", dispid::TermString, {I4(1), text}},
        Call{"a value for BSTR* beside a variable", dispid::TermString, {aliasRef, text}},
        Call{"a text that is no number for long*", dispid::ILanguageExtender_GetNMethods, {nameArg}}.Refused(
            DISP_E_TYPEMISMATCH, kErrArgumentType, 0),
        Call{"an unknown member", dispid::NoSuchMember, {}}.Refused(DISP_E_MEMBERNOTFOUND, kErrNoSuchMember),
    };
    // Some of the accepted calls write through `numberRef`, so the first lambda puts `number` back
    // to 7. The second checks that the caller's texts are intact and that the connection is not
    // held.
    RunMalformedCalls(dispatch.Get(), cases, kProgId, [&] { number = 7; }, [&] {
        EXPECT_EQ(40000u, SysStringLen(longText.get()));
        EXPECT_EQ(std::wstring(40000, L'x'), TextOf(longText.get())) << "the caller's text changed";
        EXPECT_EQ(L"Гонгля", TextOf(name.get()));
        EXPECT_EQ(0, conn.References()) << "a reference to the connection was kept";
    });
    // Named arguments reach the parameters they name.
    VARIANT namedArgs[] = {numberRef, nameArg};
    DISPID namedIds[] = {1, 0};
    DISPPARAMS namedParams = {namedArgs, namedIds, 2, 2};
    number = 7;
    // Result, exception record and argument index are all optional here, so null is passed for
    // each.
    EXPECT_EQ(S_OK, dispatch->Invoke(dispid::ILanguageExtender_FindMethod, IID_NULL, 0, DISPATCH_METHOD, &namedParams,
                                     nullptr, nullptr, nullptr));
    EXPECT_EQ(0, number) << "FindMethod found the name";

    // Only calls as a method, and only through IID_NULL.
    DISPPARAMS none = {};
    // The stale error makes the next check meaningful: the text found afterwards must come from
    // the refused call. The second refusal then has to replace it with a different text.
    LeaveStaleError();
    EXPECT_EQ(DISP_E_MEMBERNOTFOUND, dispatch->Invoke(dispid::SaveProperties, IID_NULL, 0, DISPATCH_PROPERTYPUT, &none,
                                                      nullptr, nullptr, nullptr));
    EXPECT_EQ(kErrNoSuchMember, TakeError().description);
    // The interface argument of Invoke is reserved and must be IID_NULL, so even a genuine
    // interface such as IDispatch is turned down.
    EXPECT_EQ(DISP_E_UNKNOWNINTERFACE, dispatch->Invoke(dispid::SaveProperties, IID_IDispatch, 0, DISPATCH_METHOD,
                                                        &none, nullptr, nullptr, nullptr));
    EXPECT_EQ(kErrUnknownInterface, TakeError().description);
    // No names asked: nothing is read (this array's only entry is no string at all).
    LPOLESTR bad[] = {reinterpret_cast<LPOLESTR>(static_cast<UINT_PTR>(1))};
    DISPID id = 0;
    // The count is 0, so address 1 is not followed; reading a name from it would crash.
    EXPECT_EQ(S_OK, dispatch->GetIDsOfNames(IID_NULL, bad, 0, 0, &id));
}

// Arguments other than variant references for typed in/out parameters: the object's Invoke
// answers exactly as ITypeInfo::Invoke does for the same call.
TEST_F(LateBound, OtherArgumentsFareAsUnderITypeInfoInvoke) {
    // Two views of the same type: the dispatch side leads to the interface side, whose
    // ITypeInfo::Invoke calls members straight through the vtable. That is the standard to compare
    // with, because it does not pass through the object's own Invoke.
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
        SAFEARRAY* array = nullptr;  // none: the member fails
    };
    struct Case {
        const char* label;
        DISPID member;
        std::function<std::vector<VARIANT>(Store&)> args;
    };
    auto ref = [](Variant& v) { return ByRef(VT_VARIANT, v.get()); };
    const Case cases[] = {
        {"variant reference for an in long", dispid::ILanguageExtender_GetNParams, [&](Store& s) {
             s.values[0] = Long(0);
             return std::vector<VARIANT>{ByRef(VT_I4, &s.number), ref(s.values[0])};
         }},
        {"variant reference for an in BSTR, short reference for long*", dispid::ILanguageExtender_FindMethod,
         [&](Store& s) {
             s.values[0] = Str(L"Гонгля");
             return std::vector<VARIANT>{ByRef(VT_I2, &s.small), ref(s.values[0])};
         }},
        {"variant reference for VARIANT*", dispid::ILanguageExtender_GetParamDefValue, [&](Store& s) {
             s.values[0] = Str(L"stale");
             return std::vector<VARIANT>{ref(s.values[0]), I4(1), I4(0)};
         }},
        {"variant reference for an in IDispatch*", dispid::IInitDone_Init, [&](Store& s) {
             // The variant owns what it holds and releases it when destroyed, so `conn` gets a
             // matching AddRef. Without it the count would fall too low and the final check for
             // zero would mean nothing.
             V_VT(s.values[0].get()) = VT_DISPATCH;
             V_DISPATCH(s.values[0].get()) = &conn;
             conn.AddRef();
             return std::vector<VARIANT>{ref(s.values[0])};
         }},
        {"unknown member", dispid::NoSuchMember, [&](Store& s) { return std::vector<VARIANT>{ref(s.values[0])}; }},
        {"typed references and a result", dispid::TermString, [&](Store& s) {
             s.values[1] = Str(L"abc,def");
             s.number = 0;
             // The text is lent by address from inside the variant, so the variant still frees it
             // at the end of the round.
             return std::vector<VARIANT>{ByRef(VT_I4, &s.number), ByRef(VT_BSTR, &V_BSTR(s.values[1].get()))};
         }},
        {"a result and no arguments", dispid::LoadProperties, [&](Store&) { return std::vector<VARIANT>{}; }},
        {"no result", dispid::SaveProperties, [&](Store&) { return std::vector<VARIANT>{}; }},
        {"the member fails", dispid::IInitDone_GetInfo, [&](Store& s) {
             // The reference itself is valid but leads to a null array, so GetInfo is reached and
             // fails. This compares how both sides report a member's failure: code, source and
             // description.
             return std::vector<VARIANT>{ByRef(VT_ARRAY | VT_VARIANT, &s.array)};
         }},
        {"values for in parameters", dispid::ILanguageExtender_GetMethodName, [&](Store& s) {
             s.values[1] = Str(L"stale");
             // A short passed by value where the parameter is a long, which needs a conversion
             // without any variable to store back into.
             s.values[2] = Short(0);
             return std::vector<VARIANT>{ByRef(VT_BSTR, &V_BSTR(s.values[1].get())), I4(0), *s.values[2]};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Store ours, theirs;
        // Built by running the same function twice with different stores, so both lists are alike
        // in shape but share no variable except `conn`.
        std::vector<VARIANT> ourArgs = c.args(ours), theirArgs = c.args(theirs);
        DISPPARAMS ourParams = {ourArgs.data(), nullptr, static_cast<UINT>(ourArgs.size()), 0};
        DISPPARAMS theirParams = {theirArgs.data(), nullptr, static_cast<UINT>(theirArgs.size()), 0};
        Variant ourResult, theirResult;
        zummer::UniqueExcepInfo ourException, theirException;
        const HRESULT ourHr = dispatch->Invoke(c.member, IID_NULL, 0, DISPATCH_METHOD, &ourParams, ourResult.get(),
                                               ourException.get(), nullptr);
        // Goes to the same object through its vtable pointer, with the same member and flags; only
        // the code that unpacks the arguments differs.
        const HRESULT theirHr = interfaceSide->Invoke(vtable.Get(), c.member, DISPATCH_METHOD, &theirParams,
                                                      theirResult.get(), theirException.get(), nullptr);
        EXPECT_EQ(theirHr, ourHr);
        EXPECT_EQ(theirException->scode, ourException->scode);
        EXPECT_EQ(theirs.number, ours.number);
        EXPECT_EQ(theirs.small, ours.small);
        // For the first variable the comparison is of types, which shows whether the two sides
        // stored back a converted value or left the original in place.
        EXPECT_EQ(V_VT(theirs.values[0].get()), V_VT(ours.values[0].get()));
        EXPECT_EQ(TextOf(*theirs.values[1]), TextOf(*ours.values[1]));
        EXPECT_EQ(V_VT(theirResult.get()), V_VT(ourResult.get()));
        EXPECT_EQ(TextOf(*theirResult), TextOf(*ourResult));
        // The texts compared above say nothing about a Boolean result, so that is compared by
        // value, once the type is known.
        if (V_VT(theirResult.get()) == VT_BOOL) {
            EXPECT_EQ(V_BOOL(theirResult.get()), V_BOOL(ourResult.get()));
        }
        EXPECT_EQ(TextOf(theirException->bstrSource), TextOf(ourException->bstrSource));
        EXPECT_EQ(TextOf(theirException->bstrDescription), TextOf(ourException->bstrDescription));
    }
    // The Init case stored the connection in both runs. The stores have released their own
    // references by now, so after this Done the count must be zero.
    EXPECT_EQ(S_OK, vtable->IInitDone_Done());
    EXPECT_EQ(0, conn.References());
}

}  // namespace
}  // namespace test
