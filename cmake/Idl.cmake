# IDL -> type library, C++ declarations and GUID definitions, through widl (mingw-w64's or Wine's)
# or midl (the Windows SDK's). Both give the same declarations: C++ classes for the interfaces
# and IID_/CLSID_/LIBID_ names for their GUIDs.
#
# ZUMMER_IDL_COMPILER  the compiler: midl first under Visual C++, widl first otherwise
# ZUMMER_IDL_INCLUDE   the folder of oaidl.idl: the C++ compiler's own include folders (the
#                      Windows SDK, MSYS2's mingw-w64 headers), Wine's as hints
# ZUMMER_STDOLE_DIR    the folder of stdole2.tlb of this build's bitness: Windows' System32 or
#                      SysWOW64, Wine's folders as hints
if(MSVC)
  set(idl_names midl ${ZUMMER_TRIPLE}-widl widl)
else()
  set(idl_names ${ZUMMER_TRIPLE}-widl widl midl)
endif()
find_program(ZUMMER_IDL_COMPILER NAMES ${idl_names} DOC "IDL compiler: widl or midl")
if(NOT ZUMMER_IDL_COMPILER)
  message(FATAL_ERROR "No IDL compiler found: neither widl nor midl is on PATH. Install widl (the "
                      "mingw-w64 tools, or Wine's development tools) or use midl from a Visual Studio "
                      "developer prompt (Windows SDK), or name one with -DZUMMER_IDL_COMPILER=<path>.")
endif()
get_filename_component(idl_name "${ZUMMER_IDL_COMPILER}" NAME_WE)
string(TOLOWER "${idl_name}" idl_name)
if(idl_name STREQUAL "midl")
  set(ZUMMER_IDL_KIND midl)
else()
  set(ZUMMER_IDL_KIND widl)
endif()

# The include folders that the C++ compiler searches by itself, then those of a developer
# prompt (INCLUDE), then Wine's.
set(idl_hints ${CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES} ${CMAKE_C_IMPLICIT_INCLUDE_DIRECTORIES})
if(DEFINED ENV{INCLUDE})
  file(TO_CMAKE_PATH "$ENV{INCLUDE}" include_env)
  list(APPEND idl_hints ${include_env})
endif()
find_path(ZUMMER_IDL_INCLUDE oaidl.idl
          HINTS ${idl_hints}
          PATHS /usr/include/wine/wine/windows /usr/include/wine/windows /usr/local/include/wine/windows
                /opt/wine-stable/include/wine/windows
          DOC "Folder holding oaidl.idl"
          NO_CMAKE_FIND_ROOT_PATH)
if(NOT ZUMMER_IDL_INCLUDE)
  message(FATAL_ERROR "oaidl.idl not found in the compiler's include folders nor Wine's: install the "
                      "IDL files of the Windows headers (the Windows SDK, or MSYS2's mingw-w64 headers) or "
                      "Wine's development files, or name the folder with -DZUMMER_IDL_INCLUDE=<folder>.")
endif()

# Each bitness gets its own type library platform (SYS_WIN32 or SYS_WIN64) and stdole2.tlb of
# that bitness: on 64-bit Windows the 64-bit one is in System32, the 32-bit one in SysWOW64.
file(TO_CMAKE_PATH "$ENV{SystemRoot}" system_root)
if(ZUMMER_BITS EQUAL 64)
  set(ZUMMER_WIDL_TARGET --win64)
  set(ZUMMER_MIDL_TARGET /env x64)
  set(stdole_paths ${system_root}/System32 ${system_root}/Sysnative
                   /usr/lib/x86_64-linux-gnu/wine/x86_64-windows /usr/lib/wine/x86_64-windows
                   /usr/lib64/wine/x86_64-windows /usr/local/lib/wine/x86_64-windows
                   /opt/wine-stable/lib64/wine/x86_64-windows)
else()
  set(ZUMMER_WIDL_TARGET --win32)
  set(ZUMMER_MIDL_TARGET /env win32)
  set(stdole_paths ${system_root}/SysWOW64 ${system_root}/System32
                   /usr/lib/i386-linux-gnu/wine/i386-windows /usr/lib/wine/i386-windows
                   /usr/lib32/wine/i386-windows /usr/local/lib/wine/i386-windows
                   /opt/wine-stable/lib/wine/i386-windows)
endif()
list(FILTER stdole_paths EXCLUDE REGEX "^/(System32|SysWOW64|Sysnative)$")  # no SystemRoot
find_path(ZUMMER_STDOLE_DIR stdole2.tlb PATHS ${stdole_paths} DOC "Folder holding stdole2.tlb"
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT ZUMMER_STDOLE_DIR)
  message(FATAL_ERROR "stdole2.tlb (${ZUMMER_BITS}-bit) not found in Windows' system folders nor Wine's: "
                      "install Wine (its ${ZUMMER_BITS}-bit part) on Linux, or name the folder with "
                      "-DZUMMER_STDOLE_DIR=<folder>.")
endif()
message(STATUS "IDL: ${ZUMMER_IDL_COMPILER}, oaidl.idl in ${ZUMMER_IDL_INCLUDE}, stdole2.tlb in ${ZUMMER_STDOLE_DIR}")

set(ZUMMER_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${ZUMMER_GENERATED_DIR})

# zummer_idl_output(<idl file> <kind: TLB|HEADER|IIDS> <output> [DEPENDS ...]): one output of an
# IDL file (a type library, its C++ declarations, or its GUID definitions), made at build time.
# A type library gets the build time (cmake/Reproducible.cmake).
function(zummer_idl_output idl kind output)
  cmake_parse_arguments(W "" "" "DEPENDS" ${ARGN})
  get_filename_component(name "${output}" NAME)
  if(ZUMMER_IDL_KIND STREQUAL "midl")
    # midl makes every output in one run: the unwanted ones go to a folder of this output's own.
    set(scratch ${CMAKE_CURRENT_BINARY_DIR}/midl/${name})
    set(outputs /tlb ${scratch}/unused.tlb /h ${scratch}/unused.h /iid ${scratch}/unused_i.c
                /proxy ${scratch}/unused_p.c /dlldata ${scratch}/unused_dlldata.c)
    set(flag_TLB /tlb)
    set(flag_HEADER /h)
    set(flag_IIDS /iid)
    list(FIND outputs ${flag_${kind}} at)
    math(EXPR at "${at} + 1")
    list(REMOVE_AT outputs ${at})
    list(INSERT outputs ${at} ${output})
    set(command ${CMAKE_COMMAND} -E make_directory ${scratch}
        COMMAND ${ZUMMER_FROZEN_TIME} ${ZUMMER_IDL_COMPILER} /nologo ${ZUMMER_MIDL_TARGET} /W1
                /I ${ZUMMER_IDL_INCLUDE} /I ${CMAKE_SOURCE_DIR}/resources /I ${ZUMMER_STDOLE_DIR}
                /out ${scratch} ${outputs} ${idl})
  else()
    set(flag_TLB -t)
    set(flag_HEADER -h)
    set(flag_IIDS -u)
    set(command ${ZUMMER_FROZEN_TIME} ${ZUMMER_IDL_COMPILER} ${ZUMMER_WIDL_TARGET} -I${ZUMMER_IDL_INCLUDE}
        -I${CMAKE_SOURCE_DIR}/resources -L${ZUMMER_STDOLE_DIR} ${flag_${kind}} -o ${output} ${idl})
  endif()
  if(NOT flag_${kind})
    message(FATAL_ERROR "zummer_idl_output: kind ${kind} is none of TLB, HEADER, IIDS")
  endif()
  if(kind STREQUAL "TLB" AND ZUMMER_STAMP_TYPELIB)
    list(APPEND command COMMAND ${ZUMMER_STAMP_TYPELIB} ${output} ${ZUMMER_SOURCE_DATE_EPOCH})
  endif()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${command}
    DEPENDS ${idl} ${W_DEPENDS} ${ZUMMER_SOURCE_DATE_FILE}
    COMMENT "${idl_name} ${name}"
    VERBATIM)
endfunction()
