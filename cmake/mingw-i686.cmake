# Build for 32-bit Windows (x86) with mingw-w64's GCC of the posix thread model (found as
# mingw-common.cmake says).
set(CMAKE_SYSTEM_PROCESSOR x86)
set(ZUMMER_TRIPLE i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)
