// ZummerMod: the module state, one copy per thread. It holds objConnection, the host
// connection shared by every ZummerDoc object on the thread, and the number of those objects
// (so that a connection left behind is released with the thread's last object).
#pragma once

#include <windows.h>
#include <oaidl.h>
#include "com_util.h"

namespace zummer::ZummerMod {

// The calling thread's objConnection, with a reference for the caller (null when empty).
ComPtr<IDispatch> Connection();

// Stores `obj` (may be null) in the calling thread's objConnection, releasing what it held.
void SetConnection(IDispatch* obj);

// Empties the calling thread's objConnection, releasing the reference it held.
void ClearConnection();

// A ZummerDoc object came to life / was destroyed on the calling thread.
void ObjectCreated();
void ObjectDestroyed();

// Gives the per-thread slots back to the process. Only when no object lives on any thread:
// then every thread's copy is empty, since a thread's last object empties its connection.
void Discard();

}  // namespace zummer::ZummerMod
