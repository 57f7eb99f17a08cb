// addin-host: drives an add-in the way the host application does, and prints the conversation.
//   addin-host TARGET [--list] [--trace] [--timeout SECONDS] [METHOD [ARG...]]
//   addin-host --check TARGET [--trace] [--timeout SECONDS] [--json]
//   addin-host --register-user DLL | --unregister-user DLL|PROGID|{CLSID}
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <optional>
#include <string>
#include <vector>

#include "AddInLib.h"
#include "check.h"
#include "connection.h"
#include "dll_file.h"
#include "guard.h"
#include "host.h"
#include "private_registration.h"
#include "target.h"
#include "text.h"
#include "trace.h"
#include "user_registration.h"

namespace host {
namespace {

// Kept apart from kHelp because a usage error prints this part alone. --help prints the two
// joined, which is why kHelp begins with a line break.
constexpr wchar_t kUsage[] =
    L"usage: addin-host TARGET [--list] [--trace] [--timeout SECONDS] [METHOD [ARG...]]\n"
    L"       addin-host --check TARGET [--trace] [--timeout SECONDS] [--json]\n"
    L"       addin-host --register-user DLL | --unregister-user DLL|PROGID|{CLSID}";
// Repeats the exit codes of host.h and the value of kDefaultTimeout as plain text, so a change to
// either has to be made here too.
constexpr wchar_t kHelp[] =
    L"\n"
    L"TARGET   a ProgID (AddIn.ZummerDoc), a {CLSID}, or the path of an add-in DLL, which is\n"
    L"         first registered through its DllRegisterServer; its type library names the class\n"
    L"--list   show the add-in's DLL file and where its class is registered (user or machine),\n"
    L"         its properties and methods, with their parameters and defaults\n"
    L"--trace  write every call into the add-in, its result and its time to standard error\n"
    L"--timeout SECONDS\n"
    L"         end with exit 13 when a call into the add-in has not returned within SECONDS\n"
    L"         (default 30); the method call itself is limited only when this is given\n"
    L"METHOD   the method to call, by its exact name; missing trailing arguments take the\n"
    L"         add-in's defaults\n"
    L"ARG      an integer (440), a decimal number (2.5) or else text; text:440 passes \"440\"\n"
    L"         as text; -- ends the options, so that later arguments may start with --\n"
    L"--check  check the add-in and its registration as Windows reads it: one line per check\n"
    L"         (ok, FAIL, warn, skip) and a count; a DLL registered nowhere is registered into a\n"
    L"         private key of addin-host's for the check alone, removed again\n"
    L"--json   with --check: the report as one JSON document (UTF-8), same exit codes\n"
    L"--register-user DLL\n"
    L"         register the DLL for the current user alone (no elevation), through its own\n"
    L"         DllRegisterServer\n"
    L"--unregister-user DLL|PROGID|{CLSID}\n"
    L"         remove that registration from the current user's classes, without loading any\n"
    L"         DLL (the file may be gone); every key removed is printed\n"
    L"\n"
    L"exit codes: 0 done, 1 usage, 2 not registered or no such file, 3 not a COM DLL,\n"
    L"4 wrong bitness (use the other addin-host), 5 DllRegisterServer failed,\n"
    L"6 cannot load or create, 7 not an add-in, 8 unknown method, 9 too many arguments,\n"
    L"10 a call failed, 11 the add-in crashed, 12 a check failed, 13 a call did not return in time";

// The time limit of a call into the add-in, in seconds, unless --timeout sets it: well beyond
// what any call of a sound add-in takes, loaded from a slow disk on a busy machine.
constexpr unsigned kDefaultTimeout = 30;

// The parsed command line. When ParseCommandLine returns without help set, target is not empty, at
// most one of check, registerUser and unregisterUser is set, and json implies check.
struct Options {
    bool list = false;
    bool check = false;
    bool trace = false;
    bool json = false;
    bool help = false;
    bool registerUser = false;
    bool unregisterUser = false;
    // Whether it is set matters as well as its value: "--timeout 30" equals the default for the
    // other calls, but it also puts the method call itself under the limit.
    std::optional<unsigned> timeout;  // --timeout SECONDS
    std::wstring target;
    std::optional<std::wstring> method;
    std::vector<std::wstring> args;
};

// The limit of --timeout: a whole number of seconds, at least 1.
unsigned Seconds(const std::wstring& text) {
    // Six digits at most keep stoul within range, and the digit test refuses signs, spaces and
    // fractions. "000030" gives 30, while "", "0", "-5" and "1000000" all end as 0 and are refused
    // below.
    const bool digits = !text.empty() && text.size() <= 6 && text.find_first_not_of(L"0123456789") == std::wstring::npos;
    const unsigned seconds = digits ? static_cast<unsigned>(std::stoul(text)) : 0;
    if (seconds == 0) throw Failure{kExitUsage, L"--timeout takes a whole number of seconds (1 to 999999)"};
    return seconds;
}

// Sorts the words in one pass and checks the combinations only afterwards, so the order of options
// does not matter: "--json --check X" means the same as "--check X --json". Options are recognised
// after METHOD too, until a "--".
Options ParseCommandLine() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) throw Failure{kExitUsage, L"cannot read the command line"};
    // The words are copied because argv and its strings are one block, which LocalFree releases as
    // a whole. The first entry is the program's own name.
    std::vector<std::wstring> words(argv + 1, argv + argc);
    LocalFree(argv);

    Options options;
    std::vector<std::wstring> positional;
    bool optionsEnded = false;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::wstring& word = words[i];
        // Exact names are tested before the general "--" prefix, which then catches misspelled
        // options. A word with a single dash, such as "-5", falls through to the positional words,
        // so a negative argument needs no "--" before it. --timeout takes the next word whatever
        // it is; when there is none, it passes an empty text, which Seconds refuses.
        if (!optionsEnded && word == L"--") optionsEnded = true;
        else if (!optionsEnded && word == L"--timeout") options.timeout = Seconds(i + 1 < words.size() ? words[++i] : L"");
        else if (!optionsEnded && word == L"--list") options.list = true;
        else if (!optionsEnded && word == L"--check") options.check = true;
        else if (!optionsEnded && word == L"--trace") options.trace = true;
        else if (!optionsEnded && word == L"--json") options.json = true;
        else if (!optionsEnded && (word == L"--help" || word == L"-h" || word == L"/?")) options.help = true;
        else if (!optionsEnded && word == L"--register-user") options.registerUser = true;
        else if (!optionsEnded && word == L"--unregister-user") options.unregisterUser = true;
        else if (!optionsEnded && word.compare(0, 2, L"--") == 0)
            throw Failure{kExitUsage, L"unknown option " + word};
        else positional.push_back(word);
    }
    // Returns before the checks on combinations, so --help needs no TARGET. An unknown option or a
    // bad --timeout value has already thrown by now.
    if (options.help) return options;
    // Only too many words are refused here; a missing TARGET after --check is caught further down
    // with the general message.
    if (options.check && (options.list || options.registerUser || options.unregisterUser || positional.size() > 1))
        throw Failure{kExitUsage, L"--check takes one TARGET, --trace, --timeout and --json, nothing else"};
    if (options.json && !options.check) throw Failure{kExitUsage, L"--json goes with --check"};
    if (options.registerUser || options.unregisterUser) {
        if (options.registerUser && options.unregisterUser)
            throw Failure{kExitUsage, L"--register-user and --unregister-user exclude each other"};
        if (positional.size() != 1 || positional[0].empty() || options.list)
            throw Failure{kExitUsage, L"--register-user and --unregister-user take one DLL (--unregister-user also a "
                                      L"ProgID or {CLSID}) and nothing else"};
        options.target = positional[0];
        return options;
    }
    if (positional.empty() || positional[0].empty()) throw Failure{kExitUsage, L"no TARGET given"};
    options.target = positional[0];
    // The words X, Beep, 440 and 2 give target X, method Beep and args {440, 2}, so args is filled
    // only when a method is named.
    if (positional.size() > 1) options.method = positional[1];
    if (positional.size() > 2) options.args.assign(positional.begin() + 2, positional.end());
    return options;
}

std::wstring Number(long value) { return std::to_wstring(value); }

// Turns a failed HRESULT of the add-in into the Failure that ends the run with exit 10. FAILED
// looks at the sign bit, so S_FALSE and other success codes pass.
void Check(HRESULT hr, const std::wstring& what) {
    if (FAILED(hr)) throw Failure{kExitCallFailed, what + L" failed: " + HresultText(hr)};
}

// The host's side of one add-in object: what it asks, in the order it asks.
class Session {
public:
    // The interface pointers are borrowed without a reference. Run holds the owning ComPtrs and
    // must not reset them before Finish has returned.
    Session(Tracer& trace, IInitDone* initDone, ILanguageExtender* extender)
        : trace_(trace), initDone_(initDone), ext_(extender) {}

    void Init(IDispatch* connection) {
        Check(trace_.Run(L"IInitDone.Init(connection)", [&] { return initDone_->Init(connection); }), L"Init");
    }

    // What the host asks once Init has succeeded.
    void Start() {
        SafeArray info(SafeArrayCreateVector(VT_VARIANT, 0, 1));
        if (!info.get()) throw Failure{kExitCallFailed, L"out of memory"};
        // Fetches a fresh copy at each use, since the element has its value only after GetInfo has
        // run. The array is tested for null again because GetInfo gets the address of the array
        // pointer and may replace or clear it. SafeArrayGetElement copies, so the Variant owns
        // what it returns.
        auto element0 = [&] {
            Variant item;
            LONG index = 0;
            if (info.get()) SafeArrayGetElement(info.get(), &index, item.get());
            return item;
        };
        Check(trace_.Run(L"IInitDone.GetInfo(pInfoItems[0..0])", [&] { return initDone_->GetInfo(info.addressof()); },
                         [&] { return L"pInfoItems[0] = " + Typed(*element0()); }),
              L"GetInfo");
        Out(L"version: " + Plain(*element0()));

        Bstr name;
        Check(trace_.Run(L"ILanguageExtender.RegisterExtensionAs()", [&] { return ext_->RegisterExtensionAs(name.put()); },
                         [&] { return L"strExtName = \"" + Str(name) + L"\""; }),
              L"RegisterExtensionAs");
        // Kept for Known(), which names the extension in the unknown-method message; Start
        // therefore has to run before Call.
        extension_ = Str(name);
        Out(L"extension: " + extension_);
    }

    // Prints each line as soon as its answers are in. A failing call throws from the helper that
    // made it, so the listing stops there and the lines already printed stand.
    void List(const Target& target) {
        Out(std::wstring(L"addin-host: ") + OwnBitness());
        Out(L"server: " + (target.server.empty() ? std::wstring(L"(unknown)") : target.server));
        // Which registration a process of this bitness gets, as Windows merges the classes.
        std::wstring registered = L"neither the user's nor the machine's classes name that file";
        // target.registered is dereferenced only once FromRegistered() has said yes; otherwise the
        // text set above stays.
        if (target.FromRegistered())
            registered = std::wstring(target.registered->source.store == Store::kUser ? L"user (" : L"machine (") +
                         target.registered->source.Root() + L")";
        Out(L"registered: " + registered);
        const long props = Count(L"GetNProps", L"lProps", [&](LONG* n) { return ext_->GetNProps(n); });
        Out(L"properties: " + Number(props));
        for (LONG i = 0; i < props; ++i) {
            // The alias number is left open so that one lambda fetches both names: 0 asks for the
            // name and 1 for the alias.
            auto get = [&](LONG alias, BSTR* s) { return ext_->GetPropName(i, alias, s); };
            const std::wstring name = Name(L"GetPropName", L"strPropName", i, get, 0);
            const std::wstring alias = Name(L"GetPropName", L"strPropName", i, get, 1);
            const bool readable = Flag(L"IsPropReadable", L"retVal", i, [&](LONG* f) { return ext_->IsPropReadable(i, f); });
            const bool writable = Flag(L"IsPropWritable", L"retVal", i, [&](LONG* f) { return ext_->IsPropWritable(i, f); });
            Out(L"property " + Number(i) + L": " + name + L" (alias " + alias + L"), " +
                (readable ? L"readable" : L"not readable") + L", " + (writable ? L"writable" : L"not writable"));
        }
        const long methods = Count(L"GetNMethods", L"lMethods", [&](LONG* n) { return ext_->GetNMethods(n); });
        Out(L"methods: " + Number(methods));
        for (LONG i = 0; i < methods; ++i) {
            const std::wstring name = MethodName(i, 0);
            const std::wstring alias = MethodName(i, 1);
            const long params = ParamCount(i);
            const bool function = HasRetVal(i);
            Out(L"method " + Number(i) + L": " + name + L" (alias " + alias + L"), " + Number(params) +
                (params == 1 ? L" parameter, " : L" parameters, ") +
                (function ? L"function: returns a value" : L"procedure: returns no value"));
            for (LONG p = 0; p < params; ++p) {
                const Variant value = Default(i, p);
                // NoDefault decides only whether the word "default" is printed; DefaultText
                // supplies the rest of the line in both cases.
                Out(L"  parameter " + Number(p) + L": " + (NoDefault(*value) ? L"" : L"default ") + DefaultText(*value));
            }
        }
    }

    // Calls METHOD as a script does: found by name, arguments completed from the defaults. The
    // call itself runs under the time limit only when `limited`.
    void Call(const std::wstring& method, const std::vector<std::wstring>& args, bool limited) {
        const Bstr name = BstrOf(method);
        // Starts below zero so that an add-in that reports success without writing a number is
        // treated as not knowing the method, rather than having method 0 called.
        LONG number = -1;
        Check(trace_.Run(L"ILanguageExtender.FindMethod(\"" + method + L"\")",
                         [&] { return ext_->FindMethod(name.get(), &number); },
                         [&] { return L"lMethodNum = " + Number(number); }),
              L"FindMethod");
        if (number < 0) throw Failure{kExitUnknownMethod, L"unknown method " + method + L": " + Known()};

        const long count = ParamCount(number);
        // Only a surplus is an error. With three parameters and one argument given, the first
        // value comes from the command line and the other two from the add-in's defaults.
        if (static_cast<long>(args.size()) > count)
            throw Failure{kExitTooManyArgs, L"too many arguments: " + method + L" takes " + Number(count) +
                                                L", given " + Number(static_cast<long>(args.size()))};
        SafeArray params(SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(count)));
        if (!params.get()) throw Failure{kExitCallFailed, L"out of memory"};
        std::wstring shown;
        for (LONG i = 0; i < count; ++i) {
            // The add-in is asked for a default only where the command line gives no argument, so
            // a parameter without a usable default does no harm when a value was given.
            const Variant value = i < static_cast<LONG>(args.size()) ? ParseArgument(args[i]) : Default(number, i);
            // The array stores its own copy, so value may go at the end of the pass. The cast is
            // there only because the parameter is a plain void pointer.
            SafeArrayPutElement(params.get(), &i, const_cast<VARIANT*>(&*value));
            // Built from the very values put into the array, so the trace, the result line and a
            // failure message show the completed call, defaults included.
            shown += (i ? L", " : L"") + Literal(*value);
        }
        const std::wstring call = method + L"(" + shown + L")";

        // Asked before the scope below begins, so that this query still runs under the time limit.
        const bool function = HasRetVal(number);
        // Lifts the limit for the rest of this method when --timeout was not given. The watchdog's
        // rule for a call is fixed at the moment SetCurrentCall records it, so the scope has to
        // exist before the call starts; created later, it would have no effect on that call.
        const NoTimeLimit unlimited(!limited);
        if (function) {
            Variant result;
            Check(trace_.Run(L"ILanguageExtender.CallAsFunc(" + Number(number) + L", [" + shown + L"])",
                             [&] { return ext_->CallAsFunc(number, result.get(), params.addressof()); },
                             [&] { return L"retVal = " + Typed(*result); }),
                  call);
            Out(call + L" = " + Literal(*result));
        } else {
            Check(trace_.Run(L"ILanguageExtender.CallAsProc(" + Number(number) + L", [" + shown + L"])",
                             [&] { return ext_->CallAsProc(number, params.addressof()); }),
                  call);
            Out(call + L": done");
        }
    }

    // Hands back the result instead of throwing, so that Run can first release the object and let
    // an earlier failure take precedence.
    HRESULT Finish() { return trace_.Run(L"IInitDone.Done()", [&] { return initDone_->Done(); }); }

private:
    // Shared by the calls that return one number and take no index. The op text serves both the
    // trace line and the failure message, while get makes the actual call.
    template <class F>
    long Count(const wchar_t* op, const wchar_t* out, F&& get) {
        // Zero from the start, so an add-in that succeeds without writing a count yields an empty
        // list and not a random one.
        LONG n = 0;
        // In the text of the result, the inner parentheses make a std::wstring first; without them
        // two plain character pointers would be added, which does not compile.
        Check(trace_.Run(std::wstring(L"ILanguageExtender.") + op + L"()", [&] { return get(&n); },
                         [&] { return out + (L" = " + Number(n)); }),
              op);
        return n;
    }
    // The caller's get already holds the item number; number is passed again only for the trace
    // text. The alias goes to both, so the trace shows what was really asked.
    template <class F>
    std::wstring Name(const wchar_t* op, const wchar_t* out, LONG number, F&& get, LONG alias) {
        Bstr name;
        Check(trace_.Run(std::wstring(L"ILanguageExtender.") + op + L"(" + Number(number) + L", " + Number(alias) + L")",
                         [&] { return get(alias, name.put()); }, [&] { return std::wstring(out) + L" = \"" + Str(name) + L"\""; }),
              op);
        // Copies the text out before the Bstr frees it; a null string from the add-in becomes an
        // empty one.
        return Str(name);
    }
    template <class F>
    bool Flag(const wchar_t* op, const wchar_t* out, LONG number, F&& get) {
        LONG flag = 0;
        Check(trace_.Run(std::wstring(L"ILanguageExtender.") + op + L"(" + Number(number) + L")",
                         [&] { return get(&flag); }, [&] { return out + (L" = " + Number(flag)); }),
              op);
        // Any value but zero counts as true, so an add-in may answer with 1 or with VARIANT_TRUE,
        // which is -1.
        return flag != 0;
    }
    std::wstring MethodName(LONG number, LONG alias) {
        auto get = [&](LONG a, BSTR* s) { return ext_->GetMethodName(number, a, s); };
        return Name(L"GetMethodName", L"strMethodName", number, get, alias);
    }
    long ParamCount(LONG number) {
        LONG n = 0;
        Check(trace_.Run(L"ILanguageExtender.GetNParams(" + Number(number) + L")",
                         [&] { return ext_->GetNParams(number, &n); }, [&] { return L"lMethodParams = " + Number(n); }),
              L"GetNParams");
        return n;
    }
    bool HasRetVal(LONG number) {
        return Flag(L"HasRetVal", L"boolRet", number, [&](LONG* f) { return ext_->HasRetVal(number, f); });
    }
    // The returned Variant owns what the add-in wrote, so a caller may keep it or copy it into an
    // array without freeing anything.
    Variant Default(LONG number, LONG param) {
        Variant value;
        Check(trace_.Run(L"ILanguageExtender.GetParamDefValue(" + Number(number) + L", " + Number(param) + L")",
                         [&] { return ext_->GetParamDefValue(number, param, value.get()); },
                         [&] { return L"retVal = " + Typed(*value); }),
              L"GetParamDefValue");
        return value;
    }
    // "the add-in Zummer has: Гонгля" (for the unknown-method message).
    std::wstring Known() {
        // These are further calls into the add-in, made while the unknown-method Failure is still
        // being built. If one of them fails, its own Failure (exit 10) is thrown instead.
        const long methods = Count(L"GetNMethods", L"lMethods", [&](LONG* n) { return ext_->GetNMethods(n); });
        std::wstring names;
        for (LONG i = 0; i < methods; ++i) names += (i ? L", " : L"") + MethodName(i, 0);
        return L"the add-in " + extension_ + L" has " + (methods ? names : std::wstring(L"no methods")) +
               L" (names are matched exactly)";
    }

    Tracer& trace_;
    IInitDone* initDone_;
    ILanguageExtender* ext_;
    // Empty until Start has run.
    std::wstring extension_;
};

// The connection outlives every object of the add-in, even one that forgets to release it.
Connection connection;

// Carries out one parsed command. Registration and --check branch off early; otherwise the object
// is created, asked for its two interfaces, and taken through Init, Start, the optional listing
// and call, and Done. Returns the exit code, or throws the Failure that main prints.
int Run(const Options& options) {
    Tracer trace(options.trace);
    if (options.registerUser || options.unregisterUser) {
        if (options.unregisterUser)
            UnregisterForUser(options.target);
        else
            RegisterForUser(options.target, trace);
        return kExitOk;
    }
    if (options.check) return RunCheck(options.target, trace, options.json);
    Target target = CreateTarget(options.target, trace);
    Out(L"created: " + options.target + L", class " + GuidText(target.clsid));
    if (!target.comDiffers.empty()) Out(L"note: " + target.comDiffers);

    ComPtr<IInitDone> initDone;
    ComPtr<ILanguageExtender> extender;
    // Drops the two interfaces before the object itself, inside Tracer::Quiet because a last
    // Release runs add-in code. Resetting an empty ComPtr does nothing, so this also serves when
    // only some of the pointers have been filled.
    auto release = [&] {
        Tracer::Quiet(L"Release()", [&] {
            extender.Reset();
            initDone.Reset();
            target.object.Reset();
        });
    };
    auto require = [&](REFIID iid, void** out, const wchar_t* name) {
        const HRESULT hr = trace.Run(std::wstring(L"QueryInterface(") + name + L")",
                                     [&] { return target.object->QueryInterface(iid, out); });
        // A success code with a null pointer is refused as well, since the session would call
        // through that pointer.
        if (FAILED(hr) || !*out) {
            // Done by hand before the throw; otherwise the ComPtr destructors would release the
            // add-in during unwinding, outside Tracer::Quiet.
            release();
            throw Failure{kExitNotAddIn, L"not an add-in: " + options.target + L" does not implement " + name +
                                             L", so the host cannot use it as an add-in"};
        }
    };
    require(IID_IInitDone, reinterpret_cast<void**>(initDone.GetAddressOf()), L"IInitDone");
    require(IID_ILanguageExtender, reinterpret_cast<void**>(extender.GetAddressOf()), L"ILanguageExtender");

    Session session(trace, initDone.Get(), extender.Get());
    // Init has a try block of its own because a failure here must not lead to Done: the object is
    // only released, and the Failure passes on unchanged.
    try {
        session.Init(&connection);
    } catch (const Failure&) {
        release();
        throw;
    }
    // Once Init has succeeded, the host ends the add-in's work with Done whatever fails after it,
    // and reports the first failure.
    std::optional<Failure> failed;
    try {
        session.Start();
        if (options.list) session.List(target);
        if (options.method) session.Call(*options.method, options.args, options.timeout.has_value());
    } catch (const Failure& failure) {
        // Held back instead of passed on, so that Done and the releases below still happen.
        failed = failure;
    }
    // Has to come before release(), as the session's pointers are only borrowed from the ComPtrs
    // that it empties.
    const HRESULT done = session.Finish();
    release();
    // Counted only after the release, because an add-in may let go of the connection as late as
    // its own destruction. What remains is a warning on standard error and leaves the exit code
    // alone.
    if (connection.References() != 0)
        Err(L"addin-host: warning: the add-in still holds " + Number(connection.References()) +
            L" reference(s) on the host connection after Done");
    // The earlier failure wins: if the method call and Done both fail, the message names the
    // method call, and the result of Done is looked at only when nothing failed before.
    if (failed) throw *failed;
    Check(done, L"Done");
    return kExitOk;
}

}  // namespace
}  // namespace host

// Prepares the process, then turns the outcome into an exit code. The order counts: error mode,
// DLL search path and crash handlers are set before any add-in can be loaded, and stale keys are
// removed before the command line is even read.
int main() {
    using namespace host;
    // Keeps Windows from opening message boxes for these errors, which would halt a script's run
    // until someone closed them.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    // DLLs that the tool loads by name come from the system's folders, never the current one.
    // Looked up, so that the tool still starts on a Windows 7 without the update that adds it.
    using SetDirectories = BOOL(WINAPI*)(DWORD);
    if (auto set = Export<SetDirectories>(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories"))
        set(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    InstallCrashHandlers();
    // The private key of a --check that crashed or was ended goes before anything else runs.
    RemoveStalePrivateKeys();
    int code = kExitOk;
    try {
        const Options options = ParseCommandLine();
        // Set before Run writes the report. Usage errors come from the parsing above and are
        // printed without it.
        if (options.json) SetUtf8Everywhere();
        if (options.help) {
            Out(std::wstring(kUsage) + kHelp);
            return kExitOk;
        }
        // Before COM or any DLL of the add-in is loaded.
        StartWatchdog(options.timeout.value_or(kDefaultTimeout));
        // Declared outside Run so that it outlives every COM pointer held there; those are
        // released before the apartment object is destroyed, also when a Failure unwinds.
        const Apartment apartment;
        if (!apartment.started()) throw Failure{kExitNotCreated, L"cannot start COM on this thread"};
        code = Run(options);
    } catch (const Failure& failure) {
        Err(L"addin-host: " + failure.message);
        // Only a wrong command line brings up the syntax again; for other failures the one line
        // above is all that is printed.
        if (failure.code == kExitUsage) Err(kUsage);
        // The values of Exit are the process exit codes, so the number passes through unchanged.
        code = failure.code;
    }
    return code;
}
