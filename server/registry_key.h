// Registry questions of the server's own.
#pragma once

#include "owners.h"

namespace zummer {

// Whether `key` below `root` can be opened (in the registry view that `view` names, if any).
inline bool KeyExists(HKEY root, const wchar_t* key, REGSAM view = 0) {
    UniqueKey hkey;
    return RegOpenKeyExW(root, key, 0, KEY_QUERY_VALUE | view, hkey.put()) == ERROR_SUCCESS;
}

}  // namespace zummer
