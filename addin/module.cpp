#include "module.h"

#include <atomic>

namespace zummer::Module {
namespace {

std::atomic<HMODULE> handle{nullptr};

// Objects and locks share one count, so that DllCanUnloadNow reads them in one step: a use
// that passes from one kind to the other (an object whose Init takes a connection and then
// dies, a class object reference that creates an object and is then given back) can never
// fall between two reads of two counts.
std::atomic<LONG> uses{0};

}  // namespace

void SetHandle(HMODULE module) { handle.store(module); }
HMODULE Handle() {
    HMODULE module = handle.load();
    return module ? module : GetModuleHandleW(nullptr);
}

void ObjectCreated() { ++uses; }
void ObjectDestroyed() { --uses; }
LONG Lock() { return ++uses; }
LONG Unlock() { return --uses; }

bool CanUnload() { return uses.load() == 0; }

}  // namespace zummer::Module
