// ZummerMod: the module state, one copy per thread. It holds objConnection, the host
// connection shared by every ZummerDoc object on the thread, and counts the objects that
// were created on the thread, wherever they are released.
//
// A thread's connection is released on that thread only: by Done, with the thread's last
// object, when the thread's apartment ends (its last CoUninitialize) or when the thread ends.
// An apartment spy watches for that end; while a thread holds a connection or its spy, the
// module counts a lock (DllCanUnloadNow says S_FALSE), and the spy's registration holds a load
// reference on the DLL, so that a host's FreeLibrary regardless cannot unmap the code COM will
// call. That reference goes with the thread's last object, released on its own thread; where
// the apartment or the thread ends first, the DLL pins itself for the rest of the process.
#pragma once

#include <windows.h>
#include <oaidl.h>
#include "owners.h"

namespace zummer::ZummerMod {

// One thread's copy. It outlives its thread while objects created there refer to it.
struct ThreadState;

// The calling thread's objConnection, with a reference for the caller (null when empty).
ComPtr<IDispatch> Connection();

// Stores `obj` (may be null) in the calling thread's objConnection, releasing what it held.
void SetConnection(IDispatch* obj);

// Empties the calling thread's objConnection, releasing the reference it held.
void ClearConnection();

// A ZummerDoc object is born on the calling thread: its thread's state, with a reference for
// the object (null when no state can be made).
ThreadState* ObjectCreated();

// The object born on `home` is destroyed, on whichever thread. On its own thread the last
// object also empties the connection; elsewhere the connection is left for its own thread.
void ObjectDestroyed(ThreadState* home);

// DLL_THREAD_DETACH: the calling thread ends; its connection, if any, is released.
void ThreadDetach();

// DLL_PROCESS_DETACH by FreeLibrary: gives the calling thread's state and the slot back.
void ProcessDetach();

}  // namespace zummer::ZummerMod
