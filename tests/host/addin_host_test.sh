#!/usr/bin/env bash
# addin-host run as a user runs it, under Wine, against the shipped Zummer.dll and the fixture
# DLLs of the same build.
#   addin_host_test.sh --build DIR [--tool EXE] [--dll DLL] [--fixtures DIR] [--wine CMD] GROUP
#     --build DIR     the build folder: its wine-run runs the tool (and makes the prefix), its
#                     CMakeCache.txt gives the version
#     --tool EXE      the addin-host.exe under test           (default DIR/bin/addin-host.exe)
#     --dll DLL       the Zummer.dll of the same bitness      (default DIR/bin/Zummer.dll)
#     --fixtures DIR  the fixture DLLs of the same bitness    (default DIR/tests/host/fixtures)
#     --wine CMD      the Wine loader for system programs (regsvr32, reg) of that bitness:
#                     wine for 32-bit, /usr/lib/wine/wine64 for 64-bit (default
#                     $ZUMMER_WINE_SYSTEM, else wine)
#   GROUP           conversation | tone | errors | crashes | user | users | check |
#                   check_registry | package
# The prefix is $WINEPREFIX, or else the build's own.
set -uo pipefail
build='' tool='' zummer_unix='' fixtures='' wine=${ZUMMER_WINE_SYSTEM:-wine}
while [ $# -gt 1 ]; do
  case $1 in
    --build) build=$2 ;;
    --tool) tool=$2 ;;
    --dll) zummer_unix=$2 ;;
    --fixtures) fixtures=$2 ;;
    --wine) wine=$2 ;;
    *) echo "addin_host_test.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
group=${1:-}
[ -n "$build" ] && [ -n "$group" ] || { sed -n '4,14p' "$0" >&2; exit 2; }
tool=${tool:-$build/bin/addin-host.exe}
zummer_unix=${zummer_unix:-$build/bin/Zummer.dll}
fixtures=${fixtures:-$build/tests/host/fixtures}

export LC_ALL=C.UTF-8   # Cyrillic arguments reach Wine as UTF-8, and leave it as UTF-8
export WINEPREFIX=${WINEPREFIX:-$build/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=,winemenubuilder.exe=d}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

windows_path() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }
zummer=$(windows_path "$zummer_unix")
fault=$(windows_path "$fixtures/fault_addin.dll")

# The bitness of the tool, read from its file header: 32-bit or 64-bit.
machine() { local at; at=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' '); od -An -tx2 -j$((at + 4)) -N2 "$1" | tr -d ' '; }
if [ "$(machine "$tool")" = 8664 ]; then bits=64 other_bits=32; else bits=32 other_bits=64; fi
# A win64 prefix has a registry view for each bitness.
[ -d "$WINEPREFIX/drive_c/windows/syswow64" ] && two_views=1 || two_views=''

# The tool runs through the build's wine-run, which makes the prefix on first use; its output
# goes through files, away from the pipes that Wine's helper processes would hold open.
"$build/wine-run" cmd /c exit >/dev/null 2>&1 </dev/null || { echo "FAIL: no Wine prefix"; exit 1; }
cwd=$tmp

# host ARG...: runs addin-host in $cwd; sets $code, $out, $err.
host() {
  (cd "$cwd" && "$build/wine-run" "$tool" "$@") >"$tmp/out" 2>"$tmp/err" </dev/null
  code=$?
  out=$(<"$tmp/out")
  err=$(<"$tmp/err")
}

# system PROGRAM ARG...: a system program of the tool's bitness (regsvr32, reg); sets $code, $out.
system() {
  "$wine" "$@" >"$tmp/sys" 2>&1 </dev/null
  code=$?
  out=$(<"$tmp/sys")
}
register() { system regsvr32 /s "$zummer" && return; echo "FAIL: regsvr32 $zummer"; exit 1; }
unregister() { system regsvr32 /s /u "$zummer"; }
# other_bitness_copy DLL COPY: a copy of DLL marked as a DLL of the other bitness in its file header.
other_bitness_copy() {
  cp "$1" "$2"
  local at
  at=$(od -An -tu4 -j60 -N4 "$2" | tr -d ' ')
  if [ "$bits" = 32 ]; then printf '\x64\x86'; else printf '\x4c\x01'; fi |
    dd of="$2" bs=1 seek=$((at + 4)) conv=notrunc status=none
}
# has_key KEY [/reg:32|/reg:64]: whether the registry holds KEY.
has_key() { system reg query "$@"; [ "$code" = 0 ]; }

# tones ARG...: runs addin-host under the relay trace; prints "frequency duration" per Beep call.
tones() {
  (cd "$cwd" && WINEDEBUG=+relay "$build/wine-run" "$tool" "$@") >/dev/null 2>"$tmp/relay" </dev/null
  grep -o 'KERNEL32\.Beep([0-9a-f]*,[0-9a-f]*)' "$tmp/relay" |
    while IFS='(,)' read -r _ frequency duration _; do printf '%d %d\n' "0x$frequency" "0x$duration"; done
}
# tone EXPECTED ARG...: the tone that reaches KERNEL32.Beep ("" for none).
tone() {
  local expected=$1 actual
  shift
  actual=$(tones "$@")
  [ "$actual" = "$expected" ] || fail "$*: tone '$actual', expected '$expected'"
}

# fails EXIT MESSAGE ARG...: addin-host ARG... exits EXIT with one line on stderr holding MESSAGE
# (a usage error adds the usage lines).
fails() {
  local expected=$1 message=$2 line
  shift 2
  host "$@"
  line=$(grep '^addin-host: ' <<<"$err")
  [ "$code" = "$expected" ] || fail "$*: exit $code, expected $expected ($err)"
  [ "$(grep -c '' <<<"$line")" = 1 ] && grep -Fq -- "$message" <<<"$line" || fail "$*: message '$err'"
}

# The IDs of --check, in the order it prints them: from the tool's table of checks.
source=$(cd "$(dirname "$0")/../.." && pwd)
check_ids=$(sed -n 's/^CHECK("\([a-z.]*\)".*/\1/p' "$source/tools/addin-host/checks.inc")
[ -n "$check_ids" ] || { echo "FAIL: no checks in $source/tools/addin-host/checks.inc"; exit 1; }
# checks EXIT IDS ARG...: addin-host --check ARG... exits EXIT, its FAIL lines are exactly those of
# IDS (space-separated, in order; '' for none), every check is printed once and in order, and the
# closing line counts the lines.
checks() {
  local expected=$1 ids=$2 printed failed passed warned closing
  shift 2
  host --check "$@"
  [ "$code" = "$expected" ] || fail "--check $* (${FAULT_ADDIN:-}${FAULT_ADDIN_BREAKS:-}): exit $code, expected $expected"$'\n'"$out"$'\n'"$err"
  failed=$(sed -n 's/^FAIL \([a-z.]*\): .*/\1/p' <<<"$out" | tr '\n' ' ')
  [ "$failed" = "${ids:+$ids }" ] ||
    fail "--check $* (${FAULT_ADDIN:-}${FAULT_ADDIN_BREAKS:-}): FAIL lines of '$failed', expected '$ids'"$'\n'"$out"
  printed=$(sed -n 's/^\(ok\|FAIL\|warn\|skip\) \([a-z.]*\): .*/\2/p' <<<"$out" | tr '\n' ' ')
  [ "$printed" = "$(tr '\n' ' ' <<<"$check_ids")" ] || fail "--check $*: checks printed: $printed"
  passed=$(grep -c '^ok ' <<<"$out")
  warned=$(grep -c '^warn ' <<<"$out")
  failed=$(grep -c '^FAIL ' <<<"$out")
  closing="$passed passed, $failed failed"
  [ "$warned" = 0 ] || closing+=", $warned warnings"
  [ "$(tail -n1 <<<"$out")" = "$closing" ] ||
    fail "--check $*: closing line '$(tail -n1 <<<"$out")'"
}
# row EXIT IDS TARGET: checks EXIT IDS TARGET, and the registry (the classes of the user and the
# machine, addin-host's private key's parent) and the fixtures' folder are as they were; $out is
# the check's output.
row() {
  local before checked
  before=$(snapshot "$fixtures")
  checks "$@"
  checked=$out
  unchanged "$before" "$fixtures" "--check $3"
  has_key 'HKCU\Software\Zummer\addin-host' && fail "--check $3 left addin-host's private key"
  out=$checked
}
# has_line TEXT WHAT: the last --check printed a line holding TEXT.
has_line() { grep -Fq -- "$1" <<<"$out" || fail "$2: no line with '$1':"$'\n'"$out"; }
# no_warnings WHAT: the last --check printed no warn line.
no_warnings() { grep -q '^warn ' <<<"$out" && fail "$1: warnings:"$'\n'"$out"; }
# snapshot FOLDER: the classes of the user and the machine in every view, and FOLDER's files.
snapshot() {
  local root view
  for root in HKLM HKCU; do
    for view in /reg:32 /reg:64; do
      [ -n "$two_views" ] || [ "$view" = /reg:32 ] || continue
      system reg query "$root\\Software\\Classes" /s ${two_views:+"$view"}
      printf '%s %s %s\n' "$root" "$view" "$out"
    done
  done
  ls -lR --full-time "$1"
}

# unchanged BEFORE FOLDER WHAT: the snapshot of FOLDER is still BEFORE.
unchanged() {
  local after
  after=$(snapshot "$2")
  [ "$after" = "$1" ] || fail "$3 changed the registry or the folder:"$'\n'"$(diff <(echo "$1") <(echo "$after") | head -n 20)"
}
# stale_user_registration NAME: Zummer.dll copied to C:\zummer-test\NAME<bits>, registered
# for the user from there, and deleted; sets $stale to the path that the registration names.
stale_user_registration() {
  local dir="$WINEPREFIX/drive_c/zummer-test/$1$bits"
  mkdir -p "$dir"
  cp "$zummer_unix" "$dir/Zummer.dll"
  stale="C:\\zummer-test\\$1$bits\\Zummer.dll"
  host --register-user "$stale"
  rm -rf "$dir"
}
# user_keys [/reg:32|/reg:64]: the names of the keys below the user's classes, one a line, read from
# reg's standard output alone (whatever Wine prints on standard error is no key).
user_keys() { "$wine" reg query 'HKCU\Software\Classes' /s "$@" 2>/dev/null </dev/null | grep '^HKEY_' | sort; }
# same_keys BEFORE AFTER WHAT: the two key lists are the same; else fails with the keys that
# appeared (+) and went (-).
same_keys() {
  [ "$1" = "$2" ] && return
  fail "$3 are not as they were:"$'\n'"$(diff <(echo "$1") <(echo "$2") | sed -n 's/^> /+ /p; s/^< /- /p')"
}
conversation_head='created: AddIn.ZummerDoc, class {2B9782D3-C01E-4E19-A62F-AF08C1F0F4BF}
RegisterProfileAs: Sample AddIn Profile Name
version: 2000
extension: Zummer'
unload='AddError: code 1005, source Компонента, text Выгрузка компоненты, status 0'
fault_done='AddError: code 0, source FaultAddIn, text Done, status 0'
clsid='{2B9782D3-C01E-4E19-A62F-AF08C1F0F4BF}'
libid='{AE2D5BA8-BBF7-4AA5-98DB-26F71B3D75BE}'
iid='{3ED2B03D-0DE8-4F94-B130-5EB7E3540C09}'
machine_root='registered: machine (HKEY_LOCAL_MACHINE\Software\Classes)'
user_root='registered: user (HKEY_CURRENT_USER\Software\Classes)'

case $group in
conversation)
  register
  # The whole conversation, in the host's order: Init, GetInfo, RegisterExtensionAs, the call, Done.
  host AddIn.ZummerDoc Гонгля 440 250
  [ "$code" = 0 ] || fail "call: exit $code, $err"
  [ "$out" = "$conversation_head"$'\n''Гонгля(440, 250): done'$'\n'"$unload" ] || fail "call: printed"$'\n'"$out"
  [ -z "$err" ] || fail "call: wrote to stderr: $err"

  host AddIn.ZummerDoc Гонгля
  [ "$code" = 0 ] && grep -Fxq 'Гонгля(600, 100): done' <<<"$out" || fail "defaults: exit $code, printed"$'\n'"$out"

  # --list: the tool's bitness, the DLL file that the object came from and the root it is
  # registered in, then the add-in's members.
  host AddIn.ZummerDoc --list
  expected="$conversation_head
addin-host: $bits-bit
server: $zummer
$machine_root
properties: 0
methods: 1
method 0: Гонгля (alias Гонгля), 2 parameters, procedure: returns no value
  parameter 0: default 600 (I2)
  parameter 1: default 100 (I2)
$unload"
  [ "$code" = 0 ] && [ "$out" = "$expected" ] || fail "--list: exit $code, printed"$'\n'"$out"

  # --trace: the same conversation on stdout, and one timed line per call on stderr, in order.
  host AddIn.ZummerDoc --trace Гонгля text:440
  [ "$code" = 0 ] && grep -Fxq 'Гонгля("440", 100): done' <<<"$out" || fail "--trace: exit $code, printed"$'\n'"$out"
  calls=$(sed -E 's/ \[[0-9]+\.[0-9]{3} ms\]$//' <<<"$err")
  expected='trace: CoCreateInstance({2B9782D3-C01E-4E19-A62F-AF08C1F0F4BF}, CLSCTX_INPROC_SERVER) -> S_OK
trace: QueryInterface(IInitDone) -> S_OK
trace: QueryInterface(ILanguageExtender) -> S_OK
trace: IInitDone.Init(connection) -> S_OK
trace: IInitDone.GetInfo(pInfoItems[0..0]) -> S_OK, pInfoItems[0] = "2000" (BSTR)
trace: ILanguageExtender.RegisterExtensionAs() -> S_OK, strExtName = "Zummer"
trace: ILanguageExtender.FindMethod("Гонгля") -> S_OK, lMethodNum = 0
trace: ILanguageExtender.GetNParams(0) -> S_OK, lMethodParams = 2
trace: ILanguageExtender.GetParamDefValue(0, 1) -> S_OK, retVal = 100 (I2)
trace: ILanguageExtender.HasRetVal(0) -> S_OK, boolRet = 0
trace: ILanguageExtender.CallAsProc(0, ["440", 100]) -> S_OK
trace: IInitDone.Done() -> S_OK'
  [ "$calls" = "$expected" ] || fail "--trace: stderr"$'\n'"$err"

  # A DLL path: registered through its own DllRegisterServer, the class read from its type library.
  unregister
  host AddIn.ZummerDoc
  [ "$code" = 2 ] || fail "unregistered ProgID: exit $code"
  host "$zummer" Гонгля 440 250
  [ "$code" = 0 ] || fail "DLL path: exit $code, $err"
  [ "$out" = "${conversation_head/AddIn.ZummerDoc/$zummer}"$'\n''Гонгля(440, 250): done'$'\n'"$unload" ] ||
    fail "DLL path: printed"$'\n'"$out"
  host AddIn.ZummerDoc
  [ "$code" = 0 ] || fail "ProgID after registering through the path: exit $code, $err"

  # A folder with a space and Cyrillic letters in its name, given as one argument.
  folder="$tmp/Зуммер с пробелом"
  mkdir -p "$folder"
  cp "$zummer_unix" "$folder/"
  copy=$(windows_path "$folder/$(basename "$zummer_unix")")
  host "$copy" --list
  [ "$code" = 0 ] && grep -Fxq "server: $copy" <<<"$out" || fail "path with a space: exit $code, $err"$'\n'"$out"

  # A DLL path longer than MAX_PATH: read whole, loaded, registered (by its short name, as COM
  # needs it) and driven; the server line names the long path.
  long=$tmp
  while [ ${#long} -lt 300 ]; do long="$long/$(printf 'long%.0s' {1..12})"; done
  mkdir -p "$long"
  cp "$fixtures/fault_addin.dll" "$long/"
  long_dll=$(windows_path "$long/fault_addin.dll")
  host "$long_dll" --list Call
  [ "$code" = 0 ] && grep -Fxq "server: $long_dll" <<<"$out" && grep -Fxq "$machine_root" <<<"$out" ||
    fail "path of ${#long_dll} characters: exit $code, $err"$'\n'"$out"
  system regsvr32 /s /u "$long_dll"
  register
  ;;

tone)
  register
  system reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ /d KERNEL32.Beep /f
  tone '440 250' AddIn.ZummerDoc Гонгля 440 250
  tone '600 100' AddIn.ZummerDoc Гонгля
  tone '880 100' AddIn.ZummerDoc Гонгля 880
  tone '440 250' AddIn.ZummerDoc Гонгля text:440 text:250
  tone '102 250' AddIn.ZummerDoc Гонгля 101.5 250
  tone '4294967295 250' AddIn.ZummerDoc Гонгля -1 250
  tone '' AddIn.ZummerDoc Гонгля abc
  tone '' AddIn.ZummerDoc Гонгля 440 250 1
  tone '' AddIn.ZummerDoc Beep 440 250
  tone '440 250' "$zummer" Гонгля 440 250
  ;;

errors)
  register
  printf 'not a program' >"$tmp/text.dll"
  # A DLL of the other bitness: a copy of a fixture marked so in its file header.
  other=$tmp/other.dll
  other_bitness_copy "$fixtures/fixture_no_typelib.dll" "$other"
  fake='{6C1E0E51-7A35-4B8E-9D0C-3F5B0A1D2E01}'  # a class registered here to a DLL that lacks it
  system reg add "HKCR\\CLSID\\$fake\\InprocServer32" /ve /d "$zummer" /f
  # A class registered to a missing DLL whose path is longer than MAX_PATH.
  gone='{6C1E0E51-7A35-4B8E-9D0C-3F5B0A1D2E03}'
  gone_dll="C:\\$(printf 'missing%.0s' {1..40})\\gone.dll"
  system reg add "HKCR\\CLSID\\$gone\\InprocServer32" /ve /d "$gone_dll" /f

  fails 1 'no TARGET given'
  fails 1 'unknown option --bogus' AddIn.ZummerDoc --bogus
  fails 1 'and --unregister-user take one DLL' --register-user
  fails 1 'and --unregister-user take one DLL' --unregister-user "$zummer" "$zummer"
  fails 2 'not registered: AddIn.NoSuchAddIn' AddIn.NoSuchAddIn
  fails 2 'no such file' "$(windows_path "$tmp/missing.dll")"
  fails 2 "$gone_dll, does not exist" "$gone"
  fails 3 'is not a Windows program file' "$(windows_path "$tmp/text.dll")"
  fails 3 'is a folder, not a DLL file' "$(windows_path "$tmp")"
  fails 3 'exports no DllRegisterServer' 'C:\windows\system32\version.dll'
  fails 3 'carries no type library' "$(windows_path "$fixtures/fixture_no_typelib.dll")"
  fails 4 "is a $other_bits-bit DLL and this addin-host is $bits-bit: use the $other_bits-bit addin-host" \
    "$(windows_path "$other")"
  fails 5 'failed: 0x80070005' "$(windows_path "$fixtures/fixture_register_fails.dll")"
  fails 6 'class not available' "$fake"
  fails 7 'does not implement IInitDone' Scripting.Dictionary
  fails 8 'unknown method Beep: the add-in Zummer has Гонгля' AddIn.ZummerDoc Beep
  fails 8 'unknown method гонгля' AddIn.ZummerDoc гонгля
  fails 9 'too many arguments: Гонгля takes 2, given 3' AddIn.ZummerDoc Гонгля 1 2 3
  fails 10 'Гонгля("abc", 100) failed: 0x80020005 DISP_E_TYPEMISMATCH: Type mismatch.' AddIn.ZummerDoc Гонгля abc
  fails 10 'failed: 0x8002000A' AddIn.ZummerDoc Гонгля 440 2147483648
  # Once the add-in was started, the host still ends its work (Done) before it reports.
  for method in Beep гонгля; do
    host AddIn.ZummerDoc "$method"
    [ "$(tail -n1 <<<"$out")" = "$unload" ] || fail "$method: no Done, printed"$'\n'"$out"
  done
  system reg delete "HKCR\\CLSID\\$fake" /f
  system reg delete "HKCR\\CLSID\\$gone" /f

  # A class registered only in the other bitness's view names the addin-host to use.
  if [ -n "$two_views" ]; then
    only='{6C1E0E51-7A35-4B8E-9D0C-3F5B0A1D2E02}'
    system reg add "HKLM\\Software\\Classes\\CLSID\\$only\\InprocServer32" /ve /d 'C:\other\addin.dll' /f \
      "/reg:$other_bits"
    system reg add 'HKLM\Software\Classes\AddInHost.OtherOnly\CLSID' /ve /d "$only" /f "/reg:$other_bits"
    for target in "$only" AddInHost.OtherOnly; do
      fails 4 "is registered only for $other_bits-bit programs (C:\\other\\addin.dll) and this addin-host is $bits-bit" \
        "$target"
    done
    system reg delete "HKLM\\Software\\Classes\\CLSID\\$only" /f "/reg:$other_bits"
    system reg delete 'HKLM\Software\Classes\AddInHost.OtherOnly' /f "/reg:$other_bits"
  fi

  # A DLL that the add-in imports is looked for beside the add-in, never in the current folder.
  mkdir -p "$tmp/addin" "$tmp/current"
  cp "$fixtures/needs_dependency.dll" "$tmp/addin/"
  cp "$fixtures/dependency/dependency.dll" "$tmp/current/"
  needs=$(windows_path "$tmp/addin/needs_dependency.dll")
  cwd=$tmp/current
  fails 6 'a DLL that it needs is missing' "$needs"
  grep -Fq 'dependency.dll loaded' <<<"$err" && fail "a DLL planted in the current folder was loaded: $err"
  cp "$fixtures/dependency/dependency.dll" "$tmp/addin/"
  fails 3 'carries no type library' "$needs"
  grep -Fq "dependency.dll loaded from $(windows_path "$tmp/addin/dependency.dll")" <<<"$err" ||
    fail "the DLL beside the add-in was not loaded: $err"
  cwd=$tmp

  # A class whose registered DLL is gone: a broken registration, not a crash.
  unregister
  fails 2 'not registered: AddIn.ZummerDoc' AddIn.ZummerDoc Гонгля
  ;;

crashes)
  # FAULT_ADDIN=<call>:<fault> | exit | the line on stderr | whether Done was called.
  # A failing call after Init still ends with Done; a crash ends the tool at once with exit 11.
  crash() {
    local setting=$1 expected=$2 message=$3 done=$4
    FAULT_ADDIN=$setting fails "$expected" "$message" "$fault" Call
    if [ "$done" = done ]; then
      [ "$(grep -cFx "$fault_done" <<<"$out")" = 1 ] || fail "$setting: Done not called once, printed"$'\n'"$out"
    else
      grep -Fxq "$fault_done" <<<"$out" && fail "$setting: Done called, printed"$'\n'"$out"
    fi
    [ "$(tail -n1 <<<"$err")" = "$(grep '^addin-host: ' <<<"$err")" ] || fail "$setting: not the last line: $err"
  }
  crash Init:fail 10 'addin-host: Init failed: 0x80070005' no
  crash GetInfo:fail 10 'addin-host: GetInfo failed: 0x80070005' done
  crash RegisterExtensionAs:fail 10 'addin-host: RegisterExtensionAs failed: 0x80070005' done
  crash CallAsProc:fail 10 'addin-host: Call() failed: 0x80070005' done
  crash Done:fail 10 'addin-host: Done failed: 0x80070005' done
  crash GetInfo:throw 11 'addin-host: the add-in crashed in IInitDone.GetInfo(pInfoItems[0..0])' no
  crash CallAsProc:throw 11 'addin-host: the add-in crashed in ILanguageExtender.CallAsProc(0, [])' no
  crash Init:abort 11 'addin-host: the add-in crashed in IInitDone.Init(connection): it called abort()' no
  crash CallAsProc:abort 11 'addin-host: the add-in crashed in ILanguageExtender.CallAsProc(0, []): it called abort()' no
  crash RegisterExtensionAs:crash 11 \
    'addin-host: the add-in crashed in ILanguageExtender.RegisterExtensionAs(): access violation (exception 0xC0000005)' no
  crash Done:crash 11 'addin-host: the add-in crashed in IInitDone.Done(): access violation (exception 0xC0000005)' done

  # A call that never returns ends the tool with exit 13 and a line naming it, in DllMain too
  # (where the loader lock is held) and in the second apartment of --check, which prints its
  # lines so far and no count.
  # FAULT_ADDIN | mode (call: "FAULT Call", check: "--check FAULT") | the call named | for
  # --check, the last line printed before it
  table=(
    'DllMain:hang|call|LoadLibraryEx(|'
    'Init:hang|call|IInitDone.Init(connection)|'
    'CallAsProc:hang|call|ILanguageExtender.CallAsProc(0, [])|'
    'DllMain:hang|check|LoadLibraryEx(|ok reg.views: '
    'GetNMethods:hang|check|ILanguageExtender.GetNMethods()|ok ext.props: '
    'Init:hang-second|check|IInitDone.Init(connection)|ok ext.range: '
  )
  for row in "${table[@]}"; do
    IFS='|' read -r setting mode call before <<<"$row"
    if [ "$mode" = call ]; then set -- "$fault" Call; else set -- --check "$fault"; fi
    FAULT_ADDIN=$setting fails 13 "addin-host: the add-in did not return from $call" --timeout 2 "$@"
    grep -Fq ") within 2 s" <<<"$err" && [ "$(tail -n1 <<<"$err")" = "$(grep '^addin-host: ' <<<"$err")" ] ||
      fail "$setting $mode: the time-out line: $err"
    if [ "$mode" = check ]; then
      [[ $(tail -n1 <<<"$out") == "$before"* ]] || fail "$setting --check: not the lines so far"$'\n'"$out"
    fi
  done
  fails 1 '--timeout takes a whole number of seconds' --timeout 0 "$fault"
  fails 1 '--timeout takes a whole number of seconds' --check "$fault" --timeout
  system regsvr32 /s /u "$fault"
  ;;

user)
  # --register-user: the DLL's own registration, redirected into the user's classes; nothing
  # reaches the machine's. Wine's COM reads no per-user classes, so addin-host follows the
  # user's keys itself there (InprocServer32, then DllGetClassObject), as Windows' COM does.
  # reg prints the registered path through the ANSI code page, which holds no Cyrillic letters:
  # the DLL under test is a copy at an ASCII path inside the prefix, wherever the clone is.
  unregister
  mkdir -p "$WINEPREFIX/drive_c/zummer-test/user$bits"
  cp "$zummer_unix" "$WINEPREFIX/drive_c/zummer-test/user$bits/Zummer.dll"
  zummer="C:\\zummer-test\\user$bits\\Zummer.dll"
  host --unregister-user "$zummer"
  keys=("CLSID\\$clsid" 'AddIn.ZummerDoc' "TypeLib\\$libid" "Interface\\$iid")
  views=('')
  [ -n "$two_views" ] && views=(/reg:32 /reg:64)

  # What the machine's classes hold of ours, in every view, before and after.
  machine_keys() {
    local key view
    for key in "${keys[@]}"; do
      for view in "${views[@]}"; do
        system reg query "HKLM\\Software\\Classes\\$key" /s ${view:+"$view"}
        printf '%s %s: %s\n' "$key" "$view" "$out"
      done
    done
  }
  # The user's classes as stored (in both views' places: the 64-bit view shows Wow6432Node).
  user_classes() { user_keys ${two_views:+/reg:64}; }
  before=$(machine_keys)
  classes_before=$(user_classes)
  host --register-user "$zummer"
  [ "$code" = 0 ] && [ "$out" = "registered for the current user: $zummer (HKEY_CURRENT_USER\\Software\\Classes)" ] ||
    fail "--register-user: exit $code, $err$out"
  [ "$(machine_keys)" = "$before" ] || fail "--register-user changed the machine's classes:"$'\n'"$(machine_keys)"
  for key in "${keys[@]}"; do
    has_key "HKCU\\Software\\Classes\\$key" || fail "--register-user wrote no HKCU\\Software\\Classes\\$key"
  done
  system reg query "HKCU\\Software\\Classes\\CLSID\\$clsid\\InprocServer32" /ve
  grep -Fq "$zummer" <<<"$out" || fail "user's InprocServer32: $out"

  host AddIn.ZummerDoc --list
  [ "$code" = 0 ] && grep -Fxq "$user_root" <<<"$out" && grep -Fxq "server: $zummer" <<<"$out" ||
    fail "created from the user's classes: exit $code, $err"$'\n'"$out"
  system reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ /d KERNEL32.Beep /f
  tone '440 250' AddIn.ZummerDoc Гонгля 440 250

  host --unregister-user "$zummer"
  [ "$code" = 0 ] || fail "--unregister-user: exit $code, $err"
  printed=$out
  [ "$(machine_keys)" = "$before" ] || fail "--unregister-user changed the machine's classes:"$'\n'"$(machine_keys)"
  for key in "${keys[@]}"; do
    has_key "HKCU\\Software\\Classes\\$key" && fail "--unregister-user left HKCU\\Software\\Classes\\$key"
  done
  # No key that the registration created is left, not even an empty one (CLSID, Interface, ...),
  # and every key removed was printed.
  same_keys "$classes_before" "$(user_classes)" "--register-user, then --unregister-user: the user's classes"
  for key in "${keys[@]}"; do
    # (the 32-bit build's keys are stored below Wow6432Node)
    grep '^removed: HKEY_CURRENT_USER\\Software\\Classes\\' <<<"$printed" | grep -Fiq "\\$key" ||
      fail "--unregister-user did not print the removal of $key:"$'\n'"$printed"
  done
  fails 2 'not registered: AddIn.ZummerDoc' AddIn.ZummerDoc

  # A user's registration over the machine's shadows it, and removing it leaves the machine's
  # registration whole.
  register
  before=$(machine_keys)
  host --register-user "$zummer"
  host AddIn.ZummerDoc --list
  [ "$code" = 0 ] && grep -Fxq "$user_root" <<<"$out" || fail "user over machine: exit $code, $err"$'\n'"$out"
  host --unregister-user "$zummer"
  [ "$(machine_keys)" = "$before" ] || fail "--unregister-user over the machine's registration changed it:"$'\n'"$(machine_keys)"
  host AddIn.ZummerDoc --list
  [ "$code" = 0 ] && grep -Fxq "$machine_root" <<<"$out" || fail "machine after the user's: exit $code, $err"$'\n'"$out"
  unregister

  # A stale registration: the user's DLL deleted. --unregister-user, given the deleted path, the
  # ProgID or the {CLSID}, loads nothing and removes it all; the machine's classes stay.
  for form in path progid clsid; do
    stale_user_registration stale
    before=$(machine_keys)
    case $form in path) given=$stale ;; progid) given=AddIn.ZummerDoc ;; clsid) given=$clsid ;; esac
    host --unregister-user "$given"
    [ "$code" = 0 ] && grep -Fq "unregistered for the current user: $given" <<<"$out" ||
      fail "--unregister-user of a stale registration by $form: exit $code, $err$out"
    [ "$(machine_keys)" = "$before" ] || fail "--unregister-user by $form changed the machine's classes"
    same_keys "$classes_before" "$(user_classes)" "--unregister-user of a stale registration by $form: the user's classes"
  done
  fails 5 'DllRegisterServer of' --register-user "$(windows_path "$fixtures/fixture_register_fails.dll")"
  # --unregister-user loads no DLL: one that exports no DllUnregisterServer has nothing to remove.
  host --unregister-user "$(windows_path "$fixtures/fixture_no_typelib.dll")"
  [ "$code" = 0 ] && grep -q '^nothing to unregister for the current user' <<<"$out" ||
    fail "--unregister-user of a DLL never registered: exit $code, $err$out"
  ;;

users)
  # Both builds registered for the user at once, in a 64-bit prefix: --unregister-user of either
  # leaves the other's registration whole, the Interface keys of both views included (both
  # builds write them), and once both are gone the user's classes are as they were, with no
  # empty key left. Runs in the 64-bit build, with the 32-bit build's files (ZUMMER_WIN32_BIN).
  bin32=${ZUMMER_WIN32_BIN:-}
  if [ "$bits" != 64 ] || [ -z "$two_views" ] || [ ! -f "$bin32/addin-host.exe" ]; then
    echo "addin_host users: needs the 64-bit build, a 64-bit prefix and the 32-bit build: skipped"
    exit 77
  fi
  place="$WINEPREFIX/drive_c/zummer-test/users"
  mkdir -p "$place/x86" "$place/x64"
  cp "$bin32/Zummer.dll" "$place/x86/" && cp "$zummer_unix" "$place/x64/"
  dll32='C:\zummer-test\users\x86\Zummer.dll' dll64='C:\zummer-test\users\x64\Zummer.dll'
  # as_build BITS ARG...: the addin-host of that build on its own DLL's path; sets $code, $out, $err.
  as_build() {
    local b=$1
    shift
    if [ "$b" = 64 ]; then host "$@"; return; fi
    (cd "$cwd" && "${ZUMMER_WINE32:-wine}" "$bin32/addin-host.exe" "$@") >"$tmp/out" 2>"$tmp/err" </dev/null
    code=$?
    out=$(<"$tmp/out")
    err=$(<"$tmp/err")
  }
  dll() { if [ "$1" = 64 ]; then echo "$dll64"; else echo "$dll32"; fi; }
  # Where Wine keeps a build's own user classes: the 32-bit build's under Wow6432Node.
  own() { [ "$1" = 32 ] && printf 'Wow6432Node\\'; }
  # The user's classes as stored, both views: the 64-bit reg shows Wow6432Node as a key.
  user_classes() { user_keys; }
  machine_classes() {
    local key view
    for key in "CLSID\\$clsid" AddIn.ZummerDoc "TypeLib\\$libid" "Interface\\$iid"; do
      for view in /reg:32 /reg:64; do
        system reg query "HKLM\\Software\\Classes\\$key" /s "$view"
        printf '%s %s: %s\n' "$key" "$view" "$out"
      done
    done
  }
  # A build's registration for the user: its class, ProgID and type library, and the Interface
  # keys of both views.
  build_keys() {
    local key
    for key in "$(own "$1")CLSID\\$clsid" "$(own "$1")AddIn.ZummerDoc" "$(own "$1")Typelib\\$libid" \
               "Interface\\$iid" "Wow6432Node\\Interface\\$iid"; do
      system reg query "HKCU\\Software\\Classes\\$key" /s
      printf '%s: %s\n' "$key" "$out"
    done
  }
  unregister
  for b in 32 64; do as_build "$b" --unregister-user "$(dll "$b")"; done
  before=$(user_classes)
  machine_before=$(machine_classes)
  for first in 32 64; do
    second=$((96 - first))
    for b in 32 64; do
      as_build "$b" --register-user "$(dll "$b")"
      [ "$code" = 0 ] || fail "$b-bit --register-user: exit $code, $err"
    done
    whole=$(build_keys "$second")
    for key in "$(own "$second")CLSID\\$clsid\\InprocServer32" "Interface\\$iid" "Wow6432Node\\Interface\\$iid"; do
      has_key "HKCU\\Software\\Classes\\$key" || fail "both registered: no HKCU\\Software\\Classes\\$key"
    done

    as_build "$first" --unregister-user "$(dll "$first")"
    [ "$code" = 0 ] || fail "$first-bit --unregister-user: exit $code, $err"
    [ "$(build_keys "$second")" = "$whole" ] ||
      fail "$first-bit --unregister-user changed the $second-bit build's keys:"$'\n'"$(build_keys "$second")"
    for key in "$(own "$first")CLSID\\$clsid" "$(own "$first")AddIn.ZummerDoc" "$(own "$first")Typelib\\$libid"; do
      has_key "HKCU\\Software\\Classes\\$key" && fail "$first-bit --unregister-user left HKCU\\Software\\Classes\\$key"
    done
    as_build "$second" AddIn.ZummerDoc --list
    [ "$code" = 0 ] && grep -Fxq "$user_root" <<<"$out" && grep -Fxq "server: $(dll "$second")" <<<"$out" ||
      fail "the $second-bit build after the $first-bit one was unregistered: exit $code, $err"$'\n'"$out"

    as_build "$second" --unregister-user "$(dll "$second")"
    [ "$code" = 0 ] || fail "$second-bit --unregister-user: exit $code, $err"
    same_keys "$before" "$(user_classes)" "$first-bit, then $second-bit unregistered: the user's classes"
    [ "$(machine_classes)" = "$machine_before" ] || fail "the machine's classes changed:"$'\n'"$(machine_classes)"
  done
  register
  ;;

check)
  # The README names every check, each ID as `ID`; a check needs only checks printed before it
  # (a misspelt or later one would never make it skip).
  for id in $check_ids; do
    grep -Fq "\`$id\`" "$source/README.md" || fail "the README does not name the check $id"
  done
  seen=' '
  while IFS='"' read -r _ id _ needs _; do
    for need in $needs; do
      [[ $seen == *" $need "* ]] || fail "checks.inc: $id needs $need, which is no check before it"
    done
    seen+="$id "
  done < <(grep '^CHECK(' "$source/tools/addin-host/checks.inc")

  # --check against the fixture add-in given as a file, which the check never registers: each
  # setting breaks one rule of the contract, and exactly that check fails.
  # ENV | exit | the FAIL lines' IDs ('' for none)
  table=(
    'FAULT_ADDIN_BREAKS=none|0|'
    'FAULT_ADDIN_BREAKS=obj.create|6|obj.create'
    'FAULT_ADDIN_BREAKS=obj.interfaces|12|obj.interfaces'
    'FAULT_ADDIN_BREAKS=obj.interfaces:extender|7|obj.interfaces'
    'FAULT_ADDIN_BREAKS=obj.identity|12|obj.identity'
    'FAULT_ADDIN_BREAKS=obj.refcount|12|obj.refcount'
    'FAULT_ADDIN=Init:fail|12|life.init'
    'FAULT_ADDIN=GetInfo:fail|12|life.info'
    'FAULT_ADDIN_BREAKS=life.info|12|life.info'
    'FAULT_ADDIN=RegisterExtensionAs:fail|12|life.name'
    'FAULT_ADDIN_BREAKS=life.messages|12|life.messages'
    'FAULT_ADDIN=Done:fail|12|life.done'
    'FAULT_ADDIN_BREAKS=life.connection|12|life.connection'
    'FAULT_ADDIN_BREAKS=life.unload|12|life.unload'
    'FAULT_ADDIN_BREAKS=ext.props|12|ext.props'
    'FAULT_ADDIN_BREAKS=ext.methods|12|ext.methods'
    'FAULT_ADDIN_BREAKS=ext.defaults|12|ext.defaults'
    'FAULT_ADDIN_BREAKS=ext.unique|12|ext.methods ext.unique'
    'FAULT_ADDIN_BREAKS=ext.unknown|12|ext.unknown'
    'FAULT_ADDIN_BREAKS=ext.range|12|ext.range'
    'FAULT_ADDIN_BREAKS=thread.apartments|12|thread.apartments'
    'FAULT_ADDIN_BREAKS=thread.apartments:shared|12|thread.apartments'
    'FAULT_ADDIN_BREAKS=thread.apartments:latest|12|thread.apartments'
    'FAULT_ADDIN_BREAKS=thread.apartments:forgets|12|thread.apartments'
  )
  before=$(snapshot "$fixtures")
  for row in "${table[@]}"; do
    IFS='|' read -r setting expected ids <<<"$row"
    export "${setting?}"
    checks "$expected" "$ids" "$fault"
    unset FAULT_ADDIN FAULT_ADDIN_BREAKS
  done
  # One connection for the whole process: the line says what became of the first thread's.
  for row in "shared|the first object's connection was released (1 reference(s), then 0) by the second object's Init" \
    "latest|the first object's Done posted to the second object's connection" \
    "forgets|the second object's Done posted to its connection, the first object's Done to none"; do
    FAULT_ADDIN_BREAKS=thread.apartments:${row%%|*} host --check "$fault"
    grep -Fq "FAIL thread.apartments: ${row#*|}" <<<"$out" || fail "a process-wide connection (${row%%|*}):"$'\n'"$out"
  done
  # The version's type: named in the line and in the trace.
  FAULT_ADDIN_BREAKS=life.info host --check --trace "$fault"
  grep -Fq 'FAIL life.info: GetInfo gives the version as BOOL (True); the version is a whole number' <<<"$out" &&
    grep -Fq 'trace: IInitDone.GetInfo(pInfoItems[0..0]) -> S_OK, pInfoItems[0] = True (BOOL)' <<<"$err" ||
    fail "the version as VT_BOOL:"$'\n'"$out"$'\n'"$err"
  # No default, said with Empty or with Null: --list and --check say the same.
  for answer in none:Empty ext.defaults:null:Null; do
    # (--list registers a DLL target: removed again)
    FAULT_ADDIN_BREAKS=${answer%:*} host "$fault" --list
    grep -Fxq '  parameter 0: no default' <<<"$out" && grep -Fxq '  parameter 1: default 1 (I4)' <<<"$out" ||
      fail "--list, a parameter answered ${answer##*:}:"$'\n'"$out"
    system regsvr32 /s /u "$fault"
    FAULT_ADDIN_BREAKS=${answer%:*} host --check "$fault"
    grep -Fxq 'ok ext.defaults: Add(no default, 1 (I4))' <<<"$out" ||
      fail "--check, a parameter answered ${answer##*:}:"$'\n'"$out"
  done
  # Names that differ only in letter case: a warning, since a host that passes names as written
  # reaches both.
  FAULT_ADDIN_BREAKS=ext.unique:case checks 0 '' "$fault"
  grep -q '^warn ext.unique: methods 0 and 1 have names that differ only in letter case' <<<"$out" ||
    fail "names that differ in case alone: no warning"$'\n'"$out"
  unchanged "$before" "$fixtures" "--check of the fixtures"
  has_key 'HKCU\Software\Zummer\addin-host' && fail "--check of the fixtures left addin-host's private key"
  # GetNParams one too high: the counts answered, and no S_OK to hide it behind.
  FAULT_ADDIN_BREAKS=ext.defaults:count row 12 ext.defaults "$fault"
  has_line 'FAIL ext.defaults: Add: GetNParams answers 3 parameters, and GetParamDefValue answers for parameters 0 to 1 but fails for parameter 2' \
    "GetNParams one too high"
  grep -q '^FAIL ext.defaults: .*S_OK' <<<"$out" && fail "GetNParams one too high: the mend asks for S_OK:"$'\n'"$out"
  # A DLL that registers ThreadingModel Free, checked by its path with nothing registered: its own
  # registration is judged (in addin-host's private key), and the checks it spoils are skip.
  FAULT_ADDIN_BREAKS=reg.threading:free row 12 reg.threading "$fault"
  has_line 'FAIL reg.threading: ThreadingModel Free (the DLL'"'"'s own registration, in addin-host'"'"'s private key)' "Free by path"
  has_line 'skip thread.apartments: the threading model is wrong (reg.threading)' "Free by path"
  # A sound add-in without a type library, by its path: its class from its own registration.
  row 0 '' "$(windows_path "$fixtures/no_typelib/fault_addin.dll")"
  has_line 'ok reg.progid: class {5E0C4B7A-2D1F-4C83-9A6E-7B14D2F0C312}, ProgID AddInHost.FaultAddIn (from the DLL'"'"'s own registration)' \
    "no type library, by path"
  # What the well-behaved fixture shows of itself.
  checks 0 '' "$fault"
  for line in 'ok ext.props: 1 property: Volume (alias Громкость) = 5, writable' \
    'ok ext.methods: 2 methods: Call (alias Вызвать), 0 parameters, procedure; Add (alias Сложить), 2 parameters, function' \
    'ok ext.defaults: Add(no default, 1 (I4))' 'ok life.messages: AddError(0, "FaultAddIn", "Done", 0)'; do
    grep -Fxq "$line" <<<"$out" || fail "well-behaved fixture: no line '$line':"$'\n'"$out"
  done

  # Objects that cannot be had: the tool's own code for the cause, with the FAIL line.
  printf 'not a program' >"$tmp/text.dll"
  checks 2 obj.create "$(windows_path "$tmp/missing.dll")"
  grep -q '^FAIL obj.create: no such file: .*; register' <<<"$out" && fail "a missing DLL path: the mend is to register:"$'\n'"$out"
  checks 3 obj.create "$(windows_path "$tmp/text.dll")"
  checks 3 obj.create "$(windows_path "$fixtures/fixture_no_typelib.dll")"
  checks 7 obj.interfaces Scripting.Dictionary

  # A crash ends the run with the lines so far, the crash line and exit 11: no closing line.
  FAULT_ADDIN=GetNMethods:crash host --check "$fault"
  [ "$code" = 11 ] && grep -Fxq 'ok life.name: extension Fault' <<<"$out" && ! grep -q ' passed, ' <<<"$out" &&
    [ "$(tail -n1 <<<"$err")" = 'addin-host: the add-in crashed in ILanguageExtender.GetNMethods(): access violation (exception 0xC0000005)' ] ||
    fail "crash in --check: exit $code"$'\n'"$out"$'\n'"$err"

  # Zummer as a DLL file (a copy in a folder of its own): not registered by the check, every
  # check passes.
  unregister
  mkdir -p "$tmp/file"
  cp "$zummer_unix" "$tmp/file/"
  before=$(snapshot "$tmp/file")
  checks 0 '' "$(windows_path "$tmp/file/$(basename "$zummer_unix")")"
  no_warnings "DLL file"
  unchanged "$before" "$tmp/file" "--check of the DLL file"
  has_key "HKCR\\CLSID\\$clsid" && fail "--check of the DLL file registered it"

  # --json: one document that a JSON reader takes, with the same checks, levels and exit code as
  # the lines, for a sound add-in and a faulty one (and a crash: the lines so far, the end).
  for setting in none ext.unique GetNMethods:crash; do
    if [ "$setting" = GetNMethods:crash ]; then export FAULT_ADDIN=$setting; else export FAULT_ADDIN_BREAKS=$setting; fi
    host --check "$fault"
    text_code=$code
    sed -n 's/^\(ok\|FAIL\|warn\|skip\) \([a-z.]*\): .*/\2 \1/p' <<<"$out" >"$tmp/lines"
    host --check --json "$fault"
    printf '%s' "$out" >"$tmp/json"
    [ "$code" = "$text_code" ] || fail "--check --json ($setting): exit $code, the lines' $text_code"
    python3 - "$tmp/json" "$tmp/lines" "$bits" "$code" <<'PYTHON' || fail "--check --json ($setting):"$'\n'"$out"
import json, sys
doc = json.load(open(sys.argv[1], encoding="utf-8"))
lines = [line.split() for line in open(sys.argv[2], encoding="utf-8").read().splitlines()]
checks = [[c["id"], c["level"]] for c in doc["checks"]]
assert checks == lines, (checks, lines)
assert doc["format"] == 1 and doc["tool"]["name"] == "addin-host" and doc["tool"]["bits"] == int(sys.argv[3])
assert doc["exit"] == int(sys.argv[4]) and doc["target"].endswith("fault_addin.dll")
assert doc["resolved"]["class"] == "{5E0C4B7A-2D1F-4C83-9A6E-7B14D2F0C312}"
assert isinstance(doc["elevated"], (bool, type(None))) and "system" in doc["user"]
counts = {level: sum(c["level"] == level for c in doc["checks"]) for level in ("ok", "FAIL", "warn", "skip")}
assert doc["counts"] == {"passed": counts["ok"], "failed": counts["FAIL"], "warnings": counts["warn"],
                         "skipped": counts["skip"]}, doc["counts"]
for c in doc["checks"]:
    assert set(c) == {"id", "level", "text", "mend", "read"}, c
assert (doc["ended"] is None) == (doc["exit"] != 11), doc["ended"]
PYTHON
    unset FAULT_ADDIN FAULT_ADDIN_BREAKS
  done
  fails 1 '--json goes with --check' --json "$fault"

  # --trace: every call the check makes, none of the calls that may do anything.
  host --check --trace "$zummer"
  [ "$code" = 0 ] && grep -Fxq 'trace: IInitDone.Init(connection) -> S_OK' <<<"$(sed -E 's/ \[[0-9.]+ ms\]$//' <<<"$err")" ||
    fail "--check --trace: exit $code"$'\n'"$err"
  grep -Eq 'CallAs|SetPropVal' <<<"$err" && fail "--check called what it must not:"$'\n'"$err"
  # The DLL's own registration runs, into addin-host's private key only.
  grep 'DllRegisterServer' <<<"$err" | grep -vq 'into HKEY_CURRENT_USER\\Software\\Zummer\\addin-host\\Registration\\' &&
    fail "--check registered the DLL elsewhere:"$'\n'"$err"

  # --check takes a TARGET and --trace alone.
  fails 1 '--check takes one TARGET' --check AddIn.ZummerDoc --list
  fails 1 '--check takes one TARGET' --check AddIn.ZummerDoc Гонгля 440
  fails 1 '--check takes one TARGET' --check --register-user "$zummer"
  fails 1 '--check takes one TARGET' --check --unregister-user "$zummer"
  ;;

check_registry)
  # --check of registrations as they stand, broken ones made here and removed again.
  # Zummer registered by regsvr32: every check passes. The copy sits in a folder of its own,
  # which nothing else touches meanwhile.
  mkdir -p "$tmp/registered"
  cp "$zummer_unix" "$tmp/registered/"
  registered=$(windows_path "$tmp/registered/$(basename "$zummer_unix")")
  system regsvr32 /s "$registered"
  before=$(snapshot "$tmp/registered")
  checks 0 '' AddIn.ZummerDoc
  no_warnings regsvr32
  unchanged "$before" "$tmp/registered" "--check of a registered ProgID"
  system regsvr32 /s /u "$registered"
  register
  checks 0 '' "$clsid"
  no_warnings "{CLSID}"
  # A DLL whose class is registered to another file: it says which one the host loads.
  mkdir -p "$tmp/copy"
  cp "$zummer_unix" "$tmp/copy/"
  checks 0 '' "$(windows_path "$tmp/copy/$(basename "$zummer_unix")")"
  grep -Fq "warn reg.server: class $clsid names $zummer, not this file: the host loads that one (the machine's classes" <<<"$out" ||
    fail "a copy of a registered DLL: no warning"$'\n'"$out"

  # For the user, and for the user over the machine (the user's wins where it is not elevated).
  mkdir -p "$WINEPREFIX/drive_c/zummer-test/check$bits"
  cp "$zummer_unix" "$WINEPREFIX/drive_c/zummer-test/check$bits/Zummer.dll"
  user_dll="C:\\zummer-test\\check$bits\\Zummer.dll"
  host --register-user "$user_dll"
  checks 0 '' AddIn.ZummerDoc
  grep -Fq "warn reg.shadow: the user's classes name $user_dll and the machine's $zummer: a process that is not elevated gets the user's ($user_dll)" <<<"$out" ||
    fail "user over machine: no reg.shadow warning"$'\n'"$out"
  # The host gets the user's object, as Windows' COM gives it (Wine's reads no user's classes).
  grep -q "^ok obj.create: in process from $(sed 's/\\/\\\\/g' <<<"$user_dll") (as registered, the user's classes" <<<"$out" ||
    fail "user over machine: obj.create does not say the user's registration gave the object"$'\n'"$out"
  host AddIn.ZummerDoc --list
  grep -Fxq "$user_root" <<<"$out" && grep -Fxq "server: $user_dll" <<<"$out" ||
    fail "user over machine: --list does not name the user's registration"$'\n'"$out"
  unregister
  checks 0 '' AddIn.ZummerDoc
  no_warnings "--register-user"
  checks 0 '' "$clsid"
  no_warnings "--register-user, by {CLSID}"
  host --unregister-user "$user_dll"
  rm -rf "$WINEPREFIX/drive_c/zummer-test/check$bits"

  # Broken registrations of the fault add-in, each made by hand and removed.
  fclass='{5E0C4B7A-2D1F-4C83-9A6E-7B14D2F0C312}'
  flib='{5E0C4B7A-2D1F-4C83-9A6E-7B14D2F0C311}'
  fkey="HKCR\\CLSID\\$fclass"
  platform=win$bits
  system regsvr32 /s "$fault"
  # Registered as it builds itself: no type library entry, which only warns.
  checks 0 '' AddInHost.FaultAddIn
  grep -q '^warn reg.typelib: the class has no TypeLib entry' <<<"$out" || fail "no TypeLib: no warning"$'\n'"$out"
  # A type library registered by hand that describes the class, then one whose file is missing.
  system reg add "$fkey\\TypeLib" /ve /d "$flib" /f
  system reg add "HKCR\\TypeLib\\$flib\\1.0\\0\\$platform" /ve /d "$fault" /f
  checks 0 '' AddInHost.FaultAddIn
  grep -q '^ok reg.typelib: ' <<<"$out" || fail "a registered type library:"$'\n'"$out"
  system reg add "HKCR\\TypeLib\\$flib\\1.0\\0\\$platform" /ve /d 'C:\missing\fault_addin.tlb' /f
  checks 12 reg.typelib AddInHost.FaultAddIn
  system reg delete "HKCR\\TypeLib\\$flib" /f
  system reg delete "$fkey\\TypeLib" /f
  # ThreadingModel Free: the host's single-threaded apartment gets a proxy, without the host's
  # interfaces. The registration's fault is said once: the object's checks are skip, naming it.
  system reg add "$fkey\\InprocServer32" /v ThreadingModel /d Free /f
  checks 12 reg.threading AddInHost.FaultAddIn
  grep -Fxq "skip obj.interfaces: the host's thread gets COM's proxy, not the object (reg.threading)" <<<"$out" ||
    fail "ThreadingModel Free: the object's checks are not skipped for it"$'\n'"$out"
  system reg add "$fkey\\InprocServer32" /v ThreadingModel /d apartment /f
  checks 0 '' AddInHost.FaultAddIn
  # Neutral only warns: what COM's neutral apartment holds on to (life.unload) or cannot pass to
  # another thread (thread.apartments) is not the add-in's to answer for.
  system reg add "$fkey\\InprocServer32" /v ThreadingModel /d Neutral /f
  row 0 '' AddInHost.FaultAddIn
  has_line 'warn reg.threading: ThreadingModel Neutral' Neutral
  for id in life.unload thread.apartments; do
    has_line "skip $id: the object lives in COM's neutral apartment (reg.threading)" Neutral
  done
  system reg add "$fkey\\InprocServer32" /v ThreadingModel /d Apartment /f

  # What the registered path holds: nothing, a DLL of the other bitness, a file that is no
  # program. The registration's fault is said once (reg.server), with a mend that mends.
  printf 'not a program' >"$tmp/text.dll"
  other=$tmp/other.dll
  other_bitness_copy "$fixtures/fixture_no_typelib.dll" "$other"
  # registered file | exit | what the mend says
  files=(
    "C:\\moved\\fault_addin.dll|2|register the add-in's DLL again from where it is now"
    "$(windows_path "$other")|4|put the add-in's $bits-bit build back at $(windows_path "$other")"
    "$(windows_path "$tmp/text.dll")|3|put a sound copy of the add-in's DLL at $(windows_path "$tmp/text.dll")"
  )
  for entry in "${files[@]}"; do
    IFS='|' read -r registered_file expected mend <<<"$entry"
    system reg add "$fkey\\InprocServer32" /ve /d "$registered_file" /f
    row "$expected" reg.server AddInHost.FaultAddIn
    has_line "$mend" "registered $registered_file"
    grep -q "^FAIL reg.server: .*use the $other_bits-bit addin-host" <<<"$out" &&
      fail "registered $registered_file: the mend is to change the host's bitness"$'\n'"$out"
  done

  # A ProgID taken over: AddIn.ZummerDoc names the class of another add-in of the contract, then
  # one that is no add-in. reg.progid fails with both ProgIDs and the file; the object's checks
  # are skip (it is another product's object): no FAIL that blames a vendor.
  system reg add "$fkey\\InprocServer32" /ve /d "$fault" /f
  register
  # the class the ProgID names | the ProgID that class names | its file
  takeovers=(
    "$fclass|AddInHost.FaultAddIn|$fault"
    '{EE09B103-97E0-11CF-978F-00A02463E06F}|Scripting.Dictionary|'
  )
  for entry in "${takeovers[@]}"; do
    IFS='|' read -r taken owner owner_file <<<"$entry"
    system reg add 'HKCR\AddIn.ZummerDoc\CLSID' /ve /d "$taken" /f
    row 12 reg.progid AddIn.ZummerDoc
    has_line "FAIL reg.progid: ProgID AddIn.ZummerDoc (the machine's classes) names class $taken, whose registration" \
      "ProgID taken over by $owner"
    has_line "names ProgID $owner and the file $owner_file" "ProgID taken over by $owner"
    has_line "skip obj.interfaces: the object is another product's (reg.progid)" "ProgID taken over by $owner"
  done
  system reg add 'HKCR\AddIn.ZummerDoc\CLSID' /ve /d "$clsid" /f
  # A class that names its ProgID with a version suffix names it back.
  system reg add "$fkey\\ProgID" /ve /d AddInHost.FaultAddIn.1 /f
  checks 0 '' AddInHost.FaultAddIn
  has_line 'ok reg.progid: ProgID AddInHost.FaultAddIn (the machine'"'"'s classes) names class '"$fclass"', whose registration names it back' \
    "a ProgID with a version suffix"
  unregister
  system regsvr32 /s /u "$fault"

  # A stale user registration: the user's DLL deleted. The mend is --unregister-user, which
  # works for it; then nothing is registered.
  stale_user_registration stale-check
  row 2 'reg.server reg.typelib' AddIn.ZummerDoc
  mend="remove the stale registration of this user (x$([ "$bits" = 64 ] && echo 64 || echo 86)\\addin-host.exe --unregister-user \"$stale\")"
  has_line "FAIL reg.server: class $clsid names $stale (the user's classes" "stale user registration"
  has_line "$mend" "stale user registration"
  host --unregister-user "$stale"
  checks 2 'reg.progid obj.create' AddIn.ZummerDoc
  # A ProgID that names a class that is not there.
  system reg add 'HKCR\AddInHost.Broken\CLSID' /ve /d '{6C1E0E51-7A35-4B8E-9D0C-3F5B0A1D2E04}' /f
  checks 2 'reg.progid obj.create' AddInHost.Broken
  system reg delete 'HKCR\AddInHost.Broken' /f
  # A class registered only for the other bitness.
  if [ -n "$two_views" ]; then
    only='{6C1E0E51-7A35-4B8E-9D0C-3F5B0A1D2E02}'
    system reg add "HKLM\\Software\\Classes\\CLSID\\$only\\InprocServer32" /ve /d 'C:\other\addin.dll' /f "/reg:$other_bits"
    checks 4 reg.server "$only"
    grep -Fq "is registered only for $other_bits-bit programs, in the machine's classes, $other_bits-bit view (C:\\other\\addin.dll)" <<<"$out" ||
      fail "other bitness only: reg.server does not name the view"$'\n'"$out"
    system reg delete "HKLM\\Software\\Classes\\CLSID\\$only" /f "/reg:$other_bits"
  fi
  ;;

package)
  # The release archive holds exactly the DLL, addin-host, the README and the licence.
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  (cd "$build" && cpack --config CPackConfig.cmake -B "$tmp/package" >"$tmp/cpack.log" 2>&1) ||
    fail "cpack: $(tail -n5 "$tmp/cpack.log")"
  name=$(sed -n 's/^set(CPACK_PACKAGE_FILE_NAME "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
  [ "$name" = "Zummer-$version-win32" ] || [ "$name" = "Zummer-$version-win64" ] || fail "archive name $name"
  zip=$tmp/package/$name.zip
  [ -f "$zip" ] || fail "no $zip"
  contents=$(cmake -E tar tf "$zip" | sort | tr '\n' ' ')
  [ "$contents" = "LICENSE README.md Zummer.dll addin-host.exe " ] || fail "archive holds: $contents"
  ;;

*) echo "unknown group $group"; exit 2 ;;
esac

[ "$failures" = 0 ] && echo "addin_host $group: passed"
exit "$failures"
