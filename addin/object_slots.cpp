#include "object_slots.h"

namespace zummer::ObjectSlots {
namespace {

// A block of the heap, its slots after the header. The first block holds few slots (most hosts
// make a handful of objects) and stays; each further one holds twice as many as the one
// before, up to about 48 KiB, and all of them go once no slot is taken.
struct Block {
    Block* next;
};
constexpr SIZE_T kHeader = (sizeof(Block) + MEMORY_ALLOCATION_ALIGNMENT - 1) & ~SIZE_T(MEMORY_ALLOCATION_ALIGNMENT - 1);
constexpr SIZE_T kFirstSlots = 32;
constexpr SIZE_T kLargestBlock = 48 * 1024;

// A free slot keeps the next free one in its first bytes.
struct FreeSlot {
    FreeSlot* next;
};

// All of it under one lock: a slot is taken or given back in a few instructions.
SRWLOCK lock = SRWLOCK_INIT;
SIZE_T slotSize = 0;
Block* first = nullptr;
Block* further = nullptr;  // the newest first
FreeSlot* freeSlots = nullptr;
BYTE* unused = nullptr;  // the never-used end of the newest block
BYTE* unusedEnd = nullptr;
SIZE_T nextSlots = kFirstSlots;
SIZE_T taken = 0;

class Exclusive {
public:
    Exclusive() { AcquireSRWLockExclusive(&lock); }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;
    ~Exclusive() { ReleaseSRWLockExclusive(&lock); }
};

void FreeBlocks(Block* block) {
    while (block) {
        Block* next = block->next;
        HeapFree(GetProcessHeap(), 0, block);
        block = next;
    }
}

// Starts taking slots from the unused part of `block`, which holds `slots` of them.
void UseBlock(Block* block, SIZE_T slots) {
    unused = reinterpret_cast<BYTE*>(block) + kHeader;
    unusedEnd = unused + slots * slotSize;
}

}  // namespace

void* Take(SIZE_T size) {
    Exclusive hold;
    if (!slotSize) slotSize = (size < sizeof(FreeSlot) ? sizeof(FreeSlot) : size + sizeof(void*) - 1) & ~(sizeof(void*) - 1);
    void* slot = nullptr;
    if (freeSlots) {
        slot = freeSlots;
        freeSlots = freeSlots->next;
    } else {
        if (unused == unusedEnd) {
            auto* block = static_cast<Block*>(HeapAlloc(GetProcessHeap(), 0, kHeader + nextSlots * slotSize));
            if (!block) return nullptr;
            block->next = nullptr;
            if (first) {
                block->next = further;
                further = block;
            } else {
                first = block;
            }
            UseBlock(block, nextSlots);
            if (2 * nextSlots * slotSize <= kLargestBlock) nextSlots *= 2;
        }
        slot = unused;
        unused += slotSize;
    }
    ++taken;
    return slot;
}

void GiveBack(void* slot) {
    if (!slot) return;
    Exclusive hold;
    auto* free = static_cast<FreeSlot*>(slot);
    free->next = freeSlots;
    freeSlots = free;
    if (--taken != 0 || !further) return;
    // No object lives: the further blocks go, the first is used again from its start.
    FreeBlocks(further);
    further = nullptr;
    freeSlots = nullptr;
    UseBlock(first, kFirstSlots);
    nextSlots = 2 * kFirstSlots;
}

void FreeAll() {
    Exclusive hold;
    FreeBlocks(further);
    FreeBlocks(first);
    first = further = nullptr;
    freeSlots = nullptr;
    unused = unusedEnd = nullptr;
    nextSlots = kFirstSlots;
    taken = 0;
}

}  // namespace zummer::ObjectSlots
