#!/usr/bin/env python3
"""vesk_release apply-patch on files: the patch of tests/fuzz/corpus/bspatch/words_edited.bsdiff
(Debian's bsdiff from the words text to its edited form, the same pair as bspatch_test.cpp).

    apply_patch_command_test.py VESK_RELEASE
"""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PATCH = os.path.join(HERE, "..", "fuzz", "corpus", "bspatch", "words_edited.bsdiff")
TOOL = None


def words():
    """bzip2_writer::Words() of tests/common/bzip2_writer.h."""
    names = [b"alpha", b"beta", b"gamma", b"delta", b"epsilon", b"zeta", b"eta", b"theta",
             b"iota", b"kappa", b"lambda", b"mu"]
    x, out = 1, b""
    for _ in range(600):
        x = (x * 1103515245 + 12345) % 2**31
        out += names[(x >> 16) % 12] + (b"\n" if x % 7 == 0 else b" ")
    return out


def words_edited():
    changed = words().replace(b"gamma", b"GAMMA!").replace(b"mu ", b"nu ")
    return changed[:1000] + b"inserted line\n" * 3 + changed[1000:2500] + changed[2600:]


class ApplyPatchCommandTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.old = os.path.join(self.dir.name, "old.exe")
        with open(self.old, "wb") as f:
            f.write(words())
        self.out = os.path.join(self.dir.name, "new.exe")

    def tearDown(self):
        self.dir.cleanup()

    def run_tool(self, *args):
        return subprocess.run([TOOL, "apply-patch", *args], capture_output=True, timeout=60)

    def test_applies_into_a_new_file(self):
        expected = words_edited()
        r = self.run_tool(self.old, PATCH, str(len(expected)), self.out)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.out, "rb") as f:
            self.assertEqual(f.read(), expected)

    def test_refusals_say_one_line_and_leave_no_output(self):
        size = str(len(words_edited()))
        damaged = os.path.join(self.dir.name, "damaged.bsdiff")
        with open(PATCH, "rb") as f:
            patch = bytearray(f.read())
        patch[60] ^= 1
        with open(damaged, "wb") as f:
            f.write(patch)
        cases = [
            ("another size", [self.old, PATCH, str(int(size) + 1), self.out]),
            ("a damaged patch", [self.old, damaged, size, self.out]),
            ("another old file", [PATCH, PATCH, size, self.out]),
            ("no old file", [self.old + ".missing", PATCH, size, self.out]),
            ("a patch over half the size", [self.old, PATCH, "700", self.out]),
        ]
        for name, args in cases:
            with self.subTest(name):
                r = self.run_tool(*args)
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(len(r.stderr.decode().splitlines()), 1, r.stderr)
                self.assertFalse(os.path.exists(self.out))

    def test_an_existing_output_is_left_alone(self):
        with open(self.out, "wb") as f:
            f.write(b"keep")
        r = self.run_tool(self.old, PATCH, str(len(words_edited())), self.out)
        self.assertNotEqual(r.returncode, 0)
        with open(self.out, "rb") as f:
            self.assertEqual(f.read(), b"keep")

    def test_usage(self):
        for args in ([], [self.old, PATCH, "12x", self.out], [self.old, PATCH, "-1", self.out]):
            with self.subTest(args):
                self.assertEqual(self.run_tool(*args).returncode, 2)


if __name__ == "__main__":
    TOOL = sys.argv[1]
    unittest.main(argv=sys.argv[:1] + sys.argv[2:], verbosity=2)
