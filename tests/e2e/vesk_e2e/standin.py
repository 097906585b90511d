"""What the stand-in application (tests/tools/fake_vesk) appends to fake_vesk_started.txt in
its working folder on each start: first, at once, the line
    <version>|<own path>|<working folder>|-|<arguments>|<show>
and then, once it has hashed its own file, the full record, the same with the hash:
    <version>|<own path>|<working folder>|<FNV-1a of its file>|<arguments>|<show>
"""

import os

from .texts import MARKER

NO_HASH_YET = "-"


def _lines(folder):
    try:
        with open(os.path.join(folder, MARKER), encoding="utf-8", errors="replace") as f:
            return [tuple(line.rstrip("\r\n").split("|")) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def starts(folder):
    """The first lines, one per start, in order."""
    return [fields for fields in _lines(folder) if len(fields) > 3 and fields[3] == NO_HASH_YET]


def records(folder):
    """The full records, as tuples of their six fields, in order."""
    return [fields for fields in _lines(folder) if not (len(fields) > 3 and fields[3] == NO_HASH_YET)]
