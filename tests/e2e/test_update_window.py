"""The update window: shown for a due update while the download runs, or left idle after a
failed version check."""

import time
import unittest

from vesk_e2e import faults
from vesk_e2e.cases import E2ETestCase, WindowChecks
from vesk_e2e.polling import poll
from vesk_e2e.release import Signer
from vesk_e2e.server import Response
from vesk_e2e.texts import (APP_EXE, CLOSED_GRACEFULLY, CONNECTION_REFUSED, ERROR_BOX_CAPTION, RELEASE_PATH,
                            STATEMENT_PATH, STATUS_DOWNLOADING, UPDATER_EXE, VERSION_PATH, WINDOW_CAPTION)
from vesk_e2e.windows import dialog_text, dialogs, update_form

INSTALLED = b"MZ installed application, old version"


class VersionCheckFailureTest(WindowChecks, E2ETestCase):
    """A failed query or comparison: the error box, then the idle window until it is closed."""

    start_server = False
    # (case, command line, version service's answer or None for a closed port, box text)
    CASES = [
        ("status 404", ["2.1.4", "VESK"], faults.not_found("<html>no</html>", html=True), "HTTP/1.1 404 Not Found."),
        ("answer is not a number", ["2.1.4", "VESK"], Response(200, "abc"), "'abc' is not a valid integer value."),
        ("answer lacks a third component", ["2.1.4", "VESK"], Response(200, "2.1"), "List index out of bounds (2)"),
        ("connection refused", ["2.1.4", "VESK"], None, CONNECTION_REFUSED),
        ("closed before the status line", ["2.1.4", "VESK"], Response(raw=b""), CLOSED_GRACEFULLY),
        ("no installed version, status 500", [], Response(500, "oops"), "HTTP/1.1 500 Internal Server Error."),
    ]

    def test_error_box_then_idle_window_until_closed(self):
        self.write(APP_EXE, INSTALLED)
        for name, args, answer, text in self.CASES:
            with self.subTest(name):
                self.end_runs()
                server = self.restart_server(serve=answer is not None)
                if server:
                    server.script(VERSION_PATH, answer)
                run = self.start_updater(*args)
                box = self.wait_for_dialog(ERROR_BOX_CAPTION, run)
                self.assertEqual(dialog_text(box), text)
                form = update_form(self.inspector.windows(UPDATER_EXE))
                self.assertFalse(form and form["visible"], "the window shows only after the box is confirmed")

                self.press(ERROR_BOX_CAPTION)
                form = self.wait_for_form(run)
                listing = self.inspector.windows(UPDATER_EXE)
                self.assert_update_window(listing, update_form(listing), STATUS_DOWNLOADING, idle=True)

                time.sleep(1.5)  # idle: nothing else happens, the window stays
                listing = self.inspector.windows(UPDATER_EXE)
                self.assertTrue(run.alive(), "the idle window keeps the program running")
                self.assertEqual(dialogs(listing), [], "no further message")
                self.assert_update_window(listing, update_form(listing), STATUS_DOWNLOADING, idle=True)
                if server:
                    self.assertEqual([r.target for r in server.all_requests()], [VERSION_PATH],
                                     "one query, no retry, no download")

                self.close_window(WINDOW_CAPTION)
                self.assert_exits(run)
                self.assert_file(APP_EXE, INSTALLED)


class UpdateDueTest(WindowChecks, E2ETestCase):
    def test_window_appears_after_the_query_and_the_download_starts(self):
        signer = Signer(self.settings.key)
        if not signer.available():
            self.skipTest("no release key (VESK_E2E_KEY) to sign releases with")
        self.write(APP_EXE, INSTALLED)
        self.server.script(VERSION_PATH, Response(200, "2.2.0", delay=2.0))
        self.server.script(STATEMENT_PATH, Response(200, signer.sign(b"MZ new release")))
        self.server.script(RELEASE_PATH, faults.never_answered())  # keeps the download going
        run = self.start_updater("2.1.4", "VESK")

        query = poll(lambda: self.server.requests_for(VERSION_PATH), 20, 0.05)
        self.assertTrue(query, "the version query arrives")
        self.assertGreaterEqual(query[0].arrived - run.started, 1.0, "the query follows the pause")
        # While the query waits for its answer, nothing of the window is on the screen.
        while time.monotonic() < query[0].arrived + 1.5:
            form = update_form(self.inspector.windows(UPDATER_EXE))
            self.assertIsNotNone(form, "the window exists, hidden, during the query")
            self.assertFalse(form["visible"], "not visible during the query")

        form = self.wait_for_form(run)
        self.assertEqual(form["caption"], WINDOW_CAPTION, "the caption is there once the window is visible")
        listing = self.inspector.windows(UPDATER_EXE)
        self.assert_update_window(listing, update_form(listing), STATUS_DOWNLOADING)
        download = poll(lambda: self.server.requests_for(RELEASE_PATH), 20)
        self.assertTrue(download, "the download request arrives")
        self.assertEqual(download[0].method, "GET")
        self.assertEqual(download[0].header("Host"), "127.0.0.1:%d" % self.port)
        self.assertEqual(dialogs(self.inspector.windows(UPDATER_EXE)), [])

        # Closing the window ends the program at once; no installation follows.
        self.close_window(WINDOW_CAPTION)
        self.assert_exits(run, timeout=15)
        self.assert_file(APP_EXE, INSTALLED)

    def test_without_arguments_downloads_whatever_the_server_names(self):
        self.write(APP_EXE, INSTALLED)
        self.server.script(VERSION_PATH, Response(200, "not a version"))
        # The download begins with the release statement; held there, it goes no further.
        self.server.script(STATEMENT_PATH, faults.never_answered())
        run = self.start_updater()
        self.wait_for_form(run)
        self.assertTrue(poll(lambda: self.server.requests_for(STATEMENT_PATH), 20), "the download begins")
        self.assertEqual([r.target for r in self.server.all_requests()][:2], [VERSION_PATH, STATEMENT_PATH])
        self.assertEqual(dialogs(self.inspector.windows(UPDATER_EXE)), [])
        self.close_window(WINDOW_CAPTION)
        self.assert_exits(run, timeout=15)


if __name__ == "__main__":
    unittest.main()
