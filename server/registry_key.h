// An open registry key, closed when its owner goes.
#pragma once

#include <windows.h>

namespace zummer {

class UniqueKey {
public:
    UniqueKey() = default;
    UniqueKey(const UniqueKey&) = delete;
    UniqueKey& operator=(const UniqueKey&) = delete;
    ~UniqueKey() { if (key_) RegCloseKey(key_); }
    HKEY* put() { return &key_; }
    HKEY get() const { return key_; }
    void reset() {
        if (key_) RegCloseKey(key_);
        key_ = nullptr;
    }
private:
    HKEY key_ = nullptr;
};

// Whether `key` below `root` can be opened (in the registry view that `view` names, if any).
inline bool KeyExists(HKEY root, const wchar_t* key, REGSAM view = 0) {
    UniqueKey hkey;
    return RegOpenKeyExW(root, key, 0, KEY_QUERY_VALUE | view, hkey.put()) == ERROR_SUCCESS;
}

}  // namespace zummer
