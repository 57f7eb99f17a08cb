// addin-host --check: the table of checks (checks.inc) and the report that holds each check's
// result, decides which checks are skipped and prints the lines in the table's order.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "text.h"

namespace host {

enum class Outcome { kOk, kFail, kWarn, kSkip };

// One line of checks.inc.
struct CheckInfo {
    std::wstring id;
    std::vector<std::wstring> needs;  // earlier checks whose failure makes this one skip
    std::wstring without;             // what its dependants are skipped for when it fails
};
// The table, in the order the checks are printed.
const std::vector<CheckInfo>& Checks();

// Where a check read one fact of the registration: which classes, which view, which key.
struct CheckSource {
    std::wstring fact;     // "InprocServer32", "ThreadingModel", ...
    std::wstring classes;  // "user" or "machine" (empty: what COM itself reads)
    std::wstring view;     // "32-bit" or "64-bit" (empty where Windows has one view)
    std::wstring key;      // the key as it is named under that root, or empty
};

// One printed line.
struct CheckLine {
    std::wstring id;
    Outcome outcome;
    std::wstring text;   // what was found
    std::wstring mend;   // what to do, where the check gives it apart from the text
    std::vector<CheckSource> sources;
    // The line as printed after the level and ID.
    std::wstring Shown() const { return mend.empty() ? text : text + L"; " + mend; }
};

// Where the target led: for the JSON report.
struct Resolution {
    std::wstring clsid;    // the class, or empty
    std::wstring file;     // the DLL that the object came from (or that the registration names)
    std::wstring classes;  // the registration a process of this bitness gets: "user" or "machine"
    std::wstring view;     // and its view: "32-bit", "64-bit" or empty
};

class Report {
public:
    void Ok(const wchar_t* id, const std::wstring& text) { Set(id, Outcome::kOk, text, {}); }
    void Warn(const wchar_t* id, const std::wstring& text) { Set(id, Outcome::kWarn, text, {}); }
    // A failure: the checks that need this one are skipped for the table's WITHOUT_IT, or for
    // `without` ("the class is not registered"), naming this check.
    void Fail(const wchar_t* id, const std::wstring& text);
    void Fail(const wchar_t* id, const std::wstring& text, const std::wstring& without);
    // A failure after which the checks that need this one still run.
    void FailAlone(const wchar_t* id, const std::wstring& text) { Set(id, Outcome::kFail, text, {}); }
    // A skip for a reason of its own; the checks that need this one still run.
    void Skip(const wchar_t* id, const std::wstring& text) { Set(id, Outcome::kSkip, text, {}); }
    // Skips, for `why`, each check from `first` up to `last` (or to the end) that has no result.
    void SkipRange(const wchar_t* first, const std::wstring& why, const wchar_t* last = nullptr);
    // A result that is no failure, yet leaves the checks that need `id` without what they need:
    // they are skipped for `without`, naming `id`. Call it after the check's result.
    void Spoil(const wchar_t* id, const std::wstring& without);
    // What check `cause` found spoils every check from `first` on, in the table's order: each is
    // `skip` for `why`, naming `cause`, whatever result it would have had (a later result is
    // ignored; Ready() says no). For a registration that makes the object's checks meaningless.
    void SpoilFrom(const wchar_t* cause, const wchar_t* first, const std::wstring& why);
    // What to do about check `id`'s result, kept apart from its text (the line shows
    // "text; mend"). Call it after the result.
    void Mend(const wchar_t* id, const std::wstring& mend);
    // Where check `id` read a fact of the registration (in the JSON report).
    void Source(const wchar_t* id, const CheckSource& source);

    // Whether check `id` is to run: it has no result yet, and no check it needs (directly or
    // through others) failed or was spoiled.
    bool Ready(const wchar_t* id) const { return !results_.count(id) && Blocked(id).empty(); }
    bool Failed(const wchar_t* id) const;
    bool AnyFailed() const;

    // Where the target led, filled in as the checks find it.
    Resolution& Resolved() { return resolved_; }
    const Resolution& Resolved() const { return resolved_; }

    // Every check with a result, in the table's order; with `all`, the others too, as `skip`
    // for what blocked them.
    std::vector<CheckLine> Lines(bool all) const;
    // The lines; with `closing`, every check and then the count.
    void Print(bool closing) const;

private:
    struct Result {
        Outcome outcome;
        std::wstring text;
        std::wstring blocks;  // why the checks that need this one skip ("no object (obj.create)"), or empty
        bool fixed;           // set by SpoilFrom: later results are ignored
        std::wstring mend;
    };
    void Set(const std::wstring& id, Outcome outcome, const std::wstring& text, const std::wstring& blocks,
             bool fixed = false);
    // Why check `id` is skipped, from the first check it needs that blocks it; empty when none does.
    std::wstring Blocked(const std::wstring& id) const;

    std::map<std::wstring, Result> results_;
    std::map<std::wstring, std::vector<CheckSource>> sources_;
    Resolution resolved_;
};

inline std::wstring Number(long value) { return std::to_wstring(value); }
inline std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }
inline std::wstring Plural(long n, const wchar_t* one, const wchar_t* many) {
    return Number(n) + L" " + (n == 1 ? one : many);
}

}  // namespace host
