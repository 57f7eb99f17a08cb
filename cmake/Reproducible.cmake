# Reproducible binaries: two builds of the same sources, in any two folders and at any two
# times, give the same bytes.
#
# - The build time: SOURCE_DATE_EPOCH from the environment, else the commit time of the
#   checkout (git), is the only time that reaches the outputs (ZUMMER_SOURCE_DATE_EPOCH, for
#   file times in packages too). widl writes the current time into the type library and knows
#   no SOURCE_DATE_EPOCH, so it runs under faketime, frozen at that time, in UTC.
# - No link timestamp in the PE headers and the export directory.
# - No build folders in the binaries: source and build paths are rewritten in __FILE__ and in
#   debug information.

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
if(NOT ZUMMER_FAKETIME)
  message(FATAL_ERROR "faketime not found: install the faketime package (scripts/bootstrap)")
endif()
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
set(ZUMMER_FROZEN_TIME ${CMAKE_COMMAND} -E env TZ=UTC ${ZUMMER_FAKETIME} -f "${ZUMMER_SOURCE_DATE}")

add_link_options(-Wl,--no-insert-timestamp)
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)
