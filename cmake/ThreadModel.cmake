# zummer_require_posix_threads(<gcc> <hint>): stops the configure unless the GCC driver <gcc>
# says "Thread model: posix" (-v): libstdc++'s std::thread, std::mutex and call_once sit on
# winpthreads only in that model. <hint> (and any further arguments, joined) says what to do
# otherwise. Used by the mingw-w64 toolchain files (cross builds) and by the top CMakeLists.txt
# (MSYS2's GCC).
function(zummer_require_posix_threads gcc hint)
  string(CONCAT hint "${hint}" ${ARGN})
  execute_process(COMMAND "${gcc}" -v RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "Cannot run the GCC '${gcc}': ${result}")
  endif()
  string(REGEX MATCH "Thread model: [^\r\n]*" model "${out}")
  if(NOT model STREQUAL "Thread model: posix")
    message(FATAL_ERROR "${gcc} says '${model}'; Zummer needs a GCC of the posix thread model "
                        "(its libstdc++ threads on winpthreads). ${hint}")
  endif()
endfunction()
