#!/usr/bin/env python3
"""tools/release/sign-updater.sh with a throwaway root, code-signing certificate and time-stamping
authority: a signed, timestamped updater verifies; one changed byte fails; removing the
signature gives back the unsigned bytes (those a build of the tag reproduces); the
passphrase never appears on a command line; a wrong one leaves the file alone; a certificate
that names an unreachable revocation list signs and verifies (an offline signing machine);
a passphrase typed on the terminal is taken as typed, blanks at both ends included.

  python3 tests/release/sign_updater_test.py EXE...

EXE are release updaters (tests/release/reproducible.sh --keep DIR leaves both
architectures' in DIR); they are copied, never changed."""

import hashlib
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from vesk_e2e import codesign  # noqa: E402

EXES = []

# Nothing listens there: the revocation list of the offline signer's certificate.
UNREACHABLE_CRL = "http://127.0.0.1:9/root.crl"
BLANKS_AT_BOTH_ENDS = "  typed with blanks at both ends  "


def run_on_a_terminal(args, typed, timeout=120):
    """Runs `args` with a pseudo-terminal as its controlling terminal (so /dev/tty is it),
    types `typed` and Enter once it asks for a passphrase; (exit status, what it wrote)."""
    env = {k: v for k, v in os.environ.items() if k != "VESK_SIGN_PASSPHRASE"}
    pid, master = pty.fork()
    if pid == 0:  # the child: a session of its own with the terminal as controlling one
        try:
            os.execvpe(args[0], args, env)
        finally:
            os._exit(127)
    output = b""
    asked = False
    deadline = time.monotonic() + timeout
    try:
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 1)
            if not ready:
                continue
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the terminal is gone: the child ended
                break
            if not chunk:
                break
            output += chunk
            if not asked and b"passphrase of" in output:
                os.write(master, typed.encode("utf-8") + b"\n")
                asked = True
        else:
            os.kill(pid, 9)
    finally:
        os.close(master)
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), output.decode("utf-8", "replace")

# osslsigncode that records its arguments, one run a line, in $VESK_TEST_ARGV_LOG.
RECORDING_OSSLSIGNCODE = """#!/bin/sh
printf '%%s\\n' "$*" >>"$VESK_TEST_ARGV_LOG"
exec %s "$@"
"""


class SignUpdaterTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        why = codesign.missing()
        if why:
            raise unittest.SkipTest(why)
        if not EXES:
            raise unittest.SkipTest("no updater given to sign")
        cls.tmp = tempfile.mkdtemp(prefix="vesk-sign-updater.")
        cls.pki = codesign.ThrowawayPki(os.path.join(cls.tmp, "pki"))
        cls.tsa = codesign.TimestampServer(cls.pki)
        # As a public CA's certificate is: a revocation list this machine cannot reach.
        cls.offline = codesign.ThrowawayPki(os.path.join(cls.tmp, "offline-pki"), passphrase=BLANKS_AT_BOTH_ENDS,
                                            crl=UNREACHABLE_CRL)
        shim = os.path.join(cls.tmp, "bin")
        os.makedirs(shim)
        with open(os.path.join(shim, "osslsigncode"), "w") as f:
            f.write(RECORDING_OSSLSIGNCODE % shutil.which("osslsigncode"))
        os.chmod(os.path.join(shim, "osslsigncode"), 0o755)
        cls.argv_log = os.path.join(cls.tmp, "argv.log")
        cls.env = {"PATH": shim + os.pathsep + os.environ.get("PATH", ""), "VESK_TEST_ARGV_LOG": cls.argv_log}

    @classmethod
    def tearDownClass(cls):
        cls.tsa.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def copies(self, name):
        folder = os.path.join(self.tmp, name)
        os.makedirs(folder)
        paths = []
        for exe in EXES:
            paths.append(os.path.join(folder, os.path.basename(exe)))
            shutil.copyfile(exe, paths[-1])
        return paths

    def test_signed_with_a_timestamp_verifies_and_unsigns_to_the_build(self):
        paths = self.copies("signed")
        done = self.pki.sign(*paths, timestamp=self.tsa.url, env=self.env)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertEqual(self.tsa.queries, len(paths), "one timestamp per executable")
        with open(self.argv_log) as f:
            self.assertNotIn(codesign.PASSPHRASE, f.read(), "the passphrase is on no command line")
        for exe, path in zip(EXES, paths):
            with self.subTest(os.path.basename(exe)):
                with open(path, "rb") as f:
                    signed = f.read()
                with open(exe, "rb") as f:
                    built = f.read()
                self.assertIn("sha256: " + hashlib.sha256(signed).hexdigest(), done.stdout)
                ok, report = self.pki.verify(path)
                self.assertTrue(ok, report)
                self.assertIn("Timestamp Server Signature verification: ok", report)

                changed = bytearray(signed)
                changed[len(built) // 2] ^= 0x01
                with open(path + ".changed", "wb") as f:
                    f.write(changed)
                ok, report = self.pki.verify(path + ".changed")
                self.assertFalse(ok, "one changed byte must fail: " + report)

                subprocess.run(["osslsigncode", "remove-signature", "-in", path, "-out", path + ".unsigned"],
                               check=True, timeout=60, stdout=subprocess.DEVNULL)
                with open(path + ".unsigned", "rb") as f:
                    self.assertTrue(f.read() == built, "without its signature, the file is the build's bytes")

    def test_a_wrong_passphrase_leaves_the_file_alone(self):
        paths = self.copies("wrong-passphrase")
        done = self.pki.sign(*paths, env=dict(self.env, VESK_SIGN_PASSPHRASE="not the passphrase"))
        self.assertNotEqual(done.returncode, 0, done.stdout)
        with open(paths[0], "rb") as f, open(EXES[0], "rb") as g:
            self.assertTrue(f.read() == g.read(), "the executable is left as it was")
        self.assertEqual(sorted(os.listdir(os.path.dirname(paths[0]))), sorted(map(os.path.basename, paths)),
                         "nothing left beside it")

    def assert_signed(self, paths):
        for exe, path in zip(EXES, paths):
            ok, report = self.offline.verify(path)
            self.assertTrue(ok, report)
            subprocess.run(["osslsigncode", "remove-signature", "-in", path, "-out", path + ".unsigned"],
                           check=True, timeout=60, stdout=subprocess.DEVNULL)
            with open(path + ".unsigned", "rb") as f, open(exe, "rb") as g:
                self.assertTrue(f.read() == g.read(), "the signature is the only change")

    def test_a_certificate_naming_an_unreachable_revocation_list_signs(self):
        paths = self.copies("unreachable-crl")
        # Without -ignore-crl, osslsigncode's own verification fails on such a certificate.
        done = subprocess.run(["openssl", "x509", "-in", os.path.join(self.offline.folder, "signer.pem"),
                               "-noout", "-ext", "crlDistributionPoints"], timeout=60, stdout=subprocess.PIPE, text=True)
        self.assertIn(UNREACHABLE_CRL, done.stdout, "the certificate names the list")
        done = self.offline.sign(*paths, env=self.env)
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assert_signed(paths)

    def test_a_typed_passphrase_is_taken_as_typed(self):
        for name, typed, signs in (("blanks at both ends", BLANKS_AT_BOTH_ENDS, True),
                                   ("the same without its blanks", BLANKS_AT_BOTH_ENDS.strip(), False)):
            with self.subTest(name):
                paths = self.copies("typed-" + name.replace(" ", "-"))
                status, output = run_on_a_terminal(self.offline.sign_command(*paths), typed)
                self.assertNotIn(typed, output, "the passphrase is not echoed")
                if signs:
                    self.assertEqual(status, 0, output)
                    self.assert_signed(paths)
                else:
                    self.assertNotEqual(status, 0, output)
                    with open(paths[0], "rb") as f, open(EXES[0], "rb") as g:
                        self.assertTrue(f.read() == g.read(), "the executable is left as it was")


if __name__ == "__main__":
    EXES = [os.path.abspath(p) for p in sys.argv[1:] if not p.startswith("-")]
    unittest.main(argv=[sys.argv[0]] + [p for p in sys.argv[1:] if p.startswith("-")], verbosity=2)
