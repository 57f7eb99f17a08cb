// addin-host --check: a read-only conformance and installation check of an add-in, one line per
// check (ok, FAIL, warn, skip) and a closing count. Nothing is written to the registry or the
// disk; a DLL target is not registered, and no extension method is called nor property set.
#pragma once

#include <string>

#include "trace.h"

namespace host {

// Runs every check against TARGET (a ProgID, {CLSID} or DLL path) and returns the exit code:
// kExitOk, kExitCheckFailed, or the tool's code for why the object could not be had. With
// `json`, the report is one JSON document (check_json.h) instead of lines.
int RunCheck(const std::wstring& target, Tracer& trace, bool json);

}  // namespace host
