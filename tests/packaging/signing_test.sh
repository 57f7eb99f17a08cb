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
