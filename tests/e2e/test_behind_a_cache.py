"""A whole update under Wine through a cache in front of the maker's server: the kit's Apache
with PHP behind Varnish and behind Squid, each with the kit's configuration, on the build's
port, while a release is published with tools/release/publish-release.sh."""

import contextlib
import hashlib
import http.client
import os
import shutil
import subprocess
import tempfile

from vesk_e2e import release
from vesk_e2e.cases import E2ETestCase
from vesk_e2e.polling import poll
from vesk_e2e.texts import APP_EXE, RELEASE_PATH, STATEMENT_PATH, VERSION_PATH
from vesk_e2e.webserver import SquidEdge, StockWebServer, VarnishEdge

PUBLISH = os.path.join(release.ROOT, "tools", "release", "publish-release.sh")
ORIGIN_OFFSET = 10  # the origin's port: the build's port plus this


def fetch(port, path):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        connection.request("GET", path)
        response = connection.getresponse()
        return response.status, response.read()
    finally:
        connection.close()


class BehindACacheTest(E2ETestCase):
    uses_release = True

    def publish(self, site, version, data, statement):
        folder = tempfile.mkdtemp(prefix="release.", dir=self.scratch)
        paths = (os.path.join(folder, APP_EXE), os.path.join(folder, APP_EXE + ".sig"))
        for path, content in zip(paths, (data, statement)):
            with open(path, "wb") as f:
                f.write(content)
        done = subprocess.run(["bash", PUBLISH, "--site", site, version, *paths], timeout=120,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(done.returncode, 0, done.stdout)
        for top, folders, files in os.walk(site):
            for name in folders:
                os.chmod(os.path.join(top, name), 0o755)

    @contextlib.contextmanager
    def kit_behind(self, edge_class, site):
        """The kit's Apache serving `site` behind `edge_class` on the build's port, both started
        and both ended afterwards, so the next cache has the ports."""
        origin = StockWebServer(self.port + ORIGIN_OFFSET, site)
        edge = edge_class(self.port, origin)
        try:
            origin.start()
            edge.start()
            yield origin, edge
        finally:
            edge.stop()
            origin.stop()
            self.end_runs()

    def each_cache(self):
        missing = StockWebServer.missing()
        if missing:
            self.skipTest(missing)
        self.restart_server(serve=False)  # the build's port is the cache's for this test
        self.scratch = tempfile.mkdtemp(prefix="vesk-e2e-cache.")
        os.chmod(self.scratch, 0o755)  # Apache's user reads the sites in here
        self.addCleanup(shutil.rmtree, self.scratch, True)
        return [c for c in (VarnishEdge, SquidEdge) if not c.missing() or self.skipTest(c.missing())]

    def test_whole_update_through_a_cache_during_a_publication(self):
        """The old release published and held by the cache (as earlier updaters left it); the
        new one published; an updater two versions behind started at once sees no box; once
        the cache gives the new answer (its 30 s at the most) an updater of the old version
        installs the new release, the statement and the executable being the new ones although
        the cache held the old ones a moment before."""
        for edge_class in self.each_cache():
            with self.subTest(edge_class.name):
                self.fresh_folder()
                site = os.path.join(self.scratch, edge_class.name)
                self.publish(site, "2.1.4", self.old, self.signer.statement(self.old, "2.1.4"))
                with self.kit_behind(edge_class, site) as (origin, edge):
                    # An updater that finds nothing due, and the cache holding the old release.
                    self.assertEqual(self.finish(self.start_updater("2.1.4", "VESK"), timeout=150).boxes, [])
                    self.assert_folder("old", updated=(None,))
                    for path in (STATEMENT_PATH, RELEASE_PATH):
                        self.assertEqual(fetch(self.port, path)[0], 200)

                    self.publish(site, "2.2.0", self.new, self.new_statement)
                    since = len(origin.log_entries())
                    # An updater two versions behind, started at once: the cache may still give
                    # the old answer beside the new statement. One second look, then the new
                    # release or nothing for now, never a box.
                    self.assertEqual(self.finish(self.start_updater("2.0.0", "VESK"), timeout=150).boxes, [],
                                     "no message for an older installation during the publication")
                    self.assert_folder("new" if self.read(APP_EXE) == self.new else "old", updated=(None,))
                    self.end_runs()
                    self.fresh_folder()
                    # The answer the cache kept says 2.1.4 for at most its 30 s.
                    self.assertTrue(poll(lambda: fetch(self.port, VERSION_PATH) == (200, b"2.2.0") or None, 90, 0.5),
                                    "the new answer through the cache within its max-age")
                    self.assertEqual(self.finish(self.start_updater("2.1.4", "VESK"), timeout=150).boxes, [],
                                     "no message")
                    self.assert_folder("new")
                    fetched = [(e.request.split(" ")[1], e.status) for e in origin.log_entries()[since:]
                               if "/atualizacoes/" in e.request]
                    self.assertTrue(all(status in ("200", "304") for _, status in fetched), fetched)
                    whole = [path for path, status in fetched if status == "200" and not path.endswith(".sig")]
                    self.assertEqual(len(whole), 1, "one whole download from the origin: %r" % fetched)

    def test_the_patch_through_a_cache_fetched_once_from_the_origin(self):
        """Two updaters of the old release, one after the other, through the cache: each takes
        the patch publish-release.sh made (the updater hashes what is installed and asks for
        the patch first); the origin serves the patch once, and neither the fixed name nor the
        whole executable."""
        patch = "/atualizacoes/delta/%s-%s.bsdiff" % (hashlib.sha256(self.old).hexdigest(),
                                                      hashlib.sha256(self.new).hexdigest())
        for edge_class in self.each_cache():
            with self.subTest(edge_class.name):
                site = os.path.join(self.scratch, "patch-" + edge_class.name)
                self.publish(site, "2.1.4", self.old, self.signer.statement(self.old, "2.1.4"))
                self.publish(site, "2.2.0", self.new, self.new_statement)
                self.assertTrue(os.path.isfile(os.path.join(site, "public") + patch),
                                "publish-release made the patch (it needs the release tool's apply-patch)")
                with self.kit_behind(edge_class, site) as (origin, edge):
                    for run in range(2):
                        self.end_runs()
                        self.fresh_folder()
                        self.assertEqual(self.finish(self.start_updater("2.1.4", "VESK"), timeout=150).boxes, [],
                                         "no message (run %d)" % run)
                        self.assert_folder("new")
                    fetched = [(e.request.split(" ")[1], e.status) for e in origin.log_entries()
                               if "/atualizacoes/" in e.request and not e.request.split(" ")[1].endswith(".sig")]
                    self.assertEqual(fetched, [(patch, "200")], "the patch once from the origin, nothing else")
