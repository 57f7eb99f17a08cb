#include "registry_views.h"

#include <cwchar>

#include "owners.h"

namespace zummer {
namespace {

// The full name of an open key ("\REGISTRY\MACHINE\SOFTWARE\Classes\CLSID"), through ntdll's
// NtQueryKey (KeyNameInformation), looked up at run time; false where it is missing or fails.
// Win32 has no call that tells which key a handle stands for, and under Wine the same path opened
// with and without a view flag, or in either view, can be different keys or one.
bool KeyName(HKEY key, wchar_t* name, ULONG capacity) {
    using QueryKey = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    const auto query = ntdll ? reinterpret_cast<QueryKey>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryKey")))
                             : nullptr;
    struct { ULONG length; wchar_t text[512]; } info;  // KEY_NAME_INFORMATION
    ULONG size = 0;
    constexpr int kKeyNameInformation = 3;
    if (!query || query(key, kKeyNameInformation, &info, sizeof(info), &size) != 0) return false;
    const ULONG length = info.length / sizeof(wchar_t);
    if (length >= capacity || length >= ARRAYSIZE(info.text)) return false;
    lstrcpynW(name, info.text, length + 1);
    return true;
}

// Capacity of a full key name as KeyName gives it.
constexpr ULONG kFullNameCapacity = 600;

// Whether the two open keys are one key; true where either name cannot be read (as on Windows).
bool SameKey(HKEY first, HKEY second) {
    wchar_t firstName[kFullNameCapacity], secondName[kFullNameCapacity];
    if (!KeyName(first, firstName, ARRAYSIZE(firstName)) || !KeyName(second, secondName, ARRAYSIZE(secondName)))
        return true;
    return lstrcmpiW(firstName, secondName) == 0;
}

// This build's own view, and the other one, named by their flags; the 64-bit build names the
// 32-bit view's keys by their path instead.
#ifdef _WIN64
constexpr REGSAM kOwnViewFlag = KEY_WOW64_64KEY;
constexpr REGSAM kOtherViewFlag = 0;
#else
constexpr REGSAM kOwnViewFlag = KEY_WOW64_32KEY;
constexpr REGSAM kOtherViewFlag = KEY_WOW64_64KEY;
#endif

// The other view's path of `key`.
wchar_t* OtherViewPath(wchar_t (&out)[kKeyCapacity + 16], const wchar_t* key) {
#ifdef _WIN64
    lstrcpyW(out, L"Wow6432Node\\");
    return lstrcatW(out, key);
#else
    return lstrcpyW(out, key);
#endif
}

}  // namespace

// Seen by opening CLSID with and without the flag of this build's own view: both must name the
// same key.
bool ViewFlagsStayInRoot() {
    UniqueKey plain, flagged;
    const bool plainOpen = RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ, plain.put()) == ERROR_SUCCESS;
    const bool flaggedOpen =
        RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ | kOwnViewFlag, flagged.put()) == ERROR_SUCCESS;
    if (plainOpen != flaggedOpen) return false;
    if (!plainOpen) return true;
    return SameKey(plain.get(), flagged.get());
}

wchar_t* CutLast(wchar_t* path) {
    wchar_t* last = wcsrchr(path, L'\\');
    if (!last) return nullptr;
    *last = L'\0';
    return last + 1;
}

// The 64-bit build names the other view by its path and needs no view flag to reach it.
OtherView::OtherView([[maybe_unused]] bool viewFlagsStayInRoot)
#ifdef _WIN64
    : reachable_(true) {}
#else
    : reachable_(viewFlagsStayInRoot) {}
#endif

bool OtherView::Has(const wchar_t* key) const {
    wchar_t path[kKeyCapacity + 16];
    return reachable_ && KeyExists(HKEY_CLASSES_ROOT, OtherViewPath(path, key), kOtherViewFlag);
}

bool OtherView::SharesKey(const wchar_t* key) const {
    wchar_t path[kKeyCapacity + 16];
    UniqueKey own, other;
    if (!reachable_ || RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_QUERY_VALUE, own.put()) != ERROR_SUCCESS ||
        RegOpenKeyExW(HKEY_CLASSES_ROOT, OtherViewPath(path, key), 0, KEY_QUERY_VALUE | kOtherViewFlag, other.put()) !=
            ERROR_SUCCESS)
        return reachable_;
    return SameKey(own.get(), other.get());
}

HRESULT OtherView::Delete(const wchar_t* key) const {
    wchar_t path[kKeyCapacity + 16];
    if (!Has(key)) return S_OK;
    OtherViewPath(path, key);
    // RegDeleteTreeW takes no view flag: open the parent in that view and delete below it.
    wchar_t* name = CutLast(path);
    UniqueKey parent;
    LONG error = RegOpenKeyExW(HKEY_CLASSES_ROOT, name ? path : L"", 0, KEY_READ | KEY_WRITE | DELETE | kOtherViewFlag,
                               parent.put());
    if (error == ERROR_SUCCESS) error = RegDeleteTreeW(parent.get(), name ? name : path);
    return error == ERROR_FILE_NOT_FOUND ? S_OK : HRESULT_FROM_WIN32(error);
}

}  // namespace zummer
