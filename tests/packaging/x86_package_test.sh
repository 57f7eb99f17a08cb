#!/usr/bin/env bash
# The x86 package on 32-bit Windows: a silent install registers the class exactly as regsvr32
# does for the same file (FLAGS and HELPDIR apart, as on 64-bit Windows), the installed
# addin-host drives the installed DLL to the tone, and the uninstall leaves the prefix as it was;
# so does a per-user installation (ALLUSERS=, the form Wine honours) removed with the README's
# MSIINSTALLPERUSER=1.
source "$(dirname "$0")/lib.sh"

fresh_prefix package win32
before=$(listing)
msiexec /i "$(winpath "$MSI32")" /qn /norestart || fail "install: exit $?"
pf="$WINEPREFIX/drive_c/Program Files/Zummer"
for f in Zummer.dll addin-host.exe README.md LICENSE; do [ -f "$pf/$f" ] || fail "$f is not installed"; done
tone_through 'C:\Program Files\Zummer\Zummer.dll' \
  wine 'C:\Program Files\Zummer\addin-host.exe' "$PROGID" Гонгля 440 250
flush
ours "$WINEPREFIX/system.reg" > "$ZUMMER_WORK/package.txt"
[ -z "$(ours "$WINEPREFIX/user.reg")" ] || fail "a per-machine install wrote the user's classes"

fresh_prefix regsvr32 win32
mkdir -p "$WINEPREFIX/drive_c/Program Files/Zummer"
cp "$pf/Zummer.dll" "$WINEPREFIX/drive_c/Program Files/Zummer/"
run wine regsvr32 /s 'C:\Program Files\Zummer\Zummer.dll' || fail "regsvr32: exit $?"
flush
ours "$WINEPREFIX/system.reg" > "$ZUMMER_WORK/regsvr32.txt"
grep -q 'inprocserver32 | @ | C:\\Program Files\\Zummer\\Zummer.dll' "$ZUMMER_WORK/regsvr32.txt" || fail "regsvr32 registered nothing"
same() { grep -v -e '\\1b.0\\flags |' -e '\\1b.0\\helpdir |' "$1"; }
diff -u <(same "$ZUMMER_WORK/regsvr32.txt") <(same "$ZUMMER_WORK/package.txt") ||
  fail "the x86 package's registration differs from regsvr32's (- regsvr32, + package)"

export WINEPREFIX=$ZUMMER_WORK/package
msiexec /x "$(winpath "$MSI32")" /qn || fail "uninstall: exit $?"
diff <(echo "$before") <(listing) > "$ZUMMER_WORK/left.diff" || { cat "$ZUMMER_WORK/left.diff" >&2; fail "uninstall left the prefix changed"; }

note "per user"
msiexec /i "$(winpath "$MSI32")" /qn ALLUSERS= || fail "per-user install: exit $?"
flush
user_programs=$(ls -d "$WINEPREFIX"/drive_c/users/*/AppData/Local/Programs/Zummer 2>/dev/null | head -n1)
[ -n "$user_programs" ] && [ -f "$user_programs/Zummer.dll" ] || fail "per user: the DLL is not in the user's program folder"
[ -n "$(ours "$WINEPREFIX/user.reg")" ] && [ -z "$(ours "$WINEPREFIX/system.reg")" ] ||
  fail "per user: the class is not in the user's keys alone"
msiexec /x "$(winpath "$MSI32")" /qn MSIINSTALLPERUSER=1 || fail "per-user uninstall: exit $?"
diff <(echo "$before") <(listing) > "$ZUMMER_WORK/left.diff" || { cat "$ZUMMER_WORK/left.diff" >&2; fail "per-user uninstall left the prefix changed"; }
echo "x86 package: ok"
