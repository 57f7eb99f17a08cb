# cmake -DTOOL=<addin-host> -DDLL=<Zummer.dll> -DMACHINE=<ON|OFF> -P registry_cleanup.cmake
# After the tests that register on Windows: removes the DLL's registration for the user and,
# when the machine's was tested, the machine's; then the scratch copies of the DLL. Whatever is
# not there is fine: this undoes what a failed or ended test may have left.
execute_process(COMMAND "${TOOL}" --unregister-user "${DLL}" OUTPUT_QUIET ERROR_QUIET)
if(MACHINE)
  execute_process(COMMAND regsvr32 /s /u "${DLL}" OUTPUT_QUIET ERROR_QUIET)
  # The copies that tests register from (tests/support/shipped_dll.h, CopyIntoPrefix).
  foreach(copy IN ITEMS "C:/zummer-test/x86/Zummer.dll" "C:/zummer-test/x64/Zummer.dll")
    if(EXISTS "${copy}")
      execute_process(COMMAND regsvr32 /s /u "${copy}" OUTPUT_QUIET ERROR_QUIET)
    endif()
  endforeach()
  file(REMOVE_RECURSE "C:/zummer-test")
endif()
