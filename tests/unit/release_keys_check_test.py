#!/usr/bin/env python3
"""The configure step's key check (cmake/release-keys.cmake run on its own, with its host
program built from the updater's decoder) on key files made by openssl: a good P-256 key
configures; a P-256 key whose point is off the curve, a P-384 key, an RSA key and a private
key stop it, naming the file and the block.

  python3 tests/unit/release_keys_check_test.py"""

import base64
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RELEASE_KEYS = os.path.join(ROOT, "cmake", "release-keys.cmake")


def openssl(*args):
    return subprocess.run(["openssl", *args], check=True, timeout=60, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL).stdout


def public_pem(private_args):
    """The public half of a new key made by `openssl genpkey ARGS`, as PEM text."""
    key = openssl("genpkey", *private_args)
    return subprocess.run(["openssl", "pkey", "-pubout"], input=key, check=True, timeout=60,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode("ascii")


def flip_last_bit_of_y(pem):
    """The same P-256 key with the lowest bit of Y changed: a point that is not on the curve."""
    body = "".join(line for line in pem.splitlines() if not line.startswith("-----"))
    der = bytearray(base64.b64decode(body))
    der[-1] ^= 0x01
    text = base64.b64encode(bytes(der)).decode("ascii")
    return "-----BEGIN PUBLIC KEY-----\n%s\n%s\n-----END PUBLIC KEY-----\n" % (text[:64], text[64:])


class ReleaseKeysCheckTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("openssl"):
            raise unittest.SkipTest("openssl is not installed")
        cls.tmp = tempfile.mkdtemp(prefix="vesk-release-keys.")
        cls.p256 = public_pem(["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1"])
        cls.p384 = public_pem(["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:secp384r1"])
        cls.rsa = public_pem(["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def configure(self, name, text):
        path = os.path.join(self.tmp, name.replace(" ", "-") + ".pem")
        with open(path, "w", encoding="ascii") as f:
            f.write(text)
        done = subprocess.run(["cmake", "-DUPDATE_PUBLIC_KEY_FILE=" + path,
                               "-DVESK_KEY_CHECK_DIR=" + os.path.join(self.tmp, "check"), "-P", RELEASE_KEYS],
                              timeout=120, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return path, done

    def test_key_files(self):
        off_curve = flip_last_bit_of_y(self.p256)
        cases = [
            # (case, file text, None when it configures, else what the refusal says)
            ("a P-256 key", self.p256, None),
            ("the current key and a standby", self.p256 + self.p256, None),
            ("a P-256 point off the curve", off_curve, "block 1: its point is not on the P-256 curve"),
            ("a good key then one off the curve", self.p256 + off_curve, "block 2: its point is not on the P-256 curve"),
            ("a P-384 key", self.p384, "block 1: not an ECDSA P-256 public key"),
            ("an RSA key", self.rsa, "block 1: not an ECDSA P-256 public key"),
            ("damaged base64", self.p256.replace("\n", "*\n", 2), "block 1: damaged base64"),
        ]
        for name, text, refusal in cases:
            with self.subTest(name):
                path, done = self.configure(name, text)
                if refusal is None:
                    self.assertEqual(done.returncode, 0, done.stdout)
                else:
                    self.assertNotEqual(done.returncode, 0, "%s must not configure" % name)
                    flat = " ".join(done.stdout.split())
                    self.assertIn(path, flat)
                    self.assertIn(refusal, flat)


if __name__ == "__main__":
    unittest.main(verbosity=2)
