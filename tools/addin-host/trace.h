// Runs each call of the host into the add-in through one place: it is timed, remembered (so a
// crash inside it can be named) and, with --trace, written to standard error as one line.
#pragma once

#include <string>

#include "host.h"
#include "text.h"

namespace host {

class Tracer {
public:
    explicit Tracer(bool enabled) : enabled_(enabled) {}

    // `call()` returns the HRESULT; `outputs()` describes what it delivered, when it succeeded.
    template <class Call, class Outputs>
    HRESULT Run(const std::wstring& what, Call&& call, Outputs&& outputs) {
        current_ = what;
        const LONGLONG start = Now();
        const HRESULT hr = call();
        const double ms = Milliseconds(Now() - start);
        current_.clear();
        if (enabled_) Line(what, hr, SUCCEEDED(hr) ? outputs() : std::wstring(), ms);
        return hr;
    }
    template <class Call>
    HRESULT Run(const std::wstring& what, Call&& call) {
        return Run(what, call, [] { return std::wstring(); });
    }

    // The call running now, or empty.
    static const std::wstring& Current() { return current_; }

private:
    static LONGLONG Now();
    static double Milliseconds(LONGLONG ticks);
    static void Line(const std::wstring& what, HRESULT hr, const std::wstring& outputs, double ms);

    bool enabled_;
    static std::wstring current_;
};

}  // namespace host
