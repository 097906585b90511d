"""One folder, one claim, whatever its name: the claim is a file in the folder. Two updaters
started at the same moment for one folder, by its long and its 8.3 name, make one update
between them; the named mutexes earlier updaters used, created first by another program, keep
no update out; an updater whose version check failed holds the folder no longer, neither while
its error box waits nor in its idle window."""

import os
import time
import unittest

from vesk_e2e import release
from vesk_e2e.cases import STEP_TIMEOUT, UNTIL_ENDED, E2ETestCase
from vesk_e2e.polling import poll
from vesk_e2e.server import Response
from vesk_e2e.texts import (APP_EXE, CLAIM_FILE, ERROR_BOX_CAPTION, RELEASE_PATH, STATEMENT_PATH, UPDATED_EXE,
                            UPDATER_EXE, VERSION_PATH, WINDOW_CAPTION)
from vesk_e2e.windows import dialog_text, dialogs, update_form

OLD_CLAIM_EXE = "old_claim_mutex.exe"


class FolderClaimTest(E2ETestCase):
    uses_release = True
    tools = (OLD_CLAIM_EXE,)
    leftover_images = E2ETestCase.leftover_images + (OLD_CLAIM_EXE,)

    def test_the_long_and_the_short_name_of_the_folder_are_one_claim(self):
        short = self.inspector.short_name(self.windows_folder)
        self.assertTrue(short and short.lower() != self.windows_folder.lower(),
                        "Wine made an 8.3 name for %s: %r" % (self.windows_folder, short))
        self.fresh_folder()
        # Slow enough that the first updater still downloads while the second looks.
        server = self.serve(release=Response(200, self.new, throttle=(65536, 0.05)))
        by_name = {}
        for folder, suffix in ((self.windows_folder, ".long"), (short, ".short")):
            log = self._log(suffix)
            popen = self.wine.start(folder + "\\" + UPDATER_EXE, ["2.1.4", "VESK"], self.folder, log)
            by_name[folder] = self._started(popen, log)
        self.assertTrue(poll(lambda: os.path.exists(self.path(CLAIM_FILE)), STEP_TIMEOUT, 0.05),
                        "the claim's file is in the folder while an updater works there")

        outcome = self.finish(list(by_name.values()))
        self.assertEqual(outcome.boxes, [], "no box")
        self.assertEqual(len(server.requests_for(VERSION_PATH)), 1, "one version query")
        self.assertEqual(len(server.requests_for(STATEMENT_PATH)), 1, "one statement fetched")
        self.assertEqual(len(server.requests_for(RELEASE_PATH)), 1, "one download")
        self.assert_file(APP_EXE, self.new, "(the release is installed)")
        starts = [m for m in self.markers() if m[3] == release.fnv1a(self.new)]
        self.assertEqual(len(starts), 1, "the application is started once: %r" % self.markers())
        # Started from the folder by whichever name won the claim.
        self.assertIn(starts[0][1].lower(), [(folder + "\\" + APP_EXE).lower() for folder in by_name])
        self.assertFalse(os.path.exists(self.path(UPDATED_EXE)), "no download left behind")
        self.assertFalse(os.path.exists(self.path(CLAIM_FILE)), "the claim goes with the updater")

    def test_the_old_mutex_names_created_first_keep_no_update_out(self):
        self.fresh_folder()
        self.serve()
        log = self._log(".squatter")
        if os.path.exists(log):
            os.remove(log)
        squatter = self.start_tool(OLD_CLAIM_EXE, [self.windows_folder, str(UNTIL_ENDED)], log)
        held = poll(lambda: os.path.exists(log) and b"holding" in open(log, "rb").read(), STEP_TIMEOUT, 0.05)
        self.assertTrue(held, "%s holds the names: %r" % (OLD_CLAIM_EXE, open(log, "rb").read()))
        names = [line for line in open(log, encoding="utf-8", errors="replace").read().splitlines()
                 if line.startswith(("Global\\", "Local\\"))]
        forms = sorted((name.split("\\", 1)[0], name.split("-")[1]) for name in names)
        self.assertEqual(forms, [("Global", "id"), ("Global", "path"), ("Local", "id"), ("Local", "path")],
                         "both namespaces, by the folder's identity and by its text: %r" % names)

        outcome = self.finish(self.start_updater("2.1.4", "VESK"))
        self.assertEqual(outcome.boxes, [], "no box")
        self.assert_folder(installed="new")
        self.assertTrue(squatter.alive(), "the names were held throughout")

    def test_a_failed_version_check_holds_the_folder_no_longer(self):
        for case, confirmed in (("its error box still up", False), ("its idle window", True)):
            with self.subTest(case):
                self.end_runs()
                self.fresh_folder()
                self.restart_server().script(VERSION_PATH, Response(500, "oops"))
                first = self.start_updater("2.1.4", "VESK")
                box = self.wait_for_dialog(ERROR_BOX_CAPTION, first)
                if confirmed:
                    self.press(ERROR_BOX_CAPTION)
                    self.wait_for_form(first)
                self.assertFalse(os.path.exists(self.path(CLAIM_FILE)), "the first updater holds no claim")

                server = self.serve()
                second = self.start_updater("2.1.4", "VESK")
                # The second carries the update to its end by itself, with no box of its own;
                # the first's box is left alone.
                deadline = time.monotonic() + 90
                while second.alive() and time.monotonic() < deadline:
                    listing = self.inspector.windows(UPDATER_EXE)
                    others = [d for d in dialogs(listing) if d["hwnd"] != box["hwnd"]]
                    self.assertEqual([dialog_text(d) for d in others], [], "no box of the second updater")
                    time.sleep(0.2)
                self.assert_exits(second, timeout=5)
                self.assertEqual(len(server.requests_for(RELEASE_PATH)), 1, "the second downloaded")
                self.assert_folder(installed="new")

                self.assertTrue(first.alive(), "the first is still there")
                listing = self.inspector.windows(UPDATER_EXE)
                if confirmed:
                    form = update_form(listing)
                    self.assertTrue(form and form["visible"], "its idle window")
                else:
                    self.assertEqual([d["hwnd"] for d in dialogs(listing)], [box["hwnd"]], "its box still up")
                    self.press(ERROR_BOX_CAPTION)
                    self.wait_for_form(first)
                self.close_window(WINDOW_CAPTION)
                self.assert_exits(first)
                self.assertFalse(os.path.exists(self.path(CLAIM_FILE)), "no claim left behind")


if __name__ == "__main__":
    unittest.main()
