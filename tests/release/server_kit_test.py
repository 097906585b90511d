#!/usr/bin/env python3
"""The server kit's web servers and caches, run from the kit's own configurations (filled in by
server/configure-site.sh) on 127.0.0.1: Apache with mod_php and nginx with PHP-FPM as origins,
Varnish and Squid in front of Apache. What each name is answered with (status, Cache-Control,
bytes), that no script but the version service runs, the patch address's fallback, 304s on
revalidation, one origin fetch for many clients of a content-addressed name, a new statement
seen after the switch, and errors not kept. No Windows program runs.

  python3 tests/release/server_kit_test.py [-k PATTERN]

Ports: free ones the system hands out, or from VESK_KIT_PORT on (VESK_KIT_PORT, +1, ...)."""

import hashlib
import http.client
import itertools
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
from vesk_e2e import release  # noqa: E402
from vesk_e2e.webserver import (CONFIGURE, NginxServer, SquidEdge, StockWebServer, VarnishEdge,  # noqa: E402
                                readable_by_workers)

ATUALIZACOES = "/atualizacoes/"
STATEMENT = ATUALIZACOES + release.APP_EXE + ".sig"
FIXED = ATUALIZACOES + release.APP_EXE
VERSION_QUERY = "/services/index.php/versao/listar?programa=VESK"
IMMUTABLE = "public, max-age=31536000, immutable"

_next_port = itertools.count(int(os.environ["VESK_KIT_PORT"])) if os.environ.get("VESK_KIT_PORT") else None


def port():
    if _next_port is not None:
        return next(_next_port)
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get(server_port, path, headers=None, method="GET"):
    """(status, headers as a dict of lower-case names, body) of one request on a new connection."""
    connection = http.client.HTTPConnection("127.0.0.1", server_port, timeout=60)
    try:
        connection.request(method, path, headers=headers or {})
        response = connection.getresponse()
        body = response.read()
        return response.status, {k.lower(): v for k, v in response.getheaders()}, body
    finally:
        connection.close()


def sha(data):
    return hashlib.sha256(data).hexdigest()


def place(folder, name, data):
    """A file put in place as publish-release.sh does: written under a temporary name, renamed."""
    os.makedirs(folder, exist_ok=True)
    os.chmod(folder, 0o755)
    temporary = os.path.join(folder, ".%s.tmp" % name)
    with open(temporary, "wb") as f:
        f.write(data)
    os.chmod(temporary, 0o644)
    os.replace(temporary, os.path.join(folder, name))


def statement(version):
    """A statement's text as far as the servers read one: the version service takes its version
    line (the servers do not check it; the updater does)."""
    return ("app VESK\nversion %s\n" % version).encode()


class Release:
    """A small release in a site: the old and new executables, a patch between them, the
    statement and the fixed name. The bytes need not be a real executable or statement here."""

    def __init__(self, docroot, size=64 * 1024):
        self.docroot = docroot
        self.old = b"MZ old release " + os.urandom(size)
        self.new = b"MZ new release " + os.urandom(size)
        self.patch = b"BSDIFF40" + os.urandom(256)
        self.missing = "%064x" % 1  # no executable has this digest here

    def publish(self, exe, statement):
        """The release's files in publish-release.sh's order: content-addressed names, the patch,
        the fixed name, the statement."""
        for data in (self.old, self.new):
            place(self.docroot("atualizacoes", "sha256"), sha(data) + ".exe", data)
        place(self.docroot("atualizacoes", "delta"), "%s-%s.bsdiff" % (sha(self.old), sha(self.new)), self.patch)
        place(self.docroot("atualizacoes"), release.APP_EXE, exe)
        place(self.docroot("atualizacoes"), release.APP_EXE + ".sig", statement)


def start_origin(test, server_class):
    missing = server_class.missing()
    if missing:
        test.skipTest(missing)
    server = server_class(port())
    test.addCleanup(server.stop)
    readable_by_workers(server.root)
    server.start()
    return server


def origin_fetches(origin, path, since, count=None):
    """The statuses the origin logged for `path` after its first `since` lines, once there are
    `count` of them (the log line is written after the answer) or after a short wait."""
    deadline = time.monotonic() + (10 if count else 0.5)
    while True:
        found = [e.status for e in origin.log_entries()[since:] if e.request.split(" ")[1] == path]
        if (count and len(found) >= count) or time.monotonic() > deadline:
            return found
        time.sleep(0.05)


class OriginTest(unittest.TestCase):
    """Apache and nginx from the kit's configuration, each served the same site."""

    def each_origin(self):
        """Each origin with the release published, started as it is reached; a test's rows for
        one go into its subTest (a generator would swallow their failures)."""
        for server_class in (StockWebServer, NginxServer):
            origin = start_origin(self, server_class)
            kit = Release(origin.docroot)
            kit.publish(kit.new, statement("2.2.0"))
            yield origin, kit

    def test_each_name_with_its_status_cache_control_and_bytes(self):
        for origin, kit in self.each_origin():
            with self.subTest(origin.name):
                old, new, missing = sha(kit.old), sha(kit.new), kit.missing
                rows = [
                    # (path, status, Cache-Control, body (None: not compared))
                    (STATEMENT, 200, "no-cache", statement("2.2.0")),
                    (FIXED, 200, "no-cache", kit.new),
                    (ATUALIZACOES + "sha256/%s.exe" % new, 200, IMMUTABLE, kit.new),
                    (ATUALIZACOES + "sha256/%s.exe" % missing, 404, None, None),
                    ("%sdelta/%s-%s.bsdiff" % (ATUALIZACOES, old, new), 200, IMMUTABLE, kit.patch),
                    # No such patch: the new release's whole executable at that address.
                    ("%sdelta/%s-%s.bsdiff" % (ATUALIZACOES, missing, new), 200, IMMUTABLE, kit.new),
                    ("%sdelta/%s-%s.bsdiff" % (ATUALIZACOES, new, old), 200, IMMUTABLE, kit.old),
                    # Neither: 404; and only the strict form of the names falls back.
                    ("%sdelta/%s-%s.bsdiff" % (ATUALIZACOES, old, missing), 404, None, None),
                    ("%sdelta/%s-%s.bsdiff" % (ATUALIZACOES, missing, new.upper()), 404, None, None),
                    ("%sdelta/%s-%s.bsdiff" % (ATUALIZACOES, missing[1:], new), 404, None, None),
                    ("%sdelta/%s-%s.bsdiff.exe" % (ATUALIZACOES, missing, new), 404, None, None),
                    ("%sdelta/x/%s-%s.bsdiff" % (ATUALIZACOES, missing, new), 404, None, None),
                ]
                for path, status, cache_control, body in rows:
                    with self.subTest(path=path):
                        got_status, headers, got_body = get(origin.port, path)
                        self.assertEqual(got_status, status)
                        self.assertEqual(headers.get("cache-control"), cache_control)
                        self.assertNotIn("location", headers, "served, not redirected")
                        if body is not None:
                            self.assertTrue(got_body == body, "the bytes of %s" % path)

    def test_no_script_but_the_version_service_runs_or_is_shown(self):
        script = b"<?php echo 'THE SCRIPT RAN'; ?>"
        for origin, kit in self.each_origin():
            with self.subTest(origin.name):
                for folder, name in (("atualizacoes", "notes.php"), ("services", "other.php"),
                                     ("atualizacoes", "notes.PHP"), ("atualizacoes", "notes.phtml"),
                                     (os.path.join("atualizacoes", "sha256"), "x.php")):
                    place(origin.docroot(folder), name, script)
                    for path in ("/%s/%s" % (folder, name), "/%s/%s/versao/listar" % (folder, name)):
                        with self.subTest(path=path):
                            status, _, body = get(origin.port, path)
                            self.assertIn(status, (403, 404))
                            self.assertNotIn(b"THE SCRIPT RAN", body, "not run")
                            self.assertNotIn(b"<?php", body, "not shown")
                self.assertEqual(get(origin.port, VERSION_QUERY)[::2], (200, b"2.2.0"), "the service runs")

    def test_the_version_answers_cache_control_is_the_services_own(self):
        for origin, kit in self.each_origin():
            with self.subTest(origin.name):
                status, headers, body = get(origin.port, VERSION_QUERY)
                self.assertEqual((status, body), (200, b"2.2.0"))
                self.assertEqual(headers.get("cache-control"), "public, max-age=30")

    def test_the_changing_names_revalidate_with_a_304(self):
        for origin, kit in self.each_origin():
            with self.subTest(origin.name):
                for path in (STATEMENT, FIXED):
                    status, headers, _ = get(origin.port, path)
                    self.assertEqual(status, 200)
                    self.assertIn("etag", headers)
                    self.assertIn("last-modified", headers)
                    for condition in ({"If-None-Match": headers["etag"]}, {"If-Modified-Since": headers["last-modified"]}):
                        with self.subTest(path=path, condition=condition):
                            status, again, body = get(origin.port, path, condition)
                            self.assertEqual((status, body), (304, b""))
                            self.assertEqual(again.get("cache-control"), "no-cache")
                # Another statement in its place is another ETag: a 200 with the new bytes.
                place(origin.docroot("atualizacoes"), release.APP_EXE + ".sig", statement("2.10.0"))
                self.assertEqual(get(origin.port, STATEMENT, {"If-None-Match": headers["etag"]})[::2],
                                 (200, statement("2.10.0")))

    def test_the_access_log_has_the_time_and_what_was_sent(self):
        for origin, kit in self.each_origin():
            with self.subTest(origin.name):
                since = len(origin.log_entries())
                get(origin.port, FIXED)
                self.assertEqual(origin_fetches(origin, FIXED, since, 1), ["200"])
                entry = origin.log_entries()[-1]
                self.assertEqual((entry.request, entry.status, entry.body), ("GET %s HTTP/1.1" % FIXED, "200", len(kit.new)))
                self.assertGreater(entry.sent, len(kit.new), "the headers counted too")
                self.assertRegex(entry.time, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d")


class EdgeTest(unittest.TestCase):
    """Varnish and Squid with the kit's configurations in front of the kit's Apache."""

    # How long after the switch each cache may still hand out the old statement: Varnish keeps
    # it a second (the VCL's TTL for the changing names); Squid asks the origin every time.
    STALE_FOR = {"Varnish": 1.0, "Squid": 0.0}

    def each_edge(self):
        """Each cache in front of an Apache of its own, the release published."""
        for edge_class in (VarnishEdge, SquidEdge):
            if edge_class.missing():
                self.skipTest(edge_class.missing())
            origin = start_origin(self, StockWebServer)
            kit = Release(origin.docroot, size=2 * 1024 * 1024)
            kit.publish(kit.new, statement("2.2.0"))
            edge = edge_class(port(), origin)
            self.addCleanup(edge.stop)
            edge.start()
            yield edge, origin, kit

    def test_each_name_through_the_cache(self):
        for edge, origin, kit in self.each_edge():
            with self.subTest(edge.name):
                since = len(origin.log_entries())
                immutable = ATUALIZACOES + "sha256/%s.exe" % sha(kit.new)
                fallback = "%sdelta/%s-%s.bsdiff" % (ATUALIZACOES, kit.missing, sha(kit.new))
                rows = [
                    # (path, status, Cache-Control, body, origin fetches for two client requests)
                    (STATEMENT, 200, "no-cache", statement("2.2.0"), None),
                    (FIXED, 200, "no-cache", kit.new, None),
                    (immutable, 200, IMMUTABLE, kit.new, ["200"]),
                    (fallback, 200, IMMUTABLE, kit.new, ["200"]),
                    (VERSION_QUERY, 200, "public, max-age=30", b"2.2.0", ["200"]),
                ]
                for path, status, cache_control, body, fetches in rows:
                    with self.subTest(path=path):
                        for _ in range(2):
                            # As the updater asks: its own request says no-cache.
                            got_status, headers, got_body = get(edge.port, path, {"Cache-Control": "no-cache"})
                            self.assertEqual((got_status, headers.get("cache-control")), (status, cache_control))
                            self.assertTrue(got_body == body, "the bytes of %s" % path)
                        if fetches is not None:
                            self.assertEqual(origin_fetches(origin, path, since), fetches, "kept by the cache")

    def test_the_changing_names_are_revalidated_with_the_origin(self):
        for edge, origin, kit in self.each_edge():
            with self.subTest(edge.name):
                for path in (STATEMENT, FIXED):
                    with self.subTest(path=path):
                        since = len(origin.log_entries())
                        status, headers, _ = get(edge.port, path)
                        self.assertEqual(status, 200)
                        time.sleep(self.STALE_FOR[edge.name] + 0.2)
                        # The client's own copy: the cache answers 304, having asked the origin,
                        # which answered 304 too (no second whole fetch).
                        # (Squid 5.7 answers an If-None-Match alone with the whole file, if after
                        # a 304 from the origin; with If-Modified-Since beside it, a 304.)
                        status, again, body = get(edge.port, path, {"If-None-Match": headers["etag"],
                                                                     "If-Modified-Since": headers["last-modified"]})
                        self.assertEqual((status, body), (304, b""))
                        self.assertEqual(again.get("cache-control"), "no-cache")
                        self.assertEqual(origin_fetches(origin, path, since, 2), ["200", "304"])

    def test_many_clients_of_an_immutable_name_one_origin_fetch(self):
        for edge, origin, kit in self.each_edge():
            with self.subTest(edge.name):
                path = ATUALIZACOES + "sha256/%s.exe" % sha(kit.new)
                since = len(origin.log_entries())
                results = []

                def client():
                    results.append(get(edge.port, path, {"Cache-Control": "no-cache"}))

                clients = [threading.Thread(target=client) for _ in range(24)]
                for thread in clients:
                    thread.start()
                for thread in clients:
                    thread.join(120)
                self.assertEqual(len(results), len(clients))
                self.assertTrue(all(status == 200 and body == kit.new for status, _, body in results))
                self.assertEqual(origin_fetches(origin, path, since), ["200"], "one fetch from the origin")

    def test_a_new_statement_is_seen_after_the_switch(self):
        for edge, origin, kit in self.each_edge():
            with self.subTest(edge.name):
                for path in (STATEMENT, FIXED):
                    get(edge.port, path)
                newer = b"MZ the next release " + os.urandom(4096)
                kit.publish(newer, statement("2.3.0"))
                # The switch happens just after the cache took the old statement: the worst case.
                time.sleep(self.STALE_FOR[edge.name] + 0.2)
                self.assertEqual(get(edge.port, STATEMENT)[::2], (200, statement("2.3.0")))
                self.assertTrue(get(edge.port, FIXED)[2] == newer, "the new fixed name")

    def test_an_error_is_not_kept_long(self):
        for edge, origin, kit in self.each_edge():
            with self.subTest(edge.name):
                newer = b"MZ published a moment later " + os.urandom(4096)
                path = ATUALIZACOES + "sha256/%s.exe" % sha(newer)
                self.assertEqual(get(edge.port, path)[0], 404)
                place(origin.docroot("atualizacoes", "sha256"), sha(newer) + ".exe", newer)
                # Varnish keeps a 404 for 5 s, Squid not at all; bounded well within a minute.
                deadline = time.monotonic() + 30
                while get(edge.port, path)[0] != 200 and time.monotonic() < deadline:
                    time.sleep(0.5)
                self.assertTrue(get(edge.port, path)[2] == newer)


class ConfigureSiteTest(unittest.TestCase):
    def test_usage_errors_write_nothing(self):
        tmp = tempfile.mkdtemp(prefix="vesk-configure.")
        self.addCleanup(shutil.rmtree, tmp, True)
        site = os.path.join(tmp, "site")
        os.makedirs(site)
        cases = [
            ("no site folder", [os.path.join(tmp, "nowhere"), "out"], "no site folder"),
            ("one argument", [site], "usage"),
            ("an unknown option", ["--port", "80", site, "out"], "unknown option"),
            ("a value with a space", ["--user", "www data", site, "out"], "has a space"),
            ("a value with a quote", ["--host", 'a"b', site, "out"], "has a space, a quote"),
            ("an origin without a port", ["--origin", "origin.example", site, "out"], "HOST:PORT"),
        ]
        for name, args, said in cases:
            with self.subTest(name):
                done = subprocess.run(["bash", CONFIGURE, *args], cwd=tmp, timeout=60, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
                self.assertEqual(done.returncode, 2, done.stdout)
                self.assertIn(said, done.stdout)
                self.assertFalse(os.path.exists(os.path.join(tmp, "out")), "nothing written")

    def test_every_name_is_filled_in(self):
        tmp = tempfile.mkdtemp(prefix="vesk-configure.")
        self.addCleanup(shutil.rmtree, tmp, True)
        os.makedirs(os.path.join(tmp, "site"))
        done = subprocess.run(["bash", CONFIGURE, "--listen", "127.0.0.1:8081", "--origin", "10.0.0.5:8081",
                               "--host", "updates.corvexa.example", os.path.join(tmp, "site"), os.path.join(tmp, "out")],
                              timeout=60, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True)
        self.assertEqual(done.returncode, 0, done.stdout)
        for name in ("apache.conf", "nginx.conf", "php-fpm.conf", "varnish.vcl", "squid.conf"):
            with self.subTest(name), open(os.path.join(tmp, "out", name), encoding="utf-8") as f:
                text = f.read()
                self.assertNotRegex(text, r"@[A-Z_]+@", "a name left as it was")
        with open(os.path.join(tmp, "out", "varnish.vcl"), encoding="utf-8") as f:
            self.assertIn('.host = "10.0.0.5";\n    .port = "8081";', f.read())
        with open(os.path.join(tmp, "out", "squid.conf"), encoding="utf-8") as f:
            self.assertIn("http_port 80 accel defaultsite=updates.corvexa.example", f.read())


if __name__ == "__main__":
    unittest.main(verbosity=2)
