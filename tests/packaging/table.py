#!/usr/bin/python3
"""table.py PACKAGE ENTRIES-X86 [ENTRIES-X64]

Compares the package's Registry table with the registration table of the builds it holds, as
registry-entries prints it for each build (run with the package's file placeholder,
[#ZummerX86.dll] or [#ZummerX64.dll], as its path). Per machine, every entry lies under
HKLM\\Software\\Classes, a build's own entries in a component of its bitness; per user, under
HKCU\\Software\\Classes, and the 32-bit build's own entries of a 64-bit package under its
Wow6432Node. HELPDIR is a folder either way. Besides, each kind of installation notes its
folders under Software\\Zummer. Prints the differences; exits 1 if there are any.
"""
import subprocess
import sys

MACHINE, USER = "2", "1"
WIN64_COMPONENT = 256


def table(package, name):
    text = subprocess.run(["msiinfo", "export", package, name], check=True,
                          capture_output=True, text=True).stdout
    return [line.rstrip("\r").split("\t") for line in text.splitlines()[3:] if line.strip()]


def entries(path):
    with open(path, encoding="utf-8") as f:
        for line in f:
            view, _writer, key, name, data = line.rstrip("\r\n").split("\t")
            if key.endswith("\\HELPDIR"):
                data = "(a folder)"
            yield view, key, name, data


def main(package, x86, x64=None):
    bits = {row[0]: int(row[3]) & WIN64_COMPONENT for row in table(package, "Component")}
    actual = set()
    for _id, root, key, name, value, component in table(package, "Registry"):
        if key.endswith("\\HELPDIR"):
            value = "(a folder)"
        actual.add((root, key, name, value, "64" if bits[component] else "32"))

    expected = set()
    builds = [(x86, "32", "Wow6432Node\\" if x64 else "")] + ([(x64, "64", "")] if x64 else [])
    for path, bitness, user_view in builds:
        for view, key, name, data in entries(path):
            if view == "own":
                expected.add((MACHINE, "Software\\Classes\\" + key, name, data, bitness))
                expected.add((USER, "Software\\Classes\\" + user_view + key, name, data,
                              "64" if x64 else "32"))
            else:
                for root in (MACHINE, USER):
                    expected.add((root, "Software\\Classes\\" + key, name, data, None))

    # Not registration: the package's note of where it was installed, which its AppSearch reads
    # back in later runs (uninstall, repair), in its own component of the package's bitness.
    native = "64" if x64 else "32"
    for root in (MACHINE, USER):
        expected.add((root, "Software\\Zummer", "InstallFolder", "[INSTALLFOLDER]", native))
        if x64:
            expected.add((root, "Software\\Zummer", "InstallFolder32", "[INSTALLFOLDER32]", native))

    # The keys shared by both views may sit in a component of either bitness.
    def matches(entry, pool):
        return any(entry[:4] == other[:4] and (entry[4] is None or other[4] is None or entry[4] == other[4])
                   for other in pool)

    missing = sorted(e for e in expected if not matches(e, actual))
    extra = sorted(a for a in actual if not matches(a, expected))
    for e in missing:
        print("missing from the package: root %s %s [%s] = %s (%s-bit)" % e)
    for a in extra:
        print("only in the package:      root %s %s [%s] = %s (%s-bit)" % a)
    return 1 if missing or extra else 0


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
