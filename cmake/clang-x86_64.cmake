# Build for 64-bit Windows (x64) with Clang and lld, on mingw-w64's headers and CRT (msvcrt) and
# the C++ runtime of mingw-w64's posix-model GCC: its libstdc++, libgcc and winpthreads, found
# through that GCC driver (mingw-common.cmake), so that both compilers build against one library.
#
# Clang is ZUMMER_CLANG when given, else clang-19 (what scripts/bootstrap installs; Debian's plain
# `clang` may be an older one), else clang. Its LLVM tools (lld, llvm-windres, llvm-ar, ...) are
# taken from its own installation folder.
#
# 64-bit only: on 32-bit x86 Clang and GCC pass an empty class by value differently, so Clang-built
# code cannot call into GCC's 32-bit libstdc++ (the stack drifts).
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(ZUMMER_TRIPLE x86_64-w64-mingw32)
set(ZUMMER_COMPILER clang)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-common.cmake)

if(NOT ZUMMER_CLANG)
  find_program(ZUMMER_CLANG NAMES clang-19 clang)
  if(NOT ZUMMER_CLANG)
    message(FATAL_ERROR "Clang not found (looked for clang-19 and clang): install clang-19, "
                        "lld-19 and llvm-19 (scripts/bootstrap), or name it with -DZUMMER_CLANG=<path>.")
  endif()
endif()
get_filename_component(_zummer_clang_real "${ZUMMER_CLANG}" REALPATH)
get_filename_component(_zummer_llvm_bin "${_zummer_clang_real}" DIRECTORY)
get_filename_component(_zummer_clang_dir "${ZUMMER_CLANG}" DIRECTORY)
get_filename_component(_zummer_clang_name "${ZUMMER_CLANG}" NAME)
string(REGEX REPLACE "clang([^/]*)$" "clang++\\1" _zummer_clangxx "${_zummer_clang_name}")
set(CMAKE_C_COMPILER "${ZUMMER_CLANG}")
set(CMAKE_CXX_COMPILER "${_zummer_clang_dir}/${_zummer_clangxx}")
set(CMAKE_C_COMPILER_TARGET ${ZUMMER_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${ZUMMER_TRIPLE})
set(CMAKE_SYSROOT "${ZUMMER_MINGW_ROOT}")

foreach(_zummer_tool windres ar ranlib strip objdump nm)
  string(TOUPPER "${_zummer_tool}" _zummer_var)
  if(_zummer_tool STREQUAL "windres")
    set(_zummer_var RC_COMPILER)
  endif()
  find_program(CMAKE_${_zummer_var} NAMES llvm-${_zummer_tool} HINTS "${_zummer_llvm_bin}"
               NO_DEFAULT_PATH)
  if(NOT CMAKE_${_zummer_var})
    message(FATAL_ERROR "llvm-${_zummer_tool} not found beside ${_zummer_clang_real}: install "
                        "Clang's LLVM tools (Debian: llvm-19, lld-19).")
  endif()
endforeach()

# GCC's C++ headers, in the order its driver searches them (libstdc++'s, its target's, backward).
if(CMAKE_HOST_WIN32)
  set(_zummer_null NUL)
else()
  set(_zummer_null /dev/null)
endif()
execute_process(COMMAND "${ZUMMER_MINGW_GXX}" -E -x c++ -v -
                INPUT_FILE ${_zummer_null} OUTPUT_QUIET ERROR_VARIABLE _zummer_search
                RESULT_VARIABLE _zummer_result)
string(REGEX MATCH "#include <\\.\\.\\.> search starts here:[\r\n]+(.*)End of search list"
       _zummer_search "${_zummer_search}")
string(REGEX REPLACE "[\r\n]+" ";" _zummer_search "${CMAKE_MATCH_1}")
set(_zummer_cxx_includes "")
foreach(_zummer_dir IN LISTS _zummer_search)
  string(STRIP "${_zummer_dir}" _zummer_dir)
  if(_zummer_dir MATCHES "/c\\+\\+(/|$)")
    get_filename_component(_zummer_dir "${_zummer_dir}" REALPATH)
    string(APPEND _zummer_cxx_includes " -stdlib++-isystem \"${_zummer_dir}\"")
  endif()
endforeach()
if(NOT _zummer_result EQUAL 0 OR _zummer_cxx_includes STREQUAL "")
  message(FATAL_ERROR "No libstdc++ headers read from ${ZUMMER_MINGW_GXX} -v: is "
                      "its g++ installed?")
endif()

# -pthread: libstdc++ of the posix thread model needs winpthreads. -femulated-tls: thread-locals as
# GCC makes them (libstdc++'s own are emulated). -B: GCC's crtbegin.o and libgcc, whose crtbegin.o
# registers the unwind tables (without it no C++ exception is caught); -L for the link: libgcc,
# libgcc_eh (and on Debian libstdc++) live there too. -release: lld writes the PE checksum only
# when asked, GNU ld always (signing and removing the signature again rewrites it).
set(_zummer_flags "-pthread -femulated-tls -B\"${ZUMMER_MINGW_GCC_LIBDIR}\"")
set(CMAKE_C_FLAGS_INIT "${_zummer_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_zummer_flags}${_zummer_cxx_includes}")
set(_zummer_link "-fuse-ld=lld -L\"${ZUMMER_MINGW_GCC_LIBDIR}\" -Wl,-Xlink=-release")
string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " ${_zummer_link}")
string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " ${_zummer_link}")
