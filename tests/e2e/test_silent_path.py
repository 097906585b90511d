"""What the updater loads when no update is due, and a picture that cannot be had. The silent
path, the one nearly every start takes, needs the window and the sockets only: none of the
DLLs of the update (the picture's GDI+ and its codecs, the transfer's urlmon and wininet, the
statement's bcrypt) may be loaded on it. A GDI+ that cannot be loaded (Wine's
WINEDLLOVERRIDES=gdiplus=d fails every load of it, as on a system without the side-by-side
assembly), or one that cannot decode the picture, costs the picture and nothing else: no box,
no lost update."""

import os

from vesk_e2e import loaddll
from vesk_e2e.cases import E2ETestCase, expected_version_request
from vesk_e2e.server import Response
from vesk_e2e.texts import RELEASE_PATH, UPDATER_EXE, VERSION_PATH

# Loaded only for an update. windowscodecs is GDI+'s; nothing of the silent path loads it.
UPDATE_ONLY_DLLS = ("gdiplus", "windowscodecs", "urlmon", "wininet", "bcrypt")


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

    def dlls(self, run):
        """What the updater's own process loaded (vesk_e2e.loaddll)."""
        names = loaddll.dll_names(loaddll.loads(run.log_path), self.windows_folder + "\\" + UPDATER_EXE)
        self.assertTrue(names, "Wine reported the DLLs the updater loaded")
        return names

    def assert_silent_end(self, run):
        outcome = self.finish(run, timeout=60)
        self.assertEqual(outcome.boxes, [], "no message when no update is due")
        self.assertEqual([r.raw for r in self.server.all_requests()], [expected_version_request(self.port)])
        self.assertEqual(self.server.requests_for(RELEASE_PATH), [])
        self.assert_folder("old")

    def test_no_update_due_loads_none_of_the_update_dlls(self):
        self.install_old()
        self.restart_server().script(VERSION_PATH, Response(200, "2.1.4"))
        run = self.start_with({"WINEDEBUG": loaddll.WINEDEBUG}, "2.1.4", "VESK")
        self.assert_silent_end(run)
        loaded = self.dlls(run)
        self.assertIn("ws2_32", loaded, "the version query's sockets")
        self.assertEqual(sorted(loaded & set(UPDATE_ONLY_DLLS)), [], "DLLs the silent path loaded for nothing")

    # (case, the DLL Wine is told to refuse). Without windowscodecs, Wine's GDI+ starts but
    # cannot decode the PNG.
    NO_PICTURE = [
        ("GDI+ cannot be loaded", "gdiplus"),
        ("GDI+ cannot decode the picture", "windowscodecs"),
    ]

    def test_a_picture_that_cannot_be_had_costs_nothing_else(self):
        for name, refused in self.NO_PICTURE:
            env = {"WINEDLLOVERRIDES": "mscoree,mshtml=;%s=d" % refused, "WINEDEBUG": loaddll.WINEDEBUG}
            with self.subTest(name, update="none due: silent, exit status 0"):
                self.end_runs()
                self.fresh_folder()
                self.restart_server().script(VERSION_PATH, Response(200, "2.1.4"))
                self.assert_silent_end(self.start_with(env, "2.1.4", "VESK"))
            with self.subTest(name, update="due: installed, no box"):
                self.end_runs()
                self.fresh_folder()
                self.serve()
                run = self.start_with(env, "2.1.4", "VESK")
                outcome = self.finish(run, timeout=120)
                self.assertEqual(outcome.boxes, [], "no message on a good update without the picture")
                self.assert_folder("new")
                loaded = self.dlls(run)
                self.assertNotIn(refused, loaded, "refused, as the override says")
                if refused == "windowscodecs":
                    self.assertIn("gdiplus", loaded, "GDI+ started for the picture")
