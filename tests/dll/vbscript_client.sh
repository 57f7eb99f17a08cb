#!/usr/bin/env bash
# vbscript_client.sh WINE_RUN DLL SCRIPT: registers DLL, runs SCRIPT with cscript, checks what it printed.
set -euo pipefail
wine_run=$1 dll=$2 script=$3
"$wine_run" regsvr32 /s "$dll"
out=$("$wine_run" cscript //nologo "$("$wine_run" winepath -w "$script" | tr -d '\r')" | tr -d '\r')
printf '%s\n' "$out"
expected=$'LoadProperties=-1\nTermString=abc\nTermString1=def'
if [ "$out" != "$expected" ]; then
  echo "vbscript_client: expected:"; printf '%s\n' "$expected"; exit 1
fi
