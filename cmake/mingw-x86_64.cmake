# Cross-compile for 64-bit Windows (x64) with Debian's mingw-w64 (posix thread model).
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(ZUMMER_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
