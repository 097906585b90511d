"""A whole update under Wine: download, verification, replacement and restart, and the faults
that must leave the installed application as it was."""

import os
import time
import unittest

from vesk_e2e import (APP_EXE, RELEASE_PATH, SIGNATURE_PATH, STATUS_INSTALLING, UPDATED_EXE, UPDATER_EXE,
                      VERSION_PATH, E2ETestCase, Response, Signer, StockWebServer, child_at, dialog_text, dialogs,
                      fake_app_path, fnv1a, hold_file_path, poll, progress_bar, update_form)

# The installation step is enabled here once it has landed in the tree; VESK_E2E_ALL=1 runs
# these cases before that, to try them.
INSTALLATION_LANDED = True
ENABLED = INSTALLATION_LANDED or os.environ.get("VESK_E2E_ALL") == "1"
NOT_YET = "the installation step has not landed yet (set VESK_E2E_ALL=1 to try)"

DELETE_FAILURE_TEXT = "Falha na atualização, verifique se o VESK esta aberto."
MARKER = "fake_vesk_started.txt"
REFUSED = object()  # the download's connection is refused (the server stops listening)


@unittest.skipUnless(ENABLED, NOT_YET)
class InstallationTest(E2ETestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not fake_app_path():
            raise unittest.SkipTest("fake_vesk.exe is not built")
        cls.signer = Signer()
        if not cls.signer.available():
            raise unittest.SkipTest("no release key (VESK_E2E_KEY) to sign releases with")
        with open(fake_app_path(), "rb") as f:
            cls.old = f.read()
        # The new release: the same program with data appended (Windows ignores what follows
        # the image), large enough for the progress bar to be watched while it arrives.
        cls.new = cls.old + b"\0VESK release 2.2.0\0" + bytes(range(256)) * (2 * 1024 * 1024 // 256)
        cls.new_statement = cls.signer.sign(cls.new)

    # -- fixture ---------------------------------------------------------------------------

    def install_old(self):
        self.write(APP_EXE, self.old)

    def serve(self, version="2.2.0", release=None, signature=None, refuse_download=False):
        self.server.script(VERSION_PATH, Response(200, version, stop_listening=refuse_download))
        self.server.script(RELEASE_PATH, release or Response(200, self.new))
        self.server.script(SIGNATURE_PATH, signature or Response(200, self.new_statement))

    def start_copy(self):
        """A running copy of the installed application (it exits with 7 on its own after 120 s)."""
        before = len(self.markers())
        run = self.start_program(APP_EXE, "120")
        self.assertTrue(poll(lambda: len(self.markers()) > before, 30), "the copy started")
        return run

    def markers(self):
        """The lines fake_vesk appended on each start: (version, path, cwd, hash of its file)."""
        try:
            with open(self.path(MARKER), encoding="utf-8") as f:
                return [tuple(line.rstrip("\r\n").split("|")) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def finish(self, run, timeout=150):
        """Waits for the updater to end, confirming every box it shows; returns what the boxes
        said, with the status line of the window at that moment. The limit leaves room for
        urlmon's own wait on a transfer the server broke off (about 100 s, seen once)."""
        boxes = []
        deadline = time.monotonic() + timeout
        while run.alive() and time.monotonic() < deadline:
            listing = self.wine.windows(UPDATER_EXE)
            for box in dialogs(listing):
                form = update_form(listing)
                status = child_at(form, 136, 68, 210, 13) if form else None
                boxes.append((box["caption"], dialog_text(box), status["text"] if status else None))
                self.wine.wininspect("click", "--caption", box["caption"], "--button", "OK")
            time.sleep(0.3)
        self.assert_exits(run, timeout=5)
        return boxes

    def assert_untouched(self, copies, markers_before):
        self.assert_file(APP_EXE, self.old, "(the installed executable, byte for byte)")
        for copy in copies:
            self.assertTrue(copy.alive(), "a running copy must be left alone")
        self.assertEqual(self.markers(), markers_before, "the application must not be started")

    def assert_installed_and_started(self):
        self.assert_file(APP_EXE, self.new, "(the new release)")
        self.assert_no_file(UPDATED_EXE)
        started = poll(lambda: [m for m in self.markers() if m[3] == fnv1a(self.new)], 30)
        self.assertTrue(started, "the new release was started: %r" % self.markers())
        self.assertEqual(started[0][1].lower(), (self.windows_folder + "\\" + APP_EXE).lower())

    # -- the update ------------------------------------------------------------------------

    def test_whole_update_ends_running_copies_replaces_and_restarts(self):
        self.install_old()
        copies = [self.start_copy(), self.start_copy()]
        self.serve(release=Response(200, self.new, throttle=(48 * 1024, 0.12)))
        run = self.start_updater("2.1.4", "VESK")

        samples = []

        def watch():
            form = update_form(self.wine.windows(UPDATER_EXE))
            bar = progress_bar(form) if form else None
            if bar and bar["progress"]:
                samples.append((bar["progress"]["pos"], bar["progress"]["max"]))
            status = child_at(form, 136, 68, 210, 13) if form else None
            return not run.alive() or (status is not None and status["text"] == STATUS_INSTALLING)

        poll(watch, 90, 0.2)
        self.assertEqual(self.finish(run), [], "no message on a good update")
        moving = sorted({pos for pos, top in samples if 0 < pos < top})
        self.assertGreaterEqual(len(moving), 2, "the bar follows the transfer: %r" % samples)
        positions = [pos for pos, _ in samples]
        self.assertEqual(positions, sorted(positions), "the bar never moves back")

        for copy in copies:
            self.assertEqual(copy.wait(20), 0, "each running copy is terminated with exit code 0")
        self.assert_installed_and_started()

    def test_installs_without_a_version_or_an_installed_executable(self):
        for name, args, installed in (("no version given", [], True),
                                      ("no installed executable", ["2.1.4", "VESK"], False)):
            with self.subTest(name):
                self.end_runs()
                for stale in (APP_EXE, UPDATED_EXE, MARKER):
                    if os.path.exists(self.path(stale)):
                        os.remove(self.path(stale))
                if installed:
                    self.install_old()
                self.restart_server()
                self.serve()
                self.assertEqual(self.finish(self.start_updater(*args)), [])
                self.assert_installed_and_started()

    def test_whole_update_served_by_apache_with_php(self):
        """The same update from a stock web server set up as the maker's: the version from a
        PHP script reading it from a file, the release as scripts/sign-release.sh lays it out."""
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

        self.assertEqual(self.finish(self.start_updater("2.1.4", "VESK")), [], "no message")
        self.assert_installed_and_started()
        self.assertEqual(len(self.markers()), 1, "the application is started once")
        served = web.requests()
        self.assertEqual([(line, status) for line, status, _ in served if RELEASE_PATH + " " in line],
                         [("GET %s HTTP/1.1" % RELEASE_PATH, "200")], "one download: %r" % served)
        self.assertTrue(all(status == "200" for _, status, _ in served), "every request answered: %r" % served)

    # -- faults that must change nothing ----------------------------------------------------

    def test_a_release_that_cannot_be_trusted_changes_nothing(self):
        tampered = bytearray(self.new)
        tampered[len(tampered) // 2] ^= 0x01
        other_statement = self.signer.sign(self.old)
        cases = [
            # (case, release answer, statement answer, stale download left by an earlier run,
            #  whether the executable is asked for: only once the statement has passed)
            ("tampered release", Response(200, bytes(tampered)), None, None, True),
            ("statement of another file", None, Response(200, other_statement), None, True),
            ("release answered 404", Response(404, "<html>404</html>", headers=[("Content-Type", "text/html")]),
             None, None, True),
            ("statement answered 404", None, Response(404, "not found"), None, False),
            ("release cut mid-body", Response(200, self.new, cut_after=len(self.new) // 3), None, None, True),
            # A genuine release lying there from before must not be installed when the
            # transfer fails.
            ("stale signed download and a refused transfer", REFUSED, None, self.new, False),
        ]
        for name, release, signature, stale, downloads in cases:
            with self.subTest(name):
                self.end_runs()
                for leftover in (UPDATED_EXE, MARKER):
                    if os.path.exists(self.path(leftover)):
                        os.remove(self.path(leftover))
                self.install_old()
                if stale is not None:
                    self.write(UPDATED_EXE, stale)
                self.restart_server()
                self.serve(release=None if release is REFUSED else release, signature=signature,
                           refuse_download=release is REFUSED)
                copy = self.start_copy()
                markers = self.markers()
                boxes = self.finish(self.start_updater("2.1.4", "VESK"))
                self.assertNotIn(DELETE_FAILURE_TEXT, [text for _, text, _ in boxes])
                self.assert_untouched([copy], markers)
                self.assert_no_file(UPDATED_EXE, "(an unverified download is removed)")
                if downloads:
                    self.assertTrue(self.server.requests_for(RELEASE_PATH), "the download was tried")
                elif self.server is not None:
                    self.assertEqual(self.server.requests_for(RELEASE_PATH), [], "no download without a statement")

    def test_an_executable_that_cannot_be_deleted_keeps_both_files(self):
        for name in ("read-only executable", "executable held open by another program"):
            with self.subTest(name):
                self.end_runs()
                for leftover in (APP_EXE, UPDATED_EXE, MARKER):
                    if os.path.exists(self.path(leftover)):
                        os.chmod(self.path(leftover), 0o644)
                        os.remove(self.path(leftover))
                self.install_old()
                holder = None
                if name.startswith("read-only"):
                    os.chmod(self.path(APP_EXE), 0o444)
                else:
                    if not hold_file_path():
                        self.skipTest("hold_file.exe is not built")
                    holder = self.wine.start(hold_file_path(), [self.windows_folder + "\\" + APP_EXE, "120"],
                                             self.folder, self.path("hold_file.log"))
                    self.assertTrue(poll(lambda: b"holding" in self.read("hold_file.log"), 30), "holder ready")
                self.restart_server()
                self.serve()
                try:
                    boxes = self.finish(self.start_updater("2.1.4", "VESK"))
                    self.assertEqual(boxes, [("Error", DELETE_FAILURE_TEXT, STATUS_INSTALLING)])
                    self.assert_file(APP_EXE, self.old)
                    self.assert_file(UPDATED_EXE, self.new, "(the verified download stays)")
                    self.assertEqual(self.markers(), [], "nothing is started")
                    if holder is not None:
                        self.assertIsNone(holder.poll(), "a process of another name is not terminated")
                finally:
                    if holder is not None:
                        holder.kill()
                        holder.wait(10)
                    os.chmod(self.path(APP_EXE), 0o644)


if __name__ == "__main__":
    unittest.main()
