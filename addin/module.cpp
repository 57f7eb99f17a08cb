#include "module.h"

#include <atomic>

#include "type_info.h"
#include "zummer_mod.h"

namespace zummer::Module {
namespace {
std::atomic<HMODULE> handle{nullptr};
std::atomic<LONG> objects{0};
std::atomic<LONG> locks{0};
}  // namespace

void SetHandle(HMODULE module) { handle.store(module); }
HMODULE Handle() {
    HMODULE module = handle.load();
    return module ? module : GetModuleHandleW(nullptr);
}

void ObjectCreated() { ++objects; }
void ObjectDestroyed() { --objects; }
void Lock() { ++locks; }
void Unlock() { --locks; }
LONG Objects() { return objects.load(); }
LONG Locks() { return locks.load(); }

bool CanUnload() {
    if (objects.load() != 0 || locks.load() != 0) return false;
    ReleaseTypeInfo();
    ZummerMod::Discard();
    return true;
}

}  // namespace zummer::Module
