# How long each group of the host tests may take, in the host tests' own build and in the clang-cl
# builds that run the same groups. Every --check of a DLL path runs the DLL's registration into the
# private key and removes it: on a loaded machine (two cores, four tests at once) the check groups
# take minutes, the 32-bit build's most.
function(zummer_host_group_timeout group out)
  if(group MATCHES "^check")
    set(${out} 1200 PARENT_SCOPE)
  else()
    set(${out} 300 PARENT_SCOPE)
  endif()
endfunction()
