#!/usr/bin/env python3
"""Checks that the includes under a source folder run one way only.

    python3 cmake/check-includes.py [SRC]      (default: the repository's src/)

Each folder is a layer, and a file may include from its own layer and those below it:

    app -> ui -> update/win -> platform -> base
                 update/win -> core     -> base       (core: update/, outside win/)

The plain Win32 base (platform) and the portable core sit side by side, neither including
the other; both stand on base, what they share (the program's errors, the error box's text,
path, text and ASCII helpers). The core and base include nothing of the system: their angle
includes are the C++ standard library's (bare names such as <string> or <cstdint>), never
<windows.h>, <winsock2.h>, <sys/socket.h>.

Every quoted include names a file under SRC from SRC's root ("platform/files.h"), except the
generated build settings, which belong to update/win. The tests are not read: they may
include anything.

Inside a layer the includes run one way too: counting a header and its source (X.h and
X.cpp) as one unit, no unit may reach itself again through the includes of its layer. Each
unit in a circle is shown in one: the shortest circle through it, printed once, at the
include that starts it from its first unit, with the units it passes and the include that
leads on from each.

Prints one line per fault, "file:line: #include ...: rule", and exits 1 when there is any;
exits 0 silently when all is in order.
"""
import os
import re
import sys

# What each layer includes beside its own headers: the layers directly below it, and so
# everything below those (BELOW, worked out from it). Stated once: the docstring draws it.
DIRECTLY_BELOW = {
    "base": [],
    "core": ["base"],
    "platform": ["base"],
    "update/win": ["platform", "core"],
    "ui": ["update/win"],
    "app": ["ui"],
}
LAYERS = list(DIRECTLY_BELOW)
ORDER = "app -> ui -> update/win -> platform -> base, update/win -> core -> base"
# The layers that include only the C++ standard library.
PORTABLE = ("base", "core")


def below(layer):
    """Every layer `layer` may include from, besides its own."""
    found = set()
    for lower in DIRECTLY_BELOW[layer]:
        found |= {lower} | below(lower)
    return found


BELOW = {layer: below(layer) for layer in LAYERS}

# Headers made by the configure step, with the layer they belong to.
GENERATED = {"build_config.h": "update/win"}

EXTENSIONS = (".h", ".cpp", ".rc", ".in")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]*)[>"]')


def layer_of(relative):
    """The layer of a path below SRC ("update/win/x.h" is update/win), or None."""
    parts = relative.split("/")
    if parts[0] == "update":
        return "update/win" if len(parts) > 2 and parts[1] == "win" else "core"
    named = parts[0] in LAYERS and parts[0] != "core"  # the core's folder is update/
    return parts[0] if named and len(parts) > 1 else None


def check_include(src, relative, layer, kind, name):
    """The rule that `#include kind name` in `relative` (of `layer`) breaks, or None."""
    if name in GENERATED:
        target = GENERATED[name]
    elif os.path.isfile(os.path.join(src, name)):
        target = layer_of(name)
    elif kind == '"':
        return "names no file under src/ (quoted includes are rooted at src/)"
    elif layer in PORTABLE and ("/" in name or "." in name):
        return "%s includes only the C++ standard library" % layer
    else:
        return None
    if target is None:
        return "names a file in no layer"
    if target != layer and target not in BELOW[layer]:
        return "%s may not include %s (includes run %s)" % (layer, target, ORDER)
    return None


def unit_of(relative):
    """A header and its source are one unit: "platform/form.h" and "platform/form.cpp" are
    "platform/form"; any other file is a unit of its own."""
    stem, extension = os.path.splitext(relative)
    return stem if extension in (".h", ".cpp") else relative


def circles(edges):
    """Every include circle, once: for each unit the shortest circle through it, as a list
    of units that starts and ends with the circle's first unit. `edges` maps each unit to
    the units it includes."""
    found = set()
    for start in edges:
        circle = shortest_way_back(edges, start)
        if circle:
            turn = circle.index(min(circle))  # the same circle found from another of its units
            found.add(tuple(circle[turn:-1] + circle[:turn + 1]))
    return sorted(list(circle) for circle in found)


def shortest_way_back(edges, start):
    """The shortest circle from `start` back to itself (breadth first), or None."""
    came_from = {}
    queue = [start]
    while queue and start not in came_from:
        unit = queue.pop(0)
        for target in sorted(edges[unit]):
            if target not in came_from:
                came_from[target] = unit
                queue.append(target)
    if start not in came_from:
        return None
    circle = [start]
    while len(circle) == 1 or circle[-1] != start:
        circle.append(came_from[circle[-1]])
    return circle[::-1]


def circle_faults(includes):
    """The include circles inside each layer, as printed lines. `includes` lists each include
    of a file under SRC as (layer, unit, target unit, shown file, line, shown include)."""
    edges, where = {}, {}
    for layer, unit, target, shown, number, shown_include in includes:
        if target == unit or layer_of(target) != layer:
            continue
        edges.setdefault(unit, set()).add(target)
        edges.setdefault(target, set())
        where.setdefault((unit, target), "%s:%d: #include %s" % (shown, number, shown_include))
    faults = []
    for circle in circles(edges):
        steps = list(zip(circle, circle[1:]))
        rest = ", then ".join(where[step] for step in steps[1:])
        faults.append("%s: include circle %s (then %s)" % (where[steps[0]], " -> ".join(circle), rest))
    return faults


def check_tree(src):
    """Every fault under `src`, as printed lines, in file and line order, the include
    circles last."""
    faults = []
    includes = []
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
                    shown_include = kind + name + ('"' if kind == '"' else ">")
                    if rule:
                        faults.append("%s:%d: #include %s: %s" % (shown, number, shown_include, rule))
                    elif os.path.isfile(os.path.join(src, name)):
                        includes.append((layer, unit_of(relative), unit_of(name), shown, number,
                                         shown_include))
    return faults + circle_faults(includes)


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
