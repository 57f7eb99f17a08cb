#!/usr/bin/env bash
# Signing: with a throwaway self-signed certificate made here, scripts/package signs both DLLs,
# both addin-host.exe (inside the zip and the packages) and both packages; each signature
# verifies; the password, given in the environment or in a file, shows up nowhere in the
# output, in no command line and in no environment of the script or of any program it starts;
# the signed 32-bit DLL still registers and runs.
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

# A copy of the script in a tree of its own, whose scripts/bootstrap and scripts/build are
# stand-ins (the real build's children, CMake and the compilers, inherit their environment),
# and stand-ins on PATH for the programs it runs by name. Each records its command line and
# environment, and those of the process that started it (the script itself, or a subshell of
# it, for most), then runs the real program.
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
  printf 'parent: %s\n' "$(tr '\0' ' ' < /proc/$PPID/cmdline)"
  tr '\0' '\n' < /proc/$PPID/environ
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

# package_in_tree FORM PASSWORD [VARIABLE=VALUE...]: scripts/package of the tree, building
# (through the stand-ins) and signing, into $ZUMMER_WORK/tree-release; the password given as
# FORM says: "environment" (ZUMMER_SIGN_PASSWORD) or "file" (ZUMMER_SIGN_PASSWORD_FILE, a file
# ending with a line end, as an editor or echo writes it).
package_in_tree() {
  local form=$1 pw=$2 given
  shift 2
  if [ "$form" = file ]; then
    printf '%s\n' "$pw" > "$cert/password"
    given=(ZUMMER_SIGN_PASSWORD_FILE="$cert/password")
  else
    given=(ZUMMER_SIGN_PASSWORD="$pw")
  fi
  env PATH="$standins:$PATH" ZUMMER_STANDINS="$standins" ZUMMER_RECORDS="$records" SOURCE_DATE_EPOCH=1700000000 \
    ZUMMER_RELEASE_DIR="$ZUMMER_WORK/tree-release" ZUMMER_SIGN_PKCS12="$cert/sign.p12" "${given[@]}" "$@" \
    "$tree/scripts/package"
}
for form in environment file; do
  note "password in the $form: no program that scripts/package starts, nor the script itself, holds it"
  rm -rf "$records" "$ZUMMER_WORK/tree-release"
  mkdir -p "$records"
  package_in_tree "$form" "$password" > "$ZUMMER_WORK/tree.log" 2>&1 ||
    { cat "$ZUMMER_WORK/tree.log" >&2; fail "$form: packaging with stand-ins failed"; }
  for p in bootstrap build mktemp zip faketime wixl osslsigncode; do
    ls "$records/$p".* >/dev/null 2>&1 || fail "$form: no record of $p: the stand-ins were not used"
  done
  grep -lq '^parent: .*/tree/scripts/package' "$records"/* || fail "$form: no record of the script's own environment"
  runs=$(ls "$records"/osslsigncode.* | wc -l)
  [ "$runs" = 6 ] || fail "$form: $runs osslsigncode runs, expected 6 (two DLLs, two addin-host.exe, two packages)"
  ! grep -rlF -- "$password" "$records" >&2 || fail "$form: the password reached these records (above)"
  ! grep -rl '^ZUMMER_SIGN_PASSWORD=' "$records" >&2 || fail "$form: ZUMMER_SIGN_PASSWORD is in these records' environments (above)"
  for r in "$records"/osslsigncode.*; do
    grep -qx 'readpass: fifo' "$r" || { cat "$r" >&2; fail "$form: an osslsigncode run did not read its password from a pipe"; }
  done
  grep -q '^package: signed .*x64\.msi$' "$ZUMMER_WORK/tree.log" || fail "$form: the package was not signed"
  verify "$ZUMMER_WORK/tree-release/Zummer-$VERSION-x64.msi"
done

note "a failed run leaves the previous release as it was, and nothing beside it"
snapshot() { (cd "$ZUMMER_WORK" && find tree-release -printf '%p %s %T@\n' | sort && sha256sum tree-release/*); }
before=$(snapshot)
# case | how the run is made | what it must say
failures=(
  "wrong password|environment not-$password|package: signing .* failed"
  "wrong password in a file|file not-$password|package: signing .* failed"
  "failed build|environment $password ZUMMER_FAIL_BUILD=1|"
  "both forms|file $password ZUMMER_SIGN_PASSWORD=$password|not both"
  "unreadable password file|file $password ZUMMER_SIGN_PASSWORD_FILE=$cert/none|ZUMMER_SIGN_PASSWORD_FILE: cannot read it"
)
for entry in "${failures[@]}"; do
  IFS='|' read -r case how says <<<"$entry"
  read -r -a how <<<"$how"
  rc=0
  package_in_tree "${how[@]}" > "$ZUMMER_WORK/failed.log" 2>&1 || rc=$?
  [ -z "$says" ] || grep -q -- "$says" "$ZUMMER_WORK/failed.log" ||
    { cat "$ZUMMER_WORK/failed.log" >&2; fail "$case: it does not say \"$says\""; }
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
