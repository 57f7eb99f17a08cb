#include "module_path.h"

namespace zummer {

PathBuffer::PathBuffer()
    : text_(static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, kPathCapacity * sizeof(wchar_t)))) {
    if (text_) text_[0] = L'\0';
}

PathBuffer::~PathBuffer() {
    if (text_) HeapFree(GetProcessHeap(), 0, text_);
}

HRESULT LoadableModulePath(HMODULE module, PathBuffer& path) {
    if (!path.allocated()) return E_OUTOFMEMORY;
    const DWORD length = GetModuleFileNameW(module, path.get(), kPathCapacity);
    if (length == 0) return HRESULT_FROM_WIN32(GetLastError());
    if (length >= kPathCapacity) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    if (length < MAX_PATH) return S_OK;

    // The short form may be written over the long one (GetShortPathNameW allows it). Where the
    // volume keeps no short names it is the long path again, and the caller's load decides.
    const DWORD shortLength = GetShortPathNameW(path.get(), path.get(), kPathCapacity);
    if (shortLength == 0 || shortLength >= kPathCapacity) {
        // Keep the long path: GetShortPathNameW may have failed before writing anything.
        if (GetModuleFileNameW(module, path.get(), kPathCapacity) != length)
            return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    }
    return S_OK;
}

}  // namespace zummer
