# Shared helpers of the package tests; sourced by each tests/packaging/*_test.sh.
# Environment: ZUMMER_RELEASE (the folder with the packages and the zip), ZUMMER_SOURCE (the
# source tree), ZUMMER_WORK (a scratch folder of this test, made anew).
# No pipefail: `grep -q` ends a pipe early, and the writer's SIGPIPE must not count as a failure.
set -eu

: "${ZUMMER_RELEASE:?}" "${ZUMMER_SOURCE:?}" "${ZUMMER_WORK:?}"
export LC_ALL=C.UTF-8 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
WINE64=/usr/lib/wine/wine64
CLSID="{2B9782D3-C01E-4E19-A62F-AF08C1F0F4BF}"
LIBID="{AE2D5BA8-BBF7-4AA5-98DB-26F71B3D75BE}"
DOC_IID="{3ED2B03D-0DE8-4F94-B130-5EB7E3540C09}"
PROGID=AddIn.ZummerDoc

rm -rf "$ZUMMER_WORK"
mkdir -p "$ZUMMER_WORK"
VERSION=$(sed -n 's/^Zummer-\(.*\)-x64\.msi$/\1/p' < <(ls "$ZUMMER_RELEASE"))
[ -n "$VERSION" ] || { echo "no Zummer-*-x64.msi in $ZUMMER_RELEASE" >&2; exit 1; }
MSI64=$ZUMMER_RELEASE/Zummer-$VERSION-x64.msi
MSI32=$ZUMMER_RELEASE/Zummer-$VERSION-x86.msi

fail() { echo "FAIL: $*" >&2; exit 1; }
note() { echo "-- $*"; }

# The test's prefixes: their servers are stopped when it ends, and the prefixes (about a
# gigabyte each) removed when it passed; a failed test's stay for a look.
PREFIXES=()
stop_prefixes() {
  local rc=$? p
  for p in "${PREFIXES[@]}"; do
    WINEPREFIX="$p" wineserver -k >/dev/null 2>&1 || true
    WINEPREFIX="$p" wineserver -w >/dev/null 2>&1 || true
    [ "$rc" -ne 0 ] || rm -rf "$p"
  done
  return "$rc"
}
trap stop_prefixes EXIT

# fresh_prefix NAME ARCH: a new private prefix $ZUMMER_WORK/NAME (win64 or win32), made the
# current one (WINEPREFIX, WINEARCH), with its server kept up until the test ends.
fresh_prefix() {
  export WINEPREFIX=$ZUMMER_WORK/$1 WINEARCH=$2
  PREFIXES+=("$WINEPREFIX")
  mkdir -p "$WINEPREFIX"
  if ! { wineserver -p && wineboot -i && wine cmd /c exit; } </dev/null >"$WINEPREFIX.log" 2>&1; then
    cat "$WINEPREFIX.log" >&2
    fail "could not make a $2 prefix in $WINEPREFIX"
  fi
}

# flush: the server writes the registry files (system.reg, user.reg) when it has no clients
# left; stop it and start it again so that what is on disk is current.
flush() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  wineserver -p </dev/null >/dev/null 2>&1
}

# run PROGRAM ARGS...: a Windows program, its output through files (Wine's helpers would hold
# a pipe open), exit code kept.
run() {
  local out err rc=0
  out=$(mktemp -p "$ZUMMER_WORK") err=$(mktemp -p "$ZUMMER_WORK")
  "$@" >"$out" 2>"$err" </dev/null || rc=$?
  cat "$out"
  cat "$err" >&2
  rm -f "$out" "$err"
  return $rc
}

# msiexec ARGS...: Wine's msiexec (the 64-bit one in a win64 prefix); its exit code is kept.
msiexec() {
  if [ "$WINEARCH" = win64 ]; then run "$WINE64" msiexec "$@"; else run wine msiexec "$@"; fi
}

# Wine hands a Windows exit code to Unix in 8 bits: 1603 arrives as 67.
wine_exit() { echo $(($1 & 255)); }

# launch_condition PACKAGE CONDITION: the message of that launch condition of the package.
launch_condition() {
  msiinfo export "$1" LaunchCondition | tr -d '\r' | awk -F'\t' -v c="$2" '$1 == c { print $2 }'
}

# refused WHAT PACKAGE LOG CONDITION MESSAGE: a silent install of PACKAGE, logged to the
# Windows path LOG, fails with 1603, and the launch condition CONDITION carries MESSAGE (the
# text Windows shows; Wine's silent msiexec does not log it).
refused() {
  local what=$1 package=$2 log=$3 condition=$4 message=$5 rc=0
  msiexec /i "$(winpath "$package")" /qn /l*v "$log" || rc=$?
  [ "$rc" = "$(wine_exit 1603)" ] || fail "$what: exit $rc, expected 1603"
  launch_condition "$package" "$condition" | grep -qF "$message" || fail "$what: the refusal does not say \"$message\""
}

winpath() { echo "Z:${1//\//\\}"; }

# ours FILE ROOT: every key and value of Zummer in a Wine registry file (system.reg: the
# machine, ROOT HKLM; user.reg: the user, ROOT HKCU), in both views, one line each:
# "key | name | value", sorted, keys relative to Software\Classes as in HKEY_CLASSES_ROOT.
ours() {
  /usr/bin/python3 "$ZUMMER_SOURCE/tests/packaging/registry.py" "$1" "$PROGID" "$CLSID" "$LIBID" "$DOC_IID"
}

# listing: the prefix's registry (machine and user, Software\..., without Wine's timestamps)
# and its program folders, for a before/after diff. The empty keys and the cache folder that
# Windows Installer keeps for its own database after the first installation are the
# installer's, not the package's, and are left out.
listing() {
  flush
  { /usr/bin/python3 "$ZUMMER_SOURCE/tests/packaging/registry.py" --all "$WINEPREFIX/system.reg" | sed 's/^/HKLM /'
    /usr/bin/python3 "$ZUMMER_SOURCE/tests/packaging/registry.py" --all "$WINEPREFIX/user.reg" | sed 's/^/HKCU /'
  } | grep -Ev '^HK.. Software\\\\(Classes|Microsoft|Microsoft\\\\Windows\\\\CurrentVersion)\\\\Installer\\\\[^|]*$' || true
  (cd "$WINEPREFIX/drive_c" && find "Program Files" "Program Files (x86)" users/*/AppData \
     -path '*/Temp' -prune -o -path '*/AppData/Roaming/Microsoft/Installer' -prune -o -print 2>/dev/null || true) | sort | sed 's/^/file /'
}

# tone_through DLLPATH PROGRAM ARGS...: runs a client, and checks that it loaded DLLPATH and
# that the call of the tone procedure reached KERNEL32.Beep as 440 Hz for 250 ms.
tone_through() {
  local dll=$1 trace
  shift
  wine reg add 'HKCU\Software\Wine\Debug' /v RelayInclude /t REG_SZ /d KERNEL32.Beep /f >/dev/null 2>&1
  trace=$(mktemp -p "$ZUMMER_WORK")
  WINEDEBUG=+relay,+loaddll "$@" >"$trace.out" 2>"$trace" </dev/null || { cat "$trace.out"; tail -n 20 "$trace" >&2; fail "$* failed"; }
  grep -qF "Loaded L\"${dll//\\/\\\\}\"" "$trace" || { grep -i "zummer" "$trace" | head >&2; fail "$* did not load $dll"; }
  grep -q 'Call KERNEL32.Beep(000001b8,000000fa)' "$trace" || fail "$*: no Beep(440, 250) seen"
  grep -q 'done' "$trace.out" || { cat "$trace.out"; fail "$*: the procedure did not finish"; }
  rm -f "$trace" "$trace.out"
}

# checks_pass LOADER TOOL: TOOL --check of the installed add-in (by ProgID) exits 0 with no FAIL line.
checks_pass() {
  local out
  out=$(mktemp -p "$ZUMMER_WORK")
  "$@" --check "$PROGID" >"$out" 2>&1 </dev/null || { cat "$out" >&2; fail "$* --check $PROGID: exit $?"; }
  ! grep -q '^FAIL ' "$out" || { cat "$out" >&2; fail "$* --check $PROGID: a check failed"; }
  rm -f "$out"
}
