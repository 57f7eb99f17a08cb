#!/usr/bin/env bash
# coexistence_test.sh WINE_RUN PREFIX WINE32 WINE64 BIN32 BIN64 SCRIPT
# Both builds registered at once in a 64-bit prefix (WINEPREFIX, else PREFIX), each by its own
# regsvr32: registering, re-registering or unregistering one leaves the other working from its
# own bitness (C++ client and cscript of that bitness); unregistering both leaves nothing.
# WINE32 and WINE64 start the 32-bit and the 64-bit system programs; WINE_RUN makes the prefix.
# Exit 77 (skipped) without the 32-bit build.
set -euo pipefail
wine_run=$1 wine32=$3 wine64=$4 bin32=$5 bin64=$6 script=$7
[ -f "$bin32/Zummer.dll" ] || { echo "coexistence: no 32-bit build in $bin32: skipped"; exit 77; }
export WINEPREFIX="${WINEPREFIX:-$2}"
case "${LC_ALL:-${LC_CTYPE:-${LANG:-}}}" in  # Wine needs a UTF-8 locale for non-ASCII paths
  *[Uu][Tt][Ff]-8* | *[Uu][Tt][Ff]8*) ;;
  *) export LC_ALL=C.UTF-8 ;;
esac
export WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=,winemenubuilder.exe=d}"
"$wine_run" cmd /c exit  # makes the prefix on first use

# The DLLs and the script go inside the prefix, under plain ASCII paths (Wine's marshaler reads
# the registered path through the ANSI code page).
place="$WINEPREFIX/drive_c/coexistence"
rm -rf "$place" && mkdir -p "$place/x86" "$place/x64"
cp "$bin32/Zummer.dll" "$place/x86/" && cp "$bin64/Zummer.dll" "$place/x64/" && cp "$script" "$place/client.vbs"
dll32='C:\coexistence\x86\Zummer.dll' dll64='C:\coexistence\x64\Zummer.dll' vbs='C:\coexistence\client.vbs'

out=$(mktemp) && trap 'rm -f "$out"' EXIT
failures=0
# check WHAT EXPECTED COMMAND...: runs a Windows program, which must exit 0 and print a line
# EXPECTED (Wine's cscript exits 0 when a script fails). The output goes through a file: Wine's
# helper processes would hold a pipe open.
check() {
  local what=$1 expected=$2 rc=0; shift 2
  "$@" >"$out" 2>&1 || rc=$?
  if [ "$rc" -eq 0 ] && { [ -z "$expected" ] || tr -d '\r' <"$out" | grep -qx -- "$expected"; }; then
    tr -d '\r' <"$out"
  else
    echo "FAILED: $what (exit $rc)"; tr -d '\r' <"$out"
    failures=$((failures + 1))
  fi
}
step() { echo "--- $*"; }
works32() {
  check "32-bit client" "32-bit client: works" "$wine32" "$bin32/coexistence_client.exe" works
  check "32-bit cscript" "TermString=def" "$wine32" 'C:\windows\syswow64\cscript.exe' //nologo "$vbs"
}
works64() {
  check "64-bit client" "64-bit client: works" "$wine64" "$bin64/coexistence_client.exe" works
  check "64-bit cscript" "TermString=def" "$wine64" 'C:\windows\system32\cscript.exe' //nologo "$vbs"
}
reg32() { check "32-bit regsvr32 $*" "" "$wine32" 'C:\windows\syswow64\regsvr32.exe' /s "$@" "$dll32"; }
reg64() { check "64-bit regsvr32 $*" "" "$wine64" 'C:\windows\system32\regsvr32.exe' /s "$@" "$dll64"; }

step "register both"; reg32; reg64; works32; works64
step "unregister the 32-bit build: the 64-bit one still works"; reg32 /u; works64
step "register the 32-bit build again"; reg32; works32; works64
step "re-register the 64-bit build"; reg64; works32; works64
step "unregister the 64-bit build: the 32-bit one still works"; reg64 /u; works32
step "register the 64-bit build again, re-register the 32-bit one"; reg64; reg32; works32; works64
step "unregister both"; reg32 /u; reg64 /u
check "32-bit view of what is left" "32-bit client: nothing left" "$wine32" "$bin32/coexistence_client.exe" absent
check "64-bit view of what is left" "64-bit client: nothing left" "$wine64" "$bin64/coexistence_client.exe" absent

if [ "$failures" -ne 0 ]; then echo "coexistence: $failures failures"; exit 1; fi
echo "coexistence: passed"
