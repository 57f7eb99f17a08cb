// The dispatch code (addin/dispatch.h) over a test type library whose members ZummerDoc's own
// interface lacks: an object of the test's own implements IProbe and answers IDispatch through
// zummer::InvokeMember, as ZummerDoc does. Each well-formed call is compared with the
// platform's ITypeInfo::Invoke on the same interface; malformed ones are refused before any
// member runs, whichever way the member would have been called.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "automation.h"
#include "contract.h"
#include "dispatch.h"
#include "dispatch_probe.h"
#include "error_objects.h"
#include "malformed_calls.h"
#include "recording_connection.h"
#include "type_info.h"

namespace test {
namespace {

// The DISPIDs of dispatch_probe.idl.
enum ProbeId : DISPID { kFive = 1, kOptional, kDefaults, kRest, kKinds, kItem, kDirect, kFails };

// What a variant holds, as its type and its value in text ("3:5" for a long 5), "missing" for
// a left-out optional argument, "ref ..." for a variant reference.
std::wstring Describe(const VARIANT& v) {
    // Only this one error code marks a left-out argument. A VT_ERROR with another code goes on to
    // the conversion below.
    if (V_VT(&v) == VT_ERROR && V_ERROR(&v) == DISP_E_PARAMNOTFOUND) return L"missing";
    // The type must match exactly: a typed reference such as VT_BYREF | VT_I4 is not caught here
    // but converted below, where the value is read through the pointer and the number keeps the
    // reference bit. References to references are followed by recursion, so a cycle must not be
    // passed in.
    if (V_VT(&v) == (VT_BYREF | VT_VARIANT))
        return L"ref " + (V_VARIANTREF(&v) ? Describe(*V_VARIANTREF(&v)) : std::wstring(L"null"));
    // Objects are told by their type alone. Converting a VT_DISPATCH to text would ask the object
    // for its default property, which means calling into it.
    if (V_VT(&v) == VT_DISPATCH || V_VT(&v) == VT_UNKNOWN) return std::to_wstring(V_VT(&v)) + L":object";
    Variant text;
    // VT_EMPTY converts to an empty text, so a result that no call filled reads "0:". A value with
    // no text form gives its type number alone. The cast is harmless because the converted value
    // goes into a separate variant.
    if (FAILED(VariantChangeType(text.get(), const_cast<VARIANT*>(&v), 0, VT_BSTR))) return std::to_wstring(V_VT(&v));
    return std::to_wstring(V_VT(&v)) + L":" + TextOf(*text);
}

// Hands a new BSTR to the caller, who must free it. The length is passed along, so a null inside
// the text does not cut it short.
HRESULT Answer(BSTR* result, const std::wstring& text) {
    *result = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *result ? S_OK : E_OUTOFMEMORY;
}

// Each member says what it received; the property keeps four texts. References are counted,
// the object lives on the test's stack.
class Probe final : public IProbe {
public:
    // The member table is borrowed and must outlive the probe. The property's texts start as "item
    // 0" to "item 3", so a changed one can be told from an untouched one.
    explicit Probe(const zummer::MemberTable* members) : members_(members) {
        for (int i = 0; i < 4; ++i) items_[i] = SysAllocString((L"item " + std::to_wstring(i)).c_str());
    }
    // A copy would free the same four BSTRs a second time in its destructor.
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;
    ~Probe() { for (BSTR item : items_) SysFreeString(item); }
    // The whole state of the property in one text, "item 0;item 1;item 2;item 3;" for a fresh
    // probe, so that one comparison shows whether a put ran and where it wrote.
    std::wstring Items() const {
        std::wstring all;
        for (BSTR item : items_) all += std::wstring(item, SysStringLen(item)) + L";";
        return all;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        *object = nullptr;
        // One pointer answers for all three interfaces, since IProbe derives from IDispatch and
        // that from IUnknown. The out pointer is already null when another interface is refused.
        if (iid != IID_IUnknown && iid != IID_IDispatch && iid != IID_IProbe) return E_NOINTERFACE;
        *object = static_cast<IProbe*>(this);
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs_); }
    // Reaching zero deletes nothing: the probe ends with its scope, so a caller must not hold a
    // reference beyond that.
    ULONG STDMETHODCALLTYPE Release() override { return InterlockedDecrement(&refs_); }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override { *count = 0; return S_OK; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        *info = nullptr;
        // GetTypeInfoCount answers 0, so no index is valid here.
        return DISP_E_BADINDEX;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        // Names are looked up in the same type information that Invoke's member table was read
        // from, so the DISPIDs found here fit the calls made there.
        return DispGetIDsOfNames(members_->interfaceSide, names, count, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID iid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                     EXCEPINFO* exception, UINT* argError) override {
        // The IID is a reserved parameter of IDispatch::Invoke and must be IID_NULL. The check
        // comes before the call is looked at, so no member runs and no output is filled.
        if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
        // The object goes in as IProbe because the table describes that interface's members; a
        // pointer to another interface would not fit them.
        return zummer::InvokeMember(*members_, static_cast<IProbe*>(this), id, flags, params, result, exception,
                                    argError);
    }

    // All five arguments end up in the text in parameter order, so a swapped or wrongly converted
    // one shows: 1, 2, 3, 4 and "e" give "1 2 3 4 e".
    HRESULT STDMETHODCALLTYPE Five(LONG a, LONG b, LONG c, LONG d, BSTR e, BSTR* result) override {
        return Answer(result, std::to_wstring(a) + L" " + std::to_wstring(b) + L" " + std::to_wstring(c) + L" " +
                                  std::to_wstring(d) + L" " + std::wstring(e, SysStringLen(e)));
    }
    HRESULT STDMETHODCALLTYPE Optional(BSTR a, VARIANT b, BSTR* result) override {
        return Answer(result, std::wstring(a, SysStringLen(a)) + L" " + Describe(b));
    }
    HRESULT STDMETHODCALLTYPE Defaults(LONG a, LONG b, BSTR c, BSTR* result) override {
        return Answer(result, std::to_wstring(a) + L" " + std::to_wstring(b) + L" " + std::wstring(c, SysStringLen(c)));
    }
    // Puts the fixed argument first and then each element with its type: 1 and a list holding the
    // short 2 give "1 [2:2]". A null array, or one whose data cannot be reached, reads as an empty
    // list, "1 []".
    HRESULT STDMETHODCALLTYPE Rest(LONG first, SAFEARRAY* rest, BSTR* result) override {
        std::wstring text = std::to_wstring(first) + L" [";
        VARIANT* elements = nullptr;
        // The data pointer is valid only until SafeArrayUnaccessData, which also takes back the
        // lock set here. The loop counts the elements of the first dimension, so the list is
        // expected to have just one.
        if (rest && SUCCEEDED(SafeArrayAccessData(rest, reinterpret_cast<void**>(&elements)))) {
            for (ULONG i = 0; i < rest->rgsabound[0].cElements; ++i) text += (i ? L", " : L"") + Describe(elements[i]);
            SafeArrayUnaccessData(rest);
        }
        return Answer(result, text + L"]");
    }
    HRESULT STDMETHODCALLTYPE Kinds(double x, VARIANT v, Colour c, BSTR* result) override {
        wchar_t number[32];
        // With %g a whole number has no decimals and the text stays short: 2.5 gives "2.5" and 3.0
        // gives "3", well within the buffer.
        std::swprintf(number, 32, L"%g", x);
        return Answer(result, std::wstring(number) + L" " + Describe(v) + L" " + std::to_wstring(c));
    }
    HRESULT STDMETHODCALLTYPE get_Item(LONG index, BSTR* value) override {
        if (index < 0 || index >= 4) return DISP_E_BADINDEX;
        return Answer(value, std::wstring(items_[index], SysStringLen(items_[index])));
    }
    HRESULT STDMETHODCALLTYPE put_Item(LONG index, BSTR value) override {
        // The index is checked before anything is freed, so a failing put leaves all four texts as
        // they were.
        if (index < 0 || index >= 4) return DISP_E_BADINDEX;
        SysFreeString(items_[index]);
        // The property keeps a copy of its own; the value passed in still belongs to the caller.
        items_[index] = SysAllocStringLen(value, SysStringLen(value));
        return S_OK;
    }
    // The text is an in/out parameter: the member frees the BSTR it was given and puts a new one
    // in its place, which the caller then owns. With 3 and "text" the result is 6 and the caller's
    // variable holds "text!".
    HRESULT STDMETHODCALLTYPE Direct(LONG a, BSTR* b, LONG* result) override {
        // The new text is built before the old BSTR is freed, because it is copied from it. A null
        // BSTR counts as empty.
        const std::wstring text = (*b ? std::wstring(*b, SysStringLen(*b)) : std::wstring()) + L"!";
        SysFreeString(*b);
        *b = SysAllocString(text.c_str());
        *result = 2 * a;
        return S_OK;
    }
    // Leaves an error object on the thread and then returns the code it was given. With code 0 the
    // call succeeds although the error object is there, so success must be told by the code and
    // not by the object.
    HRESULT STDMETHODCALLTYPE Fails(LONG code) override {
        ComPtr<ICreateErrorInfo> create;
        ComPtr<IErrorInfo> error;
        if (SUCCEEDED(CreateErrorInfo(&create))) {
            create->SetSource(const_cast<LPOLESTR>(L"Probe"));
            create->SetDescription(const_cast<LPOLESTR>(L"the probe failed"));
            create.As(&error);
        }
        // SetErrorInfo takes a reference of its own. If no error object could be made, the null
        // passed here clears the thread's earlier one.
        SetErrorInfo(0, error.Get());
        return static_cast<HRESULT>(code);
    }

private:
    // Borrowed from the test fixture, which frees it after the last test of the suite.
    const zummer::MemberTable* members_;
    BSTR items_[4];
    LONG refs_ = 0;
};

// Reads the member table once for the whole suite. The tests share it, while each makes its own
// Probe over it, so changes to the property's texts do not pass from one test to another.
class ProbeDispatch : public testing::Test {
protected:
    // The test type library, this program's resource, read as ZummerDoc reads its own.
    static void SetUpTestSuite() {
        wchar_t path[MAX_PATH];
        ASSERT_NE(0u, GetModuleFileNameW(nullptr, path, MAX_PATH));
        ComPtr<ITypeLib> library;
        // REGKIND_NONE loads the library without registering it, so the test leaves no trace in
        // the registry.
        ASSERT_EQ(S_OK, LoadTypeLibEx(path, REGKIND_NONE, &library));
        ComPtr<ITypeInfo> dispatchSide;
        ASSERT_EQ(S_OK, library->GetTypeInfoOfGuid(IID_IProbe, &dispatchSide));
        HREFTYPE vtableSide = 0;
        // For a dual interface the type library hands out the dispatch side. Index -1 asks for the
        // reference to its vtable side, which describes the same members with their real
        // parameters, [retval] and HRESULT included.
        ASSERT_EQ(S_OK, dispatchSide->GetRefTypeOfImplType(-1, &vtableSide));
        ComPtr<ITypeInfo> interfaceSide;
        ASSERT_EQ(S_OK, dispatchSide->GetRefTypeInfo(vtableSide, &interfaceSide));
        // The table is used long after this function's own references are gone: the tests call
        // through its interfaceSide.
        ASSERT_EQ(S_OK, zummer::ReadMemberTable(interfaceSide.Get(), &members));
    }
    static void TearDownTestSuite() {
        zummer::FreeMemberTable(members);
        members = nullptr;
    }
    // A failed assertion in SetUpTestSuite leaves only that function, so each test makes sure that
    // there is a table before using it.
    void SetUp() override { ASSERT_TRUE(members); }

    static zummer::MemberTable* members;
};
zummer::MemberTable* ProbeDispatch::members = nullptr;

// The variant only borrows the target, which must stay alive for the whole call. A null target is
// allowed and gives the broken references that the malformed calls need.
VARIANT Ref(VARTYPE vt, void* target) {
    VARIANT v;
    V_VT(&v) = VT_BYREF | vt;
    V_BYREF(&v) = target;
    return v;
}

// The way Automation marks an optional argument that holds its place in the list but was not
// given.
VARIANT Missing() {
    VARIANT v;
    V_VT(&v) = VT_ERROR;
    V_ERROR(&v) = DISP_E_PARAMNOTFOUND;
    return v;
}

// Only the members that ZummerDoc's interface would not have called itself go to the platform:
// too many parameters, optional or default ones, a variable list, types it does not pass.
TEST_F(ProbeDispatch, OnlyMembersTheObjectCannotCallGoToThePlatform) {
    // The expected shape of a member. The argument counts leave out [retval] and a variable list:
    // Optional takes 1 to 2, Rest has exactly 1 fixed one, and a property put has 2, its index and
    // its value.
    struct Case { DISPID id; WORD flags; bool direct; USHORT minArgs, maxArgs; bool varArgs; };
    const Case cases[] = {
        {kFive, DISPATCH_METHOD, false, 5, 5, false},
        {kOptional, DISPATCH_METHOD, false, 1, 2, false},
        {kDefaults, DISPATCH_METHOD, false, 1, 3, false},
        {kRest, DISPATCH_METHOD, false, 1, 1, true},
        {kKinds, DISPATCH_METHOD, false, 3, 3, false},
        {kItem, DISPATCH_PROPERTYGET, true, 1, 1, false},
        {kItem, DISPATCH_PROPERTYPUT, true, 2, 2, false},
        {kDirect, DISPATCH_METHOD, true, 2, 2, false},
        {kFails, DISPATCH_METHOD, true, 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "member " << c.id << ", flags " << c.flags);
        // The same DISPID serves the property's get and put, so the flags choose the entry: kItem
        // has one argument for reading and two for writing.
        const zummer::MemberShape* member = members->Find(c.id, c.flags);
        ASSERT_TRUE(member);
        EXPECT_EQ(c.direct, member->direct);
        EXPECT_EQ(c.minArgs, member->minArgs);
        EXPECT_EQ(c.maxArgs, member->maxArgs);
        EXPECT_EQ(c.varArgs, member->varArgs);
    }
    // The DISPID exists here but not for this kind of call, while 99 below is beyond the last
    // ProbeId.
    EXPECT_FALSE(members->Find(kItem, DISPATCH_METHOD)) << "a property is no method";
    EXPECT_FALSE(members->Find(99, DISPATCH_METHOD));
}

// Well-formed calls: the object's Invoke answers as ITypeInfo::Invoke does for the same call,
// binds the arguments the same way (positional, named, DISPID_PROPERTYPUT, left out, marked
// missing, a variable list) and leaves the caller's variables and the object as it does.
TEST_F(ProbeDispatch, CallsFareAsUnderITypeInfoInvoke) {
    // Fresh arguments for each of the two runs; `args` as rgvarg holds them, the last first.
    struct Store {
        // Owns what the arguments point to. Each run gets its own store because a member may write
        // through a reference, as Direct does, and the second run would otherwise start from the
        // first one's changes.
        Variant values[4];
        LONG number = 7;
        Bstr text = BstrOf(L"text");
    };
    struct Case {
        const char* label;
        DISPID member;
        WORD flags;
        // The DISPIDs of the named arguments, which come first in rgvarg: named[i] belongs to
        // args[i]. The arguments after them are positional and fill the parameters from the end of
        // the array backwards.
        std::vector<DISPID> named;
        HRESULT hr;              // what both answer
        const wchar_t* result;   // as Describe gives it; null: only compared
        std::function<std::vector<VARIANT>(Store&)> args;
    };
    // Wine 8's ITypeInfo::Invoke makes a [vararg] array only of exactly one argument and
    // answers DISP_E_BADPARAMCOUNT otherwise, where Windows makes one of any number (none
    // included): those calls are compared only (result null), not judged.
    auto value = [](Variant& slot, Variant v) {
        // The slot owns the value and the VARIANT returned is a flat copy of it, so the slot must
        // not change before the call is over. Numbers need no slot: the copy of a temporary such
        // as *Long(4) holds nothing to free.
        slot = v;
        return *slot;
    };
    const Case cases[] = {
        {"five", kFive, DISPATCH_METHOD, {}, S_OK, L"8:1 2 3 4 e", [&](Store& s) {
             // The order is reversed: "e" at index 0 is the fifth parameter and the 1 at the end
             // is the first.
             return std::vector<VARIANT>{value(s.values[0], Str(L"e")), *Long(4), *Long(3), *Long(2), *Long(1)};
         }},
        {"five, converted", kFive, DISPATCH_METHOD, {}, S_OK, L"8:1 2 3 -1 5", [&](Store& s) {
             // From the end: the text " 1 " becomes 1, the double 2.0 becomes 2, the short stays
             // 3, true becomes -1 and the long 5 becomes the text "5".
             return std::vector<VARIANT>{*Long(5), *Bool(true), *Short(3), *Double(2.0),
                                         value(s.values[0], Str(L" 1 "))};
         }},
        {"five, the last named", kFive, DISPATCH_METHOD, {4}, S_OK, L"8:1 2 3 4 e", [&](Store& s) {
             // DISPID 4 names the last parameter, so "e" goes there by name, and the other four
             // fill parameters 0 to 3 by position.
             return std::vector<VARIANT>{value(s.values[0], Str(L"e")), *Long(4), *Long(3), *Long(2), *Long(1)};
         }},
        {"five, through references", kFive, DISPATCH_METHOD, {}, S_OK, L"8:1 2 3 7 text", [&](Store& s) {
             s.values[1] = Str(L"e");
             s.values[2] = Short(2);
             // Three kinds of reference are read through: a BSTR variable, a long holding 7, and a
             // variant holding the short 2, which is converted to long as well.
             return std::vector<VARIANT>{Ref(VT_BSTR, s.text.addressof()), Ref(VT_I4, &s.number), *Long(3),
                                         Ref(VT_VARIANT, s.values[2].get()), *Long(1)};
         }},
        {"optional given", kOptional, DISPATCH_METHOD, {}, S_OK, L"8:a 3:5", [&](Store& s) {
             return std::vector<VARIANT>{*Long(5), value(s.values[0], Str(L"a"))};
         }},
        {"optional left out", kOptional, DISPATCH_METHOD, {}, S_OK, L"8:a missing", [&](Store& s) {
             return std::vector<VARIANT>{value(s.values[0], Str(L"a"))};
         }},
        {"optional marked missing", kOptional, DISPATCH_METHOD, {}, S_OK, L"8:a missing", [&](Store& s) {
             return std::vector<VARIANT>{Missing(), value(s.values[0], Str(L"a"))};
         }},
        {"optional, a variable", kOptional, DISPATCH_METHOD, {}, S_OK, L"8:a ref 3:9", [&](Store& s) {
             // A VARIANT parameter gets the reference itself and not the value behind it, hence
             // "ref 3:9".
             s.values[1] = Long(9);
             return std::vector<VARIANT>{Ref(VT_VARIANT, s.values[1].get()), value(s.values[0], Str(L"a"))};
         }},
        {"optional, a typed reference", kOptional, DISPATCH_METHOD, {}, S_OK, L"8:a 16387:7", [&](Store& s) {
             // The type in the expected text is 16387, which is VT_BYREF (16384) plus VT_I4 (3):
             // the reference arrives as it was given.
             return std::vector<VARIANT>{Ref(VT_I4, &s.number), value(s.values[0], Str(L"a"))};
         }},
        {"optional, a text", kOptional, DISPATCH_METHOD, {}, S_OK, L"8:a 8:b", [&](Store& s) {
             return std::vector<VARIANT>{value(s.values[1], Str(L"b")), value(s.values[0], Str(L"a"))};
         }},
        {"defaults given", kDefaults, DISPATCH_METHOD, {}, S_OK, L"8:1 2 c", [&](Store& s) {
             return std::vector<VARIANT>{value(s.values[0], Str(L"c")), *Long(2), *Long(1)};
         }},
        {"defaults left out", kDefaults, DISPATCH_METHOD, {}, S_OK, L"8:1 7 d", [&](Store&) { return std::vector<VARIANT>{*Long(1)}; }},
        {"the second default left out", kDefaults, DISPATCH_METHOD, {}, S_OK, L"8:1 2 d", [&](Store&) {
             // Read from the end, 1 and 2 fill the first two parameters, and the third takes its
             // default "d".
             return std::vector<VARIANT>{*Long(2), *Long(1)};
         }},
        {"a default marked missing", kDefaults, DISPATCH_METHOD, {}, S_OK, L"8:1 7 c", [&](Store& s) {
             // A marked argument counts as not given: the member sees the default 7 in its place.
             return std::vector<VARIANT>{value(s.values[0], Str(L"c")), Missing(), *Long(1)};
         }},
        {"a default between, left out by naming the last", kDefaults, DISPATCH_METHOD, {2}, S_OK, L"8:1 7 c", [&](Store& s) {
             // "c" goes to parameter 2 by name and 1 to parameter 0 by position. Nothing is left
             // for parameter 1, which takes its default 7.
             return std::vector<VARIANT>{value(s.values[0], Str(L"c")), *Long(1)};
         }},
        {"vararg, none", kRest, DISPATCH_METHOD, {}, S_OK, nullptr, [&](Store&) { return std::vector<VARIANT>{*Long(1)}; }},
        {"vararg, three", kRest, DISPATCH_METHOD, {}, S_OK, nullptr, [&](Store& s) {
             s.values[1] = Long(9);
             return std::vector<VARIANT>{Ref(VT_VARIANT, s.values[1].get()), value(s.values[0], Str(L"x")), *Long(2),
                                         *Long(1)};
         }},
        {"vararg, the first converted", kRest, DISPATCH_METHOD, {}, S_OK, L"8:1 [2:2]", [&](Store& s) {
             // Only the fixed parameter is converted, from "1" to 1. The list's element keeps its
             // type, so the short 2 reads "2:2".
             return std::vector<VARIANT>{*Short(2), value(s.values[0], Str(L"1"))};
         }},
        {"kinds", kKinds, DISPATCH_METHOD, {}, S_OK, L"8:2.5 8:v 2", [&](Store& s) {
             return std::vector<VARIANT>{*Long(2), value(s.values[0], Str(L"v")), *Double(2.5)};
         }},
        {"kinds, converted", kKinds, DISPATCH_METHOD, {}, S_OK, L"8:3 2:1 1", [&](Store& s) {
             // The text "1" becomes the enum's 1 and the long 3 becomes a double, while the short
             // for the VARIANT parameter passes unconverted as "2:1".
             return std::vector<VARIANT>{value(s.values[1], Str(L"1")), *Short(1), *Long(3)};
         }},
        {"kinds, a double that is no number", kKinds, DISPATCH_METHOD, {}, DISP_E_TYPEMISMATCH, L"0:", [&](Store& s) {
             return std::vector<VARIANT>{*Long(1), *Long(1), value(s.values[0], Str(L"abc"))};
         }},
        {"property put, DISPID_PROPERTYPUT named", kItem, DISPATCH_PROPERTYPUT, {DISPID_PROPERTYPUT}, S_OK, L"0:", [&](Store& s) {
             // The new value is always the argument named DISPID_PROPERTYPUT and stands first; the
             // index follows by position. The effect shows only in the probe's texts, which are
             // compared after the call.
             return std::vector<VARIANT>{value(s.values[0], Str(L"one")), *Long(1)};
         }},
        {"property put, converted", kItem, DISPATCH_PROPERTYPUT, {DISPID_PROPERTYPUT}, S_OK, L"0:", [&](Store&) {
             // Writes "42" at index 2, which the "property get" case further down reads back. The
             // two cases must keep this order.
             return std::vector<VARIANT>{*Long(42), *Short(2)};
         }},
        {"property put, index named too", kItem, DISPATCH_PROPERTYPUT, {DISPID_PROPERTYPUT, 0}, S_OK, L"0:", [&](Store& s) {
             return std::vector<VARIANT>{value(s.values[0], Str(L"three")), *Long(3)};
         }},
        {"property put, the member fails", kItem, DISPATCH_PROPERTYPUT, {DISPID_PROPERTYPUT}, DISP_E_EXCEPTION, L"0:", [&](Store& s) {
             // Index 9 is out of range, so the member itself fails. The caller gets
             // DISP_E_EXCEPTION, and the member's own code is to be looked for in the exception's
             // scode.
             return std::vector<VARIANT>{value(s.values[0], Str(L"far")), *Long(9)};
         }},
        {"property get", kItem, DISPATCH_PROPERTYGET, {}, S_OK, L"8:42", [&](Store&) { return std::vector<VARIANT>{*Long(2)}; }},
        {"property get as a method too", kItem, DISPATCH_METHOD | DISPATCH_PROPERTYGET, {}, S_OK, L"8:item 0", [&](Store&) {
             // Callers that cannot tell a method from a property with an argument set both flags.
             // The get must be found all the same; index 0 was not written by an earlier case and
             // still holds "item 0".
             return std::vector<VARIANT>{*Long(0)};
         }},
        {"direct, a typed reference", kDirect, DISPATCH_METHOD, {}, S_OK, L"3:6", [&](Store& s) {
             return std::vector<VARIANT>{Ref(VT_BSTR, s.text.addressof()), *Long(3)};
         }},
        {"direct, named in any order", kDirect, DISPATCH_METHOD, {0, 1}, S_OK, L"3:8", [&](Store& s) {
             // DISPIDs 0 and 1 go with the arguments in array order, so 4 is the first parameter
             // although it stands where a positional call has its last.
             return std::vector<VARIANT>{*Long(4), Ref(VT_BSTR, s.text.addressof())};
         }},
        {"DISPID_PROPERTYPUT named, the last parameter [retval]", kDirect, DISPATCH_METHOD, {DISPID_PROPERTYPUT},
         DISP_E_BADPARAMCOUNT, L"0:",
         [&](Store& s) { return std::vector<VARIANT>{Ref(VT_BSTR, s.text.addressof()), *Long(5)}; }},
        {"the [retval] named", kDirect, DISPATCH_METHOD, {2, 0}, DISP_E_BADPARAMCOUNT, L"0:",
         [&](Store& s) { return std::vector<VARIANT>{Ref(VT_BSTR, s.text.addressof()), *Long(5)}; }},
        {"DISPID_PROPERTYPUT named in a call without [retval]", kFails, DISPATCH_METHOD, {DISPID_PROPERTYPUT}, S_OK,
         L"0:", [&](Store&) { return std::vector<VARIANT>{*Long(0)}; }},
        {"the member fails", kFails, DISPATCH_METHOD, {}, DISP_E_EXCEPTION, L"0:", [&](Store&) {
             // The member returns this code after setting an error object, whose source and
             // description are compared after both runs.
             return std::vector<VARIANT>{*Long(static_cast<LONG>(0x80040201))};
         }},
    };
    // Both probes live through all the cases and get the same calls, so their texts change in step
    // and a later case can build on an earlier put.
    Probe ours(members), theirs(members);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Store ourStore, theirStore;
        // These flat copies point into the stores above, which must outlive both calls.
        std::vector<VARIANT> ourArgs = c.args(ourStore), theirArgs = c.args(theirStore);
        std::vector<DISPID> ourNamed = c.named, theirNamed = c.named;
        // The array of DISPIDs is null where no argument is named, as an ordinary caller passes
        // it.
        DISPPARAMS ourParams = {ourArgs.data(), ourNamed.empty() ? nullptr : ourNamed.data(),
                                static_cast<UINT>(ourArgs.size()), static_cast<UINT>(ourNamed.size())};
        DISPPARAMS theirParams = {theirArgs.data(), theirNamed.empty() ? nullptr : theirNamed.data(),
                                  static_cast<UINT>(theirArgs.size()), static_cast<UINT>(theirNamed.size())};
        Variant ourResult, theirResult;
        zummer::UniqueExcepInfo ourException, theirException;
        // Each run starts with the same error object on the thread, which a member that fails
        // without one of its own reports (as the platform does).
        LeaveStaleError();
        const HRESULT ourHr =
            ours.Invoke(c.member, IID_NULL, 0, c.flags, &ourParams, ourResult.get(), ourException.get(), nullptr);
        // Set anew, because the first run may have taken the error object off the thread while
        // reporting a failure.
        LeaveStaleError();
        const HRESULT theirHr =
            members->interfaceSide->Invoke(static_cast<IProbe*>(&theirs), c.member, c.flags, &theirParams,
                                           theirResult.get(), theirException.get(), nullptr);
        EXPECT_EQ(theirHr, ourHr);
        // The two answers must agree in every case; the expected values are checked only where the
        // table gives a result.
        if (c.result) {
            EXPECT_EQ(c.hr, ourHr);
            EXPECT_EQ(c.result, Describe(*ourResult));
        }
        EXPECT_EQ(theirException->scode, ourException->scode);
        EXPECT_EQ(Describe(*theirResult), Describe(*ourResult));
        // Variants that were passed by reference must come back the same from both runs.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(Describe(*theirStore.values[i]), Describe(*ourStore.values[i])) << i;
        EXPECT_EQ(theirStore.number, ourStore.number);
        // Shows what Direct did to the caller's variable: "text" becomes "text!" in both stores.
        EXPECT_EQ(TextOf(theirStore.text.get()), TextOf(ourStore.text.get()));
        EXPECT_EQ(theirs.Items(), ours.Items());
        EXPECT_EQ(TextOf(theirException->bstrSource), TextOf(ourException->bstrSource));
        EXPECT_EQ(TextOf(theirException->bstrDescription), TextOf(ourException->bstrDescription));
    }
}

// Calls whose shape is wrong are refused before any member runs, whether the member would have
// been called directly or by the platform, with an error object of the dispatch code's own;
// arguments passed by value come back exactly as given, and nothing the call brought is kept.
TEST_F(ProbeDispatch, MalformedCallsAreRefusedAndLeaveTheArgumentsAlone) {
    RecordingConnection conn;
    const Bstr longText = BstrOf(std::wstring(40000, L'x'));
    VARIANT text;
    V_VT(&text) = VT_BSTR;
    // A borrowed pointer: this variant is copied into many of the calls below, and only longText
    // frees the text.
    V_BSTR(&text) = longText.get();
    VARIANT connection;
    V_VT(&connection) = VT_DISPATCH;
    // No reference is added for this variant, so any count left on the connection after the calls
    // was taken by the code under test.
    V_DISPATCH(&connection) = &conn;
    const VARIANT nullLong = Ref(VT_I4, nullptr);
    const VARIANT nullVariant = Ref(VT_VARIANT, nullptr);
    // Two variants that refer to each other: following the references never reaches a value, so
    // the code must notice the cycle instead of looping.
    VARIANT cycle[2] = {Ref(VT_VARIANT, &cycle[1]), Ref(VT_VARIANT, &cycle[0])};
    VARIANT badType;
    V_VT(&badType) = 0x7FF;
    V_I4(&badType) = 1;
    const VARIANT one = *Long(1);
    using Call = MalformedCall;
    // Refused gives the expected HRESULT, the error text's identifier and, where one argument is
    // to blame, its place in rgvarg. That place counts from the last parameter: in "fifth of five"
    // index 4 is the member's first parameter. The last four calls expect no refusal; they carry
    // the long text and the connection along the VARIANT, variable list and BSTR* paths.
    const std::vector<MalformedCall> cases = {
        Call{"null rgvarg with arguments", kFive, {text, one, one, one, one}}.NullArgs().Refused(E_INVALIDARG,
                                                                                                kErrBadDispParams),
        Call{"more named arguments than arguments", kOptional, {text}}.Named({0, 1}).Refused(E_INVALIDARG,
                                                                                             kErrBadDispParams),
        Call{"named arguments, null DISPIDs", kDefaults, {one}}.NamedCount(1).NullNamed().Refused(E_INVALIDARG,
                                                                                                  kErrBadDispParams),
        Call{"too few for five", kFive, {text, connection, one, one}}.Refused(DISP_E_BADPARAMCOUNT, kErrBadParamCount),
        Call{"too many, beyond the defaults", kDefaults, {text, one, one, connection}}.Refused(DISP_E_BADPARAMCOUNT,
                                                                                               kErrBadParamCount),
        Call{"none for a variable list's fixed parameter", kRest, {}}.Refused(DISP_E_BADPARAMCOUNT, kErrBadParamCount),
        Call{"too many for a property put", kItem, {text, text, one}}.Flags(DISPATCH_PROPERTYPUT)
            .Named({DISPID_PROPERTYPUT}).Refused(DISP_E_BADPARAMCOUNT, kErrBadParamCount),
        Call{"a required parameter left out by naming another", kOptional, {connection}}.Named({1}).Refused(
            DISP_E_PARAMNOTFOUND, kErrParamNotFound),
        Call{"a named DISPID the member lacks", kFive, {text, one, one, one, one}}.Named({9}).Refused(
            DISP_E_PARAMNOTFOUND, kErrParamNotFound, 0),
        Call{"naming the variable list", kRest, {connection, one}}.Named({1}).Refused(DISP_E_PARAMNOTFOUND,
                                                                                      kErrParamNotFound, 0),
        Call{"DISPID_PROPERTYPUT and the value's own DISPID", kItem, {text, one}}.Flags(DISPATCH_PROPERTYPUT)
            .Named({DISPID_PROPERTYPUT, 1}).Refused(DISP_E_PARAMNOTFOUND, kErrParamNotFound, 1),
        Call{"a null typed reference for an optional VARIANT", kOptional, {nullLong, text}}.Refused(
            DISP_E_TYPEMISMATCH, kErrBadReference, 0),
        Call{"a null variant reference in the variable list", kRest, {nullVariant, one}}.Refused(
            DISP_E_TYPEMISMATCH, kErrBadReference, 0),
        Call{"a cycle of references for a VARIANT", kKinds, {one, Ref(VT_VARIANT, &cycle[0]), text}}.Refused(
            DISP_E_TYPEMISMATCH, kErrBadReference, 1),
        Call{"a text that is no number, fifth of five", kFive, {text, one, one, one, text}}.Refused(
            DISP_E_TYPEMISMATCH, kErrArgumentType, 4),
        Call{"a variant type that does not exist for a VARIANT", kKinds, {one, badType, one}}.Refused(
            DISP_E_BADVARTYPE, kErrArgumentType, 1),
        Call{"a property called as a method", kItem, {one, text}}.Refused(DISP_E_MEMBERNOTFOUND, kErrNoSuchMember),
        Call{"a long text and the connection for a VARIANT", kOptional, {connection, text}},
        Call{"a long text in the variable list", kRest, {text, one}},
        Call{"the connection in the variable list", kRest, {connection, one}},
        Call{"a long text for a BSTR* of a direct member", kDirect, {text, one}},
    };
    Probe probe(members);
    RunMalformedCalls(&probe, cases, zummer::kProgId, nullptr, [&] {
        // The borrowed text is compared in full, since the calls received flat copies that point
        // to this very BSTR.
        EXPECT_EQ(std::wstring(40000, L'x'), TextOf(longText.get())) << "the caller's text changed";
        EXPECT_EQ(0, conn.References()) << "a reference to the connection was kept";
        EXPECT_TRUE(conn.calls.empty());
    });
    // The malformed puts carry the long text as their value, so one that ran would show up here.
    EXPECT_EQ(L"item 0;item 1;item 2;item 3;", probe.Items()) << "a refused property put ran";
}

}  // namespace
}  // namespace test
