/*
 * Runs the registration checks and then the contract checks on one target, gathers their results
 * in a single Report and prints it once, as lines or as JSON. The registration found by the first
 * step feeds the second. While they run, file-level pointers let the crash hook print what has
 * been gathered so far.
 */
#include "check.h"

#include "check_json.h"
#include "check_object.h"
#include "check_registration.h"
#include "check_report.h"
#include "guard.h"

namespace host {
namespace {

// For the crash report: the lines so far.
Report* report;
const std::wstring* checked;
bool json;

void PrintOnCrash(int exit, const std::wstring& line) {
    if (!report) return;
    if (json)
        PrintJson(*checked, *report, exit, line);
    else
        report->Print(false);
}

// What the registration checks found of where the target leads.
void Resolve(const Registration& reg, Report& results) {
    Resolution& resolved = results.Resolved();
    if (reg.haveClass) resolved.clsid = GuidText(reg.clsid);
    // Without an effective entry only the class, if there is one, is filled in.
    if (!reg.effective) return;
    const ClassEntry& entry = *reg.effective;
    resolved.file = entry.server;
    resolved.classes = entry.source.store == Store::kUser      ? L"user"
                       : entry.source.store == Store::kMachine ? L"machine"
                                                               : L"private";
    const std::wstring view = ViewName(entry.source.view ? entry.source.view : kOwnView);
    resolved.view = view.substr(0, view.find(L' '));  // "64-bit view" -> "64-bit"
    const std::wstring key = L"CLSID\\" + resolved.clsid;
    for (const auto& fact : {std::make_pair(L"reg.server", L"InprocServer32"),
                             std::make_pair(L"reg.threading", L"ThreadingModel"),
                             std::make_pair(L"reg.typelib", L"TypeLib")})
        results.Source(fact.first, {fact.second, resolved.classes, resolved.view,
                                    key + (fact.second == std::wstring(L"TypeLib") ? L"\\TypeLib" : L"\\InprocServer32")});
}

}  // namespace

int RunCheck(const std::wstring& name, Tracer& trace, bool asJson) {
    Report results;
    report = &results;
    checked = &name;
    json = asJson;
    SetCrashReport(PrintOnCrash);
    const Registration reg = CheckRegistration(name, results, trace);
    Resolve(reg, results);
    int code = CheckContract(name, reg, results, trace);
    // A more specific code from CheckContract stands; only kExitOk gives way to a failed check.
    if (code == kExitOk && results.AnyFailed()) code = kExitCheckFailed;
    // The hook reads `results` through a pointer, so it must be gone before this function returns
    // and the report dies with it.
    SetCrashReport(nullptr);
    if (json)
        PrintJson(name, results, code, L"");
    else
        results.Print(true);
    return code;
}

}  // namespace host
