"""Releases as they are made: the new executable, its release statement signed with the release
key (tools/release/sign-release.sh, the way a release is made), the server folder laid out, and
statements with any field chosen or signed by another key for the rows that need a wrong one."""

import base64
import hashlib
import os
import subprocess
import tempfile

from .texts import APP_EXE

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
SIGN_RELEASE = os.path.join(ROOT, "tools", "release", "sign-release.sh")


def fnv1a(data):
    """FNV-1a 32 of `data`, as fake_vesk writes it for its own file."""
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return "%08x" % h


def new_version_of(old, version="2.2.0", size=2 * 1024 * 1024):
    """The stand-in application with data appended (Windows ignores what follows the image):
    another file that runs the same, about `size` bytes larger."""
    return old + b"\0VESK release " + version.encode("ascii") + b"\0" + bytes(range(256)) * (size // 256)


def bsdiff(old, new, folder):
    """The patch Debian's bsdiff makes from `old` to `new` (BSDIFF40)."""
    paths = [os.path.join(folder, name) for name in ("patch-old", "patch-new", "patch")]
    for path, data in zip(paths, (old, new)):
        with open(path, "wb") as f:
            f.write(data)
    subprocess.run(["bsdiff"] + paths, check=True, timeout=300)
    with open(paths[2], "rb") as f:
        return f.read()


def tampered(data):
    """`data` with one bit changed in its middle: the announced size, another hash."""
    changed = bytearray(data)
    changed[len(changed) // 2] ^= 0x01
    return bytes(changed)


def passphrase_args(private_key):
    """openssl's -passin for `private_key`: VESK_KEY_PASSPHRASE for an encrypted one (as
    tools/release/make-release-key.sh --encrypt makes it and sign-release.sh reads it), none
    else."""
    with open(private_key, "rb") as f:
        encrypted = b"ENCRYPTED" in f.read(4096)
    return ["-passin", "env:VESK_KEY_PASSPHRASE"] if encrypted else []


def key_fault(private_key):
    """Why openssl cannot sign with `private_key` here (an encrypted key without
    VESK_KEY_PASSPHRASE, or with a wrong one), or None."""
    args = passphrase_args(private_key)
    if args and "VESK_KEY_PASSPHRASE" not in os.environ:
        return "%s is encrypted; set VESK_KEY_PASSPHRASE to its passphrase" % private_key
    done = subprocess.run(["openssl", "pkey", "-in", private_key, *args, "-noout"], timeout=30,
                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if done.returncode != 0:
        return "%s cannot be read as a private key%s" % (
            private_key, " with VESK_KEY_PASSPHRASE (a wrong passphrase?)" if args else "")
    return None


def new_key(folder):
    """A fresh ECDSA P-256 key that is not the release key; its path."""
    key = os.path.join(folder, "other.pem")
    subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key],
                   check=True, timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return key


def publish(folder, data, private_key, version):
    """Lays a release out in `folder` as a release is made: the executable, then
    tools/release/sign-release.sh writes its .sig beside it; both readable by everyone. The suite's
    releases are the stand-in of version 1.0.0 with data appended (another file, as a new
    version is) published under `version`: their version resource is not `version`, and
    --any-version-resource says that this is meant."""
    exe = os.path.join(folder, APP_EXE)
    with open(exe, "wb") as f:
        f.write(data)
    public = os.path.join(folder, "..", os.path.basename(folder) + "-release-public.pem")
    subprocess.run(["openssl", "ec", "-in", private_key, *passphrase_args(private_key), "-pubout", "-out", public],
                   check=True, timeout=30,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        subprocess.run(["bash", SIGN_RELEASE, "--any-version-resource", private_key, public, exe, version], check=True, timeout=60,
                       stdout=subprocess.DEVNULL)
    finally:
        os.remove(public)
    for name in (APP_EXE, APP_EXE + ".sig"):
        os.chmod(os.path.join(folder, name), 0o644)


def read_published(folder):
    """(executable bytes, statement bytes) of a release laid out in `folder`."""
    with open(os.path.join(folder, APP_EXE), "rb") as f:
        data = f.read()
    with open(os.path.join(folder, APP_EXE + ".sig"), "rb") as f:
        return data, f.read()


class Signer:
    """Release statements signed with one private key (by default the e2e release key).

    sign(data, version) is the statement tools/release/sign-release.sh writes for `data` as
    `version`; statement(...) writes one with any field chosen, the same bytes for the same
    fields."""

    def __init__(self, key):
        self.key = key

    def available(self):
        return bool(self.key) and os.path.isfile(self.key)

    def sign(self, data, version="2.2.0"):
        with tempfile.TemporaryDirectory(prefix="vesk-e2e-sign.") as tmp:
            folder = os.path.join(tmp, "release")
            os.makedirs(folder)
            publish(folder, data, self.key, version)
            return read_published(folder)[1]

    def statement(self, data=b"", version="2.2.0", app="VESK", size=None, sha256=None):
        """Fields are text put in as given (a wrong one included); size and sha256 default to
        those of `data`. The signature covers the first five lines, as the updater checks."""
        signed = ("vesk-release-statement 1\napp %s\nversion %s\nsize %s\nsha256 %s\n" % (
            app, version, len(data) if size is None else size,
            hashlib.sha256(data).hexdigest() if sha256 is None else sha256)).encode("ascii")
        with tempfile.TemporaryDirectory(prefix="vesk-e2e-sign.") as tmp:
            path = os.path.join(tmp, "signed")
            with open(path, "wb") as f:
                f.write(signed)
            der = subprocess.run(["openssl", "dgst", "-sha256", "-sign", self.key, *passphrase_args(self.key), path],
                                 check=True, timeout=30, stdout=subprocess.PIPE).stdout
        return signed + b"signature " + base64.b64encode(der) + b"\n"
