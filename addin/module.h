// Process-wide state of the server: the module handle and the count of what keeps it in use.
#pragma once

#include <windows.h>

namespace zummer::Module {

// The module whose file holds the type library and is registered; recorded by DllMain.
// Until set, the process's executable (a program that links the class in directly).
void SetHandle(HMODULE module);
HMODULE Handle();

// Live objects and locks. A lock is a LockServer(TRUE), a reference to the class object, or a
// thread that holds a connection (and the apartment spy that releases it).
void ObjectCreated();
void ObjectDestroyed();
LONG Lock();
LONG Unlock();

// True when no object lives and no lock is held: COM may unload the DLL.
bool CanUnload();

}  // namespace zummer::Module
