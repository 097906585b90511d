"""What the updater loads when no update is due, and a picture that cannot be had. The silent
path, the one nearly every start takes, needs the window and the sockets only: none of the
DLLs of the update (the picture's GDI+ and its codecs, the transfer's urlmon and wininet, the
statement's bcrypt) may be loaded on it. A GDI+ that cannot be loaded (Wine's
WINEDLLOVERRIDES=gdiplus=d fails every load of it, as on a system without the side-by-side
assembly) costs the picture and nothing else: no box, no lost update."""

import os
import re

from vesk_e2e.cases import E2ETestCase, expected_version_request
from vesk_e2e.server import Response
from vesk_e2e.texts import RELEASE_PATH, VERSION_PATH

# Loaded only for an update. windowscodecs is GDI+'s; nothing of the silent path loads it.
UPDATE_ONLY_DLLS = ("gdiplus", "windowscodecs", "urlmon", "wininet", "bcrypt")


def loaded_dlls(log_path):
    """The file names (lower case, without .dll) of the DLLs Wine's +loaddll log reports."""
    names = set()
    with open(log_path, "rb") as log:
        for line in log.read().decode("utf-8", "replace").splitlines():
            found = re.search(r'Loaded L"([^"]+\.dll)"', line, re.IGNORECASE)
            if found:
                names.add(re.split(r"[\\/]", found.group(1))[-1].lower()[:-4])
    return names


class SilentPathTest(E2ETestCase):
    uses_release = True

    def start_with(self, env, *args):
        """The updater started with `env` added to the session's environment, a fresh log."""
        log = self._log("")
        if os.path.exists(log):  # a log of an earlier run would list its DLLs too
            os.remove(log)
        saved = self.wine.env
        self.wine.env = dict(saved, **env)
        try:
            return self.start_updater(*args)
        finally:
            self.wine.env = saved

    def assert_silent_end(self, run):
        outcome = self.finish(run, timeout=60)
        self.assertEqual(outcome.boxes, [], "no message when no update is due")
        self.assertEqual([r.raw for r in self.server.all_requests()], [expected_version_request(self.port)])
        self.assertEqual(self.server.requests_for(RELEASE_PATH), [])
        self.assert_folder("old")

    def test_no_update_due_loads_none_of_the_update_dlls(self):
        self.install_old()
        self.restart_server().script(VERSION_PATH, Response(200, "2.1.4"))
        run = self.start_with({"WINEDEBUG": "+loaddll"}, "2.1.4", "VESK")
        self.assert_silent_end(run)
        loaded = loaded_dlls(run.log_path)
        self.assertIn("ws2_32", loaded, "Wine reported the DLLs it loaded")
        self.assertEqual(sorted(loaded & set(UPDATE_ONLY_DLLS)), [], "DLLs the silent path loaded for nothing")

    def test_without_gdiplus_nothing_but_the_picture_is_lost(self):
        no_gdiplus = {"WINEDLLOVERRIDES": "mscoree,mshtml=;gdiplus=d", "WINEDEBUG": "+loaddll"}
        with self.subTest("no update due: silent, exit status 0"):
            self.fresh_folder()
            self.restart_server().script(VERSION_PATH, Response(200, "2.1.4"))
            self.assert_silent_end(self.start_with(no_gdiplus, "2.1.4", "VESK"))
        with self.subTest("an update due: installed, no box"):
            self.end_runs()
            self.fresh_folder()
            self.serve()
            run = self.start_with(no_gdiplus, "2.1.4", "VESK")
            outcome = self.finish(run, timeout=120)
            self.assertEqual(outcome.boxes, [], "no message on a good update without GDI+")
            self.assert_folder("new")
            self.assertNotIn("gdiplus", loaded_dlls(run.log_path), "GDI+ was refused, as the override says")
