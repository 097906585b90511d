#!/usr/bin/env python3
"""scripts/sign-release.sh against the stand-in's builds: the version resource checked against
the version given, and the executable read once, so the statement always names the bytes
published beside it.

  python3 tests/release/sign_release_test.py --build-dir BUILD_X64

BUILD_X64 is a Windows tree built with the tests (tests/tools/fake_vesk.exe, version 1.0.0,
and fake_vesk_new.exe, 2.2.0)."""

import argparse
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIGN_RELEASE = os.path.join(ROOT, "scripts", "sign-release.sh")
BUILD_DIR = ""

# openssl that, the first time it runs, appends to the file named by VESK_TEST_CHANGE: the
# executable changes on disk while the script works on it.
CHANGING_OPENSSL = """#!/bin/sh
if [ -n "$VESK_TEST_CHANGE" ] && [ ! -e "$VESK_TEST_CHANGE.changed" ]; then
  : >"$VESK_TEST_CHANGE.changed"
  printf 'changed while being signed' >>"$VESK_TEST_CHANGE"
fi
exec %s "$@"
"""


def fields(statement):
    lines = statement.decode("ascii").splitlines()
    return dict(line.split(" ", 1) for line in lines[1:])


class SignReleaseTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        tools = os.path.join(BUILD_DIR, "tests", "tools")
        cls.exes = {name: os.path.join(tools, name + ".exe") for name in ("fake_vesk", "fake_vesk_new")}
        for path in cls.exes.values():
            if not os.path.isfile(path):
                raise unittest.SkipTest("%s is not built" % path)
        cls.tmp = tempfile.mkdtemp(prefix="vesk-sign-release.")
        cls.key = os.path.join(cls.tmp, "release-key.pem")
        cls.public = os.path.join(cls.tmp, "release-public.pem")
        subprocess.run(["bash", os.path.join(ROOT, "scripts", "make-release-key.sh"), cls.key, cls.public],
                       check=True, timeout=60, stdout=subprocess.DEVNULL)
        shim = os.path.join(cls.tmp, "bin")
        os.makedirs(shim)
        with open(os.path.join(shim, "openssl"), "w") as f:
            f.write(CHANGING_OPENSSL % shutil.which("openssl"))
        os.chmod(os.path.join(shim, "openssl"), 0o755)
        cls.shim_path = shim + os.pathsep + os.environ.get("PATH", "")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def folder(self, name):
        path = os.path.join(self.tmp, name.replace(" ", "-"))
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(path)
        return path

    def run_script(self, exe, version, options=(), change=False):
        env = dict(os.environ)
        if change:
            env.update(PATH=self.shim_path, VESK_TEST_CHANGE=exe)
        return subprocess.run(["bash", SIGN_RELEASE, *options, self.key, self.public, exe, version], env=env,
                              timeout=60, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def assert_published(self, folder, data, version):
        """The executable in `folder` is `data` with its original mode, and the statement
        beside it names exactly those bytes and `version`."""
        exe = os.path.join(folder, "corvexa_vesk.exe")
        with open(exe, "rb") as f:
            self.assertTrue(f.read() == data, "the published executable is the bytes read")
        self.assertEqual(stat.S_IMODE(os.stat(exe).st_mode), 0o644, "published with the original's mode")
        with open(exe + ".sig", "rb") as f:
            named = fields(f.read())
        self.assertEqual((named["version"], named["size"], named["sha256"]),
                         (version, str(len(data)), hashlib.sha256(data).hexdigest()))

    def test_version_resource_against_the_version_given(self):
        with open(self.exes["fake_vesk"], "rb") as f:
            old = f.read()
        cases = [
            # (case, executable bytes, version, options, refusal text or None)
            ("matching resource", self.exes["fake_vesk_new"], "2.2.0", (), None),
            ("mismatching resource", self.exes["fake_vesk_new"], "2.3.0", (), "carries file version 2.2.0.0, not 2.3.0"),
            ("an older build as the new version", self.exes["fake_vesk"], "2.2.0", (),
             "carries file version 1.0.0.0, not 2.2.0"),
            ("no resource", b"MZ not a Windows program, no resource" * 10, "2.2.0", (), None),
            ("the override", self.exes["fake_vesk"], "2.2.0", ("--any-version-resource",), None),
            ("damaged resource table", old[:old.find(b".rsrc")] + b"\xff" * 40 + old[old.find(b".rsrc") + 40:],
             "1.0.0", (), "cannot be read"),
        ]
        for name, source, version, options, refusal in cases:
            with self.subTest(name):
                folder = self.folder(name)
                exe = os.path.join(folder, "corvexa_vesk.exe")
                if isinstance(source, bytes):
                    data = source
                else:
                    with open(source, "rb") as f:
                        data = f.read()
                with open(exe, "wb") as f:
                    f.write(data)
                os.chmod(exe, 0o644)
                done = self.run_script(exe, version, options)
                if refusal is None:
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assert_published(folder, data, version)
                else:
                    self.assertNotEqual(done.returncode, 0, done.stdout)
                    self.assertIn(refusal, done.stderr)
                    self.assertEqual(sorted(os.listdir(folder)), ["corvexa_vesk.exe"], "nothing written")

    def test_an_executable_changing_meanwhile_is_published_as_read(self):
        with open(self.exes["fake_vesk_new"], "rb") as f:
            data = f.read()
        for name, options in (("in place", ()), ("into an output folder", ("--out-dir",))):
            with self.subTest(name):
                folder = self.folder("changing " + name)
                source = os.path.join(folder, "incoming", "corvexa_vesk.exe")
                os.makedirs(os.path.dirname(source))
                with open(source, "wb") as f:
                    f.write(data)
                os.chmod(source, 0o644)
                out = os.path.dirname(source) if not options else folder
                done = self.run_script(source, "2.2.0", options + ((out,) if options else ()), change=True)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(os.path.exists(source + ".changed"), "the file was changed meanwhile")
                self.assert_published(out, data, "2.2.0")


def main():
    global BUILD_DIR
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", required=True)
    args, rest = parser.parse_known_args()
    BUILD_DIR = args.build_dir
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
