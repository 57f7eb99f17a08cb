// addin-host --check --json: the report as one JSON document, for fleets and build pipelines.
#pragma once

#include <string>

#include "check_report.h"

namespace host {

// Version of the document's layout: raised when a field changes meaning or goes.
inline constexpr int kJsonFormat = 1;

// Prints the document: the run's facts (tool, computer, user, elevation), the target and what
// it resolved to, every check of `report` and the counts. `ended` is the line of a run that
// ended early (a crash, a call that did not return), or empty.
void PrintJson(const std::wstring& target, const Report& report, int exit, const std::wstring& ended);

}  // namespace host
