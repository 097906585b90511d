#!/usr/bin/env python3
"""Checks that the includes under a source folder run one way only.

    python3 cmake/check-includes.py [SRC]      (default: the repository's src/)

Each folder is a layer, and a file may include from its own layer and those below it:

    app -> ui -> update/win -> platform -> core (update/, outside win/)

The plain Win32 base (platform) takes from the core only its vocabulary (VOCABULARY); the
core includes nothing of the system: its angle includes are the C++ standard library's
(bare names such as <string> or <cstdint>), never <windows.h>, <winsock2.h>, <sys/socket.h>.
Every quoted include names a file under SRC from SRC's root ("platform/files.h"), except the
generated build settings, which belong to update/win. The tests are not read: they may
include anything.

Prints one line per fault, "file:line: #include ...: rule", and exits 1 when there is any;
exits 0 silently when all is in order.
"""
import os
import re
import sys

# Lowest first: a layer may include its own and any before it.
LAYERS = ["core", "platform", "update/win", "ui", "app"]
ORDER = "app -> ui -> update/win -> platform -> core"

# The core headers the Win32 base may include: the program's errors, the error box's text
# (whose LowerCaseMapping the base supplies itself, for the toolkit's own title), and the
# path and text helpers. None is a seam of an update step.
VOCABULARY = ["update/errors.h", "update/error_text.h", "update/paths.h", "update/text.h"]

# Headers made by the configure step, with the layer they belong to.
GENERATED = {"build_config.h": "update/win"}

EXTENSIONS = (".h", ".cpp", ".rc", ".in")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]*)[>"]')


def layer_of(relative):
    """The layer of a path below SRC ("update/win/x.h" is update/win), or None."""
    parts = relative.split("/")
    if parts[0] == "update":
        return "update/win" if len(parts) > 2 and parts[1] == "win" else "core"
    return parts[0] if parts[0] in LAYERS and len(parts) > 1 else None


def check_include(src, relative, layer, kind, name):
    """The rule that `#include kind name` in `relative` (of `layer`) breaks, or None."""
    if name in GENERATED:
        target = GENERATED[name]
    elif os.path.isfile(os.path.join(src, name)):
        target = layer_of(name)
    elif kind == '"':
        return "names no file under src/ (quoted includes are rooted at src/)"
    elif layer == "core" and ("/" in name or "." in name):
        return "the core includes only the C++ standard library"
    else:
        return None
    if target is None:
        return "names a file in no layer"
    if LAYERS.index(target) > LAYERS.index(layer):
        return "%s may not include %s (includes run %s)" % (layer, target, ORDER)
    if layer == "platform" and target == "core" and name not in VOCABULARY:
        return "platform may take from the core only its vocabulary (%s)" % ", ".join(VOCABULARY)
    return None


def check_tree(src):
    """Every fault under `src`, as printed lines, in file and line order."""
    faults = []
    for folder, dirs, files in os.walk(src):
        dirs.sort()
        for file in sorted(files):
            if not file.endswith(EXTENSIONS):
                continue
            path = os.path.join(folder, file)
            relative = os.path.relpath(path, src).replace(os.sep, "/")
            layer = layer_of(relative)
            shown = "src/" + relative
            if layer is None:
                faults.append("%s: in no layer (%s)" % (shown, ", ".join(LAYERS)))
                continue
            with open(path, encoding="utf-8", errors="replace") as text:
                for number, line in enumerate(text, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    kind, name = match.groups()
                    rule = check_include(src, relative, layer, kind, name)
                    if rule:
                        shown_include = kind + name + ('"' if kind == '"' else ">")
                        faults.append("%s:%d: #include %s: %s" % (shown, number, shown_include, rule))
    return faults


def main(argv):
    src = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "src")
    if not os.path.isdir(src):
        print("no such folder: %s" % src)
        return 2
    faults = check_tree(src)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
