#!/usr/bin/env bash
# Signing: with a throwaway self-signed certificate made here, scripts/package signs both DLLs,
# both addin-host.exe (inside the zip and the packages) and both packages; each signature
# verifies; the password shows up nowhere in the output; the signed 32-bit DLL still registers
# and runs.
source "$(dirname "$0")/lib.sh"

cert=$ZUMMER_WORK/cert
mkdir -p "$cert"
password="pw-$RANDOM-$RANDOM-secret"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Zummer test signing" \
  -keyout "$cert/key.pem" -out "$cert/cert.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$cert/key.pem" -in "$cert/cert.pem" -out "$cert/sign.p12" \
  -passout fd:3 3<<<"$password"

ZUMMER_RELEASE_DIR=$ZUMMER_WORK/release ZUMMER_SIGN_PKCS12=$cert/sign.p12 ZUMMER_SIGN_PASSWORD=$password \
  "$ZUMMER_SOURCE/scripts/package" --no-build > "$ZUMMER_WORK/package.log" 2>&1 ||
  { cat "$ZUMMER_WORK/package.log" >&2; fail "signed packaging failed"; }
! grep -qF "$password" "$ZUMMER_WORK/package.log" || fail "the password appears in the output"
! grep -q "unsigned" "$ZUMMER_WORK/package.log" || fail "a signed release says it is unsigned"

release=$ZUMMER_WORK/release
unzip -q -o "$release/Zummer-$VERSION.zip" -d "$ZUMMER_WORK/zip"
verify() {
  osslsigncode verify -CAfile "$cert/cert.pem" -in "$1" > "$ZUMMER_WORK/verify.log" 2>&1 &&
    grep -q "Succeeded" "$ZUMMER_WORK/verify.log" || { cat "$ZUMMER_WORK/verify.log" >&2; fail "signature of $1 does not verify"; }
}
for f in x86/Zummer.dll x86/addin-host.exe x64/Zummer.dll x64/addin-host.exe; do
  verify "$ZUMMER_WORK/zip/$f"
done
verify "$release/Zummer-$VERSION-x64.msi"
verify "$release/Zummer-$VERSION-x86.msi"

note "no program that scripts/package starts sees the password"
# A copy of the script in a tree of its own, whose scripts/bootstrap and scripts/build are
# stand-ins (the real build's children, CMake and the compilers, inherit their environment),
# and stand-ins on PATH for the programs it runs by name. Each records its command line and
# environment, then runs the real program.
tree=$ZUMMER_WORK/tree standins=$ZUMMER_WORK/standins records=$ZUMMER_WORK/records
mkdir -p "$tree/scripts" "$tree/resources/icon" "$standins" "$records"
cp "$ZUMMER_SOURCE/scripts/package" "$tree/scripts/"
cp -r "$ZUMMER_SOURCE/packaging" "$ZUMMER_SOURCE/README.md" "$ZUMMER_SOURCE/LICENSE" "$tree/"
cp "$ZUMMER_SOURCE/resources/icon/zummer.ico" "$tree/resources/icon/"
cat > "$standins/record" <<'STANDIN'
#!/bin/bash
name=${0##*/}
{ printf 'argv:'; printf ' %q' "$@"; printf '\n'
  prev=
  for a in "$@"; do
    [ "$prev" != -readpass ] || printf 'readpass: %s\n' "$(stat -L -c %F "$a")"
    prev=$a
  done
  env
} > "$ZUMMER_RECORDS/$name.$$.$RANDOM"
case $name in
  bootstrap|build) exit "${ZUMMER_FAIL_BUILD:-0}" ;;
esac
real=$(PATH=${PATH#"$ZUMMER_STANDINS:"} command -v "$name")  # the program itself; its children see the stand-ins
exec "$real" "$@"
STANDIN
chmod +x "$standins/record"
for p in git sed mkdir mktemp cp chmod touch date zip sha256sum cut faketime wixl osslsigncode unzip ls awk rm mv dirname basename cat; do
  ln -s record "$standins/$p"
done
ln -s ../../standins/record "$tree/scripts/bootstrap"
ln -s ../../standins/record "$tree/scripts/build"

# package_in_tree PASSWORD: scripts/package of the tree, building (through the stand-ins) and
# signing, into $ZUMMER_WORK/tree-release.
package_in_tree() {
  PATH=$standins:$PATH ZUMMER_STANDINS=$standins ZUMMER_RECORDS=$records SOURCE_DATE_EPOCH=1700000000 \
    ZUMMER_RELEASE_DIR=$ZUMMER_WORK/tree-release ZUMMER_SIGN_PKCS12=$cert/sign.p12 ZUMMER_SIGN_PASSWORD=$1 \
    "$tree/scripts/package"
}
package_in_tree "$password" > "$ZUMMER_WORK/tree.log" 2>&1 || { cat "$ZUMMER_WORK/tree.log" >&2; fail "packaging with stand-ins failed"; }
for p in bootstrap build mktemp zip faketime wixl osslsigncode; do
  ls "$records/$p".* >/dev/null 2>&1 || fail "no record of $p: the stand-ins were not used"
done
runs=$(ls "$records"/osslsigncode.* | wc -l)
[ "$runs" = 6 ] || fail "$runs osslsigncode runs, expected 6 (two DLLs, two addin-host.exe, two packages)"
! grep -rlF -- "$password" "$records" >&2 || fail "the password reached these programs (above)"
! grep -rl '^ZUMMER_SIGN_PASSWORD=' "$records" >&2 || fail "ZUMMER_SIGN_PASSWORD is in the environment of these programs (above)"
for r in "$records"/osslsigncode.*; do
  grep -qx 'readpass: fifo' "$r" || { cat "$r" >&2; fail "an osslsigncode run did not read its password from a pipe"; }
done
verify "$ZUMMER_WORK/tree-release/Zummer-$VERSION-x64.msi"

note "a failed run leaves the previous release as it was, and nothing beside it"
snapshot() { (cd "$ZUMMER_WORK" && find tree-release -printf '%p %s %T@\n' | sort && sha256sum tree-release/*); }
before=$(snapshot)
for case in "wrong password" "failed build"; do
  rc=0
  if [ "$case" = "wrong password" ]; then
    package_in_tree "not-$password" > "$ZUMMER_WORK/failed.log" 2>&1 || rc=$?
    grep -q "package: signing .* failed" "$ZUMMER_WORK/failed.log" ||
      { cat "$ZUMMER_WORK/failed.log" >&2; fail "$case: no signing failure reported"; }
  else
    ZUMMER_FAIL_BUILD=1 package_in_tree "$password" > "$ZUMMER_WORK/failed.log" 2>&1 || rc=$?
  fi
  [ "$rc" != 0 ] || fail "$case: scripts/package exited 0"
  [ "$(snapshot)" = "$before" ] || fail "$case: the previous release was changed"
  leftovers=$(cd "$ZUMMER_WORK" && ls -A | grep -F 'tree-release' | grep -vx tree-release || true)
  [ -z "$leftovers" ] || fail "$case: left $leftovers beside the release"
done

note "the files inside the package are the signed ones"
fresh_prefix signed win64
msiexec /i "$(winpath "$release/Zummer-$VERSION-x64.msi")" /qn || fail "signed package: install exit $?"
for f in Zummer.dll addin-host.exe; do
  cmp -s "$WINEPREFIX/drive_c/Program Files (x86)/Zummer/$f" "$ZUMMER_WORK/zip/x86/$f" || fail "installed x86 $f is not the signed one"
done

note "the signed DLL registers with regsvr32 and runs"
mkdir -p "$WINEPREFIX/drive_c/signed"
cp "$ZUMMER_WORK/zip/x86/Zummer.dll" "$ZUMMER_WORK/zip/x86/addin-host.exe" "$WINEPREFIX/drive_c/signed/"
run wine 'C:\windows\syswow64\regsvr32.exe' /s 'C:\signed\Zummer.dll' || fail "regsvr32 of the signed DLL: exit $?"
tone_through 'C:\signed\Zummer.dll' wine 'C:\signed\addin-host.exe' "$PROGID" Гонгля 440 250
echo "signing: ok"
