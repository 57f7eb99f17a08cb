# Windows programs built here run under Wine, through build/<preset>/wine-run: in the build's private
# 64-bit prefix (never ~/.wine) unless WINEPREFIX names another one, as programs of this build's
# bitness. A 32-bit program there runs as on 64-bit Windows (WoW64: syswow64, the 32-bit registry
# view); a 64-bit one as a native program.
find_program(ZUMMER_WINE wine REQUIRED)
# Loader for the system programs of this build's bitness (regsvr32, cscript, reg): Debian's `wine`
# starts the 32-bit ones, its `wine64` loader (not on PATH) the 64-bit ones.
if(ZUMMER_BITS EQUAL 64)
  find_program(ZUMMER_WINE64 wine64 PATHS /usr/lib/wine REQUIRED)
  set(ZUMMER_WINE_SYSTEM ${ZUMMER_WINE64} CACHE FILEPATH "Wine loader of this build's bitness")
  # The 32-bit build of the same clone, for tests that need both builds in one prefix.
  set(ZUMMER_WIN32_BIN ${CMAKE_SOURCE_DIR}/build/win32/bin CACHE PATH "bin folder of the 32-bit build")
else()
  set(ZUMMER_WINE_SYSTEM ${ZUMMER_WINE} CACHE FILEPATH "Wine loader of this build's bitness")
endif()
set(ZUMMER_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix CACHE PATH "Private Wine prefix of this build")
configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-run.in ${CMAKE_BINARY_DIR}/wine-run
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE
               @ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)

# Every test of the calling folder runs inside the prefix fixture (the prefix made and its server
# started first, the server stopped after the last test) and sees this build's bitness and loader.
# Call it once at the top of each tests/ CMakeLists.txt; it acts when that folder is done.
function(zummer_wine_tests)
  cmake_language(DEFER CALL _zummer_wine_tests_now)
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
