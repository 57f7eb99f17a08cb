// addin-host: what the tool shows and how it ends, in one place.
#pragma once

#include <string>
#include <utility>

#include "owners.h"

namespace host {

using zummer::ComPtr;

// Exit codes: one per way a run can end, so that scripts can tell them apart.
enum Exit : int {
    kExitOk = 0,
    kExitUsage = 1,          // the command line is wrong
    kExitNotRegistered = 2,  // no such ProgID, class or file
    kExitNotComDll = 3,      // not a DLL, or no DllRegisterServer, type library or class in it
    kExitWrongBitness = 4,   // the DLL, or the class's only registration, is not for this tool's architecture
    kExitRegisterFailed = 5, // DllRegisterServer failed (or the classes root could not be redirected)
    kExitNotCreated = 6,     // the DLL would not load, or the class would not create an object
    kExitNotAddIn = 7,       // the object lacks IInitDone or ILanguageExtender
    kExitUnknownMethod = 8,  // FindMethod does not know the name
    kExitTooManyArgs = 9,    // more arguments than GetNParams allows
    kExitCallFailed = 10,    // a call of the contract returned a failure
    kExitCrashed = 11,       // the add-in raised an exception inside a call
    kExitCheckFailed = 12,   // --check: a check failed
    kExitTimedOut = 13,      // a call into the add-in did not return within the time limit
};

// A run that cannot go on: its exit code and one line for the user.
struct Failure {
    Exit code;
    std::wstring message;
};

// An argument with this prefix is passed as text, whatever follows ("text:440" is "440").
inline constexpr wchar_t kTextPrefix[] = L"text:";

// Names the connection object answers, called by the add-in late-bound.
inline constexpr wchar_t kRegisterProfileAs[] = L"RegisterProfileAs";
inline constexpr wchar_t kAddError[] = L"AddError";
inline constexpr DISPID kDispRegisterProfileAs = 1;
inline constexpr DISPID kDispAddError = 2;

// Moves the reference that `from` holds into `to`. Mingw's WRL adds a reference in Attach and
// copies in move assignment, which an add-in with a broken count cannot bear.
template <class T>
void Take(ComPtr<T>& to, ComPtr<T>&& from) {
    *to.ReleaseAndGetAddressOf() = from.Detach();
}

// The shared owners, by the names the tool uses.
using Bstr = zummer::UniqueBstr;
using Variant = zummer::UniqueVariant;
using SafeArray = zummer::UniqueSafeArray;
using zummer::BstrOf;
inline std::wstring Str(const Bstr& s) { return s.get() ? std::wstring(s.get(), s.length()) : std::wstring(); }

}  // namespace host
