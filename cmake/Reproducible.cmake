# Reproducible binaries: two builds of the same sources, in any two folders and at any two
# times, give the same bytes.
#
# - The build time: SOURCE_DATE_EPOCH from the environment, else the commit time of the
#   checkout (git), is the only time that reaches the outputs (ZUMMER_SOURCE_DATE_EPOCH, for
#   file times in packages too). widl and midl write the current time into the type library
#   and know no SOURCE_DATE_EPOCH. Where faketime is installed (Debian), widl runs under it,
#   frozen at that time, in UTC. Elsewhere (Windows) the time is written into the finished type
#   library afterwards by cmake/typelib-time.py (Python 3), which gives the same bytes as
#   faketime; without Python either, the type library keeps the time it was made (a warning
#   says so) and only it differs between two builds.
# - No link timestamp in the PE headers and the export directory (GNU ld and lld:
#   --no-insert-timestamp; Visual C++: /Brepro, which writes a hash of the contents instead).
# - No build folders in the binaries: source and build paths are rewritten in __FILE__ and in
#   debug information (GCC and Clang: -ffile-prefix-map; Visual C++ 2022: /d1trimfile for
#   __FILE__, and no debug directory in Release, since it links without /DEBUG; a build with
#   debug information names its PDB without folders, /PDBALTPATH:%_PDB%).

if(NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  set(ZUMMER_SOURCE_DATE_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE ZUMMER_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE git_result ERROR_QUIET)
    if(NOT git_result EQUAL 0)
      set(ZUMMER_SOURCE_DATE_EPOCH "")
    endif()
    # A new commit or checkout configures again, so that the time follows the commit.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --absolute-git-dir
                    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                    OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    foreach(moved HEAD logs/HEAD)
      if(git_dir AND EXISTS "${git_dir}/${moved}")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${git_dir}/${moved}")
      endif()
    endforeach()
  endif()
endif()
if(NOT ZUMMER_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR "No build time: set SOURCE_DATE_EPOCH (seconds since 1970, UTC) or build "
                      "from a git checkout. Got '${ZUMMER_SOURCE_DATE_EPOCH}'.")
endif()

find_program(ZUMMER_FAKETIME faketime)
# string(TIMESTAMP) reads SOURCE_DATE_EPOCH: the epoch as UTC text for faketime.
set(saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
set(ENV{SOURCE_DATE_EPOCH} ${ZUMMER_SOURCE_DATE_EPOCH})
string(TIMESTAMP ZUMMER_SOURCE_DATE "%Y-%m-%d %H:%M:%S" UTC)
if(saved_epoch STREQUAL "")
  unset(ENV{SOURCE_DATE_EPOCH})
else()
  set(ENV{SOURCE_DATE_EPOCH} "${saved_epoch}")
endif()
# Outputs stamped with the build time depend on this file, rewritten only when the time changes.
set(ZUMMER_SOURCE_DATE_FILE ${CMAKE_BINARY_DIR}/source-date-epoch)
file(CONFIGURE OUTPUT ${ZUMMER_SOURCE_DATE_FILE} CONTENT "${ZUMMER_SOURCE_DATE_EPOCH}\n")
# How the type library gets the build time: ZUMMER_FROZEN_TIME before the IDL compiler's command,
# or ZUMMER_STAMP_TYPELIB (followed by the .tlb and the time) after it.
set(ZUMMER_FROZEN_TIME "")
set(ZUMMER_STAMP_TYPELIB "")
if(ZUMMER_FAKETIME)
  set(ZUMMER_FROZEN_TIME ${CMAKE_COMMAND} -E env TZ=UTC ${ZUMMER_FAKETIME} -f "${ZUMMER_SOURCE_DATE}")
  message(STATUS "Type library time: ${ZUMMER_SOURCE_DATE} UTC, through faketime")
else()
  find_package(Python3 COMPONENTS Interpreter QUIET)
  if(Python3_Interpreter_FOUND)
    set(ZUMMER_STAMP_TYPELIB ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/typelib-time.py)
    message(STATUS "Type library time: ${ZUMMER_SOURCE_DATE} UTC, written into the type library after "
                   "it is made (no faketime here; cmake/typelib-time.py)")
  else()
    message(WARNING "Neither faketime nor Python 3 found: the type library keeps the time it is made, "
                    "so two builds of the same sources differ in it. Install Python 3 for a "
                    "reproducible type library.")
  endif()
endif()

if(MSVC)
  # cl names the sources with backslashes, as CMake passes them. The folders are given without a
  # final backslash, which would escape the closing quote of a quoted argument (a folder with
  # spaces): __FILE__ keeps the backslash, e.g. \addin\tone.cpp.
  file(TO_NATIVE_PATH "${CMAKE_SOURCE_DIR}" native_source_dir)
  file(TO_NATIVE_PATH "${CMAKE_BINARY_DIR}" native_binary_dir)
  add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:/Brepro>")
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")  # clang-cl: clang's own option
    add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:/clang:-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.>"
                        "$<$<COMPILE_LANGUAGE:C,CXX>:/clang:-ffile-prefix-map=${CMAKE_BINARY_DIR}=build>")
  else()
    add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:/d1trimfile:${native_source_dir}>")
    add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:/d1trimfile:${native_binary_dir}>")
  endif()
  add_link_options(/Brepro "$<$<CONFIG:Debug,RelWithDebInfo>:/PDBALTPATH:%_PDB%>")
else()
  add_link_options(-Wl,--no-insert-timestamp)
  add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
endif()
