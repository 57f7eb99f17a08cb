// Registration of the class, its ProgID and the type library under HKEY_CLASSES_ROOT.
#pragma once

#include <windows.h>

namespace zummer {

HRESULT RegisterServer();
HRESULT UnregisterServer();

}  // namespace zummer
