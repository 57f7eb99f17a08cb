# Where this build's Windows programs run, for the tests:
# - built on Windows (not a cross-compile): directly, as they are;
# - cross-built on Linux: under Wine, through build/<preset>/wine-run, in the build's private
#   64-bit prefix (never ~/.wine) unless WINEPREFIX names another one, as programs of this
#   build's bitness. A 32-bit program there runs as on 64-bit Windows (WoW64: syswow64, the
#   32-bit registry view); a 64-bit one as a native program. Without Wine's programs (wine,
#   wineserver, and for the 64-bit build Debian's wine64 loader) the build still configures
#   and builds; every test that runs a Windows program is then skipped.
#
# ZUMMER_NATIVE         ON when the build runs on Windows itself
# ZUMMER_WINE_FOUND     ON when Wine runs this build's programs (and the tests that need Wine itself)
# ZUMMER_CAN_RUN        ON when this build's Windows programs can run here (either of the two)
set(ZUMMER_NATIVE OFF)
set(ZUMMER_WINE_FOUND OFF)
if(CMAKE_HOST_WIN32 AND NOT CMAKE_CROSSCOMPILING)
  set(ZUMMER_NATIVE ON)
else()
  find_program(ZUMMER_WINE wine)
  find_program(ZUMMER_WINESERVER wineserver PATHS /usr/lib/wine)
  # Loader for the system programs of this build's bitness (regsvr32, cscript, reg): Debian's
  # `wine` starts the 32-bit ones, its `wine64` loader (not on PATH) the 64-bit ones.
  if(ZUMMER_BITS EQUAL 64)
    find_program(ZUMMER_WINE64 wine64 PATHS /usr/lib/wine)
    set(wine_system ${ZUMMER_WINE64})
  else()
    set(wine_system ${ZUMMER_WINE})
  endif()
  if(ZUMMER_WINE AND ZUMMER_WINESERVER AND wine_system)
    set(ZUMMER_WINE_FOUND ON)
  else()
    message(STATUS "Wine not found (wine, wineserver, and for 64-bit programs wine64): the DLL builds, "
                   "every test that runs a Windows program is skipped")
  endif()
endif()
if(ZUMMER_NATIVE OR ZUMMER_WINE_FOUND)
  set(ZUMMER_CAN_RUN ON)
else()
  set(ZUMMER_CAN_RUN OFF)
endif()

if(ZUMMER_WINE_FOUND)
  set(ZUMMER_WINE_SYSTEM ${wine_system} CACHE FILEPATH "Wine loader of this build's bitness")
  if(ZUMMER_BITS EQUAL 64)
    # The 32-bit build of the same clone, for tests that need both builds in one prefix.
    set(ZUMMER_WIN32_BIN ${CMAKE_SOURCE_DIR}/build/win32/bin CACHE PATH "bin folder of the 32-bit build")
  endif()
  set(ZUMMER_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Private Wine prefix of this build")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                  WORLD_READ WORLD_EXECUTE
                 @ONLY)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)
endif()

# Shell-script tests run with bash: Linux has it, and MSYS2; beside Visual Studio it may be
# missing (Git for Windows brings one).
find_program(ZUMMER_BASH bash)

# zummer_test(NAME <name> [NEEDS <need>...] [LABELS <label>...] COMMAND <command> [<arg>...])
# adds a test that runs where all it needs is there, and otherwise one that reports
# "skipped: ..." and exits with the skip code 77 (the test shows as skipped, not passed):
#   windows   runs this build's Windows programs (on Windows, or under Wine)
#   wine      needs Wine itself (its relay trace, winepath, msiexec, its loaders): label `wine`
#   shell     a bash script (COMMAND starts with the script; bash is put before it): label `shell`
function(zummer_test)
  cmake_parse_arguments(T "" "NAME" "NEEDS;LABELS;COMMAND" ${ARGN})
  set(missing "")
  set(labels ${T_LABELS})
  set(command ${T_COMMAND})
  foreach(need IN LISTS T_NEEDS)
    if(need STREQUAL "windows")
      if(NOT ZUMMER_CAN_RUN)
        list(APPEND missing "Wine to run Windows programs")
      endif()
    elseif(need STREQUAL "wine")
      list(APPEND labels wine)
      if(NOT ZUMMER_WINE_FOUND)
        list(APPEND missing "Wine")
      endif()
    elseif(need STREQUAL "shell")
      list(APPEND labels shell)
      if(NOT ZUMMER_BASH)
        list(APPEND missing "bash")
      else()
        list(PREPEND command ${ZUMMER_BASH})
      endif()
    else()
      message(FATAL_ERROR "zummer_test(${T_NAME}): unknown need ${need}")
    endif()
  endforeach()
  if(missing)
    list(REMOVE_DUPLICATES missing)
    list(JOIN missing ", " missing)
    zummer_skipped_test(${T_NAME} "needs ${missing}")
  else()
    add_test(NAME ${T_NAME} COMMAND ${command})
  endif()
  if(labels)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${labels}")
  endif()
endfunction()

# zummer_skipped_test(<name> <reason>): a test that says why it is skipped and exits with 77.
function(zummer_skipped_test name reason)
  if(CMAKE_HOST_WIN32)
    add_test(NAME ${name} COMMAND cmd /c "echo skipped: ${reason}& exit 77")
  else()
    add_test(NAME ${name} COMMAND sh -c "echo \"skipped: $1\"; exit 77" sh "${reason}")
  endif()
  set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

# Under Wine, every test of the calling folder runs inside the prefix fixture (the prefix made
# and its server started first, the server stopped after the last test) and sees this build's
# bitness and loader. Call it once at the top of each tests/ CMakeLists.txt; it acts when that
# folder is done.
function(zummer_wine_tests)
  if(ZUMMER_WINE_FOUND)
    cmake_language(DEFER CALL _zummer_wine_tests_now)
  endif()
endfunction()
# zummer_wine_prefix_tests(): the tests that start the prefix's server before the Wine tests of
# this build and stop it after them (the zummer_wine fixture).
function(zummer_wine_prefix_tests)
  if(ZUMMER_WINE_FOUND)
    add_test(NAME wine_prefix_start COMMAND ${CMAKE_BINARY_DIR}/wine-run --start)
    add_test(NAME wine_prefix_stop COMMAND ${CMAKE_BINARY_DIR}/wine-run --stop)
    set_tests_properties(wine_prefix_start PROPERTIES FIXTURES_SETUP zummer_wine TIMEOUT 300)
    set_tests_properties(wine_prefix_stop PROPERTIES FIXTURES_CLEANUP zummer_wine TIMEOUT 60)
  endif()
endfunction()
function(_zummer_wine_tests_now)
  get_directory_property(tests TESTS)
  foreach(test IN LISTS tests)
    if(test MATCHES "^wine_prefix_(start|stop)$")
      continue()
    endif()
    set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED zummer_wine)
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
                 "ZUMMER_BITS=${ZUMMER_BITS}" "ZUMMER_WINE_SYSTEM=${ZUMMER_WINE_SYSTEM}")
  endforeach()
endfunction()
