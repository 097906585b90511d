"""The executable's download under Wine: every transfer ends, however the server stalls; no
copy of the release comes from a cache between the updater and the server; and nothing
planted at the download's name while it runs is ever written through."""

import os
import shutil
import time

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
        # 64 KiB and a byte every 5 s fall under 1 KiB a second: the transfer's own waits end
        # at the bound, the box and the polling come on top (a window listing takes seconds on
        # a loaded machine of two cores).
        asked = server.requests_for(RELEASE_PATH)
        for seen, request, bound in zip(outcome.box_seen, asked, (STALL_LIMIT, STALL_LIMIT + 5)):
            waited = seen - request.arrived
            outcome.notes.append("box %.1f s after the request" % waited)
            self.assertGreaterEqual(waited, bound - 1.0, "not before the bound")
            self.assertLess(waited, bound + 15.0, "soon after the bound")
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
        the next run asks the server afresh, without validators and with "Cache-Control:
        no-cache" and "Pragma: no-cache", so that no cache on the way answers for the server,
        and installs what the server now sends."""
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
        self.assertEqual(request.header("Cache-Control"), "no-cache", "request: %r" % request.raw)
        self.assertEqual(request.header("Pragma"), "no-cache", "request: %r" % request.raw)

    def test_a_second_name_planted_at_any_moment_of_a_slow_transfer_changes_nothing(self):
        """A file outside the folder, and another program that tries, every 50 ms from before
        the updater starts to after it has ended, to give it a second name at
        CORVEXA_VESK_updated.exe (a hard link, real under Wine) while the release comes slowly
        over 6 s. Whenever the link was made, the outside file keeps its bytes exactly, and
        the folder ends with the old executable or the new release, never anything else."""
        outside_dir = self.wine.drive_c("vesk-e2e", os.path.basename(self.folder) + "-outside")
        shutil.rmtree(outside_dir, ignore_errors=True)
        os.makedirs(outside_dir)
        outside = os.path.join(outside_dir, "report.xls")
        original = b"a file outside the folder\n" * 4096
        with open(outside, "wb") as f:
            f.write(original)
        size = len(self.new)
        self.install_old()
        server = self.serve(release=Response(200, self.new, throttle=(size // 60 + 1, 0.1)))
        name = os.path.join(self.folder, UPDATED_EXE)
        made = []

        def plant():
            try:
                os.link(outside, name)
                made.append(time.monotonic())
            except OSError:
                pass

        plant()
        updater = self.start_updater("2.1.4", "VESK")
        # Through the transfer and a moment past it (a refused creation asks for nothing and
        # shows its box, which finish() closes): bounded either way.
        deadline = time.monotonic() + 30
        sent = None
        while updater.alive() and time.monotonic() < deadline and (sent is None or time.monotonic() < sent + 1.0):
            plant()
            asked = server.requests_for(RELEASE_PATH)
            if sent is None and asked and asked[0].answered is not None:
                sent = time.monotonic()
            time.sleep(0.05)
        outcome = self.finish(updater)
        plant()
        with open(outside, "rb") as f:
            self.assertTrue(f.read() == original, "the outside file is unchanged, byte for byte")
        with open(os.path.join(self.folder, APP_EXE), "rb") as f:
            installed = f.read()
        self.assertTrue(installed in (self.old, self.new), "the old executable or the release")
        print("    %d links made; %s; boxes %r" % (len(made), "installed" if installed == self.new else "not installed",
                                                   [box[1] for box in outcome.boxes]))
