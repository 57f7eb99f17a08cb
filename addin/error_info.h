// Error objects: every failure a member of ZummerDoc returns is described by an error object
// of its own on the calling thread (source the ProgID), so that a client never reads a stale
// one left by another call. A success leaves the thread's error object alone.
#pragma once

#include <windows.h>
#include <oaidl.h>

namespace zummer {

// Sets the calling thread's error object for failure `hr`: source the ProgID, `description`
// (one of the texts in contract.h). Returns `hr`.
HRESULT Fail(HRESULT hr, const wchar_t* description);

// `hr` unchanged; when it is a failure, described by `description` as Fail does.
inline HRESULT Reported(HRESULT hr, const wchar_t* description) {
    return FAILED(hr) ? Fail(hr, description) : hr;
}

// A call into the host came back as DISP_E_EXCEPTION with `exception`: runs its deferred
// fill-in, frees its texts and returns the host's own failure code (its scode, or an
// interface code made from its wCode). The error object carries the host's source and
// description; `description` stands in when the host gave none.
HRESULT FailFromHost(EXCEPINFO& exception, const wchar_t* description);

}  // namespace zummer
