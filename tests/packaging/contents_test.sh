#!/usr/bin/env bash
# What the release holds, read with msiinfo and unzip: the registration is the package's own
# registry entries (no self-registration, no custom action that runs a program), one UpgradeCode
# and two ProductCodes, the files of each package, the zip's fixed order and file times; and a
# second packing of the same files gives the same bytes.
source "$(dirname "$0")/lib.sh"

table() { msiinfo export "$1" "$2" | tr -d '\r' | tail -n +4; }
property() { table "$1" Property | awk -F'\t' -v p="$2" '$1 == p { print $2 }'; }

for msi in "$MSI64" "$MSI32"; do
  name=$(basename "$msi")
  [ -z "$(table "$msi" SelfReg 2>/dev/null)" ] || fail "$name has a SelfReg table"
  # Every custom action only sets a property (type 51): nothing runs regsvr32 or DllRegisterServer.
  table "$msi" CustomAction | while IFS=$'\t' read -r action type _; do
    [ $((type & 63)) = 51 ] || fail "$name: custom action $action is of type $type"
  done
  [ "$(property "$msi" ALLUSERS)" = 2 ] || fail "$name: ALLUSERS is not 2"
  table "$msi" Registry | grep -q 'InprocServer32' || fail "$name: no InprocServer32 entry"
  # Per-user and per-machine registration exclude each other.
  table "$msi" Component | awk -F'\t' '$1 ~ /^PerUser/ && $5 != "PerUser" || $1 ~ /^PerMachine/ && $5 != "NOT PerUser" { bad = 1 } END { exit bad }' ||
    fail "$name: a PerUser or PerMachine component lacks its condition"
done
[ "$(property "$MSI64" UpgradeCode)" = "$(property "$MSI32" UpgradeCode)" ] || fail "the packages' UpgradeCodes differ"
[ "$(property "$MSI64" UpgradeCode)" = "{5B9C52A4-99A1-4670-8774-10BE264F8EB6}" ] || fail "the UpgradeCode is not the published one"
[ "$(property "$MSI64" ProductCode)" != "$(property "$MSI32" ProductCode)" ] || fail "the packages share a ProductCode"
[ "$(property "$MSI64" ProductVersion)" = "$VERSION" ] || fail "ProductVersion is not $VERSION"
msiinfo suminfo "$MSI64" | grep -q '^Template: x64;1033' || fail "the x64 package is not marked x64"
msiinfo suminfo "$MSI32" | grep -q '^Template: Intel;1033' || fail "the x86 package is not marked Intel"

[ "$(table "$MSI64" File | cut -f3 | sort | tr '\n' ' ')" = "LICENSE README.md Zummer.dll Zummer.dll addin-host.exe addin-host.exe " ] ||
  fail "the x64 package does not hold both builds, the README and the licence"
[ "$(table "$MSI32" File | cut -f3 | sort | tr '\n' ' ')" = "LICENSE README.md Zummer.dll addin-host.exe " ] ||
  fail "the x86 package does not hold the 32-bit build, the README and the licence"

zip=$ZUMMER_RELEASE/Zummer-$VERSION.zip
[ "$(unzip -Z1 "$zip" | tr '\n' ' ')" = "README.md LICENSE x86/Zummer.dll x86/addin-host.exe x64/Zummer.dll x64/addin-host.exe " ] ||
  fail "the zip's entries are not in the fixed order: $(unzip -Z1 "$zip" | tr '\n' ' ')"
epoch=${SOURCE_DATE_EPOCH:-$(git -C "$ZUMMER_SOURCE" log -1 --format=%ct)}
want=$(TZ=UTC date -d "@$epoch" '+%Y%m%d.%H%M')
unzip -Z -T "$zip" | awk '/^-/ { print $(NF-1) }' | sort -u | while read -r t; do
  [ "${t:0:13}" = "$want" ] || fail "a zip entry's time $t is not the commit's ($want)"
done

note "a second packing of the same files gives the same bytes"
ZUMMER_RELEASE_DIR=$ZUMMER_WORK/again "$ZUMMER_SOURCE/scripts/package" --no-build > "$ZUMMER_WORK/again.log" 2>&1 ||
  { cat "$ZUMMER_WORK/again.log" >&2; fail "second packing failed"; }
grep -q "unsigned (set ZUMMER_SIGN_PKCS12" "$ZUMMER_WORK/again.log" || fail "an unsigned release does not say so"
for f in "Zummer-$VERSION.zip" "Zummer-$VERSION-x64.msi" "Zummer-$VERSION-x86.msi"; do
  cmp -s "$ZUMMER_RELEASE/$f" "$ZUMMER_WORK/again/$f" || fail "$f differs between two packings"
done
echo "contents: ok"
