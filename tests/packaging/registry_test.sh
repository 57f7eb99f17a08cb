#!/usr/bin/env bash
# The package's own registry entries: its Registry table against the registration table that
# DllRegisterServer writes from (registry-entries of each build), and, installed, against what
# regsvr32 writes for the same files (x64 package, both views): the same keys with the same values. Allowed: FLAGS, which Wine's
# RegisterTypeLib writes as "8" where Windows writes the library's flags ("0"), and HELPDIR,
# a folder (the package names its install folder, regsvr32 that of the build registered first).
source "$(dirname "$0")/lib.sh"

normalise() {
  sed -E 's/^(typelib\\[^ ]*\\1b\.0\\helpdir \| @ \|) .*/\1 (a folder)/'
}

note "the package, installed silently"
fresh_prefix package win64
# registry-entries prints each build's table with the package's placeholder for the DLL's path.
run wine "$ZUMMER_X86_BUILD/bin/registry-entries.exe" '[#ZummerX86.dll]' > "$ZUMMER_WORK/entries-x86.txt" ||
  fail "registry-entries (32-bit) failed"
run wine "$ZUMMER_X64_BUILD/bin/registry-entries.exe" '[#ZummerX64.dll]' > "$ZUMMER_WORK/entries-x64.txt" ||
  fail "registry-entries (64-bit) failed"
/usr/bin/python3 "$ZUMMER_SOURCE/tests/packaging/table.py" "$MSI64" "$ZUMMER_WORK/entries-x86.txt" "$ZUMMER_WORK/entries-x64.txt" ||
  fail "the x64 package's Registry table is not the registration table"
/usr/bin/python3 "$ZUMMER_SOURCE/tests/packaging/table.py" "$MSI32" "$ZUMMER_WORK/entries-x86.txt" ||
  fail "the x86 package's Registry table is not the registration table"
msiexec /i "$(winpath "$MSI64")" /qn || fail "install: exit $?"
flush
ours "$WINEPREFIX/system.reg" > "$ZUMMER_WORK/package.txt"
[ -z "$(ours "$WINEPREFIX/user.reg")" ] || fail "a per-machine install wrote the user's classes"
grep -qx 'typelib\\'"${LIBID,,}"'\\1b.0\\flags | @ | 0' "$ZUMMER_WORK/package.txt" || fail "package: FLAGS is not 0"

note "regsvr32 of each build, from the same folders"
fresh_prefix regsvr32 win64
unzip -q -o "$ZUMMER_RELEASE/Zummer-$VERSION.zip" -d "$ZUMMER_WORK/zip"
mkdir -p "$WINEPREFIX/drive_c/Program Files/Zummer" "$WINEPREFIX/drive_c/Program Files (x86)/Zummer"
cp "$ZUMMER_WORK/zip/x64/Zummer.dll" "$WINEPREFIX/drive_c/Program Files/Zummer/"
cp "$ZUMMER_WORK/zip/x86/Zummer.dll" "$WINEPREFIX/drive_c/Program Files (x86)/Zummer/"
run wine 'C:\windows\syswow64\regsvr32.exe' /s 'C:\Program Files (x86)\Zummer\Zummer.dll' || fail "32-bit regsvr32: exit $?"
run "$WINE64" 'C:\windows\system32\regsvr32.exe' /s 'C:\Program Files\Zummer\Zummer.dll' || fail "64-bit regsvr32: exit $?"
flush
ours "$WINEPREFIX/system.reg" > "$ZUMMER_WORK/regsvr32.txt"
grep -qx 'typelib\\'"${LIBID,,}"'\\1b.0\\flags | @ | 8' "$ZUMMER_WORK/regsvr32.txt" || fail "regsvr32: FLAGS is not Wine's 8"

# Both must cover both views: the class, the ProgID, the library's two platforms, the interface.
for want in 'addin.zummerdoc\clsid | @ | '"$CLSID" \
            'clsid\'"${CLSID,,}"'\inprocserver32 | @ | C:\Program Files\Zummer\Zummer.dll' \
            'wow6432node\clsid\'"${CLSID,,}"'\inprocserver32 | @ | C:\Program Files (x86)\Zummer\Zummer.dll' \
            'wow6432node\clsid\'"${CLSID,,}"'\inprocserver32 | threadingmodel | Apartment' \
            'typelib\'"${LIBID,,}"'\1b.0\0\win32 | @ | C:\Program Files (x86)\Zummer\Zummer.dll' \
            'typelib\'"${LIBID,,}"'\1b.0\0\win64 | @ | C:\Program Files\Zummer\Zummer.dll' \
            'interface\'"${DOC_IID,,}"'\proxystubclsid32 | @ | {00020424-0000-0000-C000-000000000046}' \
            'wow6432node\interface\'"${DOC_IID,,}"'\typelib | version | 1b.0'; do
  grep -qxF -- "$want" "$ZUMMER_WORK/regsvr32.txt" || fail "regsvr32 did not write: $want"
done

grep -v '\\1b.0\\flags |' "$ZUMMER_WORK/package.txt" | normalise > "$ZUMMER_WORK/package.cmp"
grep -v '\\1b.0\\flags |' "$ZUMMER_WORK/regsvr32.txt" | normalise > "$ZUMMER_WORK/regsvr32.cmp"
if ! diff -u "$ZUMMER_WORK/regsvr32.cmp" "$ZUMMER_WORK/package.cmp"; then
  fail "the package's registration differs from regsvr32's (- regsvr32, + package)"
fi
echo "registry: ok ($(wc -l < "$ZUMMER_WORK/package.txt") keys and values, the same in both)"
