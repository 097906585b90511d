#!/usr/bin/env python3
"""tools/release/sign-release.sh against the stand-in's builds: the version resource checked against
the version given, and the executable read once, so the statement always names the bytes
published beside it. Without a build: the statement written as the updater reads it and
verifiable with openssl; key pairs the updater cannot use (P-384, RSA, a public key file
without the signing key's half, a private key as the public key file) refused with nothing
written; links planted in the output folder never written through; the encrypted key's
passphrase missing or wrong said in one line; versions that are not three numbers refused.

  python3 tests/release/sign_release_test.py --build-dir BUILD_X64

BUILD_X64 is a Windows tree built with the tests (tests/tools/fake_vesk.exe, version 1.0.0,
and fake_vesk_new.exe, 2.2.0)."""

import argparse
import base64
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIGN_RELEASE = os.path.join(ROOT, "tools", "release", "sign-release.sh")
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


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_release_key(folder, name="release", passphrase=None):
    """A pair made by tools/release/make-release-key.sh (encrypted with `passphrase`); its paths."""
    key, public = (os.path.join(folder, "%s-%s.pem" % (name, half)) for half in ("key", "public"))
    env = dict(os.environ)
    if passphrase is not None:
        env["VESK_KEY_PASSPHRASE"] = passphrase
    subprocess.run(["bash", os.path.join(ROOT, "tools", "release", "make-release-key.sh"),
                    *(["--encrypt"] if passphrase is not None else []), key, public],
                   check=True, timeout=60, env=env, stdout=subprocess.DEVNULL)
    return key, public


def make_pair(folder, name, *genpkey):
    """A pair of any kind from `openssl genpkey ARGS`; its paths."""
    key, public = (os.path.join(folder, "%s-%s.pem" % (name, half)) for half in ("key", "public"))
    openssl("genpkey", *genpkey, "-out", key)
    openssl("pkey", "-in", key, "-pubout", "-out", public)
    return key, public


def run_sign_release(key, public, exe, version, options=(), env=None):
    """The script with no terminal to ask on (a session of its own, no stdin)."""
    return subprocess.run(["bash", SIGN_RELEASE, *options, key, public, exe, version], env=env or dict(os.environ),
                          timeout=120, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, start_new_session=True)


def release_tool():
    """The path of tools/vesk_release, built when it is missing or stale (release-tool.sh)."""
    return subprocess.run(["bash", "-c", 'source "$1/tools/release/release-tool.sh" && vesk_release_tool', "_", ROOT],
                          check=True, timeout=900, stdout=subprocess.PIPE, text=True).stdout.strip()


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
        cls.key, cls.public = make_release_key(cls.tmp)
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
        return run_sign_release(self.key, self.public, exe, version, options, env)

    def assert_published(self, folder, data, version):
        """The executable in `folder` is `data` with its original mode, and the statement
        beside it names exactly those bytes and `version`."""
        exe = os.path.join(folder, "corvexa_vesk.exe")
        with open(exe, "rb") as f:
            self.assertTrue(f.read() == data, "the published executable is the bytes read")
        self.assertEqual(stat.S_IMODE(os.stat(exe).st_mode), 0o644, "published with mode 0644")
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


class SignReleaseRefusalTest(unittest.TestCase):
    """What must stop the script, or must not be written through; any bytes as the release."""

    DATA = b"MZ a release without a version resource " * 100

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vesk-sign-release-refusals.")
        cls.key, cls.public = make_release_key(cls.tmp)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def release_folder(self, name):
        folder = os.path.join(self.tmp, name.replace(" ", "-"))
        os.makedirs(folder)
        exe = os.path.join(folder, "corvexa_vesk.exe")
        with open(exe, "wb") as f:
            f.write(self.DATA)
        os.chmod(exe, 0o644)
        return folder, exe

    def assert_nothing_written(self, folder, exe, done):
        self.assertNotEqual(done.returncode, 0, done.stdout)
        self.assertEqual(sorted(os.listdir(folder)), ["corvexa_vesk.exe"], "nothing written")
        with open(exe, "rb") as f:
            self.assertTrue(f.read() == self.DATA, "the executable is left as it was")

    def test_key_files_the_updater_cannot_use_are_refused(self):
        keys = os.path.join(self.tmp, "pairs")
        os.makedirs(keys)
        p384 = make_pair(keys, "p384", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:secp384r1")
        rsa = make_pair(keys, "rsa", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048")
        other = make_pair(keys, "other", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:prime256v1")
        with open(self.key) as f:
            private = f.read()
        with open(self.public) as f:
            public = f.read()
        with open(other[1]) as f:
            other_public = f.read()
        files = {"both.pub": other_public + public, "with-private.pub": public + private}
        for name, text in files.items():
            with open(os.path.join(keys, name), "w") as f:
                f.write(text)
        not_public = "holds a private key; pass the release PUBLIC key file"
        cases = [
            # (case, private key, public key file, None when it signs, else what the refusal says)
            ("a key file with another key before the release key", self.key, os.path.join(keys, "both.pub"), None),
            ("a P-384 pair", p384[0], p384[1], ("block 1: not an ECDSA P-256 public key", "nothing written")),
            ("an RSA pair", rsa[0], rsa[1], ("block 1: not an ECDSA P-256 public key", "nothing written")),
            ("a P-384 key with the release public key", p384[0], self.public,
             ("not an ECDSA P-256 signature", "nothing written")),
            ("an RSA key with the release public key", rsa[0], self.public,
             ("not an ECDSA P-256 signature", "nothing written")),
            ("another P-256 key than the file's", other[0], self.public,
             ("the file does not hold the signing key's public half", "nothing written")),
            ("the private key as the key file", self.key, self.key, (not_public,)),
            ("a key file with the private key in it", self.key, os.path.join(keys, "with-private.pub"), (not_public,)),
        ]
        for name, key, public, refusal in cases:
            with self.subTest(name):
                folder, exe = self.release_folder(name)
                done = run_sign_release(key, public, exe, "2.2.0")
                if refusal is None:
                    self.assertEqual(done.returncode, 0, done.stderr)
                    with open(exe + ".sig", "rb") as f:
                        self.assertEqual(fields(f.read())["sha256"], hashlib.sha256(self.DATA).hexdigest())
                    continue
                self.assert_nothing_written(folder, exe, done)
                for said in refusal:
                    self.assertIn(said, done.stderr)
                self.assertEqual(len(done.stderr.strip().splitlines()), 1, "one line: " + done.stderr)

    def victim(self, name):
        """A file of the maker's that a link may point to: mode 600, known bytes."""
        path = os.path.join(self.tmp, "victim-" + name.replace(" ", "-").replace("/", "-"))
        with open(path, "wb") as f:
            f.write(b"not to be changed")
        os.chmod(path, 0o600)
        return path

    def assert_victim_untouched(self, victim):
        with open(victim, "rb") as f:
            self.assertEqual(f.read(), b"not to be changed", "written through")
        self.assertEqual(stat.S_IMODE(os.stat(victim).st_mode), 0o600, "its mode changed through the link")

    def test_links_in_the_output_folder(self):
        """At a published name a link stops the script with nothing changed; at any other
        name (the temporary names of old) it is left alone and the files are published beside it."""
        rows = [
            # (case, --out-dir or in place, planted name, refused)
            ("the statement, in place", False, "corvexa_vesk.exe.sig", True),
            ("the executable, into an output folder", True, "corvexa_vesk.exe", True),
            ("the statement, into an output folder", True, "corvexa_vesk.exe.sig", True),
            ("an old temporary name, in place", False, "corvexa_vesk.exe.tmp", False),
            ("an old temporary name, into an output folder", True, "corvexa_vesk.exe.sig.tmp", False),
        ]
        for name, into_folder, planted, refused in rows:
            with self.subTest(name):
                folder, exe = self.release_folder("links " + name)
                out, options = folder, ()
                if into_folder:
                    out = os.path.join(folder, "out")
                    os.makedirs(out)
                    options = ("--out-dir", out)
                victim = self.victim(name)
                os.symlink(victim, os.path.join(out, planted))
                before = sorted(os.listdir(out))
                done = run_sign_release(self.key, self.public, exe, "2.2.0", options)
                self.assert_victim_untouched(victim)
                if refused:
                    self.assertEqual(done.returncode, 1, done.stdout)
                    self.assertIn("%s is a symbolic link" % os.path.join(out, planted), done.stderr)
                    self.assertEqual(len(done.stderr.strip().splitlines()), 1, "one line: " + done.stderr)
                    self.assertEqual(sorted(os.listdir(out)), before, "nothing written")
                    continue
                self.assertEqual(done.returncode, 0, done.stderr)
                for published in ("corvexa_vesk.exe", "corvexa_vesk.exe.sig"):
                    mode = os.lstat(os.path.join(out, published)).st_mode
                    self.assertTrue(stat.S_ISREG(mode), "%s is a plain file" % published)
                    self.assertEqual(stat.S_IMODE(mode), 0o644, published)
                with open(os.path.join(out, "corvexa_vesk.exe.sig"), "rb") as f:
                    self.assertEqual(fields(f.read())["sha256"], hashlib.sha256(self.DATA).hexdigest())
                self.assertEqual(sorted(n for n in os.listdir(out) if n.startswith(".")), [],
                                 "no temporary file left")

    def test_an_executable_named_through_a_link(self):
        folder, exe = self.release_folder("named through a link")
        os.chmod(exe, 0o600)
        link = os.path.join(folder, "linked.exe")
        os.symlink(exe, link)
        out = os.path.join(folder, "new", "out")  # missing: created
        done = run_sign_release(self.key, self.public, link, "2.2.0", ("--out-dir", out))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("created %s" % out, done.stdout)
        for published in ("corvexa_vesk.exe", "corvexa_vesk.exe.sig"):
            mode = os.lstat(os.path.join(out, published)).st_mode
            self.assertEqual((stat.S_ISREG(mode), stat.S_IMODE(mode)), (True, 0o644),
                             "%s: a plain file of mode 0644, not the link's 0777" % published)
        with open(os.path.join(out, "corvexa_vesk.exe"), "rb") as f:
            self.assertTrue(f.read() == self.DATA)
        self.assertEqual(stat.S_IMODE(os.stat(exe).st_mode), 0o600, "the original's mode kept")
        # In place, the published name is the link itself: refused.
        done = run_sign_release(self.key, self.public, link, "2.2.0")
        self.assertEqual(done.returncode, 1, done.stdout)
        self.assertIn("%s is a symbolic link" % link, done.stderr)
        self.assertEqual(sorted(os.listdir(folder)), ["corvexa_vesk.exe", "linked.exe", "new"], "nothing written")
        self.assertTrue(os.path.islink(link))

    def test_versions_that_are_not_three_numbers(self):
        for version in ("2.2.0\n", "2.2.0\n2.3.0", "2.2.0a", "v2.2.0", "+2.2.0", "2.2.0.1", "2.2", " 2.2.0", "02.2.0",
                        "2147483648.0.0", "2.2.2147483648"):
            with self.subTest(repr(version)):
                folder, exe = self.release_folder("version %r" % version)
                done = run_sign_release(self.key, self.public, exe, version)
                self.assert_nothing_written(folder, exe, done)
                self.assertIn("version must be a.b.c", done.stderr)
                self.assertEqual(len(done.stderr.strip().splitlines()), 1, "one line: " + done.stderr)

    def test_the_passphrase_of_an_encrypted_key(self):
        key, public = make_release_key(self.tmp, "encrypted", passphrase=" the passphrase ")
        with open(key) as f:
            # PEM's header for an encrypted PKCS#8 key, in two pieces so that the repository's
            # scan for committed private keys does not take this line for one.
            header = "-----BEGIN ENCRYPTED " + "PRIVATE KEY-----\n"
            self.assertTrue(f.read().startswith(header), "stored encrypted")
        cases = [
            # (case, VESK_KEY_PASSPHRASE or None, exit status 0, or what the one line says)
            ("from the environment", " the passphrase ", None),
            ("a wrong one", "the passphrase", "wrong passphrase (VESK_KEY_PASSPHRASE)"),
            ("none and no terminal", None, "no terminal to ask for its passphrase; set VESK_KEY_PASSPHRASE"),
        ]
        for name, passphrase, refusal in cases:
            with self.subTest(name):
                folder, exe = self.release_folder("passphrase " + name)
                env = {k: v for k, v in os.environ.items() if k != "VESK_KEY_PASSPHRASE"}
                if passphrase is not None:
                    env["VESK_KEY_PASSPHRASE"] = passphrase
                done = run_sign_release(key, public, exe, "2.2.0", env=env)
                if refusal is None:
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertIn("offer them as /atualizacoes/corvexa_vesk.exe and /atualizacoes/corvexa_vesk.exe.sig",
                                  done.stdout)
                else:
                    self.assert_nothing_written(folder, exe, done)
                    self.assertEqual(done.returncode, 1, done.stderr)
                    self.assertIn(refusal, done.stderr)
                    self.assertEqual(len(done.stderr.strip().splitlines()), 1, "one line: " + done.stderr)


class StatementTest(unittest.TestCase):
    """The statement as the script writes it: the five signed lines for the bytes and version
    given, a signature openssl verifies with the public key over exactly those lines, and the
    whole taken by the updater's own decoder and check (the release tool's statement command)."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vesk-sign-release-statement.")
        cls.key, cls.public = make_release_key(cls.tmp)
        cls.tool = release_tool()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_the_statement_the_updater_reads(self):
        exe = os.path.join(self.tmp, "corvexa_vesk.exe")
        with open(exe, "wb") as f:
            f.write(b"CorvexaVESK release fixture\n")
        # A component of two digits: written as given, not as one digit or padded.
        done = run_sign_release(self.key, self.public, exe, "2.10.0")
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(exe + ".sig", "rb") as f:
            statement = f.read()
        signed = (b"vesk-release-statement 1\napp VESK\nversion 2.10.0\nsize 28\n"
                  b"sha256 bffcb58e37768bbf82565458dec5bd2fe19c6d7b9771f5b84e53b0ac0f7e2561\n")
        self.assertTrue(statement.startswith(signed), statement)
        line = statement[len(signed):]
        self.assertTrue(line.startswith(b"signature ") and line.endswith(b"\n") and line.count(b"\n") == 1, line)
        paths = {name: os.path.join(self.tmp, name) for name in ("signed", "signature.der")}
        with open(paths["signed"], "wb") as f:
            f.write(signed)
        with open(paths["signature.der"], "wb") as f:
            f.write(base64.b64decode(line[len(b"signature "):-1], validate=True))
        verified = subprocess.run(["openssl", "dgst", "-sha256", "-verify", self.public, "-signature",
                                   paths["signature.der"], paths["signed"]], timeout=60, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
        self.assertEqual(verified.returncode, 0, verified.stdout)
        done = subprocess.run([self.tool, "statement", "--keys", self.public, "--version", "2.10.0", exe + ".sig"],
                              timeout=60, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)


class EndToEndKeyTest(unittest.TestCase):
    """The end-to-end suite signs with the key makers make: encrypted, its passphrase in
    VESK_KEY_PASSPHRASE. Its statements are ones the updater's code takes; without the
    passphrase, or with a wrong one, tests/e2e/run.py stops in one line before any session."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="vesk-e2e-key.")
        cls.key, cls.public = make_release_key(cls.tmp, "encrypted", passphrase="e2e passphrase")
        cls.tool = release_tool()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_the_harness_signs_with_an_encrypted_key(self):
        sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
        from vesk_e2e import release
        signer = release.Signer(self.key)
        data = b"MZ a release " * 100
        with mock.patch.dict(os.environ, VESK_KEY_PASSPHRASE="e2e passphrase"):
            statements = {"as sign-release.sh writes it": signer.sign(data, "2.2.0"),
                          "with fields chosen": signer.statement(data, "2.2.0")}
        for name, statement in statements.items():
            with self.subTest(name):
                path = os.path.join(self.tmp, "statement")
                with open(path, "wb") as f:
                    f.write(statement)
                done = subprocess.run([self.tool, "statement", "--keys", self.public, "--version", "2.2.0", path],
                                      timeout=60, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("sha256 " + hashlib.sha256(data).hexdigest(), done.stdout)

    def test_run_py_without_the_passphrase(self):
        for name, passphrase, said in (("none", None, "is encrypted; set VESK_KEY_PASSPHRASE to its passphrase"),
                                       ("a wrong one", "not it", "(a wrong passphrase?)")):
            with self.subTest(name):
                env = {k: v for k, v in os.environ.items() if k != "VESK_KEY_PASSPHRASE"}
                if passphrase is not None:
                    env["VESK_KEY_PASSPHRASE"] = passphrase
                done = subprocess.run([sys.executable, os.path.join(ROOT, "tests", "e2e", "run.py"), "--build-dir",
                                       os.path.join(self.tmp, "no-build"), "--key", self.key], env=env, timeout=60,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.assertEqual(done.returncode, 2, done.stdout)
                self.assertTrue(done.stderr.startswith("e2e: %s " % self.key), done.stderr)
                self.assertIn(said, done.stderr)
                self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)


def main():
    global BUILD_DIR
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", default="", help="without it, the stand-ins' rows are skipped")
    args, rest = parser.parse_known_args()
    BUILD_DIR = args.build_dir
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
