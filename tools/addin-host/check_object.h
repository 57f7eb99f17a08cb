// addin-host --check: the object's half (obj.*, life.*, ext.*, thread.apartments): the add-in
// created and driven through its life cycle as the host does.
#pragma once

#include <string>

#include "check_registration.h"
#include "check_report.h"
#include "trace.h"

namespace host {

// The object's checks of TARGET, into `report`, after the registration's. Returns the tool's
// exit code when no add-in object could be had or driven, else kExitOk.
int CheckContract(const std::wstring& target, const Registration& reg, Report& report, Tracer& trace);

}  // namespace host
