#include "check.h"

#include "check_object.h"
#include "check_registration.h"
#include "check_report.h"
#include "guard.h"

namespace host {
namespace {

Report* report;  // for the crash report: the lines so far

void PrintOnCrash() { if (report) report->Print(false); }

}  // namespace

int RunCheck(const std::wstring& name, Tracer& trace) {
    Report results;
    report = &results;
    SetCrashReport(PrintOnCrash);
    const Registration reg = CheckRegistration(name, results, trace);
    const int code = CheckContract(name, reg, results, trace);
    results.Print(true);
    if (code != kExitOk) return code;
    return results.AnyFailed() ? kExitCheckFailed : kExitOk;
}

}  // namespace host
