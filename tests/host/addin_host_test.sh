#!/usr/bin/env bash
# addin-host against the shipped Zummer.dll, run as a user runs it, under Wine.
#   addin_host_test.sh BUILD_DIR conversation|tone|errors
set -uo pipefail
build=$1
group=$2
bin=$build/bin
export LC_ALL=C.UTF-8   # Cyrillic arguments reach Wine as UTF-8, and leave it as UTF-8
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

wine_run() { (cd "$bin" && "$build/wine-run" "$@"); }
windows_path() { local p=${1//\//\\}; printf 'Z:%s' "$p"; }
zummer=$(windows_path "$bin/Zummer.dll")

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# host ARGS...: runs addin-host; sets $code, $out, $err.
host() {
  wine_run addin-host.exe "$@" >"$tmp/out" 2>"$tmp/err"
  code=$?
  out=$(<"$tmp/out")
  err=$(<"$tmp/err")
}

register() {
  wine_run regsvr32 /s "$zummer" || { echo "FAIL: regsvr32 $zummer"; exit 1; }
}

# tones ARGS...: runs addin-host under the relay trace; prints "frequency duration" per Beep call.
tones() {
  WINEDEBUG=+relay wine_run addin-host.exe "$@" >/dev/null 2>"$tmp/relay"
  grep -o 'KERNEL32\.Beep([0-9a-f]*,[0-9a-f]*)' "$tmp/relay" |
    while IFS='(,)' read -r _ frequency duration _; do printf '%d %d\n' "0x$frequency" "0x$duration"; done
}

conversation_head='created: AddIn.ZummerDoc, class {2B9782D3-C01E-4E19-A62F-AF08C1F0F4BF}
RegisterProfileAs: Sample AddIn Profile Name
version: 2000
extension: Zummer'
unload='AddError: code 1005, source Компонента, text Выгрузка компоненты, status 0'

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

  host AddIn.ZummerDoc --list
  expected="$conversation_head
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
trace: IInitDone.GetInfo(pInfoItems[0..0]) -> S_OK, pInfoItems[0] = "2000"
trace: ILanguageExtender.RegisterExtensionAs() -> S_OK, strExtName = "Zummer"
trace: ILanguageExtender.FindMethod("Гонгля") -> S_OK, lMethodNum = 0
trace: ILanguageExtender.GetNParams(0) -> S_OK, lMethodParams = 2
trace: ILanguageExtender.GetParamDefValue(0, 1) -> S_OK, retVal = 100 (I2)
trace: ILanguageExtender.HasRetVal(0) -> S_OK, boolRet = 0
trace: ILanguageExtender.CallAsProc(0, ["440", 100]) -> S_OK
trace: IInitDone.Done() -> S_OK'
  [ "$calls" = "$expected" ] || fail "--trace: stderr"$'\n'"$err"

  # A DLL path: registered through its own DllRegisterServer, the class read from its type library.
  wine_run regsvr32 /s /u "$zummer"
  host AddIn.ZummerDoc
  [ "$code" = 2 ] || fail "unregistered ProgID: exit $code"
  host "$zummer" Гонгля 440 250
  [ "$code" = 0 ] || fail "DLL path: exit $code, $err"
  [ "$out" = "${conversation_head/AddIn.ZummerDoc/$zummer}"$'\n''Гонгля(440, 250): done'$'\n'"$unload" ] ||
    fail "DLL path: printed"$'\n'"$out"
  host AddIn.ZummerDoc
  [ "$code" = 0 ] || fail "ProgID after registering through the path: exit $code, $err"
  ;;

tone)
  register
  wine_run reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ /d KERNEL32.Beep /f >/dev/null
  # arguments | the tone that reaches KERNEL32.Beep ("" for none)
  cases=(
    "Гонгля 440 250|440 250"
    "Гонгля|600 100"
    "Гонгля 880|880 100"
    "Гонгля text:440 text:250|440 250"
    "Гонгля 101.5 250|102 250"
    "Гонгля -1 250|4294967295 250"
    "Гонгля abc|"
    "Гонгля 440 250 1|"
    "Beep 440 250|"
  )
  for entry in "${cases[@]}"; do
    read -ra args <<<"${entry%%|*}"
    expected=${entry#*|}
    actual=$(tones AddIn.ZummerDoc "${args[@]}")
    [ "$actual" = "$expected" ] || fail "${args[*]}: tone '$actual', expected '$expected'"
  done
  actual=$(tones "$zummer" Гонгля 440 250)
  [ "$actual" = "440 250" ] || fail "DLL path: tone '$actual'"
  ;;

errors)
  register
  printf 'not a program' >"$tmp/text.dll"
  # A DLL of the other bitness: Wine's own version.dll of that bitness.
  if [ "${ZUMMER_BITS:-32}" = 64 ]; then
    other=/usr/lib/i386-linux-gnu/wine/i386-windows/version.dll
  else
    other=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/version.dll
  fi
  if [ ! -f "$other" ]; then
    # No Wine of the other bitness here: a copy of a fixture DLL marked as the other machine.
    other=$tmp/other.dll
    cp "$bin/fixture_no_typelib.dll" "$other"
    offset=$(od -An -tu4 -j60 -N4 "$other" | tr -d ' ')
    if [ "${ZUMMER_BITS:-32}" = 64 ]; then machine='\x4c\x01'; else machine='\x64\x86'; fi
    printf "$machine" | dd of="$other" bs=1 seek=$((offset + 4)) conv=notrunc status=none
  fi
  fake='{6C1E0E51-7A35-4B8E-9D0C-3F5B0A1D2E01}'  # a class registered here to a DLL that lacks it
  wine_run reg add "HKCR\\CLSID\\$fake\\InprocServer32" /ve /d "$zummer" /f >/dev/null

  # arguments | exit code | text in the one-line message
  cases=(
    "|1|no TARGET given"
    "AddIn.ZummerDoc --bogus|1|unknown option --bogus"
    "AddIn.NoSuchAddIn|2|not registered: AddIn.NoSuchAddIn"
    "$(windows_path "$tmp/missing.dll")|2|no such file"
    "$(windows_path "$tmp/text.dll")|3|is not a Windows program file"
    'C:\windows\system32\version.dll|3|exports no DllRegisterServer'
    "$(windows_path "$bin/fixture_no_typelib.dll")|3|carries no type library"
    "$(windows_path "$bin/fixture_register_fails.dll")|5|failed: 0x80070005"
    "$(windows_path "$other")|4|wrong bitness"
    "$fake|6|class not available"
    "Scripting.Dictionary|7|does not implement IInitDone"
    "AddIn.ZummerDoc Beep|8|unknown method Beep: the add-in Zummer has Гонгля"
    "AddIn.ZummerDoc гонгля|8|unknown method гонгля"
    "AddIn.ZummerDoc Гонгля 1 2 3|9|too many arguments: Гонгля takes 2, given 3"
    "AddIn.ZummerDoc Гонгля abc|10|Гонгля(\"abc\", 100) failed: 0x80020005 DISP_E_TYPEMISMATCH: Type mismatch."
    "AddIn.ZummerDoc Гонгля 440 2147483648|10|failed: 0x8002000A"
  )
  for entry in "${cases[@]}"; do
    IFS='|' read -r command expected message <<<"$entry"
    read -ra args <<<"$command"
    host "${args[@]}"
    lines=$(grep -c '' <<<"$err")
    [ "$expected" = 1 ] && lines=$((lines - 1))  # a usage error adds the usage line
    [ "$code" = "$expected" ] || fail "$command: exit $code, expected $expected ($err)"
    [ "$lines" = 1 ] && [ "${err#addin-host: }" != "$err" ] && grep -Fq "$message" <<<"$err" || fail "$command: message '$err'"
    # Once the add-in was started, the host still ends its work (Done) before it reports.
    if [ "$expected" -ge 8 ]; then
      [ "$(tail -n1 <<<"$out")" = "$unload" ] || fail "$command: no Done, printed"$'\n'"$out"
    fi
  done
  wine_run reg delete "HKCR\\CLSID\\$fake" /f >/dev/null

  # A class whose registered DLL is gone: a broken registration, not a crash.
  wine_run regsvr32 /s /u "$zummer"
  host AddIn.ZummerDoc Гонгля
  [ "$code" = 2 ] && grep -Fq 'addin-host: not registered: AddIn.ZummerDoc' <<<"$err" || fail "unregistered: exit $code, $err"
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
