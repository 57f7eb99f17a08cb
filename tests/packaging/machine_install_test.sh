#!/usr/bin/env bash
# The x64 package on 64-bit Windows, per machine: a silent install puts both builds in place,
# 32-bit and 64-bit clients create the object by ProgID through their own build, "Apps and
# features" shows the product, and the uninstall leaves the prefix's registry and program
# folders as they were before the install. The x86 package is refused there, naming the x64 one.
source "$(dirname "$0")/lib.sh"

fresh_prefix machine win64
before=$(listing)

note "the x86 package is refused on 64-bit Windows"
refused "x86 package on win64" "$MSI32" 'C:\refused.log' "NOT VersionNT64" \
  "On 64-bit Windows install Zummer-$VERSION-x64.msi"
grep -q "LaunchConditions. Return value 0" "$WINEPREFIX/drive_c/refused.log" || fail "not refused by its launch condition"
[ "$(listing)" = "$before" ] || fail "the refused package left something behind"

note "silent install, per machine"
msiexec /i "$(winpath "$MSI64")" /qn /norestart || fail "install: exit $?"
pf="$WINEPREFIX/drive_c/Program Files/Zummer" pf86="$WINEPREFIX/drive_c/Program Files (x86)/Zummer"
unzip -q -o "$ZUMMER_RELEASE/Zummer-$VERSION.zip" -d "$ZUMMER_WORK/zip"
for f in Zummer.dll addin-host.exe; do
  cmp -s "$pf/$f" "$ZUMMER_WORK/zip/x64/$f" || fail "Program Files/Zummer/$f is not the 64-bit build's"
  cmp -s "$pf86/$f" "$ZUMMER_WORK/zip/x86/$f" || fail "Program Files (x86)/Zummer/$f is not the 32-bit build's"
done
cmp -s "$pf/README.md" "$ZUMMER_SOURCE/README.md" && cmp -s "$pf/LICENSE" "$ZUMMER_SOURCE/LICENSE" ||
  fail "README.md and LICENSE are not installed"

note "32-bit client: the tone through the installed 32-bit DLL, driven as the host does"
tone_through 'C:\Program Files (x86)\Zummer\Zummer.dll' \
  wine 'C:\Program Files (x86)\Zummer\addin-host.exe' "$PROGID" Гонгля 440 250
note "64-bit client: the same through the installed 64-bit DLL"
tone_through 'C:\Program Files\Zummer\Zummer.dll' \
  "$WINE64" 'C:\Program Files\Zummer\addin-host.exe' "$PROGID" Гонгля 440 250
note "addin-host --check: every check passes for both installed builds"
checks_pass wine 'C:\Program Files (x86)\Zummer\addin-host.exe'
checks_pass "$WINE64" 'C:\Program Files\Zummer\addin-host.exe'

note "one build registered for the user beside both of the machine's: the other build's --check"
# The user's TypeLib key hides the machine's whole key on Windows: the other build's type library
# entry is gone for this user. The line says what hides what, and its first mend works.
host32='C:\Program Files (x86)\Zummer\addin-host.exe' host64='C:\Program Files\Zummer\addin-host.exe'
dll32='C:\Program Files (x86)\Zummer\Zummer.dll' dll64='C:\Program Files\Zummer\Zummer.dll'
mkdir -p "$WINEPREFIX/drive_c/users/Public/zummer32" "$WINEPREFIX/drive_c/users/Public/zummer64"
cp "$pf86/Zummer.dll" "$WINEPREFIX/drive_c/users/Public/zummer32/"
cp "$pf/Zummer.dll" "$WINEPREFIX/drive_c/users/Public/zummer64/"
user32='C:\users\Public\zummer32\Zummer.dll' user64='C:\users\Public\zummer64\Zummer.dll'
# as BITS ARG...: the installed addin-host of that build; output in $said, exit code in $rc.
as() {
  local b=$1
  shift
  rc=0
  if [ "$b" = 32 ]; then said=$(run wine "$host32" "$@" 2>&1) || rc=$?
  else said=$(run "$WINE64" "$host64" "$@" 2>&1) || rc=$?; fi
}
# The IDs of the FAIL lines in $said, each followed by a space.
failed_ids() { sed -n 's/^FAIL \([a-z.]*\): .*/\1/p' <<<"$said" | tr '\n' ' '; }
# registered by | checked by | the user's DLL | the machine's DLL that the checking build needs
for pair in "64|32|$user64|$dll32" "32|64|$user32|$dll64"; do
  IFS='|' read -r by checker users needed <<<"$pair"
  as "$by" --register-user "$users"
  [ "$rc" = 0 ] || fail "$by-bit --register-user: exit $rc: $said"
  grep -Fq "warning: the user's TypeLib\\$LIBID that this wrote hides the machine's" <<<"$said" &&
    grep -Fq -- "--register-user $needed" <<<"$said" || fail "$by-bit --register-user: no warning that names the mend: $said"
  as "$checker" --check "$PROGID"
  failed=$(failed_ids)
  [ "$rc" = 12 ] && [ "$failed" = "reg.typelib " ] || fail "$checker-bit --check beside the $by-bit user's: exit $rc, FAIL $failed: $said"
  grep -Fq "the user's registration of the $by-bit build ($users) hides the machine's whole TypeLib\\$LIBID key" <<<"$said" &&
    grep -Fq -- "--register-user \"$needed\"" <<<"$said" && grep -Fq -- "--unregister-user \"$users\"" <<<"$said" ||
    fail "$checker-bit reg.typelib does not name what hides what and both mends: $said"
  # The first mend: this build registered for the user too.
  as "$checker" --register-user "$needed"
  as "$checker" --check "$PROGID"
  [ "$rc" = 0 ] || fail "$checker-bit --check once both are registered for the user: exit $rc: $said"
  as "$checker" --unregister-user "$needed"
  as "$by" --unregister-user "$users"
  [ "$rc" = 0 ] || fail "$by-bit --unregister-user: exit $rc: $said"
done
# Nothing is left of the user's registrations; the user's classes key itself, which every Windows
# has and --register-user made in this prefix, goes too, for the comparison after the uninstall.
left=$(run "$WINE64" reg query 'HKCU\Software\Classes' /s 2>/dev/null | grep '^HKEY' || true)
[ -z "$left" ] || fail "--unregister-user left keys in the user's classes: $left"
run "$WINE64" reg delete 'HKCU\Software\Classes' /f >/dev/null 2>&1 || true
checks_pass wine "$host32"
checks_pass "$WINE64" "$host64"

note "a file that the package installed, deleted: --check names the product and the repair that works"
mv "$pf/Zummer.dll" "$ZUMMER_WORK/Zummer64.dll"
as 64 --check "$PROGID"
failed=$(failed_ids)
[ "$rc" = 2 ] && [ "$failed" = "reg.server reg.typelib " ] || fail "--check of a deleted installed DLL: exit $rc, FAIL $failed: $said"
grep -q '^FAIL reg.server: .*repair Zummer ({[0-9A-F-]*}), which installed it' <<<"$said" || fail "no repair of the product named: $said"
# Wine's msiexec repairs only with REINSTALL=ALL and the installed package's cached copy.
repair=$(sed -n 's/^FAIL reg.server: .*msiexec \/i "\([^"]*\)" REINSTALL=ALL REINSTALLMODE=amus \/qn.*/\1/p' <<<"$said")
[ -n "$repair" ] || fail "the repair command is not the REINSTALL=ALL form with the cached package: $said"
msiexec /i "$repair" REINSTALL=ALL REINSTALLMODE=amus /qn || fail "the repair command: exit $?"
cmp -s "$pf/Zummer.dll" "$ZUMMER_WORK/Zummer64.dll" || fail "the repair did not restore Zummer.dll"
checks_pass "$WINE64" "$host64"

note "the README's --list samples are what the installed addin-host of each build prints"
# readme_list BITS: the sample output of that build's `addin-host AddIn.ZummerDoc --list` in the
# README's "What the demo prints", its server line made independent of the folder.
readme_list() {
  awk -v start="\$ build/win$1/bin/addin-host.exe AddIn.ZummerDoc --list" \
      'index($0, start) == 1 { on = 1; next } on && /^$/ { exit } on { print }' "$ZUMMER_SOURCE/README.md" |
    sed 's/^server: .*\\Zummer\.dll$/server: (the DLL)/'
}
for bits in 32 64; do
  [ -n "$(readme_list $bits)" ] || fail "no $bits-bit --list sample in the README"
  if [ $bits = 32 ]; then listed=$(run wine 'C:\Program Files (x86)\Zummer\addin-host.exe' "$PROGID" --list)
  else listed=$(run "$WINE64" 'C:\Program Files\Zummer\addin-host.exe' "$PROGID" --list); fi
  diff -u <(readme_list $bits) <(tr -d '\r' <<<"$listed" | sed 's/^server: .*\\Zummer\.dll$/server: (the DLL)/') ||
    fail "the README's $bits-bit --list sample (-) is not what addin-host prints (+)"
done

note "Apps and features: name, version, publisher, icon"
flush
product=$(/usr/bin/python3 -c 'import sys, uuid; print(str(uuid.uuid5(uuid.UUID(sys.argv[1]), sys.argv[2])).upper())' \
            5B9C52A4-99A1-4670-8774-10BE264F8EB6 "Zummer $VERSION x64")
arp=$(/usr/bin/python3 "$ZUMMER_SOURCE/tests/packaging/registry.py" --all "$WINEPREFIX/system.reg" |
      grep -F "Uninstall\\\\{$product} |" || true)
for want in '| DisplayName | "Zummer"' "| DisplayVersion | \"$VERSION\"" '| Publisher | "Zummer developers"'; do
  grep -qF -- "$want" <<<"$arp" || { echo "$arp" >&2; fail "Uninstall entry lacks $want"; }
done
# Wine keeps the icon as the product's ProductIcon (Windows shows it as DisplayIcon).
grep -q '"ProductIcon"=".*zummer.ico"' "$WINEPREFIX/system.reg" || fail "no product icon registered"
[ -z "$(ours "$WINEPREFIX/user.reg")" ] || fail "a per-machine install wrote the user's classes"

note "uninstall removes every file, folder and key it made"
msiexec /x "$(winpath "$MSI64")" /qn || fail "uninstall: exit $?"
diff <(echo "$before") <(listing) > "$ZUMMER_WORK/left.diff" || { cat "$ZUMMER_WORK/left.diff" >&2; fail "uninstall left the prefix changed"; }
echo "machine install: ok"
