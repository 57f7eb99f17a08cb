# Build for 64-bit Windows (x64) with mingw-w64's GCC of the posix thread model (found as
# mingw-common.cmake says).
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(ZUMMER_TRIPLE x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
