# What both toolchain files share: Debian's mingw-w64 compilers for ZUMMER_TRIPLE (posix thread
# model), found in its own root, with the runtimes linked in.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER   ${ZUMMER_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZUMMER_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${ZUMMER_TRIPLE}-windres)
set(CMAKE_STRIP        ${ZUMMER_TRIPLE}-strip)

set(CMAKE_FIND_ROOT_PATH /usr/${ZUMMER_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# The C and C++ runtimes (and winpthreads) are linked in: binaries import only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
