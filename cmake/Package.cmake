# Release archive: `cpack` in the build folder (or scripts/package) writes
# package/Zummer-<version>-win32.zip with the DLL, addin-host, the README and the licence.
install(FILES $<TARGET_FILE:Zummer> $<TARGET_FILE:addin-host> ${CMAKE_SOURCE_DIR}/README.md
              ${CMAKE_SOURCE_DIR}/LICENSE
        DESTINATION .)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Zummer)
set(CPACK_PACKAGE_VENDOR "Zummer developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME Zummer-${PROJECT_VERSION}-win32)
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
include(CPack)
