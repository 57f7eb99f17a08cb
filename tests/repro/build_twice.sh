#!/usr/bin/env bash
# Builds the shipped binaries twice from two copies of the sources, in different folders, at
# different times and in different time zones, and checks that the two builds are byte for
# byte the same, that neither names a folder of its build, that the one time inside them is
# the source's, and that a signed file compares equal again once its signature is removed.
#
#   build_twice.sh SOURCE_DIR WORK_DIR TOOLCHAIN_FILE_NAME BUILD_TYPE EPOCH
#
# EPOCH is the build time of SOURCE_DIR's own build, used when SOURCE_DIR is no git checkout.
set -euo pipefail

source_dir=$1 work=$2 toolchain=$3 build_type=$4 epoch=$5
shipped=(Zummer.dll addin-host.exe)
# Any binutils strings scans the bytes (binutils-mingw-w64's, else the build machine's own).
strings=$(command -v i686-w64-mingw32-strings || command -v x86_64-w64-mingw32-strings || command -v strings) ||
  { echo "FAIL: no strings program (binutils)"; exit 1; }

rm -rf "$work"
mkdir -p "$work"

# A copy of the working tree as it stands (tracked and new files, without build outputs). From
# a git checkout, the copy is a clone, so that the build takes its time from the commit as a
# release build does; otherwise the time comes from SOURCE_DATE_EPOCH.
top=$(git -C "$source_dir" rev-parse --show-toplevel 2>/dev/null || true)
if [ -n "$top" ] && [ "$(realpath "$top")" = "$(realpath "$source_dir")" ]; then
  unset SOURCE_DATE_EPOCH
  epoch=$(git -C "$source_dir" log -1 --format=%ct)
  copy_sources() {
    git clone -q --shared --no-checkout "$source_dir" "$1"
    (cd "$source_dir" && git ls-files -z --cached --others --exclude-standard |
       xargs -0 -r sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
       tar --null -T - -cf -) | tar -xf - -C "$1"
  }
else
  export SOURCE_DATE_EPOCH=$epoch
  copy_sources() {
    mkdir -p "$1"
    (cd "$source_dir" && tar --exclude=./build -cf - .) | tar -xf - -C "$1"
  }
fi

# build SOURCE BUILD TZ: configure as the release build does and build the shipped targets.
build() {
  local src=$1 out=$2
  if ! TZ=$3 cmake -S "$src" -B "$out" -DCMAKE_TOOLCHAIN_FILE="$src/cmake/$toolchain" \
         -DCMAKE_BUILD_TYPE="$build_type" >"$out.log" 2>&1 ||
     ! TZ=$3 cmake --build "$out" --target Zummer addin-host -j "$(nproc)" >>"$out.log" 2>&1; then
    tail -n 40 "$out.log"
    echo "FAIL: the build in $out failed (log: $out.log)"
    exit 1
  fi
}

first_src="$work/a/src" first_out="$work/a/src/build"
second_src="$work/second-build/zummer-sources" second_out="$work/second-build/out"
copy_sources "$first_src"
copy_sources "$second_src"
build "$first_src" "$first_out" UTC
sleep 1  # the second build's clock stands on a later second, whatever the first one took
build "$second_src" "$second_out" ZUM-14  # UTC+14, needs no zone files

failures=0
for f in "${shipped[@]}"; do
  a="$first_out/bin/$f" b="$second_out/bin/$f"
  if cmp -s "$a" "$b"; then
    echo "ok: $f identical in both builds ($(stat -c %s "$a") bytes, sha256 $(sha256sum <"$a" | cut -c1-16)...)"
  else
    echo "FAIL: $f differs between the builds; first differing bytes (offset, octal values):"
    cmp -l "$a" "$b" | head -n 8 || true
    failures=$((failures + 1))
  fi
  for out in "$first_out" "$second_out"; do
    found=$( { $strings -a "$out/bin/$f"; $strings -a -el "$out/bin/$f"; } |
             grep -F -e "$work" -e "$source_dir" || true)
    if [ -n "$found" ]; then
      echo "FAIL: $out/bin/$f names a build folder:"
      echo "$found" | head -n 5
      failures=$((failures + 1))
    fi
  done
done

# The one time in the DLL, widl's text in the type library, is the commit's (or
# SOURCE_DATE_EPOCH's), in UTC.
expected="Created by WIDL version [0-9.]* at $(LC_ALL=C date -u -d "@$epoch" '+%a %b %e %H:%M:%S %Y')"
stamp=$($strings -a "$first_out/bin/Zummer.dll" | grep 'Created by WIDL' || true)
if printf '%s\n' "$stamp" | grep -qx "$expected"; then
  echo "ok: the type library's build time is the source's: ${stamp#*at }"
else
  echo "FAIL: the type library says '$stamp'; expected the source's time, '$expected'"
  failures=$((failures + 1))
fi

# A signed release file compares equal once its signature is removed (as the README shows).
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=build_twice -days 1 \
        -keyout "$work/key.pem" -out "$work/cert.pem" >/dev/null 2>&1
for f in "${shipped[@]}"; do
  osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -in "$first_out/bin/$f" \
               -out "$work/signed-$f" >/dev/null
  osslsigncode remove-signature -in "$work/signed-$f" -out "$work/unsigned-$f" >/dev/null
  if cmp -s "$work/signed-$f" "$second_out/bin/$f"; then
    echo "FAIL: signing left $f unchanged"
    failures=$((failures + 1))
  elif cmp -s "$work/unsigned-$f" "$second_out/bin/$f"; then
    echo "ok: $f signed, then its signature removed, equals the other build's"
  else
    echo "FAIL: $f signed, then its signature removed, differs from the other build's"
    failures=$((failures + 1))
  fi
done

if [ "$failures" -ne 0 ]; then
  echo "build_twice: $failures failures (the builds are kept in $work)"
  exit 1
fi
rm -rf "$work"
echo "build_twice: the shipped binaries are reproducible"
