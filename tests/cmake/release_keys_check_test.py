#!/usr/bin/env python3
"""The configure step's key check (cmake/release-keys.cmake run on its own, with its host
program built from the updater's decoder) on key files made by make-release-key.sh and
openssl: one to eight P-256 public keys configure, whatever the blank lines and line ends
around them; anything else stops it, naming the file and, where there is one, the block: a
ninth key, a point off the curve, a P-384 or RSA key, damaged base64, text around the blocks,
a private key (encrypted or not, alone or beside a public one), an empty or missing file.

  python3 tests/cmake/release_keys_check_test.py"""

import base64
import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RELEASE_KEYS = os.path.join(ROOT, "cmake", "release-keys.cmake")
MAKE_KEY = os.path.join(ROOT, "tools", "release", "make-release-key.sh")


def openssl(*args):
    return subprocess.run(["openssl", *args], check=True, timeout=60, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL).stdout


def public_pem(private_args):
    """The public half of a new key made by `openssl genpkey ARGS`, as PEM text."""
    key = openssl("genpkey", *private_args)
    return subprocess.run(["openssl", "pkey", "-pubout"], input=key, check=True, timeout=60,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode("ascii")


def release_pair(folder, name, encrypt=False):
    """The texts of a pair made as a maker makes one (make-release-key.sh): private, public."""
    key, public = (os.path.join(folder, "%s-%s.pem" % (name, half)) for half in ("key", "public"))
    env = dict(os.environ, VESK_KEY_PASSPHRASE="correct-horse")
    subprocess.run(["bash", MAKE_KEY, *(["--encrypt"] if encrypt else []), key, public], check=True, timeout=60,
                   env=env, stdout=subprocess.DEVNULL)
    texts = []
    for path in (key, public):
        with open(path, encoding="ascii", newline="") as f:
            texts.append(f.read())
    return texts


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
        cls.key, cls.pub = release_pair(cls.tmp, "release")
        cls.other = release_pair(cls.tmp, "other")[1]
        cls.encrypted = release_pair(cls.tmp, "encrypted", encrypt=True)[0]
        cls.p384 = public_pem(["-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:secp384r1"])
        cls.rsa = public_pem(["-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def configure(self, path):
        done = subprocess.run(["cmake", "-DUPDATE_PUBLIC_KEY_FILE=" + path,
                               "-DVESK_KEY_CHECK_DIR=" + os.path.join(self.tmp, "check"), "-P", RELEASE_KEYS],
                              timeout=120, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return done

    def test_key_files(self):
        pub, other, key = self.pub, self.other, self.key
        off_curve = flip_last_bit_of_y(pub)
        eight = "".join(other if i % 2 else pub for i in range(8))
        # A character outside base64 in the second block's body.
        at = other.find("\n") + 5
        damaged = other[:at] + "*" + other[at + 1:]
        self.assertIn("ENCRYPTED PRIVATE KEY", self.encrypted)
        cases = [
            # (case, file text, None when it configures, else what the refusal says)
            ("one public key", pub, None),
            ("the current key and a standby", pub + other, None),
            ("eight public keys", eight, None),
            ("two public keys, blank lines around", "\n" + pub + "\n\n" + other + "\n", None),
            ("CRLF line ends", pub.replace("\n", "\r\n"), None),
            ("nine public keys", eight + pub, "9 keys: a build carries at most 8 (block 9"),
            ("a P-256 point off the curve", off_curve, "block 1: its point is not on the P-256 curve"),
            ("a good key then one off the curve", pub + off_curve, "block 2: its point is not on the P-256 curve"),
            ("a P-384 key", self.p384, "block 1: not an ECDSA P-256 public key"),
            ("a good key then a P-384 key", pub + self.p384, "block 2: not an ECDSA P-256 public key"),
            ("an RSA key", self.rsa, "block 1: not an ECDSA P-256 public key"),
            ("stray characters at the first lines' ends", pub.replace("\n", "*\n", 2), "block 1: damaged base64"),
            ("a damaged second block", pub + damaged, "block 2: damaged base64"),
            ("a quote that could end the compiled literal", pub.replace("\n-----END", "\n)vesk_pem\"\n-----END"),
             "block 1: damaged base64"),
            ("the private key", key, "holds a PRIVATE KEY"),
            ("an encrypted private key", self.encrypted, "holds a PRIVATE KEY"),
            ("a public key, then the private key", pub + key, "holds a PRIVATE KEY"),
            ("a PRIVATE KEY label alone", pub.replace("PUBLIC KEY-----\n", "PUBLIC KEY-----\nPRIVATE KEY\n", 1),
             "holds a PRIVATE KEY"),
            ("a comment before the key", "# release key\n" + pub, "text before block 1"),
            ("text after the key", pub + "x\n", "text after block 1"),
            ("empty", "", "no \"PUBLIC KEY\" block"),
            ("a missing file", None, "names a missing file"),
        ]
        for name, text, refusal in cases:
            with self.subTest(name):
                path = os.path.join(self.tmp, name.replace(" ", "-").replace(",", "") + ".pem")
                if text is not None:
                    with open(path, "w", encoding="ascii", newline="") as f:
                        f.write(text)
                done = self.configure(path)
                if refusal is None:
                    self.assertEqual(done.returncode, 0, done.stdout)
                else:
                    self.assertNotEqual(done.returncode, 0, "%s must not configure" % name)
                    # cmake wraps its messages: blanks and line breaks folded to single blanks.
                    flat = " ".join(done.stdout.split())
                    self.assertIn(path, flat)
                    self.assertIn(refusal, flat)


if __name__ == "__main__":
    unittest.main(verbosity=2)
