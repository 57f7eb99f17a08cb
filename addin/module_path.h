// The file path of the module, in the form the system's loaders accept.
#pragma once

#include <windows.h>

namespace zummer {

// Capacity, in characters, of every buffer that holds a file path: the longest path Windows knows.
inline constexpr DWORD kPathCapacity = 32768;

// A path buffer of kPathCapacity characters on the heap (the stack of a host's thread may be small).
class PathBuffer {
public:
    PathBuffer();
    PathBuffer(const PathBuffer&) = delete;
    PathBuffer& operator=(const PathBuffer&) = delete;
    ~PathBuffer();
    bool allocated() const { return text_ != nullptr; }
    wchar_t* get() { return text_; }
    const wchar_t* get() const { return text_; }
    DWORD length() const { return lstrlenW(text_); }
private:
    wchar_t* text_;
};

// The full path of `module`'s file as LoadLibrary and LoadTypeLib can open it: the path itself
// while it is shorter than MAX_PATH, else its short (8.3) form where the volume has one. Paths of
// MAX_PATH characters or more fail in type-library loading (Wine: TYPE_E_CANTLOADLIBRARY) and in
// most programs that COM may load the DLL into.
HRESULT LoadableModulePath(HMODULE module, PathBuffer& path);

}  // namespace zummer
