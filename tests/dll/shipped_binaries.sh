#!/usr/bin/env bash
# shipped_binaries.sh OBJDUMP BITS DLL EXE: the shipped Zummer.dll and addin-host.exe as the
# linker left them, read with objdump -p: the machine of the build, imports of system DLLs
# only, and for the DLL its four entry points, no debug sections and at most 64 KiB.
set -uo pipefail
objdump=$1 bits=$2 dll=$3 exe=$4
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

case $bits in
  32) format=pei-i386 ;;
  64) format=pei-x86-64 ;;
  *) echo "unknown bitness $bits"; exit 2 ;;
esac
system=" advapi32.dll kernel32.dll msvcrt.dll ole32.dll oleaut32.dll shell32.dll user32.dll version.dll "

for file in "$dll" "$exe"; do
  name=$(basename "$file")
  headers=$("$objdump" -p "$file") || { fail "$name: objdump cannot read it"; continue; }
  grep -q "file format $format\$" <<<"$headers" || fail "$name: not $format: $(grep -m1 'file format' <<<"$headers")"
  while read -r imported; do
    [[ "$system" == *" ${imported,,} "* ]] || fail "$name imports $imported, which is not a system DLL"
  done < <(sed -n 's/^\s*DLL Name: //p' <<<"$headers")
  "$objdump" -h "$file" | grep -q '\.debug' && fail "$name: has debug sections (not stripped)"
done

size=$(stat -c %s "$dll")
[ "$size" -le 65536 ] || fail "$(basename "$dll") is $size bytes, over 64 KiB"
exports=$("$objdump" -p "$dll" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^\s*\[ *[0-9]*\] //p' | sort | tr '\n' ' ')
[ "$exports" = "DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer " ] ||
  fail "$(basename "$dll") exports: $exports"

[ "$failures" = 0 ] && echo "shipped binaries ($bits-bit): passed, Zummer.dll $size bytes"
exit "$failures"
