#!/usr/bin/python3
"""Reads a registry file of a Wine prefix (system.reg or user.reg).

registry.py FILE PROGID CLSID LIBID IID
    Zummer's keys in both views, relative to Software\\Classes: "key | name | value" per value
    and "key | (key)" per key, keys and names lower-cased (the registry ignores case), sorted.
registry.py --all FILE
    Every key and value, without Wine's timestamps, for a before/after comparison.
"""
import re
import sys

KEY = re.compile(r"^\[(.*)\](?: \d+)?$")


def unescape(text):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n == "x":
                m = re.match(r"[0-9a-fA-F]{1,4}", text[i + 2:])
                out.append(chr(int(m.group(0), 16)))
                i += 2 + len(m.group(0))
                continue
            out.append({"n": "\n", "r": "\r", "t": "\t", "0": "\0"}.get(n, n))
            i += 2
            continue
        out.append(c)
        i += 1
    return "".join(out)


def split_value(line):
    """'"name"=data' or '@=data' -> (name, data)."""
    if line.startswith("@="):
        return "", line[2:]
    i = 1
    while i < len(line):
        if line[i] == "\\":
            i += 2
            continue
        if line[i] == '"':
            break
        i += 1
    return unescape(line[1:i]), line[i + 2:]


def data_text(data):
    if data.startswith('"') and data.endswith('"'):
        return unescape(data[1:-1])
    if data.startswith('str(2):"'):
        return unescape(data[8:-1])
    return data


def read(path, raw=False):
    """Yields (key, name or None for the key itself, data); raw: the key as the file spells it."""
    key = None
    pending = ""
    with open(path, encoding="utf-8", errors="replace") as f:
        for text in f:
            line = pending + text.rstrip("\n")
            if line.endswith("\\") and not line.endswith("\\\\") and key is not None and "=" in line:
                pending = line[:-1].rstrip()
                continue
            pending = ""
            m = KEY.match(line)
            if m:
                key = m.group(1) if raw else unescape(m.group(1))
                yield key, None, None
            elif key is not None and (line.startswith('"') or line.startswith("@=")):
                name, data = split_value(line)
                yield key, name, data


def ours(path, progid, clsid, libid, iid):
    prefixes = [p.lower() for p in (
        progid, "CLSID\\" + clsid, "Wow6432Node\\CLSID\\" + clsid, "TypeLib\\" + libid,
        "Wow6432Node\\TypeLib\\" + libid, "Interface\\" + iid, "Wow6432Node\\Interface\\" + iid)]
    lines = set()
    for key, name, data in read(path):
        low = key.lower()
        if not low.startswith("software\\classes\\"):
            continue
        rel = low[len("software\\classes\\"):]
        if not any(rel == p or rel.startswith(p + "\\") for p in prefixes):
            continue
        if name is None:
            lines.add("%s | (key)" % rel)
        else:
            lines.add("%s | %s | %s" % (rel, name.lower() or "@", data_text(data)))
    return sorted(lines)


# Keys that Wine itself rewrites each time its server starts (hardware it enumerates), and the
# relay-trace setting that the tests add: neither is the package's doing.
VOLATILE = ("Software\\\\Microsoft\\\\Windows NT\\\\CurrentVersion\\\\NetworkCards",
            "Software\\\\Wine\\\\Debug")


def everything(path):
    """Software\\... of the file: what an installation may touch."""
    lines = []
    for key, name, data in read(path, raw=True):
        if not key.startswith("Software\\\\") or key.startswith(VOLATILE):
            continue
        lines.append(key if name is None else "%s | %s | %s" % (key, name or "@", data))
    return lines


def main(argv):
    if len(argv) == 3 and argv[1] == "--all":
        out = everything(argv[2])
    elif len(argv) == 6:
        out = ours(*argv[1:])
    else:
        sys.exit(__doc__)
    sys.stdout.write("".join(line + "\n" for line in out))


if __name__ == "__main__":
    main(sys.argv)
