// What a client of the registered class relies on, checked from outside as such a client sees it.
#pragma once

#include <windows.h>

#include <string>

namespace test {

// Creates the object by its ProgID, reads its type information (through IDispatch and through
// the registered type library) and calls it from another apartment through the marshaled
// _ZummerDoc. Returns "" when all of it works, else what failed. `loadedFrom`, when given,
// receives the file that COM loaded the DLL from.
std::wstring RegisteredClassFault(std::wstring* loadedFrom = nullptr);

// True when both paths name the same existing file.
bool SameFile(const std::wstring& a, const std::wstring& b);

}  // namespace test
