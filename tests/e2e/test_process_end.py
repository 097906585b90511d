"""The program's end while the download worker still runs: the window closed during the
download ends the process at once, with exit status 0, without a crash and without
installing anything, wherever the worker stands."""

import time
import unittest

from vesk_e2e import faults
from vesk_e2e.cases import E2ETestCase
from vesk_e2e.polling import poll
from vesk_e2e.release import Signer
from vesk_e2e.server import Response
from vesk_e2e.texts import APP_EXE, MARKER, RELEASE_PATH, STATEMENT_PATH, UPDATER_EXE, VERSION_PATH, WINDOW_CAPTION
from vesk_e2e.windows import dialogs, progress, update_form

INSTALLED = b"MZ installed application, old version"


class CloseDuringDownloadTest(E2ETestCase):
    leftover_images = E2ETestCase.leftover_images + ("winedbg.exe",)

    def test_ends_at_once_with_status_0_and_leaves_the_folder_alone(self):
        signer = Signer(self.settings.key)
        if not signer.available():
            self.skipTest("no release key (VESK_E2E_KEY) to sign releases with")
        release = bytes(range(256)) * (4 * 1024 * 1024 // 256)

        def bar_moving(listing):
            bar = progress(update_form(listing))
            return bool(bar and bar["pos"] > 0)

        # (case, scripts, the moment to close at)
        cases = [
            # the transfer is calling the progress object back while bytes arrive
            ("bytes still arriving",
             {STATEMENT_PATH: Response(200, signer.sign(release)),
              RELEASE_PATH: Response(200, release, throttle=(16 * 1024, 0.05))},
             lambda: bar_moving(self.inspector.windows(UPDATER_EXE))),
            # the worker waits in our own client for the release statement, before the transfer
            ("waiting for the statement",
             {STATEMENT_PATH: faults.never_answered()},
             lambda: self.server.requests_for(STATEMENT_PATH)),
        ]
        for name, scripts, close_now in cases:
            with self.subTest(name):
                self.end_runs()
                self.write(APP_EXE, INSTALLED)
                server = self.restart_server()
                server.script(VERSION_PATH, Response(200, "2.2.0"))
                for path, response in scripts.items():
                    server.script(path, response)
                run = self.start_updater("2.1.4", "VESK")
                self.wait_for_form(run)
                self.assertTrue(poll(close_now, 30, 0.05), "the worker reached the moment to close at")

                self.close_window(WINDOW_CAPTION)
                closed = time.monotonic()
                self.assert_exits(run, timeout=15)
                self.assertLess(time.monotonic() - closed, 10, "ends at once, without waiting for the worker")
                self.assertEqual([p for p in self.inspector.processes() if p["exe"].lower() == "winedbg.exe"], [],
                                 "no crash")
                self.assertEqual(dialogs(self.inspector.windows(UPDATER_EXE)), [])
                self.assert_file(APP_EXE, INSTALLED, "after the close")
                self.assert_no_file(MARKER, "nothing is started")


if __name__ == "__main__":
    unittest.main()
