// Runs each call of the host into the add-in through one place: it is timed, guarded and named
// (so a crash inside it is reported as such) and, with --trace, written to standard error as one line.
#pragma once

#include <string>

#include "guard.h"
#include "host.h"
#include "text.h"

namespace host {

class Tracer {
public:
    explicit Tracer(bool enabled) : enabled_(enabled) {}

    // `call()` returns the HRESULT; `outputs()` describes what it delivered, when it succeeded.
    template <class Call, class Outputs>
    HRESULT Run(const std::wstring& what, Call&& call, Outputs&& outputs) {
        SetCurrentCall(what);
        const LONGLONG start = Now();
        const HRESULT hr = Guarded(call);
        const double ms = Milliseconds(Now() - start);
        SetCurrentCall(std::wstring());
        if (enabled_) Line(what, hr, SUCCEEDED(hr) ? outputs() : std::wstring(), ms);
        return hr;
    }
    template <class Call>
    HRESULT Run(const std::wstring& what, Call&& call) {
        return Run(what, call, [] { return std::wstring(); });
    }

    // A call into the add-in that is guarded and named like the others but never traced
    // (releases, the loader running its entry point).
    template <class Call>
    static void Quiet(const std::wstring& what, Call&& call) {
        SetCurrentCall(what);
        auto run = [&]() -> HRESULT { call(); return S_OK; };
        Guarded(run);
        SetCurrentCall(std::wstring());
    }

private:
    static LONGLONG Now();
    static double Milliseconds(LONGLONG ticks);
    static void Line(const std::wstring& what, HRESULT hr, const std::wstring& outputs, double ms);

    bool enabled_;
};

// COM on this thread while it lives. Ending COM may unload the add-in, which runs its code once
// more: the CoUninitialize is guarded and named as the calls into the add-in are.
class Apartment {
public:
    Apartment() : com_(COINIT_APARTMENTTHREADED) {}
    Apartment(const Apartment&) = delete;
    Apartment& operator=(const Apartment&) = delete;
    ~Apartment() {
        if (com_.initialized()) Tracer::Quiet(L"CoUninitialize()", [this] { com_.end(); });
    }
    bool started() const { return com_.initialized(); }

private:
    zummer::ComScope com_;
};

}  // namespace host
