#!/usr/bin/env python3
"""tools/release/publish-release.sh and tools/release/check-release.sh on the server kit, served on
127.0.0.1 by PHP's own server and by Apache with PHP: a publication into a new site that
check-release finds consistent; statements that do not match their executable refused with the
site unchanged; each state of a publication and each way a live release goes wrong seen
through check-release's verdict and exit status, a download the server redirects among them
(served by the suite's scripted server). No Windows program runs.

  python3 tests/release/publish_check_test.py"""

import hashlib
import http.client
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from vesk_e2e import release  # noqa: E402
from vesk_e2e.server import Response, ScriptedServer  # noqa: E402
from vesk_e2e.webserver import PhpServer, StockWebServer, configure  # noqa: E402

PUBLISH = os.path.join(release.ROOT, "tools", "release", "publish-release.sh")
CHECK = os.path.join(release.ROOT, "tools", "release", "check-release.sh")
MAKE_KEY = os.path.join(release.ROOT, "tools", "release", "make-release-key.sh")
AUTHENTICITY = "A atualização do VESK não passou na verificação de autenticidade e foi descartada."
DOWNLOAD_FAILED = "Não foi possível baixar a atualização do VESK."
HTTPS_REDIRECT = "O servidor redirecionou o download para um endereço https, que o atualizador não segue."
VERSION_QUERY = "/services/index.php/versao/listar?programa=VESK"
RELEASE_PATH = "/atualizacoes/" + release.APP_EXE
FIXED_NAME = "; from the fixed name %s (the content-addressed name answers 404 or 410)" % RELEASE_PATH


# mv or rm that records "COMMAND LAST-ARGUMENT", one a line, in $VESK_TEST_MV_LOG: the order
# files are put in place and removed.
RECORDING = """#!/bin/sh
for last; do :; done
printf '%%s %%s\\n' %s "$last" >>"$VESK_TEST_MV_LOG"
exec %s "$@"
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def tree(folder):
    """Every path under `folder` with its bytes (None for a folder), to compare before and after."""
    if not os.path.exists(folder):
        return None
    found = {}
    for top, folders, files in os.walk(folder):
        for name in folders:
            found[os.path.relpath(os.path.join(top, name), folder)] = None
        for name in files:
            with open(os.path.join(top, name), "rb") as f:
                found[os.path.relpath(os.path.join(top, name), folder)] = f.read()
    return found


class PublishAndCheckTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if PhpServer.missing():
            raise unittest.SkipTest(PhpServer.missing())
        cls.tmp = tempfile.mkdtemp(prefix="vesk-publish.")
        os.chmod(cls.tmp, 0o755)  # Apache's user reads the sites made in here
        cls.key = os.path.join(cls.tmp, "release-key.pem")
        cls.keys = os.path.join(cls.tmp, "release-public.pem")
        subprocess.run(["bash", MAKE_KEY, cls.key, cls.keys], check=True, timeout=60, stdout=subprocess.DEVNULL)
        cls.signer = release.Signer(cls.key)
        cls.other = release.Signer(release.new_key(cls.tmp))
        cls.old = b"MZ the installed release 2.1.4 " * 2000
        cls.new = release.new_version_of(b"MZ the new release", "2.2.0", 256 * 1024)
        # Each file as a release machine holds it: the executable and its statement.
        cls.files = {}
        for name, data, signer, version in (("old", cls.old, cls.signer, "2.1.4"), ("new", cls.new, cls.signer, "2.2.0"),
                                            ("other key", cls.new, cls.other, "2.2.0"),
                                            ("older version", cls.new, cls.signer, "2.1.0"),
                                            ("larger", cls.new + b"more", cls.signer, "2.2.0")):
            folder = os.path.join(cls.tmp, "files", name.replace(" ", "-"))
            os.makedirs(folder)
            with open(os.path.join(folder, release.APP_EXE), "wb") as f:
                f.write(data)
            with open(os.path.join(folder, release.APP_EXE + ".sig"), "wb") as f:
                f.write(signer.statement(data, version))
            cls.files[name] = (os.path.join(folder, release.APP_EXE), os.path.join(folder, release.APP_EXE + ".sig"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def publish(self, site, version, files, env=None):
        exe, statement = self.files[files] if isinstance(files, str) else files
        return subprocess.run(["bash", PUBLISH, "--site", site, version, exe, statement], timeout=120,
                              env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)

    def check(self, port, installed=None, keys=None, redirect_hosts=None, installed_file=None):
        args = ["bash", CHECK, "--keys", keys or self.keys, "--server", "127.0.0.1:%d" % port]
        if redirect_hosts:
            args += ["--redirect-hosts", redirect_hosts]
        if installed:
            args += ["--installed", installed]
        if installed_file:
            args += ["--installed-file", installed_file]
        done = subprocess.run(args, timeout=120, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
        return done.returncode, done.stdout.strip() + done.stderr.strip()

    def serve(self, server_class, site):
        server = server_class(free_port(), site)
        missing = server_class.missing()
        if missing:
            self.skipTest(missing)
        server.start()
        self.addCleanup(server.stop)
        return server

    def place(self, site, exe=None, statement=None):
        """One file of a publication put in place by hand (a state publish-release never leaves)."""
        for source, name in ((exe, release.APP_EXE), (statement, release.APP_EXE + ".sig")):
            if source:
                shutil.copyfile(self.files[source][0 if name == release.APP_EXE else 1],
                                os.path.join(site, "public", "atualizacoes", name))

    def test_a_publication_into_a_new_site_served_by_php(self):
        site = os.path.join(self.tmp, "new-site")
        shim = os.path.join(self.tmp, "bin")
        os.makedirs(shim)
        with open(os.path.join(shim, "mv"), "w") as f:
            f.write(RECORDING % ("mv", shutil.which("mv")))
        os.chmod(os.path.join(shim, "mv"), 0o755)
        log = os.path.join(self.tmp, "mv.log")
        done = self.publish(site, "2.2.0", "new", env=dict(os.environ, PATH=shim + os.pathsep + os.environ["PATH"],
                                                              VESK_TEST_MV_LOG=log))
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(log) as f:
            placed = [os.path.relpath(line.strip().split(" ", 1)[1], site) for line in f]
        digest = hashlib.sha256(self.new).hexdigest()
        self.assertEqual(placed, ["versoes.txt", "public/atualizacoes/sha256/%s.exe" % digest, "releases/%s.exe" % digest,
                                  "public/atualizacoes/corvexa_vesk.exe", "versoes.txt",
                                  "public/atualizacoes/corvexa_vesk.exe.sig", "releases/history"],
                         "the kit's versoes.txt, the content-addressed name, the fixed name, the answer, "
                         "then the statement, each renamed")
        releases = os.path.join(site, "public", "atualizacoes")
        with open(os.path.join(releases, release.APP_EXE), "rb") as f:
            self.assertTrue(f.read() == self.new, "the executable in place")
        with open(self.files["new"][1], "rb") as f, open(os.path.join(releases, release.APP_EXE + ".sig"), "rb") as g:
            self.assertEqual(g.read(), f.read(), "the statement in place")
        with open(os.path.join(site, "versoes.txt")) as f:
            self.assertIn("VESK 2.2.0\n", f.read())
        self.assertTrue(os.path.isfile(os.path.join(site, "public", "services", "index.php")), "the kit laid out")
        self.assertEqual([n for n in os.listdir(releases) if n.startswith(".")], [], "no temporary name left")

        server = self.serve(PhpServer, site)
        status, line = self.check(server.port, "2.1.4")
        self.assertEqual(status, 0, line)
        self.assertTrue(line.startswith("would install 2.2.0 (%d bytes, sha256 %s; from the " % (
            len(self.new), hashlib.sha256(self.new).hexdigest())), line)
        self.assertEqual(self.check(server.port, "2.2.0"), (0, "nothing due: the server answers \"2.2.0\""))

    def test_a_statement_that_does_not_match_is_refused_with_the_site_unchanged(self):
        existing = os.path.join(self.tmp, "published-site")
        self.assertEqual(self.publish(existing, "2.1.4", "old").returncode, 0)
        damaged = os.path.join(self.tmp, "damaged.sig")
        with open(self.files["new"][1], "rb") as f, open(damaged, "wb") as g:
            g.write(f.read().replace(b"app VESK", b"app VESK "))
        cases = [
            # (case, version, (exe, statement), what the refusal says)
            ("the statement of another executable", "2.2.0", (self.files["new"][0], self.files["old"][1]),
             "not a statement of VESK 2.2.0"),
            ("another executable than the statement's", "2.2.0", (self.files["old"][0], self.files["new"][1]),
             "but %s is %d bytes" % (self.files["old"][0], len(self.old))),
            ("another version than the statement's", "2.3.0", "new", "it names version 2.2.0, not 2.3.0"),
            ("a damaged statement", "2.2.0", (self.files["new"][0], damaged), "does not decode"),
        ]
        for name, version, files, refusal in cases:
            for where, site in (("a new site", os.path.join(self.tmp, "refused-" + name.replace(" ", "-"))),
                                ("a published site", existing)):
                with self.subTest(name, site=where):
                    before = tree(site)
                    done = self.publish(site, version, files)
                    self.assertEqual(done.returncode, 1, done.stdout)
                    self.assertIn(refusal, done.stderr)
                    self.assertIn("is unchanged", done.stderr)
                    self.assertEqual(tree(site), before, "the site is unchanged")

    def test_each_state_of_a_publication_seen_by_check_release(self):
        for server_class in (PhpServer, StockWebServer):
            with self.subTest(server_class.__name__):
                site = os.path.join(self.tmp, "states-" + server_class.__name__)
                self.assertEqual(self.publish(site, "2.1.4", "old").returncode, 0)
                server = self.serve(server_class, site)
                new_digest = hashlib.sha256(self.new).hexdigest()
                rows = [
                    # (state, files placed by hand: (exe, statement), version answer,
                    #  installed, exit status, the verdict's start)
                    ("the old release", (None, None), None, "2.1.4", 0, "nothing due: the server answers \"2.1.4\""),
                    ("the executable new only", ("new", None), None, "2.1.4", 0, "nothing due: the server answers \"2.1.4\""),
                    # The answer is the served statement's version: they change together.
                    ("executable and statement new", (None, "new"), None, "2.1.4", 0,
                     "would install 2.2.0 (%d bytes, sha256 %s; from the " % (len(self.new), new_digest)),
                    ("all three new", (None, None), "2.2.0", "2.1.4", 0,
                     "would install 2.2.0 (%d bytes, sha256 %s; from the " % (len(self.new), new_digest)),
                    ("all three new, no version installed", (None, None), "2.2.0", None, 0, "would install 2.2.0"),
                    ("the new release installed", (None, None), "2.2.0", "2.2.0", 0,
                     "nothing due: the server answers \"2.2.0\""),
                    ("a stale executable under the new statement", ("old", "new"), "2.2.0", "2.1.4", 1,
                     "would refuse: %s (the executable is %d bytes, the statement's %d; its SHA-256 %s is "
                     "not the statement's %s; from the " % (DOWNLOAD_FAILED, len(self.old), len(self.new),
                                                            hashlib.sha256(self.old).hexdigest(), new_digest)),
                    ("a larger executable under the new statement", ("larger", "new"), "2.2.0", "2.1.4", 1,
                     "would refuse: %s (the executable is larger than the statement's %d bytes; from the " % (
                         AUTHENTICITY, len(self.new))),
                    ("a statement of a key not in the file", ("new", "other key"), "2.2.0", "2.1.4", 1,
                     "would refuse: %s (the statement is signed by no key of %s)" % (AUTHENTICITY, self.keys)),
                    ("a statement for an older version, whatever versoes.txt says", (None, "older version"),
                     "2.2.0", "2.1.4", 0, "nothing due: the server answers \"2.1.0\""),
                ]
                for state, (exe, statement), answer, installed, status, verdict in rows:
                    with self.subTest(state):
                        self.place(site, exe, statement)
                        if answer:
                            server.set_versions({"VESK": answer})
                        got_status, line = self.check(server.port, installed)
                        self.assertEqual(got_status, status, line)
                        self.assertTrue(line.startswith(verdict), "%r\ndoes not start with\n%r" % (line, verdict))
                        self.assertEqual(len(line.splitlines()), 1, "one line")
                # The same bytes as the statement's, under it: a changed byte is another digest.
                self.place(site, "new", "new")
                path = os.path.join(site, "public", "atualizacoes", release.APP_EXE)
                with open(path, "wb") as f:
                    f.write(release.tampered(self.new))
                status, line = self.check(server.port, "2.1.4")
                self.assertEqual(status, 1, line)
                self.assertIn("(the executable's SHA-256 %s is not the statement's %s; from the " % (
                    hashlib.sha256(release.tampered(self.new)).hexdigest(), new_digest), line)
                self.assertIn(AUTHENTICITY, line)

    def test_a_redirected_download_seen_by_check_release(self):
        """A server that redirects the executable (a CDN, a mirror): the verdict follows the updater's transfer."""
        server = ScriptedServer(free_port())
        self.addCleanup(server.stop)
        with open(self.files["new"][1], "rb") as f:
            statement = f.read()
        # A second server on another port of the same address: followed only when listed.
        other = ScriptedServer(free_port())
        self.addCleanup(other.stop)
        here = "http://127.0.0.1:%d" % server.port
        mirror = here + "/mirror/" + release.APP_EXE
        elsewhere = "http://127.0.0.1:%d/mirror/%s" % (other.port, release.APP_EXE)
        by_name = "http://localhost:%d/mirror/%s" % (server.port, release.APP_EXE)
        installs = "would install 2.2.0 (%d bytes, sha256 %s; the server redirects the download to \"%%s\"%s)" % (
            len(self.new), hashlib.sha256(self.new).hexdigest(), FIXED_NAME.replace("%", "%%"))
        refused = ("would refuse: %s (the server redirects the download to \"%%s\", which the updater refuses and "
                   "asks nothing of: it follows a redirect to the update server's own host and port, or to one of the "
                   "allowed redirect hosts (--redirect-hosts), only%s)" % (DOWNLOAD_FAILED, FIXED_NAME.replace("%", "%%")))
        rows = [
            # (case, where the executable is redirected, --redirect-hosts, exit status, the verdict, requests
            # for the executable here, requests of the other server); the content-addressed name is asked
            # first here, and answers 404
            ("a redirect followed", mirror, None, 0, installs % mirror, 3, 0),
            ("another port of the same address", elsewhere, None, 1, refused % elsewhere, 2, 0),
            ("another port of the same address, listed", elsewhere, "127.0.0.1:%d" % other.port, 0,
             installs % elsewhere, 2, 1),
            ("another name of the same server", by_name, None, 1, refused % by_name, 2, 0),
            ("a redirect to https", "https://127.0.0.1:%d%s" % (server.port, RELEASE_PATH), None, 1,
             "would refuse: %s %s (the server redirects the download to an https address, \"https://127.0.0.1:%d%s\", "
             "which the updater does not follow%s)" % (DOWNLOAD_FAILED, HTTPS_REDIRECT, server.port, RELEASE_PATH,
                                                      FIXED_NAME), 2, 0),
            ("a redirect to itself", here + RELEASE_PATH, None, 1,
             "would refuse: %s (the server redirects the download more than 5 times, the most the updater follows; "
             "the server redirects the download 6 times, last to \"%s%s\"%s)" % (DOWNLOAD_FAILED, here, RELEASE_PATH,
                                                                                 FIXED_NAME), 7, 0),
        ]
        for case, location, listed, status, verdict, requests, elsewhere_requests in rows:
            with self.subTest(case):
                server.script(VERSION_QUERY, Response(200, b"2.2.0", headers=[("Content-Type", "text/plain")]))
                server.script(RELEASE_PATH + ".sig", Response(200, statement))
                server.script(RELEASE_PATH, Response(302, b"moved", headers=[("Location", location)]))
                server.script("/mirror/" + release.APP_EXE, Response(200, self.new))
                other.script("/mirror/" + release.APP_EXE, Response(200, self.new))
                server.take_requests()
                other.take_requests()
                self.assertEqual(self.check(server.port, "2.1.4", redirect_hosts=listed), (status, verdict))
                asked = [r for r in server.take_requests() if r.target != VERSION_QUERY and not r.target.endswith(".sig")]
                self.assertEqual(len(asked), requests, [r.target for r in asked])
                asked_elsewhere = other.take_requests()
                self.assertEqual(len(asked_elsewhere), elsewhere_requests, [r.target for r in asked_elsewhere])
                self.assertTrue(all(r.header("Cache-Control") == "no-cache" for r in asked + asked_elsewhere),
                                "the updater's request")

    def test_a_hostile_server_reaches_the_terminal_quoted(self):
        """Escape, bell, OSC 8 and 52 sequences, a CR that would rewrite the line and invalid UTF-8 from the
        server: check-release's line shows them as \\xNN inside quotes, and cuts a long answer."""
        server = ScriptedServer(free_port())
        self.addCleanup(server.stop)
        with open(self.files["new"][1], "rb") as f:
            statement = f.read()
        osc8 = b"\x1b]8;;http://evil.example/\x07"
        osc52 = b"\x1b]52;c;d291bGQgaW5zdGFsbA==\x07"
        good_version = Response(200, b"2.2.0")
        rows = [
            # (case, the version service's answer, the statement's, the executable's, --installed, exit status,
            #  pieces the line shows)
            ("an answer that rewrites the line", Response(200, b"2.2.\x1b[2K\rwould install 9.9.9\x07"), None, None,
             "2.2.0", 1, [b'"2.2.\\x1B[2K\\x0Dwould install 9.9.9\\x07"']),
            ("an error status with OSC 52", Response(500, reason=osc52.decode("latin-1")), None, None, "2.1.4", 1,
             [b'would refuse: "HTTP/1.1 500 \\x1B]52;c;d291bGQgaW5zdGFsbA==\\x07"']),
            ("a statement refused with OSC 8 and invalid UTF-8",
             good_version, Response(404, reason=(osc8 + b"\xff\xc3(").decode("latin-1")), None, "2.1.4", 1,
             [b'is not offered: "HTTP/1.1 404 \\x1B]8;;http://evil.example/\\x07\\xFF\\xC3("']),
            ("an executable refused with a C1 CSI", good_version, None,
             Response(410, reason="\x9b2J\x1b[1A"), "2.1.4", 1, [b'is not offered: "HTTP/1.1 410 \\x9B2J\\x1B[1A"']),
            # Asked again, still another version: nothing due for now, the answer quoted.
            ("a long answer of another version", Response(200, b"3.0.0" + b"\x1b[8m" * 500), None, None, None, 0,
             [b'than the answer "3.0.0' + b"\\x1B[8m" * 48 + b'\\x1B[8..."']),
        ]
        for case, version, signed, executable, installed, status, shown in rows:
            with self.subTest(case):
                server.script(VERSION_QUERY, version)
                server.script(RELEASE_PATH + ".sig", signed or Response(200, statement))
                server.script(RELEASE_PATH, executable or Response(200, self.new))
                args = ["bash", CHECK, "--keys", self.keys, "--server", "127.0.0.1:%d" % server.port]
                if installed:
                    args += ["--installed", installed]
                done = subprocess.run(args, timeout=120, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE)
                out = done.stdout
                self.assertEqual(done.returncode, status, out)
                self.assertEqual(done.stderr, b"")
                for piece in shown:
                    self.assertIn(piece, out)
                text = out.decode("utf-8")  # valid UTF-8, or this raises
                self.assertTrue(text.endswith("\n") and text.count("\n") == 1, "one line: %r" % text)
                controls = [c for c in text[:-1] if ord(c) < 0x20 or 0x7f <= ord(c) < 0xa0]
                self.assertEqual(controls, [], "no control character reaches the terminal: %r" % text)
                self.assertLess(len(out), 800, "each piece cut")

    def test_a_patch_seen_by_check_release(self):
        """With the installed file named: whether the updater would install from a patch, and why not."""
        server = ScriptedServer(free_port())
        self.addCleanup(server.stop)
        with open(self.files["new"][1], "rb") as f:
            statement = f.read()
        old_hex, new_hex = hashlib.sha256(self.old).hexdigest(), hashlib.sha256(self.new).hexdigest()
        delta = "/atualizacoes/delta/%s-%s.bsdiff" % (old_hex, new_hex)
        ca = "/atualizacoes/sha256/%s.exe" % new_hex
        patch = release.bsdiff(self.old, self.new, tempfile.mkdtemp(dir=self.tmp))
        installs = "would install 2.2.0 (%d bytes, sha256 %s; " % (len(self.new), new_hex)
        rows = [
            # (case, installed file, the patch address's answer, the verdict, the targets asked)
            ("a patch", "old", Response(200, patch),
             installs + "from a patch of %d bytes at %s, %d bytes transferred)" % (len(patch), delta, len(patch)),
             [delta]),
            ("a damaged patch", "old", Response(200, patch[:40] + b"\0" * 64),
             installs + "from the content-addressed name %s; no patch: the patch at %s is damaged)" % (ca, delta),
             [delta, ca]),
            ("no patch there", "old", Response(404, b""),
             installs + "from the content-addressed name %s; no patch: %s serves none)" % (ca, delta), [delta, ca]),
            ("the release installed already", "new", Response(200, patch),
             installs + "from the content-addressed name %s; no patch: %s is the release already (a repair))" % (
                 ca, self.files["new"][0]), [ca]),
        ]
        for case, installed, answer, verdict, asked in rows:
            with self.subTest(case):
                server.script(VERSION_QUERY, Response(200, b"2.2.0", headers=[("Content-Type", "text/plain")]))
                server.script(RELEASE_PATH + ".sig", Response(200, statement))
                server.script(delta, answer)
                server.script(ca, Response(200, self.new))
                server.take_requests()
                self.assertEqual(self.check(server.port, "2.1.4", installed_file=self.files[installed][0]),
                                 (0, verdict))
                self.assertEqual([r.target for r in server.take_requests()
                                  if r.target != VERSION_QUERY and not r.target.endswith(".sig")], asked)

    def test_the_nginx_configuration_is_accepted_by_nginx(self):
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        if not os.access(nginx, os.X_OK):
            self.skipTest("nginx is not installed (the kit's server/nginx.conf is checked where it is)")
        scratch = tempfile.mkdtemp(prefix="nginx.", dir=self.tmp)
        site = os.path.join(self.tmp, "nginx-site")
        os.makedirs(os.path.join(site, "public"), exist_ok=True)
        configure(site, scratch, run=scratch, listen="127.0.0.1:%d" % free_port(),
                  php_fpm=os.path.join(scratch, "php-fpm.sock"))
        conf = os.path.join(scratch, "nginx.conf")
        with open(conf, encoding="utf-8") as f:
            self.assertNotRegex(f.read(), r"@[A-Z_]+@", "every setting replaced")
        done = subprocess.run([nginx, "-t", "-c", conf, "-p", scratch], timeout=60, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(done.returncode, 0, done.stdout)

    def release_files(self, name, data, version):
        """`data` and its statement, as a release machine holds them: (exe, statement)."""
        folder = os.path.join(self.tmp, "files", name)
        os.makedirs(folder, exist_ok=True)
        exe, statement = os.path.join(folder, release.APP_EXE), os.path.join(folder, release.APP_EXE + ".sig")
        with open(exe, "wb") as f:
            f.write(data)
        with open(statement, "wb") as f:
            f.write(self.signer.statement(data, version))
        return exe, statement

    def test_releases_under_their_digest_with_patches_and_the_last_five_kept(self):
        site = os.path.join(self.tmp, "addressed-site")
        releases = os.path.join(site, "public", "atualizacoes")
        base = b"".join(hashlib.sha256(b"base %d" % n).digest() for n in range(4096))
        versions = ["1.%d.0" % i for i in range(7)]
        datas = [b"MZ" + base[:i * 20000] + b"release %d" % i + base[i * 20000:] for i in range(6)]
        unlike = b"".join(hashlib.sha256(b"unlike %d" % n).digest() for n in range(4096))
        datas.append(b"MZ" + unlike)  # nothing in common with the others: no patch
        digests = [hashlib.sha256(d).hexdigest() for d in datas]
        shim = os.path.join(self.tmp, "bin-recording")
        os.makedirs(shim)
        for command in ("mv", "rm"):
            with open(os.path.join(shim, command), "w") as f:
                f.write(RECORDING % (command, shutil.which(command)))
            os.chmod(os.path.join(shim, command), 0o755)
        log = os.path.join(self.tmp, "addressed.log")
        env = dict(os.environ, PATH=shim + os.pathsep + os.environ["PATH"], VESK_TEST_MV_LOG=log)
        for i, (data, version) in enumerate(zip(datas, versions)):
            with self.subTest(version):
                if os.path.exists(log):
                    os.remove(log)
                done = self.publish(site, version, self.release_files(version, data, version), env=env)
                self.assertEqual(done.returncode, 0, done.stderr)
                kept = list(range(max(0, i - 4), i + 1))
                self.assertEqual(sorted(os.listdir(os.path.join(releases, "sha256"))),
                                 sorted(digests[j] + ".exe" for j in kept), "the last 5 releases kept")
                self.assertEqual(sorted(os.listdir(os.path.join(site, "releases"))),
                                 sorted([d + ".exe" for d in digests[:i + 1]] + ["history"]), "every release kept")
                # The patches to each release kept, from the up to 5 before it; none to the unlike one.
                expected = {"%s-%s.bsdiff" % (digests[k], digests[j]) for j in kept if j < 6
                            for k in range(max(0, j - 5), j)}
                self.assertEqual(set(os.listdir(os.path.join(releases, "delta"))), expected)
                for k in range(max(0, i - 5), i):
                    patch = os.path.join(releases, "delta", "%s-%s.bsdiff" % (digests[k], digests[i]))
                    if i == 6:
                        self.assertIn("no patch from %s: " % digests[k], done.stdout)
                        self.assertIn("is half of the new file's %d bytes or more" % len(data), done.stdout)
                        continue
                    self.assertLess(os.path.getsize(patch) * 2, len(data))
                    applied = os.path.join(self.tmp, "applied")
                    subprocess.run(["bspatch", os.path.join(site, "releases", digests[k] + ".exe"), applied, patch],
                                   check=True, timeout=60)
                    with open(applied, "rb") as f:
                        self.assertTrue(f.read() == data, "the patch from %s gives the release" % versions[k])
                for top, _, names in os.walk(site):
                    for name in names:
                        mode = os.lstat(os.path.join(top, name)).st_mode
                        if top.startswith(releases) or top == os.path.join(site, "releases") or name == "versoes.txt":
                            self.assertEqual((stat.S_ISREG(mode), stat.S_IMODE(mode)), (True, 0o644),
                                             os.path.join(top, name))
                with open(os.path.join(releases, "sha256", digests[i] + ".exe"), "rb") as f:
                    self.assertTrue(f.read() == data)
                with open(os.path.join(releases, release.APP_EXE), "rb") as f:
                    self.assertTrue(f.read() == data)
                with open(log) as f:
                    steps = [line.split(" ", 1) for line in f.read().splitlines()]
                steps = [(command, os.path.relpath(path, site)) for command, path in steps
                         if path.startswith(site + os.sep)]
                # From the latest release back.
                patches = [("mv", "public/atualizacoes/delta/%s-%s.bsdiff" % (digests[k], digests[i]))
                           for k in reversed(range(max(0, i - 5), i))] if i < 6 else []
                removed = [("rm", "public/atualizacoes/sha256/%s.exe" % digests[i - 5])] if i >= 5 else []
                removed += sorted(("rm", "public/atualizacoes/delta/%s-%s.bsdiff" % (digests[k], digests[i - 5]))
                                  for k in range(max(0, i - 10), i - 5))
                laid_out = [("mv", "versoes.txt")] if i == 0 else []  # the kit's, into the new site
                self.assertEqual(steps[:len(steps) - len(removed)], laid_out +
                                 [("mv", "public/atualizacoes/sha256/%s.exe" % digests[i]),
                                  ("mv", "releases/%s.exe" % digests[i])] + patches +
                                 [("mv", "public/atualizacoes/corvexa_vesk.exe"), ("mv", "versoes.txt"),
                                  ("mv", "public/atualizacoes/corvexa_vesk.exe.sig"), ("mv", "releases/history")],
                                 "the digest's name, the patches, the fixed name, the answer, the statement")
                self.assertEqual(sorted(steps[len(steps) - len(removed):]), sorted(removed),
                                 "what is no longer kept removed after the switch")

    def test_a_patch_that_does_not_apply_back_is_not_published(self):
        site = os.path.join(self.tmp, "damaged-patch-site")
        self.assertEqual(self.publish(site, "2.1.4", "old").returncode, 0)
        shim = os.path.join(self.tmp, "bin-damaging-bsdiff")
        os.makedirs(shim)
        with open(os.path.join(shim, "bsdiff"), "w") as f:
            # bsdiff's own patch with one byte of its last block changed: same size, other bytes.
            f.write('#!/bin/sh\n%s "$@" || exit\nprintf "\\377" | dd of="$3" bs=1 seek=$(($(stat -c %%s "$3") - 8)) '
                    'conv=notrunc status=none\n' % shutil.which("bsdiff"))
        os.chmod(os.path.join(shim, "bsdiff"), 0o755)
        done = self.publish(site, "2.2.0", "new", env=dict(os.environ, PATH=shim + os.pathsep + os.environ["PATH"]))
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("no patch from %s: applied back it does not give %s" % (
            hashlib.sha256(self.old).hexdigest(), hashlib.sha256(self.new).hexdigest()), done.stderr)
        self.assertEqual(os.listdir(os.path.join(site, "public", "atualizacoes", "delta")), [], "no patch published")
        with open(os.path.join(site, "public", "atualizacoes", release.APP_EXE + ".sig"), "rb") as f, \
                open(self.files["new"][1], "rb") as g:
            self.assertEqual(f.read(), g.read(), "the release published whole")

    def test_links_in_the_site_are_refused_with_nothing_changed(self):
        template = os.path.join(self.tmp, "links-template")
        self.assertEqual(self.publish(template, "2.1.4", "old").returncode, 0)
        old, new = hashlib.sha256(self.old).hexdigest(), hashlib.sha256(self.new).hexdigest()
        for name in ("public/atualizacoes/corvexa_vesk.exe", "public/atualizacoes/corvexa_vesk.exe.sig",
                     "public/atualizacoes/sha256/%s.exe" % new, "public/atualizacoes/delta/%s-%s.bsdiff" % (old, new),
                     "versoes.txt", "releases/%s.exe" % old, "releases/%s.exe" % new, "releases/history",
                     "public/atualizacoes/sha256", "public/atualizacoes/delta", "releases", "public/atualizacoes"):
            with self.subTest(name):
                site = os.path.join(self.tmp, "links-" + name.replace("/", "-"))
                shutil.copytree(template, site, symlinks=True)
                victim = os.path.join(self.tmp, "victim-" + name.replace("/", "-"))
                if name.count(".") or name == "versoes.txt":
                    with open(victim, "wb") as f:
                        f.write(b"VESK 9.9.9\nsecret the maker's own\n")
                    os.chmod(victim, 0o600)
                else:
                    os.makedirs(victim, mode=0o700)
                path = os.path.join(site, name)
                if os.path.isdir(path):
                    shutil.rmtree(path)
                elif os.path.exists(path):
                    os.remove(path)
                os.symlink(victim, path)
                before, victim_before = tree(site), tree(victim) if os.path.isdir(victim) else open(victim, "rb").read()
                done = self.publish(site, "2.2.0", "new")
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertEqual(done.stderr.strip(), "%s: %s is a symbolic link; nothing is read, written or changed "
                                 "through one; %s is unchanged" % (PUBLISH, path, site))
                self.assertEqual(tree(site), before, "the site is unchanged")
                self.assertEqual(tree(victim) if os.path.isdir(victim) else open(victim, "rb").read(), victim_before)
                self.assertEqual(stat.S_IMODE(os.stat(victim).st_mode), 0o700 if os.path.isdir(victim) else 0o600)

    def test_versions_that_are_not_three_numbers_are_refused(self):
        site = os.path.join(self.tmp, "version-site")
        self.assertEqual(self.publish(site, "2.1.4", "old").returncode, 0)
        for version in ("2.2.0\n", "2.2.0\nOTHER 1.0.0", "2.2.0a", "v2.2.0", "2.2.0.1", "2.2", "2.2.0 ", "02.2.0"):
            with self.subTest(repr(version)):
                before = tree(site)
                done = self.publish(site, version, "new")
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn("VERSION must be a.b.c", done.stderr)
                self.assertEqual(len(done.stderr.strip().splitlines()), 1, done.stderr)
                self.assertEqual(tree(site), before, "the site is unchanged")

    def test_the_version_service(self):
        site = os.path.join(self.tmp, "service-site")
        self.assertEqual(self.publish(site, "2.1.4", "old").returncode, 0)
        server = self.serve(PhpServer, site)
        statement = os.path.join(site, "public", "atualizacoes", release.APP_EXE + ".sig")
        with open(self.files["new"][1], "rb") as f:
            new_statement = f.read()

        def ask(query):
            connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30)
            try:
                connection.request("GET", "/services/index.php/versao/listar" + query)
                answer = connection.getresponse()
                return answer.status, answer.getheader("Cache-Control"), answer.getheader("Content-Type"), answer.read()
            finally:
                connection.close()

        def plant_link():
            os.remove(statement)
            os.symlink(self.files["new"][1], statement)

        def plant_large():
            with open(statement, "wb") as f:
                f.write(new_statement + b"#" * 1024)

        def plant_versionless():
            with open(statement, "wb") as f:
                f.write(new_statement.replace(b"version 2.2.0", b"version 2.2.0x"))

        def no_statement():
            os.remove(statement)

        html = "text/html; charset=ISO-8859-1"
        cacheable = "public, max-age=30"
        rows = [
            # (case, what is done to the site first, query, status, Cache-Control, body)
            ("VESK from the statement, not versoes.txt", lambda: server.set_versions({"VESK": "9.9.9", "OTHER": "3.0.1"}),
             "?programa=VESK", 200, cacheable, b"2.1.4"),
            ("another key from versoes.txt", None, "?programa=OTHER", 200, cacheable, b"3.0.1"),
            ("a key that is not listed", None, "?programa=NONE", 404, None, None),
            ("another route", None, "x?programa=VESK", 404, None, None),
            ("programa as a list", None, "?programa[]=1", 400, None, b"Bad request"),
            ("programa as a map", None, "?programa[VESK]=1", 400, None, b"Bad request"),
            ("programa as a nested list", None, "?programa[][]=VESK", 400, None, b"Bad request"),
            ("a link at the statement", plant_link, "?programa=VESK", 503, None, b"No version"),
            ("a statement over 1024 bytes", plant_large, "?programa=VESK", 503, None, b"No version"),
            ("a statement without a version", plant_versionless, "?programa=VESK", 503, None, b"No version"),
            ("no statement: versoes.txt", no_statement, "?programa=VESK", 200, cacheable, b"9.9.9"),
        ]
        for case, change, query, status, cache_control, body in rows:
            with self.subTest(case):
                if change:
                    change()
                got = ask(query)
                self.assertEqual(got[:2], (status, cache_control), got)
                if status == 200 or status == 404:
                    self.assertEqual(got[2], html, "the answer's type as the updater has it")
                else:
                    self.assertTrue(got[2].startswith("text/plain"), got)
                if body is not None:
                    self.assertEqual(got[3], body)
                self.assertLess(len(got[3]), 100, "a short body, no PHP error text")

    def test_usage_and_network_errors(self):
        closed = free_port()
        cases = [
            ("nothing listens", ["--keys", self.keys, "--server", "127.0.0.1:%d" % closed], "Connection refused."),
            ("no server given", ["--keys", self.keys], "usage:"),
            ("a private key as the key file", ["--keys", self.key, "--server", "127.0.0.1:%d" % closed],
             "is not a release public key file"),
        ]
        for name, args, said in cases:
            with self.subTest(name):
                done = subprocess.run(["bash", CHECK, *args], timeout=60, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                self.assertEqual(done.returncode, 2, done.stdout)
                self.assertIn(said, done.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)
