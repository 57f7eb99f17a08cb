// The process heap's busy blocks, headers included: what the heap has handed out (BSTRs, the
// platform's copies, objects). Shared by the tests and the benchmark, which need no googletest.
#pragma once

#include <windows.h>

namespace test {

inline SIZE_T HeapBusyBytes() {
    HANDLE heap = GetProcessHeap();
    SIZE_T busy = 0;
    HeapLock(heap);
    PROCESS_HEAP_ENTRY entry = {};
    while (HeapWalk(heap, &entry))
        if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) busy += entry.cbData + entry.cbOverhead;
    HeapUnlock(heap);
    return busy;
}

}  // namespace test
