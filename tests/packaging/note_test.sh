#!/usr/bin/env bash
# A per-machine installation beside a note of a per-user one in the user's keys
# (HKCU\Software\Zummer, which the user can write): a stale note, left by a per-user
# installation removed by other means, and a planted one that points at a folder holding files
# of the package's names. Neither may steer the installation: a repair restores the per-machine
# files in their own folders and keeps the machine's registration; every form of uninstall
# removes the per-machine installation completely; the planted folder's files stay
# byte-identical and the user's classes stay empty throughout. Both packages, each note in a
# fresh prefix of its own. Last, a per-user installation whose note the user pointed elsewhere:
# its repair and its uninstall act on its own folders, never on the note's.
source "$(dirname "$0")/lib.sh"

unzip -q -o "$ZUMMER_RELEASE/Zummer-$VERSION.zip" -d "$ZUMMER_WORK/zip"

# plant FOLDER ARCH: writes the user's note as a per-user installation of the package for ARCH
# would have, naming FOLDER (a Windows path ending in \).
plant() {
  run wine reg add 'HKCU\Software\Zummer' /v InstallFolder /t REG_SZ /d "$1" /f >/dev/null
  [ "$2" != x64 ] || run wine reg add 'HKCU\Software\Zummer' /v InstallFolder32 /t REG_SZ /d "${1}x86\\" /f >/dev/null
}

# The planted folder: every file name the package installs, each with contents of its own.
planted_files() {
  local dir=$1 f
  mkdir -p "$dir/x86"
  for f in Zummer.dll addin-host.exe README.md LICENSE zummer.ico x86/Zummer.dll x86/addin-host.exe; do
    printf 'not the package'"'"'s %s\n' "$f" > "$dir/$f"
  done
}
fingerprint() { (cd "$1" 2>/dev/null && find . -printf '%p %y %s %T@\n' | sort && find . -type f -exec sha256sum {} + | sort) || echo "(no folder)"; }

# round ARCH KIND: the whole round for one package (x64, x86) and one kind of note (stale,
# planted), in a fresh prefix.
round() {
  local arch=$1 kind=$2 msi folders planted_dir note product
  if [ "$arch" = x64 ]; then
    msi=$MSI64
    fresh_prefix "$kind-$arch" win64
    folders=("Program Files/Zummer" "Program Files (x86)/Zummer")
  else
    msi=$MSI32
    fresh_prefix "$kind-$arch" win32
    folders=("Program Files/Zummer")
  fi
  local user_dir
  user_dir=$(ls -d "$WINEPREFIX"/drive_c/users/*/AppData/Local | grep -v /Public/ | head -n1)
  if [ "$kind" = stale ]; then
    # Where a per-user installation goes by default, and nothing left there.
    planted_dir=$user_dir/Programs/Zummer
    note='C:\users\'"$(basename "$(dirname "$(dirname "$user_dir")")")"'\AppData\Local\Programs\Zummer\'
  else
    planted_dir=$WINEPREFIX/drive_c/Planted
    note='C:\Planted\'
    planted_files "$planted_dir"
  fi
  plant "$note" "$arch"
  local planted_before before
  planted_before=$(fingerprint "$planted_dir")
  before=$(listing)
  product=$(msiinfo export "$msi" Property | tr -d '\r' | sed -n 's/^ProductCode\t//p')

  # machine_installed WHAT: the per-machine installation is complete, the note left it alone.
  machine_installed() {
    local f
    cmp -s "$WINEPREFIX/drive_c/${folders[0]}/Zummer.dll" "$ZUMMER_WORK/zip/$arch/Zummer.dll" ||
      fail "$arch, $kind note: $1: ${folders[0]}/Zummer.dll is not the package's"
    [ "$arch" != x64 ] || cmp -s "$WINEPREFIX/drive_c/${folders[1]}/Zummer.dll" "$ZUMMER_WORK/zip/x86/Zummer.dll" ||
      fail "$arch, $kind note: $1: ${folders[1]}/Zummer.dll is not the package's"
    flush
    ours "$WINEPREFIX/system.reg" | grep -qiF 'inprocserver32 | @ | C:\Program Files\Zummer\Zummer.dll' ||
      fail "$arch, $kind note: $1: the machine's registration is gone"
    [ -z "$(ours "$WINEPREFIX/user.reg")" ] || { ours "$WINEPREFIX/user.reg" >&2; fail "$arch, $kind note: $1: keys of ours in the user's classes"; }
    untouched "$1"
  }
  untouched() {
    [ "$(fingerprint "$planted_dir")" = "$planted_before" ] ||
      { diff <(echo "$planted_before") <(fingerprint "$planted_dir") >&2; fail "$arch, $kind note: $1 changed the note's folder (above)"; }
  }

  note "$arch, $kind note: install per machine"
  msiexec /i "$(winpath "$msi")" /qn || fail "$arch, $kind note: install: exit $?"
  machine_installed "the installation"

  note "$arch, $kind note: repair"
  for f in "${folders[@]}"; do rm "$WINEPREFIX/drive_c/$f/Zummer.dll"; done
  msiexec /i "$(winpath "$msi")" REINSTALL=ALL REINSTALLMODE=amus /qn || fail "$arch, $kind note: repair: exit $?"
  machine_installed "the repair"

  local first=1 form args
  for form in "PACKAGE" "PACKAGE ALLUSERS=" "PACKAGE MSIINSTALLPERUSER=1" "$product"; do
    note "$arch, $kind note: uninstall /x $form"
    if [ "$first" = 1 ]; then first=0
    else msiexec /i "$(winpath "$msi")" /qn || fail "$arch, $kind note: install again: exit $?"; fi
    read -r -a args <<<"$form"
    [ "${args[0]}" != PACKAGE ] || args[0]=$(winpath "$msi")
    msiexec /qn /x "${args[@]}" || fail "$arch, $kind note: uninstall /x $form: exit $?"
    untouched "uninstall /x $form"
    diff <(echo "$before") <(listing) > "$ZUMMER_WORK/left.diff" ||
      { cat "$ZUMMER_WORK/left.diff" >&2; fail "$arch, $kind note: uninstall /x $form left the prefix changed"; }
  done
}

for arch in x64 x86; do
  for kind in stale planted; do
    round "$arch" "$kind"
  done
done

note "x64, a per-user installation whose note names another folder"
fresh_prefix user-x64 win64
msiexec /i "$(winpath "$MSI64")" /qn ALLUSERS= || fail "per-user install: exit $?"
user_programs=$(ls -d "$WINEPREFIX"/drive_c/users/*/AppData/Local/Programs/Zummer | head -n1)
planted_dir=$WINEPREFIX/drive_c/Planted
planted_files "$planted_dir"
plant 'C:\Planted\' x64
planted_before=$(fingerprint "$planted_dir")
rm "$user_programs/Zummer.dll" "$user_programs/x86/Zummer.dll"
msiexec /i "$(winpath "$MSI64")" REINSTALL=ALL REINSTALLMODE=amus /qn || fail "per-user repair: exit $?"
[ "$(fingerprint "$planted_dir")" = "$planted_before" ] || fail "per user: the repair changed the note's folder"
cmp -s "$user_programs/Zummer.dll" "$ZUMMER_WORK/zip/x64/Zummer.dll" &&
cmp -s "$user_programs/x86/Zummer.dll" "$ZUMMER_WORK/zip/x86/Zummer.dll" || fail "per user: the repair did not restore the DLLs in their own folders"
msiexec /qn /x "$(winpath "$MSI64")" || fail "per-user uninstall: exit $?"
[ "$(fingerprint "$planted_dir")" = "$planted_before" ] || fail "per user: the uninstall changed the note's folder"
[ ! -e "$user_programs" ] || { find "$user_programs" >&2; fail "per user: the uninstall left files in the installation's folder"; }
echo "installation notes: ok"
