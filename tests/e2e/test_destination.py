"""Whatever stands under CORVEXA_VESK_updated.exe before the download is removed by its name,
never written through: a second name of the executable or of a file elsewhere, a read-only
leftover; a directory there means no download at all.

Hard links are real under Wine (os.link on the prefix's Unix side); symbolic links are not
(a Unix symlink looks like a plain file and CreateSymbolicLinkW creates nothing), so link and
junction rows are in the native model only, but for a dangling Unix symlink on the failure
paths, which shows that nothing is created where it points."""

import os
import stat
import unittest

from vesk_e2e import release
from vesk_e2e.cases import E2ETestCase
from vesk_e2e.server import Response
from vesk_e2e.texts import (APP_EXE, DOWNLOAD_FAILED, FAILURE_CAPTION, NOT_AUTHENTIC, RELEASE_PATH,
                            STATUS_INSTALLING, UPDATED_EXE)

OUTSIDE_BYTES = b"a file of the user's, outside the application folder\r\n" * 64


class DestinationTest(E2ETestCase):
    uses_release = True

    def update(self, **served):
        """One run of the updater against a fresh server; the boxes it showed."""
        self.serve(**served)
        return self.finish(self.start_updater("2.1.4", "VESK"), timeout=120).boxes

    def test_a_second_name_of_the_executable_gets_none_of_a_tampered_release(self):
        # A running copy holds its image open, so its second name cannot go: no transfer.
        for running, box, downloads in ((False, NOT_AUTHENTIC, True), (True, DOWNLOAD_FAILED, False)):
            with self.subTest(running=running):
                self.end_runs()
                self.fresh_folder()
                os.link(self.path(APP_EXE), self.path(UPDATED_EXE))
                copy = self.start_copy() if running else None
                markers = self.markers()
                boxes = self.update(release=Response(200, release.tampered(self.new)))
                self.assertEqual(boxes, [(FAILURE_CAPTION, box, STATUS_INSTALLING)])
                self.assertEqual(bool(self.server.requests_for(RELEASE_PATH)), downloads)
                self.assert_file(APP_EXE, self.old, "(byte for byte)")
                self.assertEqual(self.markers(), markers, "nothing is started")
                if running:
                    self.assertTrue(copy.alive(), "nothing is ended")
                else:
                    self.assert_no_file(UPDATED_EXE)
                    self.assertEqual(os.stat(self.path(APP_EXE)).st_nlink, 1, "only its second name went")

    def test_a_second_name_of_a_file_outside_the_folder_leaves_that_file_alone(self):
        self.install_old()
        outside = self.folder + "-outside.xls"
        with open(outside, "wb") as f:
            f.write(OUTSIDE_BYTES)
        self.addCleanup(os.remove, outside)
        os.link(outside, self.path(UPDATED_EXE))
        self.assertEqual(self.update(), [], "no message")
        self.assert_folder("new")
        with open(outside, "rb") as f:
            self.assertTrue(f.read() == OUTSIDE_BYTES, "the outside file is unchanged")
        self.assertEqual(os.stat(outside).st_nlink, 1)

    def test_a_read_only_leftover_is_replaced_in_the_same_run(self):
        self.install_old()
        self.write(UPDATED_EXE, release.tampered(self.new))
        os.chmod(self.path(UPDATED_EXE), 0o444)
        self.assertEqual(self.update(), [], "no message")
        self.assert_folder("new")
        mode = os.stat(self.path(APP_EXE)).st_mode
        self.assertTrue(mode & stat.S_IWUSR, "the installed executable is not read-only (%o)" % mode)

    def test_a_directory_under_the_name_means_no_download_and_nothing_touched(self):
        self.install_old()
        os.mkdir(self.path(UPDATED_EXE))
        inside = os.path.join(self.path(UPDATED_EXE), "kept.txt")
        with open(inside, "wb") as f:
            f.write(b"kept")
        copy = self.start_copy()
        markers = self.markers()
        boxes = self.update()
        self.assertEqual(boxes, [(FAILURE_CAPTION, DOWNLOAD_FAILED, STATUS_INSTALLING)])
        self.assertEqual(self.server.requests_for(RELEASE_PATH), [], "no download requested")
        self.assert_file(APP_EXE, self.old)
        self.assertEqual(self.markers(), markers, "nothing is started")
        self.assertEqual(os.listdir(self.path(UPDATED_EXE)), ["kept.txt"], "the directory is left as it was")
        self.assertTrue(copy.alive(), "nothing is ended")

    def test_a_link_at_the_name_on_a_failure_path_is_never_followed(self):
        # A missing or refused statement (which anyone on the network can bring about) ends
        # the run before the destination is cleared, and the download's name is removed by
        # itself there too, never opened through. Under Wine a link can only be a Unix
        # symlink, which Wine resolves: a handle opened through one to a file is the file's,
        # and deleting it deletes that file (Windows, with FILE_FLAG_OPEN_REPARSE_POINT,
        # deletes the link). So the link here leads nowhere, as one to an unreachable UNC
        # path does: nothing may appear where it points, and the link stays as it was.
        target = self.folder + "-absent.xls"
        link = self.path(UPDATED_EXE)
        self.addCleanup(lambda: os.path.lexists(target) and os.remove(target))
        self.addCleanup(lambda: os.path.lexists(link) and os.remove(link))
        statements = (("missing", Response(404, b"not here"), DOWNLOAD_FAILED),
                      ("refused", Response(200, b"vesk-release-statement 1\n"), NOT_AUTHENTIC))
        for what, statement, box in statements:
            with self.subTest(statement=what):
                self.end_runs()
                self.fresh_folder()
                if os.path.lexists(link):
                    os.remove(link)
                os.symlink(target, link)
                boxes = self.update(statement=statement)
                self.assertEqual(boxes, [(FAILURE_CAPTION, box, STATUS_INSTALLING)])
                self.assertEqual(self.server.requests_for(RELEASE_PATH), [], "no download requested")
                self.assert_file(APP_EXE, self.old)
                self.assertFalse(os.path.lexists(target), "nothing is created through the link")
                self.assertTrue(os.path.islink(link) and os.readlink(link) == target, "the link is left as it was")

if __name__ == "__main__":
    unittest.main()
