#!/usr/bin/env python3
"""typelib-time.py TLB EPOCH: writes the build time EPOCH into a type library in place.

widl and midl stamp the type library with the time they run, in two custom data items of the
library: {DE77BA63-517C-11D1-A2DA-0000F8773CE9}, the time as seconds since 1970 (VT_UI4), and
{DE77BA65-517C-11D1-A2DA-0000F8773CE9}, the text "Created by ... at <ctime>\\n" (VT_BSTR). Both
are set to EPOCH (the text as UTC), so that the type library of a commit has the same bytes
whenever it is built. The text keeps its length: only its ctime part is replaced.
"""
import struct
import sys
import time
import uuid

TIME_GUID = uuid.UUID("DE77BA63-517C-11D1-A2DA-0000F8773CE9").bytes_le
TEXT_GUID = uuid.UUID("DE77BA65-517C-11D1-A2DA-0000F8773CE9").bytes_le
VT_UI4, VT_BSTR = 0x13, 0x08
SEGMENTS = 15  # typeinfo, impinfo, impfiles, reftab, guidhash, guid, namehash, name, string,
               # typdesc, arraydesc, custdata, cdguids, res0e, res0f
GUID_SEGMENT, CUSTDATA_SEGMENT, CDGUIDS_SEGMENT = 5, 11, 12


def fail(text):
    sys.exit("typelib-time: " + text)


def main():
    if len(sys.argv) != 3:
        fail("usage: typelib-time.py TLB EPOCH")
    path, epoch = sys.argv[1], int(sys.argv[2])
    data = bytearray(open(path, "rb").read())
    if data[0:4] != b"MSFT":
        fail(path + " is no MSFT type library")
    varflags, = struct.unpack_from("<i", data, 20)
    typeinfos, = struct.unpack_from("<i", data, 32)
    custom_data, = struct.unpack_from("<i", data, 64)  # the library's first cdguids entry
    directory = 0x54 + (4 if varflags & 0x100 else 0) + 4 * typeinfos
    segments = [struct.unpack_from("<ii", data, directory + 16 * i) for i in range(SEGMENTS)]
    guids, values, entries = (segments[i][0] for i in (GUID_SEGMENT, CUSTDATA_SEGMENT, CDGUIDS_SEGMENT))

    stamped = set()
    entry = custom_data
    while entry >= 0 and len(stamped) < 16:
        guid_offset, value_offset, entry_next = struct.unpack_from("<iii", data, entries + entry)
        guid = bytes(data[guids + guid_offset:guids + guid_offset + 16])
        if value_offset >= 0:  # a value in the custdata segment (small numbers are stored inline)
            at = values + value_offset
            vt, = struct.unpack_from("<H", data, at)
            if guid == TIME_GUID and vt == VT_UI4:
                struct.pack_into("<I", data, at + 2, epoch)
                stamped.add("time")
            elif guid == TEXT_GUID and vt == VT_BSTR:
                length, = struct.unpack_from("<i", data, at + 2)
                text = bytes(data[at + 6:at + 6 + length])
                t = time.gmtime(epoch)
                stamp = ("%s %s %2d %02d:%02d:%02d %d" % (
                    "Mon Tue Wed Thu Fri Sat Sun".split()[t.tm_wday],
                    "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()[t.tm_mon - 1],
                    t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_year)).encode()
                # "... at Fri Dec 25 18:23:22 2026\n": the 24 characters of ctime() before the end.
                end = len(text) - 1 if text.endswith(b"\n") else len(text)
                if end >= 24 and text[end - 24 - 4:end - 24] == b" at ":
                    data[at + 6 + end - 24:at + 6 + end] = stamp
                    stamped.add("text")
        entry = entry_next
    open(path, "wb").write(data)
    print("typelib-time: %s: time %s written (%s)" % (path, epoch, ", ".join(sorted(stamped)) or "no time found"))


if __name__ == "__main__":
    main()
