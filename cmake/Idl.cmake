# IDL -> type library, C++ declarations and GUID definitions, through widl.
find_program(ZUMMER_WIDL NAMES ${ZUMMER_TRIPLE}-widl widl REQUIRED)
set(ZUMMER_IDL_INCLUDE /usr/include/wine/wine/windows CACHE PATH "Folder holding oaidl.idl (libwine-dev)")
# Each bitness gets its own type library platform (SYS_WIN32 or SYS_WIN64) and Wine's stdole2.tlb of
# that bitness.
if(ZUMMER_BITS EQUAL 64)
  set(ZUMMER_WIDL_TARGET --win64)
  set(ZUMMER_STDOLE_DIR /usr/lib/x86_64-linux-gnu/wine/x86_64-windows CACHE PATH "Folder holding stdole2.tlb (wine64)")
else()
  set(ZUMMER_WIDL_TARGET --win32)
  set(ZUMMER_STDOLE_DIR /usr/lib/i386-linux-gnu/wine/i386-windows CACHE PATH "Folder holding stdole2.tlb (wine32)")
endif()
if(NOT EXISTS ${ZUMMER_IDL_INCLUDE}/oaidl.idl)
  message(FATAL_ERROR "oaidl.idl not found in ${ZUMMER_IDL_INCLUDE}: install libwine-dev (scripts/bootstrap)")
endif()
set(ZUMMER_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${ZUMMER_GENERATED_DIR})

# zummer_widl(<idl file> <kind:-t|-h|-u> <output> DEPENDS ...)
function(zummer_widl idl flag output)
  cmake_parse_arguments(W "" "" "DEPENDS" ${ARGN})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${ZUMMER_FROZEN_TIME} ${ZUMMER_WIDL} ${ZUMMER_WIDL_TARGET} -I${ZUMMER_IDL_INCLUDE} -I${CMAKE_SOURCE_DIR}/resources
            -L${ZUMMER_STDOLE_DIR} ${flag} -o ${output} ${idl}
    DEPENDS ${idl} ${W_DEPENDS} ${ZUMMER_SOURCE_DATE_FILE}
    COMMENT "widl ${flag} ${output}"
    VERBATIM)
endfunction()
