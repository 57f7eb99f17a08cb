// Process-wide state of the server: the module handle and the live-object and lock counts.
#pragma once

#include <windows.h>

namespace zummer::Module {

// The module whose file holds the type library and is registered; recorded by DllMain.
// Until set, the process's executable (a program that links the class in directly).
void SetHandle(HMODULE module);
HMODULE Handle();

void ObjectCreated();
void ObjectDestroyed();
void Lock();
void Unlock();

// True when no object lives and no lock is held. Then it also gives back what the module
// keeps for its objects (type information, per-thread slots); the next object takes it anew.
// Safe on any thread while others create objects: creation waits for the release to end.
bool CanUnload();

}  // namespace zummer::Module
