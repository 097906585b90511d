#!/usr/bin/env python3
"""scripts/publish-release.sh and scripts/check-release.sh on the server kit, served on
127.0.0.1 by PHP's own server and by Apache with PHP: a publication into a new site that
check-release finds consistent; statements that do not match their executable refused with the
site unchanged; each state of a publication and each way a live release goes wrong seen
through check-release's verdict and exit status, a download the server redirects among them
(served by the suite's scripted server). No Windows program runs.

  python3 tests/release/publish_check_test.py"""

import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from vesk_e2e import release  # noqa: E402
from vesk_e2e.server import Response, ScriptedServer  # noqa: E402
from vesk_e2e.webserver import PhpServer, StockWebServer, configure  # noqa: E402

PUBLISH = os.path.join(release.ROOT, "scripts", "publish-release.sh")
CHECK = os.path.join(release.ROOT, "scripts", "check-release.sh")
MAKE_KEY = os.path.join(release.ROOT, "scripts", "make-release-key.sh")
AUTHENTICITY = "A atualização do VESK não passou na verificação de autenticidade e foi descartada."
DOWNLOAD_FAILED = "Não foi possível baixar a atualização do VESK."
HTTPS_REDIRECT = "O servidor redirecionou o download para um endereço https, que o atualizador não segue."
VERSION_QUERY = "/services/index.php/versao/listar?programa=VESK"
RELEASE_PATH = "/atualizacoes/" + release.APP_EXE


# mv that records its last argument, one a line, in $VESK_TEST_MV_LOG: the order files are put in place.
RECORDING_MV = """#!/bin/sh
for last; do :; done
printf '%%s\\n' "$last" >>"$VESK_TEST_MV_LOG"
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

    def check(self, port, installed=None, keys=None):
        args = ["bash", CHECK, "--keys", keys or self.keys, "--server", "127.0.0.1:%d" % port]
        if installed:
            args += ["--installed", installed]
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
            f.write(RECORDING_MV % shutil.which("mv"))
        os.chmod(os.path.join(shim, "mv"), 0o755)
        log = os.path.join(self.tmp, "mv.log")
        done = self.publish(site, "2.2.0", "new", env=dict(os.environ, PATH=shim + os.pathsep + os.environ["PATH"],
                                                              VESK_TEST_MV_LOG=log))
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(log) as f:
            placed = [os.path.relpath(line.strip(), site) for line in f]
        self.assertEqual(placed, ["public/atualizacoes/corvexa_vesk.exe", "public/atualizacoes/corvexa_vesk.exe.sig",
                                  "versoes.txt"], "the executable, the statement, then the answer, each renamed")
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
        self.assertEqual((status, line), (0, "would install 2.2.0 (%d bytes, sha256 %s)" % (
            len(self.new), hashlib.sha256(self.new).hexdigest())))
        self.assertEqual(self.check(server.port, "2.2.0"), (0, "nothing due: the server answers 2.2.0"))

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
                    ("the old release", (None, None), None, "2.1.4", 0, "nothing due: the server answers 2.1.4"),
                    ("the executable new only", ("new", None), None, "2.1.4", 0, "nothing due: the server answers 2.1.4"),
                    ("executable and statement new", (None, "new"), None, "2.1.4", 0,
                     "nothing due: the server answers 2.1.4"),
                    ("all three new", (None, None), "2.2.0", "2.1.4", 0,
                     "would install 2.2.0 (%d bytes, sha256 %s)" % (len(self.new), new_digest)),
                    ("all three new, no version installed", (None, None), "2.2.0", None, 0, "would install 2.2.0"),
                    ("the new release installed", (None, None), "2.2.0", "2.2.0", 0,
                     "nothing due: the server answers 2.2.0"),
                    ("a stale executable under the new statement", ("old", "new"), "2.2.0", "2.1.4", 1,
                     "would refuse: %s (the executable is %d bytes, the statement's %d; its SHA-256 %s is "
                     "not the statement's %s)" % (DOWNLOAD_FAILED, len(self.old), len(self.new),
                                                  hashlib.sha256(self.old).hexdigest(), new_digest)),
                    ("a larger executable under the new statement", ("larger", "new"), "2.2.0", "2.1.4", 1,
                     "would refuse: %s (the executable is larger than the statement's %d bytes)" % (
                         AUTHENTICITY, len(self.new))),
                    ("a statement of a key not in the file", ("new", "other key"), "2.2.0", "2.1.4", 1,
                     "would refuse: %s (the statement is signed by no key of %s)" % (AUTHENTICITY, self.keys)),
                    ("a statement for an older version", (None, "older version"), "2.2.0", "2.1.4", 1,
                     "would refuse: %s (the statement names 2.1.0 but the answer is 2.2.0)" % AUTHENTICITY),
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
                self.assertIn("(the executable's SHA-256 %s is not the statement's %s)" % (
                    hashlib.sha256(release.tampered(self.new)).hexdigest(), new_digest), line)
                self.assertIn(AUTHENTICITY, line)

    def test_a_redirected_download_seen_by_check_release(self):
        """A server that redirects the executable (a CDN, a mirror): the verdict follows the updater's transfer."""
        server = ScriptedServer(free_port())
        self.addCleanup(server.stop)
        with open(self.files["new"][1], "rb") as f:
            statement = f.read()
        here = "http://127.0.0.1:%d" % server.port
        mirror = here + "/mirror/" + release.APP_EXE
        rows = [
            # (case, where the executable is redirected, exit status, the verdict, requests for the executable)
            ("a redirect followed", mirror, 0, "would install 2.2.0 (%d bytes, sha256 %s; the server redirects the "
             "download to \"%s\")" % (len(self.new), hashlib.sha256(self.new).hexdigest(), mirror), 2),
            ("a redirect to https", "https://127.0.0.1:%d%s" % (server.port, RELEASE_PATH), 1,
             "would refuse: %s %s (the server redirects the download to an https address, \"https://127.0.0.1:%d%s\", "
             "which the updater does not follow)" % (DOWNLOAD_FAILED, HTTPS_REDIRECT, server.port, RELEASE_PATH), 1),
            ("a redirect to itself", here + RELEASE_PATH, 1,
             "would refuse: %s (the server redirects the download more than 5 times, the most the updater follows; "
             "the server redirects the download 6 times, last to \"%s%s\")" % (DOWNLOAD_FAILED, here, RELEASE_PATH), 6),
        ]
        for case, location, status, verdict, requests in rows:
            with self.subTest(case):
                server.script(VERSION_QUERY, Response(200, b"2.2.0", headers=[("Content-Type", "text/plain")]))
                server.script(RELEASE_PATH + ".sig", Response(200, statement))
                server.script(RELEASE_PATH, Response(302, b"moved", headers=[("Location", location)]))
                server.script("/mirror/" + release.APP_EXE, Response(200, self.new))
                server.take_requests()
                self.assertEqual(self.check(server.port, "2.1.4"), (status, verdict))
                asked = [r for r in server.take_requests() if r.target != VERSION_QUERY and not r.target.endswith(".sig")]
                self.assertEqual(len(asked), requests, [r.target for r in asked])
                self.assertTrue(all(r.header("Cache-Control") == "no-cache" for r in asked), "the updater's request")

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
