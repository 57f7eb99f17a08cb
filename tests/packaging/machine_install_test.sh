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
