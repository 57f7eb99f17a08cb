// Storage for ZummerDoc objects: slots of one size carved from larger blocks of the process
// heap, so that a live object costs its own bytes and no heap header of its own (a host may
// keep many thousands). Any thread may take or give back a slot: objects may be released on
// another thread than their own.
#pragma once

#include <windows.h>

namespace zummer::ObjectSlots {

// A slot of `size` bytes (the same size on every call), aligned for any object of that size;
// null when the heap has no memory.
void* Take(SIZE_T size);

// Gives a slot back. The blocks beyond the first go back to the heap once no slot is taken.
void GiveBack(void* slot);

// DLL_PROCESS_DETACH by FreeLibrary: every block goes back to the heap.
void FreeAll();

}  // namespace zummer::ObjectSlots
