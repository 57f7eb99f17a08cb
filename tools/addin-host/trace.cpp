/*
 * Reads the performance counter, converts tick differences to milliseconds and writes each trace
 * line through Err.
 */
#include "trace.h"

#include <cwchar>

namespace host {

LONGLONG Tracer::Now() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

double Tracer::Milliseconds(LONGLONG ticks) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    // Computed in double so fractions survive: 25,000 ticks at 10,000,000 per second give 2.5 ms.
    return 1000.0 * static_cast<double>(ticks) / static_cast<double>(frequency.QuadPart);
}

void Tracer::Line(const std::wstring& what, HRESULT hr, const std::wstring& outputs, double ms) {
    wchar_t elapsed[32];
    swprintf(elapsed, 32, L"%.3f ms", ms);
    std::wstring line = L"trace: " + what + L" -> " + HresultCode(hr);
    // Empty after a failed call, since Run then skips outputs().
    if (!outputs.empty()) line += L", " + outputs;
    Err(line + L" [" + elapsed + L"]");
}

}  // namespace host
