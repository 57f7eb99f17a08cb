// A DLL that imports a DLL of its own (dependency.dll), for checking where addin-host lets the
// loader look for it.
#include <windows.h>

extern "C" __declspec(dllimport) int DependencyMark();

extern "C" __declspec(dllexport) HRESULT WINAPI DllRegisterServer() { return DependencyMark() ? S_OK : E_FAIL; }
