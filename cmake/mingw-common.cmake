# What the toolchain files share: a mingw-w64 GCC for ZUMMER_TRIPLE of the posix thread model
# (libstdc++'s threads, mutexes and call_once sit on winpthreads), the root of its headers and
# libraries as the only place to find libraries, headers and packages, the runtimes linked in.
#
# The GCC driver is ZUMMER_MINGW_GCC when given, else the C compiler given (CMAKE_C_COMPILER, GCC
# toolchains only), else found on PATH: Debian's posix-model driver `<triple>-gcc-posix` first (its
# plain `<triple>-gcc` is an alternative that may point to the win32 model), then `<triple>-gcc`
# (MSYS2 and most other distributions). Whichever it is, its thread model must be posix.
# A toolchain file that uses another compiler (Clang) sets ZUMMER_COMPILER before including this
# one and uses the GCC's folders for its C++ library only.
set(CMAKE_SYSTEM_NAME Windows)

if(NOT ZUMMER_COMPILER)
  set(ZUMMER_COMPILER gcc)
endif()

if(ZUMMER_MINGW_GCC)
  set(_zummer_gcc "${ZUMMER_MINGW_GCC}")
elseif(ZUMMER_COMPILER STREQUAL "gcc" AND CMAKE_C_COMPILER)
  set(_zummer_gcc "${CMAKE_C_COMPILER}")
else()
  find_program(_zummer_gcc_found NAMES ${ZUMMER_TRIPLE}-gcc-posix ${ZUMMER_TRIPLE}-gcc NO_CACHE)
  if(NOT _zummer_gcc_found)
    message(FATAL_ERROR "No mingw-w64 GCC for ${ZUMMER_TRIPLE} on PATH (looked for "
                        "${ZUMMER_TRIPLE}-gcc-posix and ${ZUMMER_TRIPLE}-gcc). Install it (Debian: "
                        "scripts/bootstrap; MSYS2: the mingw-w64 gcc package of the environment) or "
                        "name the driver with -DZUMMER_MINGW_GCC=<path>.")
  endif()
  set(_zummer_gcc "${_zummer_gcc_found}")
endif()
if(NOT IS_ABSOLUTE "${_zummer_gcc}")
  find_program(_zummer_gcc_path NAMES "${_zummer_gcc}" NO_CACHE)
  if(_zummer_gcc_path)
    set(_zummer_gcc "${_zummer_gcc_path}")
  endif()
endif()

execute_process(COMMAND "${_zummer_gcc}" -v RESULT_VARIABLE _zummer_result
                OUTPUT_VARIABLE _zummer_out ERROR_VARIABLE _zummer_out)
if(NOT _zummer_result EQUAL 0)
  message(FATAL_ERROR "Cannot run the mingw-w64 GCC '${_zummer_gcc}': ${_zummer_result}")
endif()
if(NOT _zummer_out MATCHES "Target: ${ZUMMER_TRIPLE}[\r\n]")
  string(REGEX MATCH "Target: [^\r\n]*" _zummer_target "${_zummer_out}")
  message(FATAL_ERROR "${_zummer_gcc} is no GCC for ${ZUMMER_TRIPLE} ('${_zummer_target}').")
endif()
include(${CMAKE_CURRENT_LIST_DIR}/ThreadModel.cmake)
zummer_require_posix_threads("${_zummer_gcc}"
    "On Debian install g++-mingw-w64-<arch>-posix and use ${ZUMMER_TRIPLE}-gcc-posix; or name one "
    "with -DZUMMER_MINGW_GCC=<path> (or CMAKE_C_COMPILER).")
set(ZUMMER_MINGW_GCC "${_zummer_gcc}" CACHE FILEPATH "mingw-w64 GCC driver (posix thread model)")

# Its folder of libgcc and crtbegin.o (Debian: /usr/lib/gcc/<triple>/<version>), and the root that
# holds mingw-w64's headers and import libraries (Debian: /usr/<triple>; MSYS2: the environment's
# folder), read from where the driver finds KERNEL32's import library.
execute_process(COMMAND "${ZUMMER_MINGW_GCC}" -print-libgcc-file-name
                OUTPUT_VARIABLE _zummer_libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(ZUMMER_MINGW_GCC_LIBDIR "${_zummer_libgcc}" DIRECTORY)
execute_process(COMMAND "${ZUMMER_MINGW_GCC}" -print-file-name=libkernel32.a
                OUTPUT_VARIABLE _zummer_kernel32 OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${_zummer_kernel32}" OR NOT EXISTS "${_zummer_kernel32}")
  message(FATAL_ERROR "${ZUMMER_MINGW_GCC} finds no libkernel32.a: is mingw-w64's CRT installed?")
endif()
get_filename_component(_zummer_kernel32 "${_zummer_kernel32}" REALPATH)
get_filename_component(_zummer_libdir "${_zummer_kernel32}" DIRECTORY)
get_filename_component(ZUMMER_MINGW_ROOT "${_zummer_libdir}" DIRECTORY)

# Its g++: beside it, of the same name (gcc-posix, g++-posix), else the triple's usual names there.
get_filename_component(_zummer_bindir "${ZUMMER_MINGW_GCC}" DIRECTORY)
get_filename_component(_zummer_name "${ZUMMER_MINGW_GCC}" NAME)
string(REGEX REPLACE "gcc([^/]*)$" "g++\\1" _zummer_gxx "${_zummer_name}")
find_program(ZUMMER_MINGW_GXX NAMES ${_zummer_gxx} ${ZUMMER_TRIPLE}-g++-posix ${ZUMMER_TRIPLE}-g++
             HINTS "${_zummer_bindir}" NO_DEFAULT_PATH NO_CACHE)
if(NOT ZUMMER_MINGW_GXX)
  message(FATAL_ERROR "No g++ beside ${ZUMMER_MINGW_GCC}: install mingw-w64's C++ compiler.")
endif()

if(ZUMMER_COMPILER STREQUAL "gcc")
  # g++, windres and strip of the same installation.
  set(CMAKE_C_COMPILER "${ZUMMER_MINGW_GCC}")
  if(NOT CMAKE_CXX_COMPILER)
    set(CMAKE_CXX_COMPILER "${ZUMMER_MINGW_GXX}")
  endif()
  # Plain names (windres, strip) only beside a plainly named gcc (MSYS2): elsewhere, such as in
  # /usr/bin, they are the build machine's own tools.
  foreach(_zummer_tool windres strip)
    string(TOUPPER "CMAKE_${_zummer_tool}" _zummer_var)
    if(_zummer_tool STREQUAL "windres")
      set(_zummer_var CMAKE_RC_COMPILER)
    endif()
    set(_zummer_names ${ZUMMER_TRIPLE}-${_zummer_tool})
    if(_zummer_name MATCHES "^gcc")
      list(APPEND _zummer_names ${_zummer_tool})
    endif()
    find_program(${_zummer_var} NAMES ${_zummer_names} HINTS "${_zummer_bindir}" NO_DEFAULT_PATH)
    find_program(${_zummer_var} NAMES ${ZUMMER_TRIPLE}-${_zummer_tool})
  endforeach()
endif()

set(CMAKE_FIND_ROOT_PATH "${ZUMMER_MINGW_ROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages (GTest) only of the target's root: never the build machine's own.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C and C++ runtimes (and winpthreads) are linked in: binaries import only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
