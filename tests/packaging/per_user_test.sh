#!/usr/bin/env bash
# A per-user installation: no elevation asked (the summary's Word Count bit 8), the user's own
# program folder, the user's classes (the 32-bit view's under Software\Classes\Wow6432Node),
# nothing in the machine's keys; the user's keys lead a client to a DLL that works; the
# repair restores it in place; every form of the uninstall (the README's MSIINSTALLPERUSER=1,
# the installation's own ALLUSERS=, none, the ProductCode) leaves the prefix as it was.
# On Windows the command line is `msiexec /i Zummer-<v>-x64.msi MSIINSTALLPERUSER=1`. Wine's
# msiexec ignores MSIINSTALLPERUSER (it installs per machine), so this test installs with the
# form that both honour: an empty ALLUSERS (ALLUSERS="" at a Windows prompt). It goes last on
# the command line: an empty value takes the next word.
source "$(dirname "$0")/lib.sh"

msiinfo suminfo "$MSI64" | grep -Eq '^Source: ([0-9]+)' || fail "no Word Count in the summary"
words=$(msiinfo suminfo "$MSI64" | sed -n 's/^Source: \([0-9]*\).*/\1/p')
[ $((words & 8)) = 8 ] || fail "Word Count $words: the 'elevation not required' bit is not set"

fresh_prefix user win64
before=$(listing)
msiexec /i "$(winpath "$MSI64")" /qn ALLUSERS= || fail "per-user install: exit $?"
flush

user_dir=$(ls -d "$WINEPREFIX"/drive_c/users/*/AppData/Local | grep -v /Public/ | head -n1)
programs=$user_dir/Programs/Zummer
for f in Zummer.dll addin-host.exe README.md LICENSE x86/Zummer.dll x86/addin-host.exe; do
  [ -f "$programs/$f" ] || fail "per user: $f is not in the user's program folder"
done
for d in "Program Files/Zummer" "Program Files (x86)/Zummer"; do
  [ ! -e "$WINEPREFIX/drive_c/$d" ] || fail "per user: something was installed into $d"
done

[ -z "$(ours "$WINEPREFIX/system.reg")" ] || { ours "$WINEPREFIX/system.reg" >&2; fail "per user: keys of ours in the machine's registry"; }
ours "$WINEPREFIX/user.reg" > "$ZUMMER_WORK/user.txt"
win_user_dir='C:\users\'"$(basename "$(dirname "$(dirname "$user_dir")")")"'\AppData\Local\Programs\Zummer'
for want in 'addin.zummerdoc\clsid | @ | '"$CLSID" \
            'clsid\'"${CLSID,,}"'\inprocserver32 | @ | '"$win_user_dir"'\Zummer.dll' \
            'clsid\'"${CLSID,,}"'\inprocserver32 | threadingmodel | Apartment' \
            'wow6432node\clsid\'"${CLSID,,}"'\inprocserver32 | @ | '"$win_user_dir"'\x86\Zummer.dll' \
            'typelib\'"${LIBID,,}"'\1b.0\0\win32 | @ | '"$win_user_dir"'\x86\Zummer.dll' \
            'typelib\'"${LIBID,,}"'\1b.0\0\win64 | @ | '"$win_user_dir"'\Zummer.dll' \
            'wow6432node\interface\'"${DOC_IID,,}"'\proxystubclsid32 | @ | {00020424-0000-0000-C000-000000000046}' \
            'interface\'"${DOC_IID,,}"'\typelib | version | 1b.0'; do
  grep -qxF -- "$want" "$ZUMMER_WORK/user.txt" || { cat "$ZUMMER_WORK/user.txt" >&2; fail "per user: missing $want"; }
done

# The user's addin-host creates the object by ProgID from the user's classes: on Windows through
# COM, under Wine (whose COM reads no per-user classes) by following them itself. Each build
# is found in its own view.
tone_through "$win_user_dir\x86\Zummer.dll" wine "$win_user_dir\x86\addin-host.exe" "$PROGID" Гонгля 440 250
tone_through "$win_user_dir\Zummer.dll" "$WINE64" "$win_user_dir\addin-host.exe" "$PROGID" Гонгля 440 250
checks_pass wine "$win_user_dir\x86\addin-host.exe"
checks_pass "$WINE64" "$win_user_dir\addin-host.exe"
flush
[ -z "$(ours "$WINEPREFIX/system.reg")" ] || fail "per user: creating the object wrote the machine's keys"

note "repair, its command line saying nothing of the user: back into the user's folders"
rm "$programs/Zummer.dll" "$programs/x86/Zummer.dll"
msiexec /i "$(winpath "$MSI64")" REINSTALL=ALL REINSTALLMODE=amus /qn || fail "per-user repair: exit $?"
unzip -q -o "$ZUMMER_RELEASE/Zummer-$VERSION.zip" -d "$ZUMMER_WORK/zip"
cmp -s "$programs/Zummer.dll" "$ZUMMER_WORK/zip/x64/Zummer.dll" &&
cmp -s "$programs/x86/Zummer.dll" "$ZUMMER_WORK/zip/x86/Zummer.dll" || fail "per-user repair did not restore the DLLs"
for d in "Program Files/Zummer" "Program Files (x86)/Zummer"; do
  [ ! -e "$WINEPREFIX/drive_c/$d" ] || fail "per-user repair installed into $d"
done
flush
[ -z "$(ours "$WINEPREFIX/system.reg")" ] || fail "per-user repair wrote the machine's keys"

# The package takes the kind of installation and its folders from the installation itself, so
# the uninstall's own command line does not matter: each form removes everything.
product=$(msiinfo export "$MSI64" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p')
first=1
for form in "PACKAGE MSIINSTALLPERUSER=1" "PACKAGE" "PACKAGE ALLUSERS=" "$product"; do
  note "uninstall: /x $form"
  if [ "$first" = 1 ]; then first=0
  else msiexec /i "$(winpath "$MSI64")" /qn ALLUSERS= || fail "per-user install again: exit $?"; fi
  read -r -a args <<<"$form"
  [ "${args[0]}" != PACKAGE ] || args[0]=$(winpath "$MSI64")
  msiexec /qn /x "${args[@]}" || fail "per-user uninstall /x $form: exit $?"
  diff <(echo "$before") <(listing) > "$ZUMMER_WORK/left.diff" ||
    { cat "$ZUMMER_WORK/left.diff" >&2; fail "per-user uninstall /x $form left the prefix changed"; }
done
echo "per user: ok"
