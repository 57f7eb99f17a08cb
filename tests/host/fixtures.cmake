# The fixture DLLs that need no C++ library, built into ${FIXTURES} from this folder's sources:
# included by this folder and by the clang-cl test build (tests/msvc-standin).
set(_fixture_src ${CMAKE_CURRENT_LIST_DIR})
# DLLs that export DllRegisterServer and nothing else of COM: no type library, no class.
foreach(fixture IN ITEMS no_typelib:S_OK register_fails:E_ACCESSDENIED)
  string(REPLACE ":" ";" parts ${fixture})
  list(GET parts 0 name)
  list(GET parts 1 result)
  add_library(fixture_${name} SHARED ${_fixture_src}/fixture_dll.cpp)
  set_target_properties(fixture_${name} PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${FIXTURES})
  target_compile_definitions(fixture_${name} PRIVATE FIXTURE_REGISTER_RESULT=${result})
  zummer_undecorated_export(fixture_${name})
endforeach()

# A DLL whose import, dependency.dll, is built into a folder of its own.
add_library(dependency SHARED ${_fixture_src}/dependency.cpp)
set_target_properties(dependency PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${FIXTURES}/dependency)
add_library(needs_dependency SHARED ${_fixture_src}/needs_dependency.cpp)
set_target_properties(needs_dependency PROPERTIES PREFIX "" RUNTIME_OUTPUT_DIRECTORY ${FIXTURES})
target_link_libraries(needs_dependency PRIVATE dependency)
zummer_undecorated_export(needs_dependency)
