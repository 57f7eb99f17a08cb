#!/usr/bin/env bash
# Upgrade, refused downgrade and repair of the x64 package. The lower version is packed by this
# test from the same files (scripts/package with another package version) and installed into
# other folders, so that after the upgrade the registration must point at the new files.
source "$(dirname "$0")/lib.sh"

old_version=0.9.0.0
ZUMMER_RELEASE_DIR=$ZUMMER_WORK/old ZUMMER_PACKAGE_VERSION=$old_version \
  "$ZUMMER_SOURCE/scripts/package" --no-build > "$ZUMMER_WORK/old-package.log" 2>&1 ||
  { cat "$ZUMMER_WORK/old-package.log" >&2; fail "could not pack version $old_version"; }
old_msi=$ZUMMER_WORK/old/Zummer-$old_version-x64.msi
msiinfo export "$old_msi" Property | tr -d '\r' | grep -qx "ProductVersion	$old_version" || fail "the old package is not $old_version"

fresh_prefix upgrade win64
note "version $old_version into C:\\Old"
msiexec /i "$(winpath "$old_msi")" /qn 'INSTALLFOLDER=C:\Old\x64\' 'INSTALLFOLDER32=C:\Old\x86\' || fail "old install: exit $?"
[ -f "$WINEPREFIX/drive_c/Old/x86/Zummer.dll" ] || fail "INSTALLFOLDER32 was not honoured"

note "version $VERSION over it"
msiexec /i "$(winpath "$MSI64")" /qn || fail "upgrade: exit $?"
flush
# The old product's files go from where it put them: its package reads its folders back from
# its own note (Wine's msiexec would else look for them in the default folders).
leftover=$(find "$WINEPREFIX/drive_c/Old" -type f)
[ -z "$leftover" ] || fail "the upgrade left the old version's files: $leftover"
ours "$WINEPREFIX/system.reg" > "$ZUMMER_WORK/after.txt"
grep -qxF 'clsid\'"${CLSID,,}"'\inprocserver32 | @ | C:\Program Files\Zummer\Zummer.dll' "$ZUMMER_WORK/after.txt" &&
grep -qxF 'wow6432node\clsid\'"${CLSID,,}"'\inprocserver32 | @ | C:\Program Files (x86)\Zummer\Zummer.dll' "$ZUMMER_WORK/after.txt" &&
grep -qxF 'typelib\'"${LIBID,,}"'\1b.0\0\win32 | @ | C:\Program Files (x86)\Zummer\Zummer.dll' "$ZUMMER_WORK/after.txt" ||
  { cat "$ZUMMER_WORK/after.txt" >&2; fail "after the upgrade the registration does not point at the new files"; }
! grep -q 'C:\\Old' "$ZUMMER_WORK/after.txt" || fail "a key still names the old folder"
entries=$(/usr/bin/python3 "$ZUMMER_SOURCE/tests/packaging/registry.py" --all "$WINEPREFIX/system.reg" |
          grep -F '\\Uninstall\\' | grep -F '| DisplayName | "Zummer"' | wc -l)
[ "$entries" = 1 ] || fail "Apps and features has $entries Zummer entries, expected 1"
old_code=$(msiinfo export "$old_msi" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p')
[ -n "$old_code" ] && ! grep -qF "Uninstall\\\\$old_code]" "$WINEPREFIX/system.reg" || fail "the old version is still registered"
/usr/bin/python3 "$ZUMMER_SOURCE/tests/packaging/registry.py" --all "$WINEPREFIX/system.reg" |
  grep -qF "| DisplayVersion | \"$VERSION\"" || fail "the entry does not show $VERSION"
tone_through 'C:\Program Files (x86)\Zummer\Zummer.dll' \
  wine 'C:\Program Files (x86)\Zummer\addin-host.exe' "$PROGID" Гонгля 440 250

note "version $old_version over $VERSION is refused"
refused "downgrade" "$old_msi" 'C:\downgrade.log' "NOT WIX_DOWNGRADE_DETECTED" \
  "A newer version of Zummer is already installed"
grep -aq 'WIX_DOWNGRADE_DETECTED' "$WINEPREFIX/drive_c/downgrade.log" || fail "the newer version was not detected"
[ -f "$WINEPREFIX/drive_c/Program Files/Zummer/Zummer.dll" ] || fail "the refused downgrade removed the installed version"

note "repair restores deleted DLLs"
rm "$WINEPREFIX/drive_c/Program Files (x86)/Zummer/Zummer.dll" "$WINEPREFIX/drive_c/Program Files/Zummer/Zummer.dll"
msiexec /i "$(winpath "$MSI64")" REINSTALL=ALL REINSTALLMODE=amus /qn || fail "repair: exit $?"
unzip -q -o "$ZUMMER_RELEASE/Zummer-$VERSION.zip" -d "$ZUMMER_WORK/zip"
cmp -s "$WINEPREFIX/drive_c/Program Files (x86)/Zummer/Zummer.dll" "$ZUMMER_WORK/zip/x86/Zummer.dll" &&
cmp -s "$WINEPREFIX/drive_c/Program Files/Zummer/Zummer.dll" "$ZUMMER_WORK/zip/x64/Zummer.dll" ||
  fail "repair did not restore the DLLs"
tone_through 'C:\Program Files\Zummer\Zummer.dll' \
  "$WINE64" 'C:\Program Files\Zummer\addin-host.exe' "$PROGID" Гонгля 440 250
echo "upgrade, downgrade, repair: ok"
