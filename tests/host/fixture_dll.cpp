// A DLL that exports DllRegisterServer and nothing else of COM: no type library, no class.
// Built twice: one whose registration succeeds, one whose registration fails.
#include <windows.h>

extern "C" __declspec(dllexport) HRESULT WINAPI DllRegisterServer() { return FIXTURE_REGISTER_RESULT; }
