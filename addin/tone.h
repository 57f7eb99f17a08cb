// The tone: KERNEL32's Beep(frequency, duration).
#pragma once

#include <windows.h>

namespace zummer {

// Sounds the tone and returns when the tone function returns; its result is ignored.
void SoundTone(DWORD frequency, DWORD duration);

// Test seam of the static library (not exported by the DLL): replaces the tone function for
// the calling process; null restores KERNEL32's Beep.
using ToneFunction = BOOL(WINAPI*)(DWORD frequency, DWORD duration);
void SetToneFunction(ToneFunction tone);

}  // namespace zummer
