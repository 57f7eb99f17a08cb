# Test builds of the Visual C++ branch on Linux: clang-cl in Visual C++ mode, lld-link, llvm-rc,
# llvm-lib and llvm-mt (Debian: clang-tools-19, lld-19, llvm-19), over Wine's MSVC-compatible
# headers and PE import libraries (libwine-dev, and libwine-dev:i386 for x86), libc++'s headers
# (libc++-19-dev) and widl in midl's place. CMake takes clang-cl for MSVC, so `if(MSVC)` and the
# Visual C++ flags of the build files apply as written.
#
# Wine has no static C runtime: tests/msvc-standin holds a stand-in for the parts a Visual C++
# link needs, built here at configure time into <build>/msvc-standin with the import libraries
# the link reads. Such builds are for tests only; nothing of them is shipped.
#
# ZUMMER_CLANGCL_ARCH   x64 or x86 (the presets set it)
set(CMAKE_SYSTEM_NAME Windows)
if(NOT ZUMMER_CLANGCL_ARCH)
  set(ZUMMER_CLANGCL_ARCH x64)
endif()
if(ZUMMER_CLANGCL_ARCH STREQUAL "x64")
  set(CMAKE_SYSTEM_PROCESSOR AMD64)
  set(_standin_target x86_64-pc-windows-msvc)
  set(_standin_wine_arch x86_64-windows)
  set(_standin_multiarch x86_64-linux-gnu)
elseif(ZUMMER_CLANGCL_ARCH STREQUAL "x86")
  set(CMAKE_SYSTEM_PROCESSOR X86)
  set(_standin_target i686-pc-windows-msvc)
  set(_standin_wine_arch i386-windows)
  set(_standin_multiarch i386-linux-gnu)
else()
  message(FATAL_ERROR "ZUMMER_CLANGCL_ARCH is x64 or x86, not '${ZUMMER_CLANGCL_ARCH}'")
endif()
# The options a try_compile project of this toolchain needs too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZUMMER_CLANGCL_ARCH)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(_standin_missing "install clang-tools-19, lld-19, llvm-19, libc++-19-dev, libwine-dev and, for x86, libwine-dev:i386 (scripts/bootstrap)")
foreach(_standin_tool clang-cl lld-link llvm-rc llvm-lib llvm-mt llvm-nm llvm-ar)
  string(TOUPPER "ZUMMER_${_standin_tool}" _standin_var)
  string(REPLACE "-" "_" _standin_var "${_standin_var}")
  find_program(${_standin_var} NAMES ${_standin_tool}-19 ${_standin_tool})
  if(NOT ${_standin_var})
    message(FATAL_ERROR "${_standin_tool} not found: ${_standin_missing}")
  endif()
endforeach()
set(CMAKE_C_COMPILER "${ZUMMER_CLANG_CL}")
set(CMAKE_CXX_COMPILER "${ZUMMER_CLANG_CL}")
set(CMAKE_C_COMPILER_TARGET ${_standin_target})
set(CMAKE_CXX_COMPILER_TARGET ${_standin_target})
set(CMAKE_LINKER "${ZUMMER_LLD_LINK}")
set(CMAKE_RC_COMPILER "${ZUMMER_LLVM_RC}")
set(CMAKE_AR "${ZUMMER_LLVM_LIB}")
set(CMAKE_MT "${ZUMMER_LLVM_MT}")

find_path(ZUMMER_WINE_INCLUDE windows.h PATHS /usr/include/wine/wine/windows /usr/include/wine/windows NO_DEFAULT_PATH)
find_path(ZUMMER_WINE_CRT_INCLUDE stdio.h PATHS /usr/include/wine/wine/msvcrt /usr/include/wine/msvcrt NO_DEFAULT_PATH)
find_path(ZUMMER_LIBCXX_INCLUDE __config PATHS /usr/lib/llvm-19/include/c++/v1 NO_DEFAULT_PATH)
find_path(ZUMMER_WRL_INCLUDE wrl/client.h PATHS /usr/share/mingw-w64/include /usr/x86_64-w64-mingw32/include NO_DEFAULT_PATH)
find_file(ZUMMER_WINE_KERNEL32 libkernel32.a PATHS /usr/lib/${_standin_multiarch}/wine/${_standin_wine_arch} NO_DEFAULT_PATH)
foreach(_standin_var ZUMMER_WINE_INCLUDE ZUMMER_WINE_CRT_INCLUDE ZUMMER_LIBCXX_INCLUDE ZUMMER_WRL_INCLUDE ZUMMER_WINE_KERNEL32)
  if(NOT ${_standin_var})
    message(FATAL_ERROR "${_standin_var} not found: ${_standin_missing}")
  endif()
endforeach()
get_filename_component(_standin_wine_libs "${ZUMMER_WINE_KERNEL32}" DIRECTORY)
execute_process(COMMAND "${ZUMMER_CLANG_CL}" -print-resource-dir OUTPUT_VARIABLE _standin_resource
                OUTPUT_STRIP_TRAILING_WHITESPACE)

set(_standin_source "${CMAKE_CURRENT_LIST_DIR}/../tests/msvc-standin")
get_filename_component(_standin_source "${_standin_source}" ABSOLUTE)
# Headers in the order a Visual C++ installation has them: libc++ (with the stand-in's
# configuration first), the compiler's own, the C runtime's, the platform's. Only mingw-w64's
# wrl folder is taken from its headers (Wine 8 has none), through a folder that holds it alone.
set(_standin_flags "--target=${_standin_target} -nobuiltininc /FI\"${_standin_source}/include/standin_sdk.h\"")
foreach(_standin_dir "${_standin_source}/include" "${ZUMMER_LIBCXX_INCLUDE}" "${_standin_resource}/include"
                     "${ZUMMER_WINE_CRT_INCLUDE}" "${ZUMMER_WINE_INCLUDE}" "@STANDIN_BINARY@/wrl-include")
  string(APPEND _standin_flags " -imsvc \"${_standin_dir}\"")
endforeach()

get_property(_standin_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(_standin_in_try_compile)
  string(REPLACE "@STANDIN_BINARY@" "${CMAKE_BINARY_DIR}" _standin_flags "${_standin_flags}")
  set(CMAKE_C_FLAGS_INIT "${_standin_flags}")
  set(CMAKE_CXX_FLAGS_INIT "${_standin_flags}")
  return()
endif()

set(ZUMMER_MSVC_STANDIN "${CMAKE_BINARY_DIR}/msvc-standin")
set(_standin "${ZUMMER_MSVC_STANDIN}")
string(REPLACE "@STANDIN_BINARY@" "${_standin}" _standin_flags "${_standin_flags}")
file(REMOVE_RECURSE "${_standin}")
file(MAKE_DIRECTORY "${_standin}/lib" "${_standin}/wrl-include")
file(CREATE_LINK "${ZUMMER_WRL_INCLUDE}/wrl" "${_standin}/wrl-include/wrl" SYMBOLIC)

# Wine's import libraries under the names lld-link looks for (ole32.lib), but copies of three
# without the symbols that mislead a Visual C++ link: main and wmain in ucrtbase and msvcrt
# (lld-link would take a program's entry point from them), __chkstk in x64 kernel32 (Windows'
# kernel32 has none; ntdll's is the one).
file(GLOB _standin_imports "${_standin_wine_libs}/lib*.a")
foreach(_standin_import IN LISTS _standin_imports)
  get_filename_component(_standin_name "${_standin_import}" NAME_WE)
  string(REGEX REPLACE "^lib" "" _standin_name "${_standin_name}")
  set(_standin_lib "${_standin}/lib/${_standin_name}.lib")
  if(_standin_name STREQUAL "uuid")
    continue()  # made from the headers below
  elseif(_standin_name MATCHES "^(ucrtbase|msvcrt|kernel32)$")
    file(COPY_FILE "${_standin_import}" "${_standin_lib}")
    execute_process(COMMAND "${ZUMMER_LLVM_NM}" -A "${_standin_lib}" OUTPUT_VARIABLE _standin_symbols ERROR_QUIET)
    string(REGEX MATCHALL "[^\n]*: [0-9a-f]+ T _?_?(w?main|chkstk)\n" _standin_bad "${_standin_symbols}")
    foreach(_standin_line IN LISTS _standin_bad)
      string(REGEX REPLACE "^.*\\.lib:([^:]+):.*$" "\\1" _standin_member "${_standin_line}")
      execute_process(COMMAND "${ZUMMER_LLVM_AR}" d "${_standin_lib}" "${_standin_member}" RESULT_VARIABLE _standin_result)
      if(NOT _standin_result EQUAL 0)
        message(FATAL_ERROR "Cannot remove ${_standin_member} from ${_standin_lib}")
      endif()
    endforeach()
  else()
    file(CREATE_LINK "${_standin_import}" "${_standin_lib}" SYMBOLIC)
  endif()
endforeach()

# The static C runtime stand-in, as libcmt.lib (the library /MT names); oldnames.lib, which /MT
# names too, is empty: the sources use no old POSIX names; uuid.lib from uuid.c.
set(_standin_objects "")
foreach(_standin_c crt_startup dll_startup dllmain_stub exe_startup uuid)
  execute_process(COMMAND "${ZUMMER_CLANG_CL}" --target=${_standin_target} -nobuiltininc
                          -imsvc "${_standin_resource}/include" -imsvc "${ZUMMER_WINE_CRT_INCLUDE}"
                          -imsvc "${ZUMMER_WINE_INCLUDE}" /DWINE_UNICODE_NATIVE /D_ACRTIMP= /nologo /c /O1 /Gw /GS- /Zl /W3
                          "/Fo${_standin}/${_standin_c}.obj" -- "${_standin_source}/${_standin_c}.c"
                  RESULT_VARIABLE _standin_result OUTPUT_VARIABLE _standin_out ERROR_VARIABLE _standin_out)
  if(NOT _standin_result EQUAL 0)
    message(FATAL_ERROR "Cannot compile the stand-in ${_standin_c}.c:\n${_standin_out}")
  endif()
  list(APPEND _standin_objects "${_standin}/${_standin_c}.obj")
endforeach()
file(WRITE "${_standin}/empty.c" "")
execute_process(COMMAND "${ZUMMER_CLANG_CL}" --target=${_standin_target} /nologo /c /Zl
                        "/Fo${_standin}/empty.obj" -- "${_standin}/empty.c")
list(POP_BACK _standin_objects _standin_uuid)
execute_process(COMMAND "${ZUMMER_LLVM_LIB}" /nologo "/out:${_standin}/lib/libcmt.lib" ${_standin_objects} RESULT_VARIABLE _r1)
execute_process(COMMAND "${ZUMMER_LLVM_LIB}" /nologo "/out:${_standin}/lib/uuid.lib" "${_standin_uuid}" RESULT_VARIABLE _r3)
execute_process(COMMAND "${ZUMMER_LLVM_LIB}" /nologo "/out:${_standin}/lib/oldnames.lib" "${_standin}/empty.obj" RESULT_VARIABLE _r2)
if(NOT _r1 EQUAL 0 OR NOT _r2 EQUAL 0 OR NOT _r3 EQUAL 0)
  message(FATAL_ERROR "Cannot make the stand-in's libraries in ${_standin}/lib")
endif()

set(CMAKE_C_FLAGS_INIT "${_standin_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_standin_flags}")
set(CMAKE_RC_FLAGS_INIT "/I \"${ZUMMER_WINE_INCLUDE}\" /I \"${ZUMMER_WINE_CRT_INCLUDE}\"")
# __chkstk and the memory functions that Visual C++'s runtime links in statically (memcpy,
# memset, memcmp) from ntdll.dll, which exports them and is never unloaded; the rest of the C
# library from ucrtbase.dll. The i386 import libraries carry no SafeSEH mark.
set(_standin_link "/LIBPATH:\"${_standin}/lib\" ntdll.lib ucrtbase.lib")
if(ZUMMER_CLANGCL_ARCH STREQUAL "x86")
  string(APPEND _standin_link " /SAFESEH:NO")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_standin_link}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_standin_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_standin_link}")
