"""The executable's download under Wine: every transfer ends, however the server stalls, and
no copy of the release comes from a cache between the updater and the server."""

import os
import shutil

from vesk_e2e import faults, release, standin
from vesk_e2e.cases import E2ETestCase
from vesk_e2e.polling import poll
from vesk_e2e.server import Response
from vesk_e2e.texts import (APP_EXE, DOWNLOAD_FAILED, FAILURE_CAPTION, NOT_AUTHENTIC, RELEASE_PATH, STATUS_DOWNLOADING,
                            UPDATED_EXE, UPDATER_EXE)
from vesk_e2e.windows import update_form

KIB = 1024
# The bound: no byte for 60 s, or under 1 KiB a second once the first 60 s are over.
STALL_LIMIT = 60.0


class StalledTransferTest(E2ETestCase):
    uses_release = True

    def other_folder(self, suffix):
        """A second application folder beside this test's, the updater and the old executable
        in it: (Unix path, Windows path)."""
        name = os.path.basename(self.folder) + suffix
        folder = self.wine.drive_c("vesk-e2e", name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        shutil.copyfile(self.settings.updater(), os.path.join(folder, UPDATER_EXE))
        with open(os.path.join(folder, APP_EXE), "wb") as f:
            f.write(self.old)
        return folder, self.windows_folder + suffix

    def start_in(self, windows_folder, folder, exe, *args):
        return self._started(self.wine.start(windows_folder + "\\" + exe, args, folder,
                                             os.path.join(folder, "..", os.path.basename(folder) + ".%s.log" % exe)),
                             None)

    def test_a_stalled_or_trickling_download_ends_and_a_slow_legal_one_does_not(self):
        """Three updaters side by side, each in its own folder with a running copy: the server
        stops after 64 KiB holding the connection, or sends a byte every 5 s after them; the
        third, started once those two are downloading, gets the whole release at an even
        pace over 80 s, longer than the stall limit. The first two end with the download box,
        nothing ended, changed or started; the third installs (and so ends every copy)."""
        size = len(self.new)
        server = self.serve()
        server.script(RELEASE_PATH, faults.held_after(self.new, 64 * KIB), faults.trickled_after(self.new, 64 * KIB),
                      Response(200, self.new, throttle=(size // 80 + 1, 1.0)))
        self.install_old()
        folders = [(self.folder, self.windows_folder), self.other_folder("-2"), self.other_folder("-3")]
        copies = []
        for folder, windows_folder in folders:
            copies.append(self.start_in(windows_folder, folder, APP_EXE, "180"))
            self.assertTrue(poll(lambda: standin.records(folder), 30), "the copy started")
        markers = [standin.records(folder) for folder, _ in folders]

        cut = [self.start_in(w, f, UPDATER_EXE, "2.1.4", "VESK") for f, w in folders[:2]]
        self.assertTrue(poll(lambda: len(server.requests_for(RELEASE_PATH)) == 2, 60), "both download")
        steady = self.start_in(folders[2][1], folders[2][0], UPDATER_EXE, "2.1.4", "VESK")

        outcome = self.finish(cut, timeout=120)
        self.assertEqual([box[:2] for box in outcome.boxes], [(FAILURE_CAPTION, DOWNLOAD_FAILED)] * 2,
                         "the two cut transfers end with the download box: %r" % outcome.boxes)
        self.assertTrue(all(status == STATUS_DOWNLOADING for _, _, status in outcome.boxes),
                        "shown while the window still reads %r" % STATUS_DOWNLOADING)
        self.assertEqual(outcome.buttons, [[("OK", True)]] * 2)
        self.assertTrue(all(outcome.icons), "with the error icon")
        # The held transfer is given up 60 s after it began, the trickled one at 65 s, when
        # 64 KiB and a byte every 5 s fall under 1 KiB a second; a tick of the watchdog and
        # the polling of the listing come on top.
        asked = server.requests_for(RELEASE_PATH)
        for seen, request, bound in zip(outcome.box_seen, asked, (STALL_LIMIT, STALL_LIMIT + 5)):
            waited = seen - request.arrived
            outcome.notes.append("box %.1f s after the request" % waited)
            self.assertGreaterEqual(waited, bound - 1.0, "not before the bound")
            self.assertLess(waited, bound + 10.0, "soon after the bound")
        for (folder, _), copy, before in zip(folders, copies, markers):
            self.assertTrue(copy.alive(), "no running copy is ended by a cut transfer")
            self.assertEqual(standin.records(folder), before, "nothing is started")
        for folder, _ in folders[:2]:
            with open(os.path.join(folder, APP_EXE), "rb") as f:
                self.assertTrue(f.read() == self.old, "corvexa_vesk.exe unchanged in %s" % folder)
            self.assertFalse(os.path.exists(os.path.join(folder, UPDATED_EXE)), "no partial file is left")

        self.assertEqual(self.finish(steady, timeout=120).boxes, [], "the steady transfer installs, no box")
        with open(os.path.join(folders[2][0], APP_EXE), "rb") as f:
            self.assertTrue(f.read() == self.new, "the steady transfer's release is installed")
        self.assertEqual(len(asked), 3, "one download each")
        self.assertIsNone(update_form(self.inspector.windows(UPDATER_EXE)), "every window is gone")
        print("    " + "; ".join(outcome.notes))

    def test_a_cacheable_release_is_asked_for_again_the_next_time(self):
        """A release served as cacheable for a day, with validators, and refused (tampered):
        the next run asks the server afresh, without validators, and installs what the
        server now sends. Wine 8's urlmon sends no Pragma or Cache-Control header for the
        bind flags and still keeps a cache copy (it forces a cache file to download into), so
        those two are the Windows side's; the flags are checked in the Windows tests."""
        cacheable = [("Cache-Control", "public, max-age=86400"), ("ETag", '"stale-release"'),
                     ("Last-Modified", "Mon, 07 Dec 2026 10:00:00 GMT")]
        self.install_old()
        self.serve(release=Response(200, release.tampered(self.new), headers=cacheable))
        first = self.finish(self.start_updater("2.1.4", "VESK"))
        self.assertEqual([box[1] for box in first.boxes], [NOT_AUTHENTIC], "the tampered release is refused")
        self.assert_folder("old")

        server = self.serve(release=Response(200, self.new, headers=cacheable))
        self.assertEqual(self.finish(self.start_updater("2.1.4", "VESK")).boxes, [], "no box on the good release")
        self.assert_folder("new")
        (request,) = server.requests_for(RELEASE_PATH)
        for validator in ("If-None-Match", "If-Modified-Since"):
            self.assertIsNone(request.header(validator), "request: %r" % request.raw)
