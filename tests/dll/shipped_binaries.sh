#!/usr/bin/env bash
# shipped_binaries.sh OBJDUMP BITS DLL EXE: the shipped Zummer.dll and addin-host.exe as the
# linker left them, read with objdump -p (GNU objdump or llvm-objdump, whose texts differ): the
# machine of the build, imports of system DLLs only, and for the DLL its four entry points, no
# debug sections and at most 64 KiB. What GNU ld and lld write differently and Windows does not
# look at (the PE checksum, the export table's ordinal base and unnamed slots) is not checked.
set -uo pipefail
objdump=$1 bits=$2 dll=$3 exe=$4
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# GNU objdump names the image pei-*, llvm-objdump coff-*; both print the optional header's magic.
case $bits in
  32) format='(pei|coff)-i386' magic=010b ;;
  64) format='(pei|coff)-x86-64' magic=020b ;;
  *) echo "unknown bitness $bits"; exit 2 ;;
esac
system=" advapi32.dll kernel32.dll msvcrt.dll ole32.dll oleaut32.dll shell32.dll user32.dll version.dll "
# The C runtime is msvcrt.dll or, in a build for the Universal C Runtime, ucrtbase.dll and its
# api-ms-win-crt-* sets (part of Windows from 10 on, an update before): one of the two, never both.
is_ucrt() { [[ "$1" == ucrtbase.dll || "$1" == api-ms-win-crt-*.dll ]]; }

for file in "$dll" "$exe"; do
  name=$(basename "$file")
  headers=$("$objdump" -p "$file") || { fail "$name: objdump cannot read it"; continue; }
  { grep -Eq "file format $format\$" <<<"$headers" && grep -Eq "^Magic\s+$magic\b" <<<"$headers"; } ||
    fail "$name: not a $bits-bit image: $(grep -m1 'file format' <<<"$headers"), $(grep -m1 '^Magic' <<<"$headers")"
  crts=()
  while read -r imported; do
    lower=${imported,,}
    if is_ucrt "$lower"; then
      crts+=(ucrt)
    elif [[ "$system" == *" $lower "* ]]; then
      [ "$lower" != msvcrt.dll ] || crts+=(msvcrt)
    else
      fail "$name imports $imported, which is not a system DLL"
    fi
  done < <(sed -n 's/^\s*DLL Name: //p' <<<"$headers")
  [[ " ${crts[*]:-} " == *" msvcrt "* && " ${crts[*]:-} " == *" ucrt "* ]] &&
    fail "$name imports two C runtimes, msvcrt.dll and the Universal C Runtime"
  "$objdump" -h "$file" | grep -q '\.debug' && fail "$name: has debug sections (not stripped)"
done

size=$(stat -c %s "$dll")
[ "$size" -le 65536 ] || fail "$(basename "$dll") is $size bytes, over 64 KiB"
# The exported names: GNU objdump lists them in its name pointer table ("[   0] Name"),
# llvm-objdump in its export table ("  1   0x1455  Name"), either whatever the ordinal base.
exports=$("$objdump" -p "$dll" |
          sed -En -e '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^\s*\[ *[0-9]+\] //p' \
                  -e '/^Export Table:/,/^$/s/^\s*[0-9]+\s+0x[0-9a-fA-F]+\s+(\S+)$/\1/p' |
          sort | tr '\n' ' ')
[ "$exports" = "DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer " ] ||
  fail "$(basename "$dll") exports: $exports"

[ "$failures" = 0 ] && echo "shipped binaries ($bits-bit): passed, Zummer.dll $size bytes"
exit "$failures"
