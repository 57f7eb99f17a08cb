# Packaging values of this build, written at configure time to package/contract.wxi for the
# Windows Installer source (packaging/Zummer.wxs); scripts/package assembles the release.
#
# The registry entries of the packages are spelled from the same identity that DllRegisterServer
# and RegisterTypeLib use: the GUIDs from the IDL, the names and the type library's version
# from addin/contract.h. Nothing here repeats them. The package tests compare the packages'
# Registry tables with the registration table itself (tools/registry-entries).

# The products' UpgradeCode, shared by the x86 and the x64 package and by every version of both:
# fixed for good (administrators' detection rules name it; the README publishes it).
set(ZUMMER_UPGRADE_CODE 5B9C52A4-99A1-4670-8774-10BE264F8EB6)
set(ZUMMER_MANUFACTURER "Zummer developers")

file(READ ${CMAKE_SOURCE_DIR}/resources/AddIn.idl zummer_idl_text)
file(READ ${CMAKE_SOURCE_DIR}/addin/contract.h zummer_contract_text)

# The uuid(...) attribute that stands right before `<kind> <name>` in the IDL.
function(zummer_idl_uuid out kind name)
  string(REGEX MATCH "uuid\\(([0-9A-Fa-f-]+)\\)[^]]*\\][ \t\r\n]*${kind}[ \t\r\n]+${name}[ \t\r\n:{]"
         match "${zummer_idl_text}")
  if(NOT match)
    message(FATAL_ERROR "Package.cmake: no uuid for ${kind} ${name} in resources/AddIn.idl")
  endif()
  string(TOUPPER "${CMAKE_MATCH_1}" guid)
  set(${out} "{${guid}}" PARENT_SCOPE)
endfunction()

# The value of `inline constexpr <type> <name>[] = L"<text>";` or `... <name> = <number>;`.
function(zummer_contract_value out name)
  if("${zummer_contract_text}" MATCHES "constexpr[^;=]*[ \t]${name}(\\[\\])?[ \t]*=[ \t]*L?\"?([^\";]*)\"?;")
    set(${out} "${CMAKE_MATCH_2}" PARENT_SCOPE)
  else()
    message(FATAL_ERROR "Package.cmake: no ${name} in addin/contract.h")
  endif()
endfunction()

set(ZUMMER_TYPELIB_NAME AddIn)
set(ZUMMER_DOC_INTERFACE _ZummerDoc)
zummer_idl_uuid(ZUMMER_LIBID library ${ZUMMER_TYPELIB_NAME})
zummer_idl_uuid(ZUMMER_CLSID coclass ZummerDoc)
zummer_idl_uuid(ZUMMER_DOC_IID interface ${ZUMMER_DOC_INTERFACE})
zummer_contract_value(ZUMMER_PROGID kProgId)
zummer_contract_value(ZUMMER_THREADING_MODEL kThreadingModel)
zummer_contract_value(zummer_tl_major kTypeLibMajor)
zummer_contract_value(zummer_tl_minor kTypeLibMinor)
zummer_contract_value(ZUMMER_TYPELIB_LCID kTypeLibLcid)
# The type library's version key as RegisterTypeLib spells it: hexadecimal major.minor ("1b.0").
math(EXPR zummer_tl_major_hex "${zummer_tl_major}" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR zummer_tl_minor_hex "${zummer_tl_minor}" OUTPUT_FORMAT HEXADECIMAL)
string(REGEX REPLACE "^0x" "" zummer_tl_major_hex "${zummer_tl_major_hex}")
string(REGEX REPLACE "^0x" "" zummer_tl_minor_hex "${zummer_tl_minor_hex}")
set(ZUMMER_TYPELIB_VERSION_KEY "${zummer_tl_major_hex}.${zummer_tl_minor_hex}")

configure_file(${CMAKE_SOURCE_DIR}/packaging/contract.wxi.in ${CMAKE_BINARY_DIR}/package/contract.wxi
               @ONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/resources/AddIn.idl ${CMAKE_SOURCE_DIR}/addin/contract.h)

# This build's own archive: `cpack` in the build folder writes
# package/Zummer-<version>-win32.zip (or -win64) with the DLL, addin-host, the README and the
# licence. The release (both builds in one zip, and the two Windows Installer packages) comes
# from scripts/package.
install(FILES $<TARGET_FILE:Zummer> $<TARGET_FILE:addin-host> ${CMAKE_SOURCE_DIR}/README.md
              ${CMAKE_SOURCE_DIR}/LICENSE
        DESTINATION .)
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Zummer)
set(CPACK_PACKAGE_VENDOR "${ZUMMER_MANUFACTURER}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPACK_PACKAGE_FILE_NAME Zummer-${PROJECT_VERSION}-win64)
else()
  set(CPACK_PACKAGE_FILE_NAME Zummer-${PROJECT_VERSION}-win32)
endif()
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
include(CPack)
