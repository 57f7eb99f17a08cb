/*
 * Creates the target's object and drives it through its life as the host would: interfaces, Init,
 * version and name, the extension surface, a second object on a second thread, Done, release and
 * unloading. CheckContract sets the order and hands the verdicts to the Report, whose Ready
 * decides whether a later check is run. Surface collects member names and parameter counts in its
 * first checks and leans on them in the later ones. Two Connection objects, one per add-in object,
 * record messages and reference counts; comparing them before and after a step shows which object
 * touched which connection.
 */
#include "check_object.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "connection.h"
#include "dll_file.h"
#include "target.h"
#include "text.h"

namespace host {
namespace {

// ---- The object ----

// One object of the add-in as the check holds it.
struct Object {
    // `unknown` comes from creation and the other two are queried from it. The second object of
    // the apartment check is not asked for ILanguageExtender, so its `ext` stays null.
    ComPtr<IUnknown> unknown;
    ComPtr<IInitDone> initDone;
    ComPtr<ILanguageExtender> ext;
    void Release() {
        // The interfaces go before the IUnknown they came from. A pointer that was not obtained is
        // null and its Reset does nothing, so this also serves after a check that stopped half
        // way.
        Tracer::Quiet(L"Release()", [&] {
            ext.Reset();
            initDone.Reset();
            unknown.Reset();
        });
    }
};

// A made-up interface that no add-in answers.
const IID kNoInterface = {0x6C1E0E51, 0x7A35, 0x4B8E, {0x9D, 0x0C, 0x3F, 0x5B, 0x0A, 0x1D, 0x2E, 0xFF}};

// obj.interfaces, obj.identity, obj.refcount. False when the object is not an add-in or may be gone.
bool CheckObject(Report& report, Object& object, Tracer& trace, const std::wstring& name) {
    // Both interfaces are asked for before the verdict, so that one line can name both as missing.
    std::wstring wrong;
    auto query = [&](IUnknown* from, REFIID iid, const wchar_t* what, void** out) {
        return trace.Run(std::wstring(L"QueryInterface(") + what + L")", [&] { return from->QueryInterface(iid, out); });
    };
    HRESULT hr = query(object.unknown.Get(), IID_IInitDone, L"IInitDone",
                       reinterpret_cast<void**>(object.initDone.GetAddressOf()));
    // A success code with a null pointer counts as missing too, and is shown as E_POINTER because
    // the code itself would read as success.
    if (FAILED(hr) || !object.initDone) wrong += L"no IInitDone (" + HresultText(FAILED(hr) ? hr : E_POINTER) + L")";
    hr = query(object.unknown.Get(), IID_ILanguageExtender, L"ILanguageExtender",
               reinterpret_cast<void**>(object.ext.GetAddressOf()));
    if (FAILED(hr) || !object.ext)
        wrong += (wrong.empty() ? L"" : L", ") + std::wstring(L"no ILanguageExtender (") +
                 HresultText(FAILED(hr) ? hr : E_POINTER) + L")";
    if (!wrong.empty()) {
        report.Fail(L"obj.interfaces", L"not an add-in: " + name + L" answers " + wrong +
                                           L"; the host cannot use it as an add-in");
        // The caller tells the two false results apart by the pointers: with either of them null
        // it returns kExitNotAddIn, with both set, as after the reference count check below,
        // kExitCheckFailed.
        return false;
    }
    // Starts as a non-null value, so that an object which refuses the interface without clearing
    // the out pointer is seen: E_NOINTERFACE with `none` still 1 is reported, E_NOINTERFACE with
    // null passes.
    void* none = reinterpret_cast<void*>(1);
    hr = query(object.unknown.Get(), kNoInterface, GuidText(kNoInterface).c_str(), &none);
    if (SUCCEEDED(hr)) {
        // Whatever it is, it is a reference that the add-in handed out.
        if (none) Tracer::Quiet(L"Release()", [&] { static_cast<IUnknown*>(none)->Release(); });
        report.FailAlone(L"obj.interfaces", L"QueryInterface of an interface that it cannot know answers " +
                                               HresultCode(hr));
        report.Mend(L"obj.interfaces", L"it must answer E_NOINTERFACE and a null pointer");
    } else if (hr != E_NOINTERFACE || none) {
        report.FailAlone(L"obj.interfaces", L"QueryInterface of an unknown interface answers " + HresultCode(hr) +
                                               (none ? L" and leaves the pointer set" : L""));
        report.Mend(L"obj.interfaces", L"it must answer E_NOINTERFACE and a null pointer");
    } else {
        report.Ok(L"obj.interfaces", L"IInitDone and ILanguageExtender; an unknown interface gives E_NOINTERFACE");
    }

    // Identity: IUnknown from every interface is one pointer.
    IUnknown* from[] = {object.unknown.Get(), object.initDone.Get(), object.ext.Get()};
    const wchar_t* names[] = {L"IUnknown", L"IInitDone", L"ILanguageExtender"};
    std::vector<IUnknown*> identities;
    std::wstring identity;
    for (int i = 0; i < 3; ++i) {
        ComPtr<IUnknown> unknown;
        hr = trace.Run(std::wstring(names[i]) + L".QueryInterface(IUnknown)",
                       [&] { return from[i]->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(unknown.GetAddressOf())); });
        if (FAILED(hr) || !unknown) identity += std::wstring(L"; ") + names[i] + L" gives no IUnknown (" + HresultCode(hr) + L")";
        // Kept as a bare address for comparison and not called through: the reference is given
        // back at once, while `object` keeps the add-in alive.
        identities.push_back(unknown.Get());
        Tracer::Quiet(L"Release()", [&] { unknown.Reset(); });
    }
    // Compared only when all three queries gave a pointer; a query that gave none has already put
    // its own text into `identity`.
    if (identity.empty() && (identities[0] != identities[1] || identities[0] != identities[2]))
        identity = L"; IUnknown differs between its interfaces";
    if (identity.empty())
        report.Ok(L"obj.identity", L"one IUnknown from every interface");
    else
        report.Fail(L"obj.identity", identity.substr(2) + L": COM and the host compare objects by that pointer; "
                                                           L"every QueryInterface(IUnknown) must give the same one");

    // Reference counts: pairs of AddRef and Release leave a live object.
    std::wstring odd;
    for (int i = 0; i < 3; ++i) {
        for (int pair = 0; pair < 2; ++pair) {
            ULONG added = 0, released = 0;
            Tracer::Quiet(std::wstring(names[i]) + L".AddRef()", [&] { added = from[i]->AddRef(); });
            Tracer::Quiet(std::wstring(names[i]) + L".Release()", [&] { released = from[i]->Release(); });
            // With a true count of 3, AddRef gives 4 and Release 3, and 3 + 1 equals 4. An answer
            // of 4 and then 2 is noted, and so is an AddRef that gives 0. The first oddity is kept
            // and the pairs go on.
            if ((added == 0 || released + 1 != added) && odd.empty())
                odd = std::wstring(names[i]) + L".AddRef gave " + Number(static_cast<long>(added)) + L", Release " +
                      Number(static_cast<long>(released));
        }
    }
    // Asked through `ext` once the pairs have run, so that an object which lost a reference too
    // many shows itself here, before Init and the surface checks rely on it.
    ComPtr<IUnknown> after;
    hr = trace.Run(L"ILanguageExtender.QueryInterface(IInitDone)", [&] {
        return object.ext->QueryInterface(IID_IInitDone, reinterpret_cast<void**>(after.GetAddressOf()));
    });
    Tracer::Quiet(L"Release()", [&] { after.Reset(); });
    if (FAILED(hr)) {
        report.Fail(L"obj.refcount", L"after pairs of AddRef and Release the object no longer answers "
                                     L"QueryInterface (" + HresultText(hr) + L"): a Release frees it too soon, or an "
                                     L"AddRef does not count");
        return false;
    }
    if (!odd.empty())
        report.Warn(L"obj.refcount", odd + L" (COM lets these be anything, but odd counts often mean a count "
                                           L"that is kept wrong)");
    else
        report.Ok(L"obj.refcount", L"AddRef and Release pairs leave a live object");
    return true;
}

// ---- The extension surface ----

// More members than any add-in has: a count beyond it is taken as garbage, not read one by one.
constexpr LONG kMostMembers = 100000;

// `name` is what the add-in gives for alias number 0, `alias` for number 1; both must lead back to
// the same member.
struct Member {
    std::wstring name, alias;
};

// Checks what the add-in says of its own properties and methods. Props and Methods fill props_,
// methods_ and params_, which the later checks only read, so these two must come first in Run.
class Surface {
public:
    // `ext` is borrowed without a reference, so the caller must keep the object alive while Run
    // works.
    Surface(Report& report, Tracer& trace, ILanguageExtender* ext) : report_(report), trace_(trace), ext_(ext) {}

    void Run() {
        if (report_.Ready(L"ext.props")) Props();
        if (report_.Ready(L"ext.methods")) Methods();
        if (report_.Ready(L"ext.defaults")) Defaults();
        if (report_.Ready(L"ext.unique")) Unique();
        if (report_.Ready(L"ext.unknown")) Unknown();
        if (report_.Ready(L"ext.range")) Range();
    }

private:
    // The calls to the extension go through here: `call` makes the COM call and `outputs` puts
    // into words what it gave back. Both work on the caller's variables by reference.
    template <class Call, class Outputs>
    HRESULT Ask(const std::wstring& what, Call&& call, Outputs&& outputs) {
        return trace_.Run(L"ILanguageExtender." + what, call, outputs);
    }
    HRESULT Name(bool prop, LONG number, LONG alias, Bstr& name) {
        const std::wstring op = prop ? L"GetPropName" : L"GetMethodName";
        return Ask(op + L"(" + Number(number) + L", " + Number(alias) + L")",
                   [&] { return prop ? ext_->GetPropName(number, alias, name.put()) : ext_->GetMethodName(number, alias, name.put()); },
                   [&] { return Quoted(Str(name)); });
    }
    // `number` keeps the caller's starting value if the add-in does not write it, so callers seed
    // it with one that counts as wrong: -2 in Names, 0 in Unknown.
    HRESULT Find(bool prop, const std::wstring& name, LONG& number) {
        const Bstr text = BstrOf(name);
        return Ask(std::wstring(prop ? L"FindProp" : L"FindMethod") + L"(" + Quoted(name) + L")",
                   [&] { return prop ? ext_->FindProp(text.get(), &number) : ext_->FindMethod(text.get(), &number); },
                   [&] { return Number(number); });
    }
    HRESULT Flag(const wchar_t* op, LONG number, LONG& flag) {
        // The text both names the call and picks it: anything but the two property operations
        // below goes to HasRetVal.
        const std::wstring what = op;
        return Ask(what + L"(" + Number(number) + L")", [&] {
            if (what == L"IsPropReadable") return ext_->IsPropReadable(number, &flag);
            if (what == L"IsPropWritable") return ext_->IsPropWritable(number, &flag);
            return ext_->HasRetVal(number, &flag);
        }, [&] { return Number(flag); });
    }
    HRESULT Params(LONG number, LONG& count) {
        return Ask(L"GetNParams(" + Number(number) + L")", [&] { return ext_->GetNParams(number, &count); },
                   [&] { return Number(count); });
    }
    HRESULT Default(LONG number, LONG param, Variant& value) {
        return Ask(L"GetParamDefValue(" + Number(number) + L", " + Number(param) + L")",
                   [&] { return ext_->GetParamDefValue(number, param, value.get()); },
                   [&] { return Typed(*value); });
    }
    // Both names of each member, or why they cannot be had.
    std::wstring Names(bool prop, LONG number, Member& member) {
        Bstr name, alias;
        // Number 0 asks for the name and 1 for the alias. Both are fetched before either is
        // judged, so that the message can show the two together.
        const HRESULT a = Name(prop, number, 0, name), b = Name(prop, number, 1, alias);
        // Filled even when a call failed, since the callers store the member before they look at
        // the result.
        member = {Str(name), Str(alias)};
        std::wstring wrong;
        if (FAILED(a) || FAILED(b))
            wrong = L"its names cannot be had (" + HresultCode(FAILED(a) ? a : b) + L")";
        else if (member.name.empty() || member.alias.empty())
            wrong = L"a name is empty (" + Quoted(member.name) + L", alias " + Quoted(member.alias) + L")";
        if (!wrong.empty()) return wrong;
        for (const std::wstring& each : {member.name, member.alias}) {
            // -2 is neither a member's number nor the -1 of an unknown name, so a Find that
            // succeeds without writing is caught. A shared name is caught here as well: if
            // properties 0 and 2 have the same name and it is found as 0, property 2 is reported
            // with "gives 0, not 2".
            LONG found = -2;
            const HRESULT hr = Find(prop, each, found);
            if (FAILED(hr) || found != number)
                return std::wstring(prop ? L"FindProp(" : L"FindMethod(") + Quoted(each) + L") gives " +
                       (FAILED(hr) ? HresultCode(hr) : Number(found)) + L", not " + Number(number);
        }
        return {};
    }

    void Props() {
        LONG count = 0;
        const HRESULT hr = Ask(L"GetNProps()", [&] { return ext_->GetNProps(&count); }, [&] { return Number(count); });
        // A count out of range is refused before the loop, which would otherwise make several
        // calls for every member claimed.
        if (FAILED(hr) || count < 0 || count > kMostMembers) {
            // Without a usable count, Range has no number one past the last to ask for.
            props_ok_ = false;
            report_.Fail(L"ext.props", L"GetNProps " + (FAILED(hr) ? L"fails: " + HresultText(hr) : L"gives " + Number(count)) +
                                           L"; an add-in with no properties answers 0");
            return;
        }
        std::wstring text, wrong;
        // Stops at the first bad property, so the report names one cause and no further properties
        // are asked about.
        for (LONG i = 0; i < count && wrong.empty(); ++i) {
            Member member;
            wrong = Names(true, i, member);
            props_.push_back(member);
            if (!wrong.empty()) {
                wrong = L"property " + Number(i) + L": " + wrong;
                break;
            }
            // Zero at the start, so a flag that the add-in leaves unwritten reads as false.
            LONG readable = 0, writable = 0;
            const HRESULT r = Flag(L"IsPropReadable", i, readable), w = Flag(L"IsPropWritable", i, writable);
            if (FAILED(r) || FAILED(w)) {
                wrong = L"property " + member.name + L": " + (FAILED(r) ? L"IsPropReadable" : L"IsPropWritable") +
                        L" fails: " + HresultText(FAILED(r) ? r : w);
                break;
            }
            std::wstring shown = member.name + L" (alias " + member.alias + L")";
            // A property that calls itself readable must yield a value, and a failure to do so
            // counts against it. One that is not readable is not asked. Whether a property is
            // writable is taken from its flag alone.
            if (readable) {
                Variant value;
                const HRESULT v = Ask(L"GetPropVal(" + Number(i) + L")", [&] { return ext_->GetPropVal(i, value.get()); },
                                      [&] { return Typed(*value); });
                if (FAILED(v)) {
                    wrong = L"property " + member.name + L" is readable, but GetPropVal fails: " + HresultText(v);
                    break;
                }
                shown += L" = " + Literal(*value);
            } else {
                shown += L", not readable";
            }
            shown += writable ? L", writable" : L", not writable";
            // The entries make up one line, with parts such as "Speed (alias Rate), not readable,
            // writable" between semicolons.
            text += (i ? L"; " : L"") + shown;
        }
        if (!wrong.empty())
            report_.Fail(L"ext.props", wrong + L"; each property needs two non-empty names that FindProp finds");
        else
            report_.Ok(L"ext.props", Plural(count, L"property", L"properties") + (count ? L": " + text : L""));
    }

    void Methods() {
        LONG count = 0;
        const HRESULT hr = Ask(L"GetNMethods()", [&] { return ext_->GetNMethods(&count); }, [&] { return Number(count); });
        if (FAILED(hr) || count < 0 || count > kMostMembers) {
            methods_ok_ = false;
            report_.Fail(L"ext.methods", L"GetNMethods " +
                                             (FAILED(hr) ? L"fails: " + HresultText(hr) : L"gives " + Number(count)) +
                                             L"; an add-in with no methods answers 0");
            return;
        }
        std::wstring text, wrong;
        for (LONG i = 0; i < count; ++i) {
            Member member;
            wrong = Names(false, i, member);
            // Stored before the verdict, while params_ grows only for methods that pass, so
            // params_ can be the shorter: if method 2 fails, methods_ holds three entries and
            // params_ two. Index m of params_ still belongs to methods_[m].
            methods_.push_back(member);
            if (!wrong.empty()) {
                wrong = L"method " + Number(i) + L": " + wrong;
                break;
            }
            LONG params = 0, function = 0;
            const HRESULT p = Params(i, params), f = Flag(L"HasRetVal", i, function);
            // A negative parameter count is a failure too, because Defaults uses the count as a
            // loop bound and Range as the first parameter number that does not exist.
            if (FAILED(p) || FAILED(f) || params < 0) {
                wrong = L"method " + member.name + L": " +
                        (FAILED(p) ? L"GetNParams fails: " + HresultText(p)
                         : FAILED(f) ? L"HasRetVal fails: " + HresultText(f)
                                     : L"GetNParams gives " + Number(params));
                break;
            }
            params_.push_back(params);
            text += (i ? L"; " : L"") + member.name + L" (alias " + member.alias + L"), " +
                    Plural(params, L"parameter", L"parameters") + (function ? L", function" : L", procedure");
        }
        if (!wrong.empty()) {
            // The list ends at the method that failed, so its size is not the add-in's method
            // count; Range would otherwise take a real method's number for one past the last.
            methods_ok_ = false;
            report_.Fail(L"ext.methods", wrong + L"; each method needs two non-empty names that FindMethod finds, "
                                                 L"and GetNParams and HasRetVal must answer");
        } else {
            report_.Ok(L"ext.methods", Plural(count, L"method", L"methods") + (count ? L": " + text : L""));
        }
    }

    void Defaults() {
        std::wstring text, wrong, mend;
        // Goes by params_ and not methods_, so a method whose description failed is not asked for
        // defaults. The first refusal ends the check.
        for (size_t m = 0; m < params_.size() && wrong.empty(); ++m) {
            std::wstring shown;
            for (LONG p = 0; p < params_[m]; ++p) {
                Variant value;
                const HRESULT hr = Default(static_cast<LONG>(m), p, value);
                // With three parameters of which the last is refused, p is 2: the text says that 0
                // to 1 were answered, and since 2 + 1 is the count, the advice is about
                // GetNParams. A refusal of the first of three reads "for none" and gets the advice
                // about a parameter without a default.
                if (FAILED(hr)) {
                    wrong = methods_[m].name + L": GetNParams answers " + Plural(params_[m], L"parameter", L"parameters") +
                            L", and GetParamDefValue answers " +
                            (p ? L"for parameters 0 to " + Number(p - 1) : std::wstring(L"for none")) +
                            L" but fails for parameter " + Number(p) + L": " + HresultText(hr);
                    // The last parameter refused: the count may be the fault, and an S_OK there
                    // would only hide it.
                    mend = p + 1 == params_[m]
                               ? L"GetNParams must give the number of parameters that the method has, and "
                                 L"GetParamDefValue must answer for each of them"
                               : std::wstring(L"a parameter without a default answers ") + kNoDefaultAnswer;
                    break;
                }
                shown += (p ? L", " : L"") + DefaultText(*value);
            }
            // Methods without parameters are left out; if that leaves no text, the Ok line says
            // that no method has parameters.
            if (params_[m]) text += (text.empty() ? L"" : L"; ") + methods_[m].name + L"(" + shown + L")";
        }
        if (!wrong.empty()) {
            report_.Fail(L"ext.defaults", wrong);
            report_.Mend(L"ext.defaults", mend);
        }
        else
            report_.Ok(L"ext.defaults", text.empty() ? L"no method has parameters" : text);
    }

    // Names that differ only in letter case (Cyrillic too): a host whose script language ignores
    // case reaches only one of them, one that passes the name as written reaches both.
    static bool SameButCase(const std::wstring& a, const std::wstring& b) {
        // The invariant locale keeps the result the same whatever the user's language settings
        // are. Identical strings are equal here too, so Unique has to test for an exact match
        // first.
        return CompareStringW(LOCALE_INVARIANT, NORM_IGNORECASE, a.c_str(), static_cast<int>(a.size()), b.c_str(),
                              static_cast<int>(b.size())) == CSTR_EQUAL;
    }

    void Unique() {
        std::wstring twice, caseOnly;
        // Compares members of one kind with each other, so a property and a method may share a
        // name without remark. Since j starts at i + 1, a member is not held against itself, and
        // its own name and alias may be the same.
        auto look = [&](const std::vector<Member>& members, const wchar_t* kind) {
            // An exact match ends the search, while one that differs in case is only remembered
            // and the search goes on, because the exact match decides the verdict. `Open` and
            // `open` alone give a warning; a later pair that shares `Close` makes it a failure.
            for (size_t i = 0; i < members.size() && twice.empty(); ++i)
                for (size_t j = i + 1; j < members.size() && twice.empty(); ++j)
                    for (const std::wstring& a : {members[i].name, members[i].alias}) {
                        const std::wstring pair = std::wstring(kind) + L" " + Number(static_cast<long>(i)) + L" and " +
                                                  Number(static_cast<long>(j));
                        if (twice.empty() && (a == members[j].name || a == members[j].alias))
                            twice = pair + L" share the name " + a;
                        else if (caseOnly.empty() && (SameButCase(a, members[j].name) || SameButCase(a, members[j].alias)))
                            caseOnly = pair + L" have names that differ only in letter case (" + a + L")";
                    }
        };
        look(props_, L"properties");
        look(methods_, L"methods");
        if (!twice.empty()) {
            report_.Fail(L"ext.unique", twice + L": a script reaches only one of them");
            report_.Mend(L"ext.unique", L"give each its own names");
        } else if (!caseOnly.empty()) {
            report_.Warn(L"ext.unique", caseOnly + L": a script language that ignores case reaches only one of them");
        } else {
            report_.Ok(L"ext.unique", L"every property and method name is its own");
        }
    }

    void Unknown() {
        // A name that none has: the members' names are all known by now.
        std::wstring name = L"AddInHostNoSuchMember";
        // Looks through names and aliases of both kinds. Each round adds one X, so the loop ends
        // at the latest when the name is longer than all of theirs.
        auto taken = [&] {
            for (const auto* members : {&props_, &methods_})
                for (const Member& m : *members)
                    if (m.name == name || m.alias == name) return true;
            return false;
        };
        while (taken()) name += L"X";
        // Seeded with 0 so that an add-in which leaves the number unwritten is not taken for one
        // that answered -1. The result codes are not judged: a failure code passes as well,
        // provided the number is -1.
        LONG prop = 0, method = 0;
        Find(true, name, prop);
        Find(false, name, method);
        if (prop == -1 && method == -1)
            report_.Ok(L"ext.unknown", L"FindProp and FindMethod of an unknown name give -1");
        else
            report_.Fail(L"ext.unknown", std::wstring(prop != -1 ? L"FindProp" : L"FindMethod") + L"(" + Quoted(name) +
                                             L") gives " + Number(prop != -1 ? prop : method) +
                                             L", not -1: a script's misspelt name would reach a real member");
    }

    // Asked for numbers that do not exist, the describing operations must not answer as if they did.
    void Range() {
        std::wstring wrong;
        // Keeps the first finding for the report; the calls after it are still made.
        auto note = [&](const std::wstring& what) {
            if (wrong.empty()) wrong = what;
        };
        const LONG props = static_cast<LONG>(props_.size()), methods = static_cast<LONG>(methods_.size());
        // With three properties the numbers asked for are 3 and -1, with none 0 and -1. A failure
        // code is a good answer, and so is success with an empty name.
        for (LONG n : {props, -1L}) {
            if (!props_ok_) break;
            for (LONG alias : {0L, 1L}) {
                Bstr name;
                if (SUCCEEDED(Name(true, n, alias, name)) && !Str(name).empty())
                    note(L"GetPropName(" + Number(n) + L", " + Number(alias) + L") gives " + Quoted(Str(name)));
            }
            LONG flag = 0;
            // The flags given for such a number are not judged; it is enough that the calls come
            // back.
            Flag(L"IsPropReadable", n, flag);
            Flag(L"IsPropWritable", n, flag);
        }
        for (LONG n : {methods, -1L}) {
            if (!methods_ok_) break;
            for (LONG alias : {0L, 1L}) {
                Bstr name;
                if (SUCCEEDED(Name(false, n, alias, name)) && !Str(name).empty())
                    note(L"GetMethodName(" + Number(n) + L", " + Number(alias) + L") gives " + Quoted(Str(name)));
            }
            // Zero counts as nothing, so a success that leaves the count unwritten passes.
            LONG params = 0, flag = 0;
            if (SUCCEEDED(Params(n, params)) && params != 0)
                note(L"GetNParams(" + Number(n) + L") gives " + Number(params));
            Flag(L"HasRetVal", n, flag);
            Variant value;
            // There is no method n, so success is accepted only if the value it leaves says that
            // there is no default.
            if (SUCCEEDED(Default(n, 0, value)) && !NoDefault(*value))
                note(L"GetParamDefValue(" + Number(n) + L", 0) gives " + Literal(*value));
        }
        for (size_t m = 0; m < params_.size() && methods_ok_; ++m) {
            // Here the method is real and the parameter is not: a method with two parameters is
            // asked for 2 and -1, one without parameters for 0 and -1.
            for (LONG p : {params_[m], -1L}) {
                Variant value;
                if (SUCCEEDED(Default(static_cast<LONG>(m), p, value)) && !NoDefault(*value))
                    note(L"GetParamDefValue(" + Number(static_cast<long>(m)) + L", " + Number(p) + L") gives " +
                         Literal(*value));
            }
        }
        if (wrong.empty()) {
            report_.Ok(L"ext.range", L"numbers one past the last and -1 are answered as no such member");
        } else {
            report_.Fail(L"ext.range", wrong + L" for a number that does not exist");
            report_.Mend(L"ext.range", L"answer a failure, or success with nothing in it");
        }
    }

    Report& report_;
    Tracer& trace_;
    ILanguageExtender* ext_;
    // Cleared when the stored list is known not to give the real number of members; Range then
    // leaves that kind out.
    bool props_ok_ = true, methods_ok_ = true;
    std::vector<Member> props_, methods_;
    std::vector<LONG> params_;
};

// ---- The life cycle ----

// Digits alone, as the host reads a version.
bool WholeNumber(const std::wstring& text) {
    // "2000" passes, while "2.0", "-1", text with a space in it and empty text do not.
    return !text.empty() && text.find_first_not_of(L"0123456789") == std::wstring::npos;
}

std::wstring ShowMessage(const Message& message) {
    std::wstring args;
    for (size_t i = 0; i < message.args.size(); ++i) {
        // `types` runs parallel to `args`. Quoting a BSTR alone keeps the text "5" and the number
        // 5 apart in the report.
        const bool text = message.types[i] == VT_BSTR;
        args += (i ? L", " : L"") + (text ? Quoted(message.args[i]) : message.args[i]);
    }
    return message.name + L"(" + args + L")";
}

// Why a message is malformed, or empty.
std::wstring Malformed(const Message& message) {
    // The connection's own finding comes first. Below, `types` is read at fixed positions without
    // a look at its size, so a message with too few arguments must already carry its reason here.
    if (!message.malformed.empty()) return message.malformed;
    auto integer = [](VARTYPE vt) { return vt == VT_I2 || vt == VT_I4; };
    if (message.name == kRegisterProfileAs) {
        if (message.types[0] != VT_BSTR) return L"its argument is " + TypeName(message.types[0]) + L", not BSTR";
        return {};
    }
    // A message with any other name is judged as AddError, with its four arguments in this order.
    const wchar_t* names[] = {L"code", L"source", L"text", L"status"};
    for (int i = 0; i < 4; ++i) {
        // Positions 1 and 2 must be text, 0 and 3 integers. The first mismatch is returned, so a
        // message with a wrong source and a wrong status is described by its source.
        const bool wantText = i == 1 || i == 2;
        if (wantText ? message.types[i] != VT_BSTR : !integer(message.types[i]))
            return std::wstring(L"its ") + names[i] + L" is " + TypeName(message.types[i]) + L", not " +
                   (wantText ? L"BSTR" : L"I2 or I4");
    }
    return {};
}

void CheckMessages(Report& report, const Connection& connection) {
    std::wstring shown, wrong;
    for (const Message& message : connection.Messages()) {
        const std::wstring why = Malformed(message);
        // Where the connection itself found the message malformed, its arguments are replaced by
        // dots, as they may not be what ShowMessage expects. A message that only has a wrong type
        // is still shown in full.
        shown += (shown.empty() ? L"" : L"; ") + (message.malformed.empty() ? ShowMessage(message) : message.name + L"(...)");
        if (!why.empty() && wrong.empty()) wrong = message.name + L": " + why;
    }
    std::wstring others;
    for (const std::wstring& other : connection.Others()) others += (others.empty() ? L"" : L", ") + other;
    const std::wstring posted = shown.empty() ? L"no messages" : shown;
    // A malformed message outranks a request for something the host does not offer, which only
    // warns. The list of posted messages goes into the line in each case.
    if (!wrong.empty())
        report.Fail(L"life.messages", wrong + L" (the host takes AddError(I4 code, BSTR source, BSTR text, I4 "
                                              L"status) and RegisterProfileAs(BSTR)); posted: " + posted);
    else if (!others.empty())
        report.Warn(L"life.messages", posted + L"; the connection was also asked for " + others +
                                          L", which the host does not offer");
    else
        report.Ok(L"life.messages", posted);
}

// ---- The second apartment ----

// Everything the connection was given: messages and other requests.
size_t Calls(const Connection& connection) { return connection.Messages().size() + connection.Others().size(); }

// Shared by two threads without a lock: CheckContract fills it before the thread starts and reads
// the results after waiting for it. The pointers lead to things that CheckContract holds, and
// `connection` outlives the thread so that it can be looked at again after the first object's
// Done.
struct SecondApartment {
    const Target* target = nullptr;
    Tracer* trace = nullptr;
    const Connection* first = nullptr;  // the first object's connection
    Connection connection{false};
    std::wstring wrong;       // what went wrong, or empty
    HRESULT done = S_OK;      // the second object's Done, judged beside the first one's
    LONG firstAfterInit = -1; // references on the first object's connection once the second's Init returned
    size_t donePosted = 0;    // what the second object's Done gave its connection
};

void DriveSecond(SecondApartment& run) {
    // Declared before the object, so that COM stays up on this thread until the object has been
    // released.
    const Apartment apartment;
    if (!apartment.started()) {
        run.wrong = L"COM would not start on a second thread";
        return;
    }
    Tracer& trace = *run.trace;
    {
        Object object;
        try {
            // CreateAnother reports a failure by exception, which must not leave the thread's
            // function; it is turned into text for the first thread to report.
            Take(object.unknown, CreateAnother(*run.target, trace));
        } catch (const Failure& failure) {
            run.wrong = L"no second object: " + failure.message;
        }
        // Each step is taken only if the one before gave something to work with, and the first
        // reason stays in `wrong`. The release at the end of the block happens either way.
        if (object.unknown) {
            trace.Run(L"QueryInterface(IInitDone)", [&] {
                return object.unknown->QueryInterface(IID_IInitDone, reinterpret_cast<void**>(object.initDone.GetAddressOf()));
            });
            if (!object.initDone) run.wrong = L"the second object answers no IInitDone";
        }
        if (object.initDone) {
            HRESULT hr = trace.Run(L"IInitDone.Init(connection)", [&] { return object.initDone->Init(&run.connection); });
            if (FAILED(hr)) {
                run.wrong = L"Init of the second object fails: " + HresultText(hr);
            } else {
                // Sampled before this object's Done and release. An add-in that keeps its
                // connection in one process-wide variable replaces it during this Init and may
                // release the first object's connection as it does so.
                run.firstAfterInit = run.first->References();
                // Only what arrives during Done is to count: with 2 calls recorded before and 3
                // after, donePosted is 1, whatever Init posted.
                const size_t before = Calls(run.connection);
                run.done = trace.Run(L"IInitDone.Done()", [&] { return object.initDone->Done(); });
                run.donePosted = Calls(run.connection) - before;
            }
        }
        object.Release();
    }
}

DWORD WINAPI SecondThread(void* context) {
    // The caller's wait keeps the context alive for as long as the thread runs. The results go
    // into it, so the thread's exit code carries nothing.
    DriveSecond(*static_cast<SecondApartment*>(context));
    return 0;
}

// ---- The run ----

// The DLL that holds the object's code, with a reference of the check's own, so that its
// DllCanUnloadNow can be asked after the last release.
HMODULE ModuleOf(IUnknown* object, const std::wstring& registered) {
    HMODULE module = ObjectModule(object, true);
    if (module && Export<HRESULT(STDAPICALLTYPE*)()>(module, "DllCanUnloadNow")) return module;
    // A proxy's code is COM's: the add-in's DLL is the registered one, loaded in this process.
    HMODULE server = nullptr;
    // With flags of 0 this finds a module that is already loaded and adds a reference to it; it
    // does not load one. If the registered DLL is not loaded here, the first module is returned,
    // even if it is null.
    if (!registered.empty() && GetModuleHandleExW(0, registered.c_str(), &server)) return server;
    return module;
}

}  // namespace

int CheckContract(const std::wstring& name, const Registration& reg, Report& report, Tracer& trace) {
    // The object.
    std::optional<Failure> notCreated = reg.noClass;
    // Decides how the object is made and, after a failure, how the advice is worded. A target with
    // `noClass` set counts as a file as well.
    const bool file = !reg.path.empty() || reg.noClass;
    // An exception from creation ends up in notCreated. The empty Target that is returned then is
    // not used, because the next branch returns.
    Target target = [&] {
        try {
            if (!notCreated) return file ? CreateFromFile(reg.path, reg.clsid, trace) : CreateTarget(name, trace);
        } catch (const Failure& failure) {
            notCreated = failure;
        }
        return Target();
    }();
    if (notCreated) {
        // The tool's message names the cause; what to do follows unless it says so already.
        const std::wstring& text = notCreated->message;
        std::wstring mend;
        // A "; " or ": use " in the message is taken as the mark of advice that it already gives,
        // so these marks matter when the wording of a failure is changed.
        if (text.find(L"; ") == std::wstring::npos && text.find(L": use ") == std::wstring::npos) {
            // A DLL target that is not there is the command line's, not the registration's.
            if (notCreated->code == kExitNotRegistered)
                mend = file ? std::wstring(L"give the path of the add-in's DLL as it is") : RegisterHint();
            if (notCreated->code == kExitNotComDll) mend = L"this file is no add-in of the host's contract";
            if (notCreated->code == kExitNotCreated)
                mend = L"the add-in's DLL, or a DLL that it needs, is damaged or missing: reinstall the add-in";
        }
        // A registered file that cannot be used is the registration's fault, said once (reg.server).
        if (report.Failed(L"reg.server")) {
            report.Skip(L"obj.create", L"no object: " + notCreated->message + L" (reg.server)");
        } else {
            report.Fail(L"obj.create", text);
            if (!mend.empty()) report.Mend(L"obj.create", mend);
        }
        // RunCheck passes this code on unchanged, as it replaces only kExitOk.
        return notCreated->code;
    }
    // From here the report names the server of the object at hand, in place of the one that
    // Resolve took from the registration.
    report.Resolved().file = target.server;
    // Empty without an effective registration, which rules out the branch about a proxy below.
    const std::wstring registered = reg.effective ? reg.effective->server : std::wstring();
    if (!target.fromFile && !registered.empty() && !SameFile(target.server, registered))
        report.Ok(L"obj.create", L"in process, but in another apartment: the host gets COM's proxy (" + target.server +
                                    L"), not the object of " + registered);
    else
        report.Ok(L"obj.create", L"in process from " + target.server +
                                    (reg.own || (target.fromFile && target.comDiffers.empty())
                                         ? L" (the DLL's own class object)"
                                         : L" (as registered" +
                                               (target.registered ? L", " + target.registered->source.Where() : L"") +
                                               L")") +
                                    (target.comDiffers.empty() ? L"" : L"; " + target.comDiffers));
    if (!report.Ready(L"obj.interfaces")) {
        // The registration spoils what the object's checks would find (reg.progid, reg.threading).
        Tracer::Quiet(L"Release()", [&] { target.object.Reset(); });
        // This does not mean that the target passed: RunCheck turns kExitOk into kExitCheckFailed
        // if the report holds a failure.
        return kExitOk;
    }
    // Found now because it is located through the living object, and kept for the last check,
    // which runs after the release.
    const HMODULE module = ModuleOf(target.object.Get(), reg.effective ? reg.effective->server : reg.path);

    // Declared before `object` and so destroyed after it: the add-in is given a pointer to it in
    // Init and may use it until its own release.
    Connection connection(false);
    Object object;
    // Handed over without an AddRef of the check's own (WRL's move assignment copies).
    Take(object.unknown, std::move(target.object));
    if (!CheckObject(report, object, trace, name)) {
        // Read before Release clears the pointers. With both set, the object is an add-in that
        // failed its reference count check.
        const bool addIn = object.initDone && object.ext;
        object.Release();
        return addIn ? kExitCheckFailed : kExitNotAddIn;
    }

    // The life cycle, with the extension surface and the second apartment between Init and Done.
    SecondApartment second;
    second.target = &target;
    second.trace = &trace;
    second.first = &connection;
    HRESULT hr = trace.Run(L"IInitDone.Init(connection)", [&] { return object.initDone->Init(&connection); });
    if (FAILED(hr)) {
        // There is no return here: the checks that follow ask Ready for themselves, and the object
        // still has to be released further down.
        report.Fail(L"life.init", L"Init fails: " + HresultText(hr) + L"; the host gives up on the add-in");
    } else {
        report.Ok(L"life.init", L"Init succeeds");
    }
    if (report.Ready(L"life.info")) {
        // One element, numbered 0 and empty at first, so VT_EMPTY after the call shows that the
        // add-in put nothing into it.
        SafeArray info(SafeArrayCreateVector(VT_VARIANT, 0, 1));
        // Reads the element afresh on each use, because GetInfo receives the array by address and
        // can replace it. If no array is left, the untouched item is returned.
        auto element0 = [&] {
            Variant item;
            LONG index = 0;
            if (info.get()) SafeArrayGetElement(info.get(), &index, item.get());
            return item;
        };
        hr = trace.Run(L"IInitDone.GetInfo(pInfoItems[0..0])", [&] { return object.initDone->GetInfo(info.addressof()); },
                       [&] { return L"pInfoItems[0] = " + Typed(*element0()); });
        const Variant version = element0();
        // The type decides first: I4 2000 and the text "2000" pass, the text "2.0" fails as no
        // whole number, and a floating-point 2000 fails by its type, whatever its value.
        const VARTYPE vt = V_VT(&*version);
        const std::wstring want = L"the version is a whole number, as text (BSTR, such as \"2000\") or as I2 or I4";
        if (FAILED(hr))
            report.Fail(L"life.info", L"GetInfo fails: " + HresultText(hr));
        else if (vt == VT_EMPTY)
            report.Fail(L"life.info", L"GetInfo succeeds but leaves element 0 empty; it must hold the version");
        else if (vt == VT_I2 || vt == VT_I4 || (vt == VT_BSTR && WholeNumber(Plain(*version))))
            report.Ok(L"life.info", L"version " + Typed(*version));
        else if (vt == VT_BSTR)
            report.Fail(L"life.info", L"GetInfo gives the version as " + Typed(*version) + L", no whole number");
        else
            report.Fail(L"life.info", L"GetInfo gives the version as " + TypeName(vt) + L" (" + Literal(*version) + L")");
        // A failed call and an empty element are explained by their own lines; this advice is for
        // a value that is there but has the wrong form.
        if (report.Failed(L"life.info") && SUCCEEDED(hr) && vt != VT_EMPTY) report.Mend(L"life.info", want);
    }
    if (report.Ready(L"life.name")) {
        Bstr extension;
        hr = trace.Run(L"ILanguageExtender.RegisterExtensionAs()",
                       [&] { return object.ext->RegisterExtensionAs(extension.put()); },
                       [&] { return L"strExtName = " + Quoted(Str(extension)); });
        if (FAILED(hr))
            report.Fail(L"life.name", L"RegisterExtensionAs fails: " + HresultText(hr));
        else if (Str(extension).empty())
            report.Fail(L"life.name", L"RegisterExtensionAs gives an empty name; scripts reach the add-in by it");
        else
            report.Ok(L"life.name", L"extension " + Str(extension));
    }

    Surface(report, trace, object.ext.Get()).Run();

    // Asked once and remembered, since the verdict on the second apartment is given only after the
    // first object's Done, which is part of the evidence.
    const bool secondRuns = report.Ready(L"thread.apartments");
    if (secondRuns) {
        // The state of the first connection before the second object exists; a change found after
        // the thread has ended is laid to the second object.
        const size_t before = Calls(connection);
        const LONG held = connection.References();
        // `second` lives in this function's frame, so the wait below must last until the thread is
        // through with it.
        HANDLE thread = CreateThread(nullptr, 0, SecondThread, &second, 0, nullptr);
        if (!thread) {
            second.wrong = L"no second thread could be started";
        } else {
            // This apartment goes on answering calls while it waits, as an STA must; the wait is
            // held to the time limit like a call.
            Tracer::Quiet(L"the second apartment (a second object driven on a second thread)", [&] {
                DWORD index = 0;
                CoWaitForMultipleHandles(0, INFINITE, 1, &thread, &index);
            });
            CloseHandle(thread);
        }
        // The host gives each thread its own connection: the second object's life must leave the
        // first one's as it was.
        if (second.wrong.empty() && Calls(connection) != before)
            second.wrong = L"the second object's calls reached the first object's connection";
        // Takes the lower of two samples: right after the second object's Init and now. With 2
        // references held, 1 after that Init gives "2 reference(s), then 1" and blames Init; 2
        // after Init and 1 now blames the rest of its life. A sample of -1 means that Init did not
        // succeed, and `held` stands in for it.
        const LONG after = std::min(second.firstAfterInit < 0 ? held : second.firstAfterInit, connection.References());
        if (second.wrong.empty() && after < held)
            second.wrong = L"the first object's connection was released (" + Number(held) + L" reference(s), then " +
                           Number(after) + L") by the second object's " +
                           (second.firstAfterInit >= 0 && second.firstAfterInit < held ? L"Init" : L"life") +
                           L": the add-in keeps one connection for the whole process, not one per thread";
    }

    // Marks on both connections just before the first object's Done, so that what it posts can be
    // traced to one or the other below.
    const size_t ownBefore = Calls(connection), otherBefore = Calls(second.connection);
    if (report.Ready(L"life.done")) {
        hr = trace.Run(L"IInitDone.Done()", [&] { return object.initDone->Done(); });
        if (FAILED(hr))
            report.Fail(L"life.done", L"Done fails: " + HresultText(hr));
        else
            report.Ok(L"life.done", L"Done succeeds");
    }
    // Comes before the counts are read, so references that the add-in gives back in its final
    // release are not held against it.
    object.Release();

    // Judged after Done and the release, so that messages posted during either are included.
    if (report.Ready(L"life.messages")) CheckMessages(report, connection);
    // Both objects have been released by now, so a count other than 0 is a reference left behind.
    const LONG first = connection.References(), other = second.connection.References();
    if (report.Ready(L"life.connection")) {
        if (first != 0) {
            report.Fail(L"life.connection", L"the add-in still holds " + Number(first) +
                                               L" reference(s) on the connection after Done and its release: it "
                                               L"keeps the host's objects alive");
            report.Mend(L"life.connection", L"release it in Done");
        } else {
            report.Ok(L"life.connection", L"no reference to the connection is left");
        }
    }
    // The tests below run only while `wrong` is empty, so the earliest finding is the one
    // reported, including those made before the first object's Done.
    if (secondRuns) {
        // What fails for both objects is the first one's check's to report (life.done, life.connection).
        if (second.wrong.empty() && FAILED(second.done) && !report.Failed(L"life.done"))
            second.wrong = L"Done of the second object fails: " + HresultText(second.done);
        // The first object's Done must post to its own connection, as the second one's did.
        if (second.wrong.empty() && Calls(second.connection) != otherBefore)
            second.wrong = L"the first object's Done posted to the second object's connection";
        // For example, the second Done posted 1 call to its connection, but the first connection
        // stands at 3 calls both before and after its own Done. Nothing is concluded if the second
        // Done posted nothing, since such an add-in may have nothing to say.
        if (second.wrong.empty() && second.donePosted && Calls(connection) == ownBefore && !report.Failed(L"life.done"))
            second.wrong = L"the second object's Done posted to its connection, the first object's Done to none: its "
                           L"message was lost (one connection kept for the whole process?)";
        // Held against the second object only if the first one left nothing behind; otherwise
        // life.connection already reports the same habit.
        if (second.wrong.empty() && other != 0 && first == 0)
            second.wrong = L"the second object holds " + Number(other) + L" reference(s) on its connection after Done";
        if (second.wrong.empty())
            report.Ok(L"thread.apartments", L"a second object works on a second single-threaded apartment, on its "
                                           L"own connection");
        else
            report.Fail(L"thread.apartments", second.wrong + L"; the host runs one add-in object per thread and "
                                                            L"each must keep to its own connection");
    }

    if (report.Ready(L"life.unload")) {
        using CanUnload = HRESULT(STDAPICALLTYPE*)();
        // Null both when no module was found and when the module lacks the export; the two are
        // reported alike.
        CanUnload canUnload = module ? Export<CanUnload>(module, "DllCanUnloadNow") : nullptr;
        if (!canUnload) {
            report.Fail(L"life.unload", L"the DLL exports no DllCanUnloadNow: it is never unloaded");
        } else {
            hr = trace.Run(L"DllCanUnloadNow()", canUnload);
            // S_OK is the DLL's own word that it has no objects or locks left. The module
            // reference taken by ModuleOf is counted by Windows and not by the DLL, so it does not
            // spoil the answer.
            if (hr == S_OK)
                report.Ok(L"life.unload", L"after the last release the DLL can be unloaded");
            else
                report.Fail(L"life.unload", L"after the last release DllCanUnloadNow answers " + HresultCode(hr) +
                                               L": an object, lock or reference is left behind");
        }
    }
    // The verdicts are in the report; failed checks do not change the code here, just as at the
    // early return above.
    return kExitOk;
}

}  // namespace host
