#include "module.h"

#include <atomic>
#include <climits>

#include "type_info.h"
#include "zummer_mod.h"

namespace zummer::Module {
namespace {

// The live-object count holds kReleasing while CanUnload gives back what the module keeps for
// its objects: no object can be born in that moment, so none can use what is being released.
constexpr LONG kReleasing = LONG_MIN;

std::atomic<HMODULE> handle{nullptr};
std::atomic<LONG> objects{0};
std::atomic<LONG> locks{0};

}  // namespace

void SetHandle(HMODULE module) { handle.store(module); }
HMODULE Handle() {
    HMODULE module = handle.load();
    return module ? module : GetModuleHandleW(nullptr);
}

void ObjectCreated() {
    LONG count = objects.load();
    for (;;) {
        if (count == kReleasing) {  // a DllCanUnloadNow on another thread is releasing: wait for it
            SwitchToThread();
            count = objects.load();
        } else if (objects.compare_exchange_weak(count, count + 1)) {
            return;
        }
    }
}

void ObjectDestroyed() { --objects; }  // an object lives, so the count is never kReleasing here
void Lock() { ++locks; }
void Unlock() { --locks; }

bool CanUnload() {
    if (locks.load() != 0) return false;
    LONG none = 0;
    if (!objects.compare_exchange_strong(none, kReleasing)) return false;
    // No object lives on any thread, so every thread's copy of the module state is empty (a
    // thread's last object empties its connection) and nobody holds the type information.
    ReleaseTypeInfo();
    ZummerMod::Discard();
    objects.store(0);
    return true;
}

}  // namespace zummer::Module
