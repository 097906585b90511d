#!/usr/bin/env python3
"""Writes the real executables' cases for the Windows test of the installed file's version:
each given executable, then copies of it cut short or damaged where the reading goes, into
OUT_DIR, with index.txt listing "file<TAB>what scripts/pe_version.py reads" (its first three
numbers, or "none" for no resource or a damaged one). The test reads every file with the
updater's own reading and compares.

  pe_version_cases.py OUT_DIR EXE...
"""

import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
import pe_version  # noqa: E402

KEY = "VS_VERSION_INFO\0".encode("utf-16-le")
SIGNATURE = struct.pack("<I", pe_version.FIXED_SIGNATURE)


def reads(data):
    try:
        version = pe_version.file_version(data)
    except pe_version.Damaged:
        return "none"
    return ".".join(version.split(".")[:3]) if version else "none"


def patched(data, offset, value):
    out = bytearray(data)
    out[offset:offset + len(value)] = value
    return bytes(out)


def variants(data):
    """(suffix, bytes) of the damaged copies, found by looking for the structures' bytes."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    magic = struct.unpack_from("<H", data, pe + 24)[0]
    directories = pe + 24 + (96 if magic == 0x10B else 112)
    out = [
        ("cut-64", data[:64]),
        ("cut-headers", data[:0x200]),
        ("cut-half", data[:len(data) // 2]),
        ("no-mz", patched(data, 0, b"XZ")),
        ("lfanew-past-the-end", patched(data, 0x3C, struct.pack("<I", 0xFFFFFFF0))),
        ("two-directories", patched(data, directories - 4, struct.pack("<I", 2))),
        ("no-resource-directory", patched(data, directories + 16, struct.pack("<I", 0))),
        ("resource-rva-in-no-section", patched(data, directories + 16, struct.pack("<I", 0x7FFF0000))),
        ("sections-past-the-end", patched(data, pe + 6, struct.pack("<H", 0xFFFF))),
        ("appended", data + b"\0VESK release\0" + bytes(range(256)) * 64),
    ]
    key = data.find(KEY)
    if key >= 6:
        block = key - 6
        out += [
            ("key-misspelt", patched(data, key, b"W")),
            ("signature-wrong", patched(data, block + 40, b"\xbe")),
            ("cut-in-file-version", data[:block + 55]),
            ("cut-after-file-version", data[:block + 56]),
        ]
    return out


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    folder = argv[1]
    os.makedirs(folder, exist_ok=True)
    lines = []
    for exe in argv[2:]:
        with open(exe, "rb") as f:
            data = f.read()
        stem = os.path.splitext(os.path.basename(exe))[0]
        for suffix, bytes_ in [("", data)] + variants(data):
            name = stem + ("-" + suffix if suffix else "") + ".exe"
            with open(os.path.join(folder, name), "wb") as f:
                f.write(bytes_)
            lines.append("%s\t%s\n" % (name, reads(bytes_)))
    with open(os.path.join(folder, "index.txt"), "w", newline="\n") as f:
        f.writelines(lines)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
