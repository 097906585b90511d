#!/usr/bin/env python3
"""Prints the file version of a Windows executable's version resource (VS_FIXEDFILEINFO's
FileVersion, as a.b.c.d), or nothing when the file carries no version resource.

  pe_version.py FILE

Exit status 0 with the version or with nothing; 1 when FILE is a PE file whose resources
cannot be read (a damaged table). A file that is not a PE file at all has no resource.
Standard library only: tools/release/sign-release.sh runs it on release machines."""

import struct
import sys

RT_VERSION = 16
FIXED_SIGNATURE = 0xFEEF04BD


class Damaged(Exception):
    pass


def unpack(fmt, data, offset):
    size = struct.calcsize(fmt)
    if offset < 0 or offset + size > len(data):
        raise Damaged("a structure at %d runs past the end of the file" % offset)
    return struct.unpack_from(fmt, data, offset)


def resource_section(data):
    """(file bytes of the resource directory, its RVA, the section table) or None."""
    if len(data) < 64 or data[:2] != b"MZ":
        return None
    (pe,) = unpack("<I", data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        return None
    _, sections, _, _, _, optional_size, _ = unpack("<HHIIIHH", data, pe + 4)
    optional = pe + 24
    (magic,) = unpack("<H", data, optional)
    directories = optional + {0x10B: 96, 0x20B: 112}.get(magic, -1)
    if directories < optional:
        raise Damaged("unknown optional header magic 0x%x" % magic)
    (count,) = unpack("<I", data, directories - 4)
    if count <= 2:
        return None
    rva, size = unpack("<II", data, directories + 2 * 8)
    if rva == 0 or size == 0:
        return None
    table = []
    start = optional + optional_size
    for i in range(sections):
        vsize, vaddr, raw_size, raw_ptr = unpack("<IIII", data, start + 40 * i + 8)
        table.append((vaddr, max(vsize, raw_size), raw_ptr, raw_size))
    return rva, table


def resource_bytes(data, table, rva):
    """The raw bytes of the first section that holds `rva` there, as far as the file holds
    them, and that section's VirtualAddress."""
    for vaddr, span, raw_ptr, raw_size in table:
        if vaddr <= rva < vaddr + span and rva - vaddr < raw_size:
            return data[raw_ptr:raw_ptr + raw_size], vaddr
    raise Damaged("RVA 0x%x is in no section" % rva)


def first_entry(data, directory, wanted_id=None):
    """The offset field of the first entry of a resource directory (with that id when
    `wanted_id` is given), or None."""
    _, _, _, _, named, ids = unpack("<IIHHHH", data, directory)
    for i in range(named + ids):
        name, target = unpack("<II", data, directory + 16 + 8 * i)
        if wanted_id is None or (not name & 0x80000000 and name == wanted_id):
            return target
    return None


def file_version(data):
    found = resource_section(data)
    if found is None:
        return None
    rva, table = found
    # Everything below the root lies in the resource section's own raw bytes: what follows
    # them in the file is never read.
    section, vaddr = resource_bytes(data, table, rva)
    root = rva - vaddr
    target = first_entry(section, root, RT_VERSION)
    # Type, then name, then language: two more directory levels down to the data entry.
    for _ in range(2):
        if target is None:
            return None
        if not target & 0x80000000:
            raise Damaged("a resource directory entry points at data too early")
        target = first_entry(section, root + (target & 0x7FFFFFFF))
    if target is None:
        return None
    if target & 0x80000000:
        raise Damaged("the version resource's language entry is a directory")
    data_rva, data_size, _, _ = unpack("<IIII", section, root + target)
    start = data_rva - vaddr
    if not 0 <= start < len(section):
        raise Damaged("the version data is not in the resource section")
    block = section[start:start + data_size]
    # VS_VERSIONINFO: length, value length, type, L"VS_VERSION_INFO", padding to 4 bytes,
    # then VS_FIXEDFILEINFO.
    key = "VS_VERSION_INFO\0".encode("utf-16-le")
    if block[6:6 + len(key)] != key:
        raise Damaged("the version resource does not start with VS_VERSION_INFO")
    fixed = (6 + len(key) + 3) & ~3
    signature, _, ms, ls = unpack("<IIII", block, fixed)
    if signature != FIXED_SIGNATURE:
        raise Damaged("the version resource has no VS_FIXEDFILEINFO")
    return "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)


def main(argv):
    if len(argv) != 2:
        print("usage: pe_version.py FILE", file=sys.stderr)
        return 2
    with open(argv[1], "rb") as f:
        data = f.read()
    try:
        version = file_version(data)
    except Damaged as e:
        print("%s: unreadable version resource: %s" % (argv[1], e), file=sys.stderr)
        return 1
    if version:
        print(version)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
