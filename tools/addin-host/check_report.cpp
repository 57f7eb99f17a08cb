/*
 * Keeps one result per check ID and works out from the table of checks what is skipped and why.
 * The recording methods end in Set, which stores a result along with the reason, if any, that its
 * dependants must skip. Blocked follows a check's needs back to such a reason, and Lines joins
 * table, results and sources for Print. The table's order matters: the range methods and the
 * printed lines walk it from top to bottom.
 */
#include "check_report.h"

#include <sstream>

namespace host {

const std::vector<CheckInfo>& Checks() {
    static const std::vector<CheckInfo> table = [] {
        struct Row {
            const wchar_t *id, *needs, *without;
        };
        // Each CHECK line of checks.inc becomes one row. Putting L"" before a narrow literal joins
        // the two into one wide string, so checks.inc needs no L prefixes.
        const Row rows[] = {
#define CHECK(id, needs, without) {L"" id, L"" needs, L"" without},
#include "checks.inc"
#undef CHECK
        };
        std::vector<CheckInfo> checks;
        for (const Row& row : rows) {
            CheckInfo info{row.id, {}, row.without};
            // Needs are split at whitespace: "a b" gives two IDs, and an empty string gives none.
            std::wistringstream needs(row.needs);
            for (std::wstring need; needs >> need;) info.needs.push_back(need);
            checks.push_back(info);
        }
        return checks;
    }();
    return table;
}

namespace {

// The pointer goes into the static table, so it stays valid; an ID that the table lacks gives
// null.
const CheckInfo* Find(const std::wstring& id) {
    for (const CheckInfo& info : Checks())
        if (info.id == id) return &info;
    return nullptr;
}

std::wstring Because(const std::wstring& what, const std::wstring& id) { return what + L" (" + id + L")"; }

}  // namespace

// Replaces the whole result, mend included, which is why Mend and Spoil must follow it. A fixed
// result stays as it is.
void Report::Set(const std::wstring& id, Outcome outcome, const std::wstring& text, const std::wstring& blocks,
                 bool fixed) {
    auto found = results_.find(id);
    if (found != results_.end() && found->second.fixed) return;
    results_[id] = {outcome, text, blocks, fixed, {}};
}

void Report::Fail(const wchar_t* id, const std::wstring& text) {
    const CheckInfo* info = Find(id);
    Fail(id, text, info && !info->without.empty() ? info->without : L"it failed");
}

void Report::Fail(const wchar_t* id, const std::wstring& text, const std::wstring& without) {
    Set(id, Outcome::kFail, text, Because(without, id));
}

// Both ends are included. These skips carry no blocking reason, so a check outside the range may
// still run even if it needs one inside.
void Report::SkipRange(const wchar_t* first, const std::wstring& why, const wchar_t* last) {
    bool on = false;
    for (const CheckInfo& info : Checks()) {
        on = on || info.id == first;
        if (on && !results_.count(info.id)) Skip(info.id.c_str(), why);
        if (last && info.id == last) break;
    }
}

void Report::Spoil(const wchar_t* id, const std::wstring& without) {
    auto found = results_.find(id);
    if (found != results_.end() && !found->second.fixed) found->second.blocks = Because(without, id);
}

// Also overwrites results already recorded, except fixed ones, so the first cause to spoil a check
// is the one reported. The cause keeps its own result.
void Report::SpoilFrom(const wchar_t* cause, const wchar_t* first, const std::wstring& why) {
    bool on = false;
    for (const CheckInfo& info : Checks()) {
        on = on || info.id == first;
        if (on && info.id != cause) Set(info.id, Outcome::kSkip, Because(why, cause), Because(why, cause), true);
    }
}

void Report::Mend(const wchar_t* id, const std::wstring& mend) {
    auto found = results_.find(id);
    if (found != results_.end() && !found->second.fixed) found->second.mend = mend;
}

void Report::Source(const wchar_t* id, const CheckSource& source) { sources_[id].push_back(source); }

// A need that has a result decides by its own blocking text, even when that is empty; one without
// a result is searched in turn. If C needs B, B needs A, and only A has failed, C gets A's reason.
// The recursion relies on needs that form no cycle.
std::wstring Report::Blocked(const std::wstring& id) const {
    const CheckInfo* info = Find(id);
    if (!info) return {};
    for (const std::wstring& need : info->needs) {
        auto found = results_.find(need);
        const std::wstring why = found != results_.end() ? found->second.blocks : Blocked(need);
        if (!why.empty()) return why;
    }
    return {};
}

bool Report::Failed(const wchar_t* id) const {
    auto found = results_.find(id);
    return found != results_.end() && found->second.outcome == Outcome::kFail;
}

bool Report::AnyFailed() const {
    for (const auto& result : results_)
        if (result.second.outcome == Outcome::kFail) return true;
    return false;
}

std::vector<CheckLine> Report::Lines(bool all) const {
    std::vector<CheckLine> lines;
    for (const CheckInfo& info : Checks()) {
        auto found = results_.find(info.id);
        auto sources = sources_.find(info.id);
        std::vector<CheckSource> read = sources != sources_.end() ? sources->second : std::vector<CheckSource>();
        if (found != results_.end()) {
            lines.push_back({info.id, found->second.outcome, found->second.text, found->second.mend, read});
        } else if (all) {
            const std::wstring why = Blocked(info.id);
            lines.push_back({info.id, Outcome::kSkip, why.empty() ? L"not reached" : why, {}, read});
        }
    }
    return lines;
}

// Skipped checks are printed but not counted: three ok, one failed and two skipped end in "3
// passed, 1 failed".
void Report::Print(bool closing) const {
    int passed = 0, failed = 0, warnings = 0;
    for (const CheckLine& line : Lines(closing)) {
        const wchar_t* word = L"skip";
        switch (line.outcome) {
        case Outcome::kOk: word = L"ok"; ++passed; break;
        case Outcome::kFail: word = L"FAIL"; ++failed; break;
        case Outcome::kWarn: word = L"warn"; ++warnings; break;
        case Outcome::kSkip: break;
        }
        Out(std::wstring(word) + L" " + line.id + L": " + line.Shown());
    }
    if (!closing) return;
    std::wstring count = std::to_wstring(passed) + L" passed, " + std::to_wstring(failed) + L" failed";
    if (warnings) count += L", " + std::to_wstring(warnings) + L" warnings";
    Out(count);
}

}  // namespace host
