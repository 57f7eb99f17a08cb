// Dispatch calls whose shape is wrong (or right, with arguments that must come back untouched),
// as a table: each row names what it sets.
//   MalformedCall{"label", member, {args}}.Named({0, 1}).Refused(DISP_E_PARAMNOTFOUND, text, 0)
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <functional>
#include <utility>
#include <vector>

#include "contract.h"

namespace test {

// The texts that the rows' refusals name.
using zummer::kErrArgumentType;
using zummer::kErrBadDispParams;
using zummer::kErrBadParamCount;
using zummer::kErrBadReference;
using zummer::kErrNoSuchMember;
using zummer::kErrParamNotFound;

struct MalformedCall {
    MalformedCall(const char* what, DISPID id, std::vector<VARIANT> arguments)
        : label(what), member(id), args(std::move(arguments)) {}

    const char* label;
    DISPID member;
    std::vector<VARIANT> args;  // as rgvarg holds them: the last argument first
    WORD flags = DISPATCH_METHOD;
    std::vector<DISPID> named;  // rgdispidNamedArgs
    UINT namedCount = ~0u;      // cNamedArgs, when it is not named.size()
    bool nullArgs = false;      // rgvarg null
    bool nullNamed = false;     // rgdispidNamedArgs null
    HRESULT hr = S_OK;
    UINT argError = ~0u;                  // ~0u: not set
    const wchar_t* description = nullptr;  // of the error object; null for a success

    MalformedCall& Flags(WORD f) { flags = f; return *this; }
    MalformedCall& Named(std::vector<DISPID> ids) { named = std::move(ids); return *this; }
    MalformedCall& NamedCount(UINT count) { namedCount = count; return *this; }
    MalformedCall& NullArgs() { nullArgs = true; return *this; }
    MalformedCall& NullNamed() { nullNamed = true; return *this; }
    MalformedCall& Refused(HRESULT result, const wchar_t* text, UINT arg = ~0u) {
        hr = result;
        description = text;
        argError = arg;
        return *this;
    }
};

// Makes each call on `dispatch` over a stale error object and checks its HRESULT, *puArgErr,
// the argument array byte for byte, and the error object: for a refusal one of `source` with
// the row's description, for a success the stale one left alone. `before` runs ahead of each
// call, `after` (the caller's own checks of what the arguments refer to) after it.
void RunMalformedCalls(IDispatch* dispatch, const std::vector<MalformedCall>& calls, const wchar_t* source,
                       const std::function<void()>& before, const std::function<void()>& after);

}  // namespace test
