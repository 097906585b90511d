"""Authenticode for the tests: a throwaway root with a code-signing certificate (PKCS#12) and a
time-stamping authority (openssl ts behind a loopback HTTP server), made when a test runs;
tools/release/sign-updater.sh run with them, and osslsigncode's verification of a file."""

import http.server
import os
import shutil
import subprocess
import tempfile
import threading

from .release import ROOT

SIGN_UPDATER = os.path.join(ROOT, "tools", "release", "sign-updater.sh")
PASSPHRASE = "throwaway signing passphrase"

TSA_CONFIG = """\
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
dir = {dir}
serial = $dir/tsa-serial
signer_cert = $dir/tsa.pem
certs = $dir/root.pem
signer_key = $dir/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
digests = sha256, sha384, sha512, sha1
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


def missing():
    """Why these tests cannot run here, or None."""
    if not shutil.which("osslsigncode"):
        return "osslsigncode is not installed"
    if not shutil.which("openssl"):
        return "openssl is not installed"
    return None


def _openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class ThrowawayPki:
    """In `folder`: root.pem (the root, to verify against), signer.p12 (a code-signing
    certificate under it, with `passphrase`) and tsa.pem/tsa.key (a time-stamping one). With
    `crl`, the code-signing certificate names that address as its revocation list, as every
    public CA's does."""

    def __init__(self, folder, passphrase=PASSPHRASE, crl=None):
        self.folder = folder
        self.passphrase = passphrase
        os.makedirs(folder, exist_ok=True)
        ec = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes")
        _openssl("req", "-x509", *ec, "-keyout", "root.key", "-out", "root.pem", "-days", "2",
                 "-subj", "/CN=VESK test root", "-addext", "basicConstraints=critical,CA:true",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
        for name, usage in (("signer", "codeSigning"), ("tsa", "critical,timeStamping")):
            with open(os.path.join(folder, name + ".ext"), "w") as f:
                f.write("basicConstraints=CA:false\nkeyUsage=critical,digitalSignature\n"
                        "extendedKeyUsage=%s\n" % usage)
                if crl and name == "signer":
                    f.write("crlDistributionPoints=URI:%s\n" % crl)
            _openssl("req", *ec, "-keyout", name + ".key", "-out", name + ".csr", "-subj",
                     "/CN=VESK test %s" % name, cwd=folder)
            _openssl("x509", "-req", "-in", name + ".csr", "-CA", "root.pem", "-CAkey", "root.key",
                     "-set_serial", "0x%x" % (2 + len(name)), "-days", "2", "-extfile", name + ".ext",
                     "-out", name + ".pem", cwd=folder)
        _openssl("pkcs12", "-export", "-inkey", "signer.key", "-in", "signer.pem", "-certfile", "root.pem",
                 "-passout", "pass:" + passphrase, "-out", "signer.p12", cwd=folder)
        with open(os.path.join(folder, "tsa-serial"), "w") as f:
            f.write("01\n")
        with open(os.path.join(folder, "tsa.cnf"), "w") as f:
            f.write(TSA_CONFIG.format(dir=folder))
        self.root = os.path.join(folder, "root.pem")
        self.pkcs12 = os.path.join(folder, "signer.p12")

    def sign_command(self, *exes, timestamp=None):
        """The command line of tools/release/sign-updater.sh on `exes` (in place)."""
        args = ["bash", SIGN_UPDATER, "--pkcs12", self.pkcs12, "--ca-file", self.root]
        if timestamp:
            args += ["--timestamp", timestamp]
        return args + list(exes)

    def sign(self, *exes, timestamp=None, env=None):
        """tools/release/sign-updater.sh on `exes` (in place), the passphrase from the environment;
        the finished process."""
        environment = dict(os.environ, VESK_SIGN_PASSPHRASE=self.passphrase)
        environment.update(env or {})
        return subprocess.run(self.sign_command(*exes, timestamp=timestamp), env=environment, timeout=120,
                              stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def verify(self, exe):
        """(whether osslsigncode accepts `exe` against the root, its report)."""
        done = subprocess.run(["osslsigncode", "verify", "-CAfile", self.root, "-TSA-CAfile", self.root,
                               "-ignore-crl", "-in", exe], timeout=60, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        return done.returncode == 0, done.stdout


class TimestampServer:
    """An RFC 3161 time-stamping authority on 127.0.0.1: each POSTed query answered by
    openssl ts with the PKI's time-stamping certificate. url is its address."""

    def __init__(self, pki):
        config = os.path.join(pki.folder, "tsa.cnf")
        self.queries = 0
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):  # noqa: N802 - the standard library's name
                length = int(self.headers.get("Content-Length", "0"))
                query = self.rfile.read(min(length, 65536))
                with tempfile.TemporaryDirectory(prefix="vesk-tsa.") as tmp:
                    with open(os.path.join(tmp, "query"), "wb") as f:
                        f.write(query)
                    done = subprocess.run(["openssl", "ts", "-reply", "-config", config, "-queryfile", "query",
                                           "-out", "reply"], cwd=tmp, timeout=30, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
                    reply = None
                    if done.returncode == 0:
                        with open(os.path.join(tmp, "reply"), "rb") as f:
                            reply = f.read()
                server.queries += 1
                if reply is None:
                    self.send_response(500)
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.httpd = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(10)
