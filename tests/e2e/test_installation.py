"""A whole update under Wine: download, verification, replacement and restart, and the faults
that must leave the installed application as it was. The folder's own faults (a target that
cannot be replaced, a held download name) are rows of test_fault_matrix.py's FOLDER table."""

import os
import shutil
import subprocess
import tempfile
import unittest

from vesk_e2e import faults, release
from vesk_e2e.cases import E2ETestCase
from vesk_e2e.polling import poll
from vesk_e2e.server import Response
from vesk_e2e.texts import (APP_EXE, DELETE_FAILED, RELEASE_PATH, STATUS_INSTALLING, UPDATED_EXE,
                            UPDATER_EXE)
from vesk_e2e.webserver import PhpServer, StockWebServer
from vesk_e2e.windows import progress, status_text, update_form

REFUSED = object()  # the download's connection is refused (the server stops listening)
PUBLISH = os.path.join(release.ROOT, "tools", "release", "publish-release.sh")


class InstallationTest(E2ETestCase):
    uses_release = True

    def finish_boxes(self, run):
        """Waits for the updater to end, confirming every box it shows; what the boxes said,
        with the status line of the window at that moment. The limit leaves room for a
        transfer the server stalls, which is given up after 60 s."""
        return self.finish(run, timeout=150).boxes

    def assert_untouched(self, copies, markers_before):
        """The old executable byte for byte, no download left, running copies alone."""
        self.assert_folder("old", updated=(None,), markers_before=markers_before)
        for copy in copies:
            self.assertTrue(copy.alive(), "a running copy must be left alone")

    # -- the update ------------------------------------------------------------------------

    def test_whole_update_ends_running_copies_replaces_and_restarts(self):
        self.install_old()
        copies = [self.start_copy(), self.start_copy()]
        # About 30 s for the 2.3 MB: a window listing takes seconds on a loaded machine (the i686
        # one most), and the bar must be seen at two places on its way.
        self.serve(release=Response(200, self.new, throttle=(16 * 1024, 0.2)))
        run = self.start_updater("2.1.4", "VESK")

        samples = []

        def watch():
            form = update_form(self.inspector.windows(UPDATER_EXE))
            bar = progress(form)
            if bar:
                samples.append((bar["pos"], bar["max"]))
            return not run.alive() or status_text(form) == STATUS_INSTALLING

        poll(watch, 90, 0.2)
        self.assertEqual(self.finish_boxes(run), [], "no message on a good update")
        moving = sorted({pos for pos, top in samples if 0 < pos < top})
        self.assertGreaterEqual(len(moving), 2, "the bar follows the transfer: %r" % samples)
        positions = [pos for pos, _ in samples]
        self.assertEqual(positions, sorted(positions), "the bar never moves back")

        for copy in copies:
            self.assertEqual(copy.wait(20), 0, "each running copy is terminated with exit code 0")
        self.assert_folder("new")

    def test_installs_without_a_version_or_an_installed_executable(self):
        for name, args, installed in (("no version given", [], True),
                                      ("no installed executable", ["2.1.4", "VESK"], False)):
            with self.subTest(name):
                self.end_runs()
                self.fresh_folder(installed)
                self.serve()
                self.assertEqual(self.finish_boxes(self.start_updater(*args)), [])
                self.assert_folder("new")

    def test_whole_update_served_by_apache_with_php(self):
        """The same update from a stock web server set up as the maker's: the version from a
        PHP script reading it from a file, the release as tools/release/sign-release.sh lays it
        out."""
        missing = StockWebServer.missing()
        if missing:
            self.skipTest(missing)
        self.restart_server(serve=False)  # the build's port is Apache's for this test
        web = StockWebServer(self.port)
        self.addCleanup(web.stop)
        web.start()
        web.publish(self.new, self.signer.key, "2.2.0")
        web.set_versions({"OUTRO": "9.9.9", "VESK": "2.2.0"})
        self.install_old()

        self.assertEqual(self.finish_boxes(self.start_updater("2.1.4", "VESK")), [], "no message")
        self.assert_folder("new")
        self.assertEqual(len(self.markers()), 1, "the application is started once")
        served = web.requests()
        self.assertEqual([(line, status) for line, status, _ in served if RELEASE_PATH + " " in line],
                         [("GET %s HTTP/1.1" % RELEASE_PATH, "200")], "one download: %r" % served)
        # A site without the patch and the content-addressed name answers those 404; the
        # updater then takes the fixed name.
        sequence = ("/atualizacoes/delta/", "/atualizacoes/sha256/")
        self.assertTrue(all(status == "200" for line, status, _ in served if not any(p in line for p in sequence)),
                        "every request answered: %r" % served)

    def release_files(self, name, data, statement):
        """`data` and its statement as a release machine holds them, for publish-release.sh."""
        folder = os.path.join(self.scratch, name)
        os.makedirs(folder)
        paths = (os.path.join(folder, APP_EXE), os.path.join(folder, APP_EXE + ".sig"))
        for path, content in zip(paths, (data, statement)):
            with open(path, "wb") as f:
                f.write(content)
        return paths

    def publish_release(self, site, version, files):
        done = subprocess.run(["bash", PUBLISH, "--site", site, version, *files], timeout=120,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(done.returncode, 0, done.stdout)

    def test_each_state_of_a_publication_through_the_updater(self):
        """A site laid out by tools/release/publish-release.sh with the old release, then each
        step of publishing the new one: until the statement changes (and the version answer with it) an
        updater of the old version asks for nothing more and changes nothing; then it installs.
        Apache with PHP for every state, PHP's own server for the whole publication."""
        self.restart_server(serve=False)  # the build's port is the web server's for this test
        self.scratch = tempfile.mkdtemp(prefix="vesk-e2e-publication.")
        os.chmod(self.scratch, 0o755)  # Apache's user reads the sites in here
        self.addCleanup(shutil.rmtree, self.scratch, True)
        old = self.release_files("old", self.old, self.signer.statement(self.old, "2.1.4"))
        new = self.release_files("new", self.new, self.new_statement)
        releases = ("public", "atualizacoes")
        steps = [
            # (state, the step, what the updater of 2.1.4 does: installs or not)
            ("the executable new only", lambda site: shutil.copyfile(new[0], os.path.join(site, *releases, APP_EXE)),
             False),
            # The version service answers the served statement's version: this is the switch.
            ("executable and statement new",
             lambda site: shutil.copyfile(new[1], os.path.join(site, *releases, APP_EXE + ".sig")), True),
            ("published by the script", lambda site: self.publish_release(site, "2.2.0", new), True),
        ]
        for server_class, states in ((StockWebServer, steps), (PhpServer, steps[-1:])):
            missing = server_class.missing()
            if missing:
                self.skipTest(missing)
            site = os.path.join(self.scratch, server_class.__name__)
            self.publish_release(site, "2.1.4", old)
            web = server_class(self.port, site)
            web.start()
            try:
                for state, step, installs in states:
                    with self.subTest(server_class.__name__, state=state):
                        self.end_runs()
                        self.fresh_folder()
                        step(site)
                        self.assertEqual(self.finish_boxes(self.start_updater("2.1.4", "VESK")), [], "no message")
                        self.assert_folder("new" if installs else "old")
                        if server_class is StockWebServer:
                            asked = [line for line, _, _ in web.requests() if "/atualizacoes/" in line]
                            self.assertEqual(bool(asked), installs, "the release is asked for only once due: %r" % asked)
            finally:
                web.stop()

    # -- faults that must change nothing ----------------------------------------------------

    def test_a_release_that_cannot_be_trusted_changes_nothing(self):
        other_statement = self.signer.sign(self.old)
        cases = [
            # (case, release answer, statement answer, stale download left by an earlier run,
            #  whether the executable is asked for: only once the statement has passed)
            ("tampered release", Response(200, release.tampered(self.new)), None, None, True),
            ("statement of another file", None, Response(200, other_statement), None, True),
            ("release answered 404", faults.not_found("<html>404</html>", html=True), None, None, True),
            ("statement answered 404", None, faults.not_found(), None, False),
            ("release cut mid-body", faults.cut_mid_body(self.new, len(self.new) // 3), None, None, True),
            # A genuine release lying there from before must not be installed when the
            # transfer fails.
            ("stale signed download and a refused transfer", REFUSED, None, self.new, False),
        ]
        for name, answer, statement, stale, downloads in cases:
            with self.subTest(name):
                self.end_runs()
                self.fresh_folder()
                if stale is not None:
                    self.write(UPDATED_EXE, stale)
                refused = answer is REFUSED
                self.serve(version=faults.refused_after(Response(200, "2.2.0")) if refused else None,
                           release=None if refused else answer, statement=statement)
                copy = self.start_copy()
                markers = self.markers()
                boxes = self.finish_boxes(self.start_updater("2.1.4", "VESK"))
                self.assertNotIn(DELETE_FAILED, [text for _, text, _ in boxes])
                # An unverified download is removed.
                self.assert_untouched([copy], markers)
                if downloads:
                    self.assertTrue(self.server.requests_for(RELEASE_PATH), "the download was tried")
                else:
                    self.assertEqual(self.server.requests_for(RELEASE_PATH), [], "no download without a statement")


if __name__ == "__main__":
    unittest.main()
