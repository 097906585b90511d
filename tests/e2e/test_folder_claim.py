"""One folder, one claim, whatever its name: two updaters started at the same moment for one
folder, one by its long name and one by its 8.3 short name, make one update between them."""

import os
import unittest

from vesk_e2e import release
from vesk_e2e.cases import E2ETestCase
from vesk_e2e.server import Response
from vesk_e2e.texts import APP_EXE, RELEASE_PATH, STATEMENT_PATH, UPDATED_EXE, UPDATER_EXE, VERSION_PATH


class FolderClaimTest(E2ETestCase):
    uses_release = True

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


if __name__ == "__main__":
    unittest.main()
