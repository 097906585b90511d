#!/usr/bin/env python3
"""cmake/check-includes.py on small trees: a clean one passes, each forbidden include added
to it fails, naming the file, the line and the rule, and each include circle inside a layer
fails, naming the circle and its includes."""
import contextlib
import importlib.util
import io
import os
import tempfile
import unittest

# The script itself, run in this process (its name is no module name).
SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake",
                      "check-includes.py")
spec = importlib.util.spec_from_file_location("check_includes", SCRIPT)
check_includes = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check_includes)

# One file or two per layer, each including what it may.
CLEAN = {
    "base/errors.h": '#pragma once\n#include <stdexcept>\n#include <string>\n',
    "base/paths.cpp": '#include <string>\n\n#include "base/errors.h"\n',
    "update/http_client.h": '#pragma once\n#include <string>\n\n#include "base/errors.h"\n',
    "update/http_client.cpp": '#include "update/http_client.h"\n',
    "platform/files.h": '#pragma once\n#include <windows.h>\n\n#include "base/errors.h"\n',
    "platform/window.h": '#pragma once\n#include "platform/files.h"\n',  # one way inside a layer
    "update/win/build_config.h.in": '#pragma once\n#define UPDATE_SERVER_HOST "@UPDATE_SERVER_HOST@"\n',
    "update/win/folder_claim.h": ('#pragma once\n#include "base/errors.h"\n#include "platform/files.h"\n'
                                  '#include "update/http_client.h"\n'),
    "update/win/folder_claim.cpp": '#include "update/win/folder_claim.h"\n\n#include "build_config.h"\n',
    "ui/form.h": '#pragma once\n#include "update/win/folder_claim.h"\n',
    "app/main.cpp": ('#include <windows.h>\n\n#include "base/errors.h"\n#include "platform/files.h"\n'
                     '#include "ui/form.h"\n#include "update/http_client.h"\n'),
    "app/resources.rc": '#include <winresrc.h>\n\n#include "ui/form.h"\n',
}

# (file, line added at its end, the rule the check must name)
FORBIDDEN = [
    # base: below everything, the C++ standard library only
    ("base/errors.h", '#include "update/http_client.h"', "base may not include core"),
    ("base/paths.cpp", '#include "platform/files.h"', "base may not include platform"),
    ("base/paths.cpp", '#include "update/win/folder_claim.h"', "base may not include update/win"),
    ("base/errors.h", "#include <windows.h>", "base includes only the C++ standard library"),
    # core: base only, the C++ standard library only
    ("update/http_client.h", '#include "platform/files.h"', "core may not include platform"),
    ("update/http_client.cpp", '#include "update/win/folder_claim.h"', "core may not include update/win"),
    ("update/http_client.h", "#include <windows.h>", "core includes only the C++ standard library"),
    ("update/http_client.cpp", "#include <sys/socket.h>", "core includes only the C++ standard library"),
    # platform: base only, nothing of the core
    ("platform/files.h", '#include "update/http_client.h"', "platform may not include core"),
    ("platform/files.h", '#include "update/win/folder_claim.h"', "platform may not include update/win"),
    ("platform/files.h", "#include <update/win/folder_claim.h>", "platform may not include update/win"),
    ("platform/files.h", '#include "build_config.h"', "platform may not include update/win"),
    # the layers above
    ("update/win/folder_claim.cpp", '#include "ui/form.h"', "update/win may not include ui"),
    ("ui/form.h", '#include "app/main.cpp"', "ui may not include app"),
    ("ui/form.h", '#include "files.h"', "names no file under src/"),
    ("app/resources.rc", '#include "assets/icon.h"', "names no file under src/"),
]

# (files added to the clean tree or replacing its own, every line the check must print)
CIRCLES = [
    # a header and its source are one unit: the circle runs through files.cpp
    ({"platform/files.cpp": '#include "platform/files.h"\n\n#include "platform/window.h"\n'},
     ['src/platform/files.cpp:3: #include "platform/window.h": include circle platform/files'
      ' -> platform/window -> platform/files'
      ' (then src/platform/window.h:2: #include "platform/files.h")']),
    # three units, printed once whichever unit it is found from
    ({"update/http_client.cpp": '#include "update/http_client.h"\n#include "update/version.h"\n',
      "update/version.h": '#pragma once\n#include "update/retry.h"\n',
      "update/retry.h": '#pragma once\n#include "update/http_client.h"\n'},
     ['src/update/http_client.cpp:2: #include "update/version.h": include circle update/http_client'
      ' -> update/version -> update/retry -> update/http_client'
      ' (then src/update/version.h:2: #include "update/retry.h",'
      ' then src/update/retry.h:2: #include "update/http_client.h")']),
    # two circles through one unit: both are printed
    ({"platform/files.cpp": '#include "platform/window.h"\n#include "platform/picture.h"\n',
      "platform/picture.h": '#pragma once\n#include "platform/files.h"\n'},
     ['src/platform/files.cpp:2: #include "platform/picture.h": include circle platform/files'
      ' -> platform/picture -> platform/files'
      ' (then src/platform/picture.h:2: #include "platform/files.h")',
      'src/platform/files.cpp:1: #include "platform/window.h": include circle platform/files'
      ' -> platform/window -> platform/files'
      ' (then src/platform/window.h:2: #include "platform/files.h")']),
]


def write_tree(root, files):
    for relative, text in files.items():
        path = os.path.join(root, "src", relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as out:
            out.write(text)


def run_check(root):
    """The script's exit status and printed lines for the tree under `root`."""
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        status = check_includes.main(["check-includes.py", os.path.join(root, "src")])
    return status, printed.getvalue().splitlines()


class IncludeRules(unittest.TestCase):
    def test_a_tree_that_keeps_the_direction_passes(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, CLEAN)
            self.assertEqual(run_check(root), (0, []))

    def test_each_forbidden_include_fails_at_its_line(self):
        for file, added, rule in FORBIDDEN:
            with self.subTest(file=file, include=added), tempfile.TemporaryDirectory() as root:
                files = dict(CLEAN)
                files[file] = CLEAN[file] + added + "\n"
                write_tree(root, files)
                line = files[file].count("\n")
                status, output = run_check(root)
                self.assertEqual(status, 1)
                self.assertEqual(len(output), 1, output)
                self.assertTrue(output[0].startswith("src/%s:%d: %s: " % (file, line, added)), output)
                self.assertIn(rule, output[0])

    def test_each_include_circle_inside_a_layer_fails_with_its_includes(self):
        for added, expected in CIRCLES:
            with self.subTest(files=sorted(added)), tempfile.TemporaryDirectory() as root:
                write_tree(root, dict(CLEAN, **added))
                self.assertEqual(run_check(root), (1, expected))

    def test_a_source_outside_the_layers_fails(self):
        # core/ is no folder of the core, whose folder is update/
        for file in ("tools/probe.cpp", "core/probe.h"):
            with self.subTest(file=file), tempfile.TemporaryDirectory() as root:
                write_tree(root, dict(CLEAN, **{file: '#include "base/errors.h"\n'}))
                status, output = run_check(root)
                self.assertEqual(status, 1)
                self.assertEqual(len(output), 1, output)
                self.assertTrue(output[0].startswith("src/%s: in no layer" % file), output)


if __name__ == "__main__":
    unittest.main()
