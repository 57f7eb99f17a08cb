#include "tone.h"

#include <atomic>

namespace zummer {
namespace {
std::atomic<ToneFunction> replacement{nullptr};
}

void SoundTone(DWORD frequency, DWORD duration) {
    // Beep is called through the DLL's import table, where a caller can observe it.
    if (ToneFunction tone = replacement.load(std::memory_order_relaxed))
        tone(frequency, duration);
    else
        Beep(frequency, duration);
}

void SetToneFunction(ToneFunction tone) { replacement.store(tone, std::memory_order_relaxed); }

}  // namespace zummer
