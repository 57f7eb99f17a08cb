// Calls into the host's connection object, late-bound by name.
#pragma once

#include <windows.h>
#include <oaidl.h>

namespace zummer {

// Both fail with E_POINTER when the thread holds no connection, and otherwise with the host's
// own failure (the scode of a dispatch exception it raised); a failure has set the thread's
// error object.

// Posts RegisterProfileAs(profile name) on the calling thread's objConnection.
HRESULT RegisterProfile();

// Posts AddError(code, source, text, status) on the calling thread's objConnection.
HRESULT PostMessageToHost(short code, const wchar_t* text, short status);

}  // namespace zummer
