#!/usr/bin/env bash
# The clang-cl build's tests run its DLLs through programs of the GCC build of the same bitness,
# which this build cannot link (see the README's "Which tests run where"):
#   with_gcc_build.sh program GCC_BUILD NAME DLL DIR WINE_RUN
#       copies GCC_BUILD/bin/NAME.exe (and its addin-host.exe) and DLL into DIR/NAME and runs
#       the program there, where it loads the DLL beside it
#   with_gcc_build.sh host GCC_BUILD FIXTURES TEST_SCRIPT ARG...
#       copies the GCC build's fault add-ins (with and without a type library) into FIXTURES,
#       then runs TEST_SCRIPT ARG... with --tool naming the GCC build's addin-host.exe
# Where the GCC build lacks what is needed, it says what to build and exits 77 (skipped).
set -euo pipefail
mode=$1 gcc=$2
need() {
  for file in "$@"; do
    if [ ! -f "$gcc/$file" ]; then
      echo "skipped: needs $gcc/$file, from the GCC build of this bitness (scripts/build win32 win64)"
      exit 77
    fi
  done
}
case $mode in
program)
  name=$3 dll=$4 dir=$5 wine_run=$6
  need "bin/$name.exe"
  mkdir -p "$dir/$name"
  cp "$gcc/bin/$name.exe" "$dll" "$dir/$name/"
  # The version tests compare the DLL's version resource with that of addin-host beside it.
  [ ! -f "$gcc/bin/addin-host.exe" ] || cp "$gcc/bin/addin-host.exe" "$dir/$name/"
  exec "$wine_run" "$dir/$name/$name.exe"
  ;;
host)
  fixtures=$3 script=$4
  shift 4
  need bin/addin-host.exe tests/host/fixtures/fault_addin.dll tests/host/fixtures/no_typelib/fault_addin.dll
  cp "$gcc/tests/host/fixtures/fault_addin.dll" "$fixtures/"
  mkdir -p "$fixtures/no_typelib"
  cp "$gcc/tests/host/fixtures/no_typelib/fault_addin.dll" "$fixtures/no_typelib/"
  exec bash "$script" --tool "$gcc/bin/addin-host.exe" "$@"
  ;;
*)
  echo "with_gcc_build.sh: unknown mode $mode" >&2
  exit 2
  ;;
esac
