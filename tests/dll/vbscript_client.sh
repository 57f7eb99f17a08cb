#!/usr/bin/env bash
# vbscript_client.sh WINE_RUN DLL SCRIPT [CSCRIPT...]
# Registers DLL through WINE_RUN's regsvr32, runs SCRIPT with cscript and checks what it printed.
# CSCRIPT is the command that starts cscript, default `WINE_RUN cscript` (the 32-bit one); for
# the 64-bit one in a win64 prefix, e.g. `/usr/lib/wine/wine64 'C:\windows\system32\cscript.exe'`
# with that prefix's WINEPREFIX in the environment.
set -euo pipefail
wine_run=$1 dll=$2 script=$3
shift 3
if [ $# -gt 0 ]; then cscript=("$@"); else cscript=("$wine_run" cscript); fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Wine's cscript reads a script in the ANSI code page: 1251 under a Russian locale, so that the
# Cyrillic literals arrive intact. glibc needs that locale compiled; a private copy will do.
iconv -f UTF-8 -t CP1251 "$script" >"$work/client.vbs"
if ! locale -a 2>/dev/null | grep -qix 'ru_RU.utf8'; then
  localedef -i ru_RU -f UTF-8 "$work/ru_RU.UTF-8" >/dev/null 2>&1 || true
  [ -d "$work/ru_RU.UTF-8" ] || { echo "vbscript_client: cannot make the ru_RU.UTF-8 locale (package locales)"; exit 1; }
  export LOCPATH="$work"
fi

"$wine_run" regsvr32 /s "$dll"
win_script=$("$wine_run" winepath -w "$work/client.vbs" | tr -d '\r')
out=$(LC_ALL=ru_RU.UTF-8 "${cscript[@]}" //nologo "$win_script" | tr -d '\r')
printf '%s\n' "$out"
expected='LoadProperties=-1
TermString=abc
TermString1=def
FindMethod=0 Long
FindMethodLower=-1
GetInfo=2000
GetInfoArray=2000,7
Extension=Zummer
MethodName=ok
GetNParams=2 Long
TermStringVariables=def|abc,def|1
DoneError=80004003|AddIn.ZummerDoc
CallAsProcError=8002000B|AddIn.ZummerDoc
TermStringFailed=8002000A|String|1'
if [ "$out" != "$expected" ]; then
  echo "vbscript_client: expected:"; printf '%s\n' "$expected"; exit 1
fi
