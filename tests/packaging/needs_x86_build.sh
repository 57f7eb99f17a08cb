#!/usr/bin/env bash
# needs_x86_build.sh COMMAND [ARG...]: runs COMMAND when the 32-bit build that the release packs
# beside this one ($ZUMMER_X86_BUILD) has been built; otherwise says so and exits 77 (skipped),
# as in a fresh clone where only the 64-bit build's workflow has run.
for file in bin/Zummer.dll bin/addin-host.exe package/contract.wxi; do
  if [ ! -f "$ZUMMER_X86_BUILD/$file" ]; then
    echo "skipped: the release packs the 32-bit build too, and $ZUMMER_X86_BUILD/$file is missing:" \
         "build it first (scripts/build win32, or cmake --workflow --preset win32)"
    exit 77
  fi
done
exec "$@"
