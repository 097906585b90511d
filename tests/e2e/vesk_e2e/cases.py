"""The common test case: one Wine session for the run, a fresh application folder and server
per test, the updater started and watched, and the folder check every update ends with: the
installed executable is the old one byte for byte or the verified new one, never neither and
never a partial file."""

import json
import os
import re
import shutil
import subprocess
import time
import unittest

from . import release, standin
from .polling import poll
from .server import Response, ScriptedServer
from .settings import current
from .texts import (APP_EXE, LABEL1_TEXT, MARKER, RELEASE_PATH, STATEMENT_PATH, STATUS_INSTALLING, UPDATED_EXE,
                    UPDATER_EXE, VERSION_PATH, WINDOW_CAPTION)
from .wine import WineSession
from .windows import (CONTROLS, Inspector, control, dialog_buttons, dialog_icon, dialog_text, dialogs, layout, progress,
                      status_text, update_form, updater_windows)

# Longest any single step of a test may take under Wine on a slow machine.
STEP_TIMEOUT = 30.0
HOLDER_EXE = "hold_file.exe"
PEAK_EXE = "peak_memory.exe"
FAKE_APP_EXE = "fake_vesk.exe"
# Seconds a test tool that the test or its clean-up ends is told to wait (the tools' longest):
# far beyond any step on a slow machine, so that none ends by itself while the test needs it.
UNTIL_ENDED = 600


# The golden version query the unit and Windows tests check the client against too.
GOLDEN_VERSION_REQUEST = os.path.join(release.ROOT, "tests", "common", "data", "version_request.txt")


def expected_version_request(port):
    """The exact bytes of the version query to 127.0.0.1:port."""
    with open(GOLDEN_VERSION_REQUEST, "rb") as f:
        return f.read().replace(b"{host}", b"127.0.0.1:%d" % port)


class Run:
    """A started program: the loader's process, when it started, and where it logs."""

    def __init__(self, popen, started, log_path):
        self.popen = popen
        self.started = started
        self.log_path = log_path

    def alive(self):
        return self.popen.poll() is None

    def wait(self, timeout=STEP_TIMEOUT):
        """Exit status, or None when it is still running after `timeout` seconds."""
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            return None


class Outcome:
    """What watching an update until its end saw."""

    def __init__(self):
        self.boxes = []        # (caption, text, status line at that moment)
        self.box_seen = []     # time.monotonic() when each box was first seen
        self.buttons = []      # per box: [(text, is the default button)]
        self.icons = []        # per box: whether it shows an icon
        self.installing = None  # time.monotonic() when the status line was first seen installing
        self.bar_at_installing = None  # the progress bar then: {"min", "max", "pos"}
        self.ended = None      # time.monotonic() when the updater was seen ended
        self.pressed = None    # time.monotonic() when OK was last pressed
        self.markers = []      # the application's start records before the updater ran
        self.peak = None       # the updater's peak working set, when measured
        self.notes = []        # what was observed beyond the boxes


class E2ETestCase(unittest.TestCase):
    """A fresh application folder and server per test, one Wine session for all.

    uses_release: the class signs a new release in setUpClass (old, new, new_statement,
    signer), and is skipped without the release key or fake_vesk.exe. tools: the test
    tools (tests/tools) the class needs; it is skipped when one is not built."""

    start_server = True
    uses_release = False
    tools = ()
    # Processes a test may leave behind; ended in the clean-up.
    leftover_images = (UPDATER_EXE, APP_EXE, FAKE_APP_EXE, HOLDER_EXE)
    _warmed = False

    @classmethod
    def setUpClass(cls):
        cls.settings = current()
        if not cls.settings.updater():
            raise unittest.SkipTest("no updater in VESK_E2E_BUILD_DIR=%r" % cls.settings.build_dir)
        for tool in cls.tools + ((FAKE_APP_EXE,) if cls.uses_release else ()):
            if not cls.settings.tool(tool):
                raise unittest.SkipTest("%s is not built" % tool)
        if not cls.settings.tool("wininspect.exe"):
            raise unittest.SkipTest("wininspect.exe is not built")
        cls.wine = WineSession.current()
        cls.inspector = Inspector(cls.wine, cls.settings.tool("wininspect.exe"))
        if not E2ETestCase._warmed:  # starts Wine's services now, so the first test is not charged for it
            E2ETestCase._warmed = True
            cls.inspector.run("processes", timeout=180)
        if cls.uses_release:
            cls.signer = release.Signer(cls.settings.key)
            if not cls.signer.available():
                raise unittest.SkipTest("no release key (VESK_E2E_KEY) to sign releases with")
            with open(cls.settings.tool(FAKE_APP_EXE), "rb") as f:
                cls.old = f.read()
            # Large enough for the progress bar to be watched while it arrives.
            cls.new = release.new_version_of(cls.old)
            cls.new_statement = cls.signer.sign(cls.new)

    def setUp(self):
        self.port = self.settings.port
        # The class and the test, not the whole id: a row's id adds text no path may hold.
        name = "%s-%s" % (type(self).__name__, self._testMethodName)
        self.folder = self.wine.drive_c("vesk-e2e", name)
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        self.windows_folder = "C:\\vesk-e2e\\" + name
        shutil.copyfile(self.settings.updater(), os.path.join(self.folder, UPDATER_EXE))
        self.server = ScriptedServer(self.port) if self.start_server else None
        self.runs = []
        self.addCleanup(self._clean_up)

    def restart_server(self, serve=True):
        """A fresh server (no scripts, no records), or none at all: the port then refuses."""
        if self.server is not None:
            self.server.stop()
            self.server = None
        if serve:
            self.server = ScriptedServer(self.port)
        return self.server

    def serve(self, version=None, release=None, statement=None):
        """A fresh server answering the version (default "2.2.0"), the release (default the new
        one) and its statement (default the good one)."""
        server = self.restart_server()
        server.script(VERSION_PATH, version or Response(200, "2.2.0"))
        server.script(RELEASE_PATH, release or Response(200, self.new))
        server.script(STATEMENT_PATH, statement or Response(200, self.new_statement))
        return server

    def end_runs(self):
        """Ends whatever this test started and is still running."""
        self.inspector.kill(*self.leftover_images)
        for run in self.runs:
            if run.wait(10) is None:
                run.popen.kill()
                run.popen.wait(10)
        self.runs = []

    def _clean_up(self):
        artifacts = self.settings.artifacts
        if artifacts and self._failed():
            os.makedirs(artifacts, exist_ok=True)
            stem = os.path.join(artifacts, re.sub(r"[^\w.-]+", "-", self.id().split(".", 1)[-1]).strip("-"))
            self.wine.screenshot(stem + ".png")
            try:
                with open(stem + ".windows.json", "w") as f:
                    json.dump(self.inspector.windows(UPDATER_EXE), f, indent=1, ensure_ascii=False)
            except Exception:  # noqa: BLE001 - only diagnostics
                pass
        self.end_runs()
        if self.server is not None:
            self.server.stop()

    def _failed(self):
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        if result is None:
            return False
        # A failed subTest is reported as its own object, pointing back at this test.
        return any(getattr(test, "test_case", test) is self for test, _ in result.failures + result.errors)

    # -- the folder ------------------------------------------------------------------------

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def install_old(self):
        self.write(APP_EXE, self.old)

    def fresh_folder(self, installed=True):
        """The folder as before an update: the updater, and the old executable when
        `installed`; nothing left by an earlier case."""
        if os.path.isdir(self.path(APP_EXE)):
            os.rmdir(self.path(APP_EXE))
        for name in (APP_EXE, UPDATED_EXE, MARKER):
            if os.path.exists(self.path(name)):
                os.chmod(self.path(name), 0o644)
                os.remove(self.path(name))
        if installed:
            self.install_old()

    def markers(self):
        """The stand-in application's full start records in this folder (standin.records)."""
        return standin.records(self.folder)

    def assert_file(self, name, data, message=""):
        self.assertTrue(os.path.isfile(self.path(name)), "%s is missing %s" % (name, message))
        self.assertTrue(self.read(name) == data, "%s does not hold the expected bytes %s" % (name, message))

    def assert_no_file(self, name, message=""):
        self.assertFalse(os.path.exists(self.path(name)), "%s should not be there %s" % (name, message))

    def folder_state(self):
        def describe(name):
            if os.path.isdir(self.path(name)):
                return "a directory"
            if not os.path.isfile(self.path(name)):
                return "absent"
            data = self.read(name)
            for label, value in (("old", getattr(self, "old", None)), ("new", getattr(self, "new", None))):
                if data == value:
                    return label
            return "%d other bytes" % len(data)
        return "%s: %s, %s: %s" % (APP_EXE, describe(APP_EXE), UPDATED_EXE, describe(UPDATED_EXE))

    def assert_folder(self, installed="old", updated=(None,), markers_before=()):
        """The folder check after an update. installed: "old" or "new", what must stand under
        corvexa_vesk.exe ("directory": the empty directory the test put there); whatever it
        is, it is the old executable or the signed release, nothing else. updated: what may
        stand under CORVEXA_VESK_updated.exe, each of None (nothing), "new" (the verified
        release) or exact bytes. With "new", the release was started once from the folder, with
        no arguments and SW_SHOWNORMAL; else nothing was started since `markers_before`."""
        if installed == "directory":
            self.assertEqual(os.listdir(self.path(APP_EXE)), [], "the directory is left as it was")
        present = self.read(APP_EXE) if os.path.isfile(self.path(APP_EXE)) else None
        self.assertTrue(present in (self.old, self.new) or installed == "directory",
                        "corvexa_vesk.exe is the old executable or the signed release, nothing else "
                        "(%s)" % self.folder_state())
        wanted = {"old": self.old, "new": self.new, "directory": None}[installed]
        self.assertTrue(present == wanted, "expected the %s executable (%s)" % (installed, self.folder_state()))

        download = self.read(UPDATED_EXE) if os.path.isfile(self.path(UPDATED_EXE)) else None
        self.assertTrue(any(download == (self.new if want == "new" else want) for want in updated),
                        "CORVEXA_VESK_updated.exe: expected %s (%s)"
                        % (" or ".join("nothing" if want is None else want if isinstance(want, str)
                                       else "%d bytes" % len(want) for want in updated), self.folder_state()))

        if installed == "new":
            started = poll(lambda: [m for m in self.markers() if m[3] == release.fnv1a(self.new)], 30)
            self.assertTrue(started, "the new release was started: %r" % self.markers())
            self.assertEqual(started[0][1].lower(), (self.windows_folder + "\\" + APP_EXE).lower())
            self.assertEqual(started[0][2].rstrip("\\").lower(), self.windows_folder.lower(),
                             "started in the application folder")
            self.assertEqual(started[0][4:], ("", "1"), "started with no arguments and SW_SHOWNORMAL")
        else:
            self.assertEqual(self.markers(), list(markers_before), "nothing is started")

    # -- running ---------------------------------------------------------------------------

    def _log(self, suffix):
        return os.path.join(self.folder, "..", "%s%s.log" % (os.path.basename(self.folder), suffix))

    def _started(self, popen, log_path):
        run = Run(popen, time.monotonic(), log_path)
        self.runs.append(run)
        return run

    def start_updater(self, *args):
        log = self._log("")
        return self._started(self.wine.start(self.windows_folder + "\\" + UPDATER_EXE, args, self.folder, log), log)

    def start_program(self, file_name, *args):
        """Starts a program of the application folder (a running copy of the application)."""
        log = self._log("." + file_name)
        return self._started(self.wine.start(self.windows_folder + "\\" + file_name, args, self.folder, log), log)

    def start_tool(self, exe, args, log):
        """Starts a test tool (tests/tools) in the application folder."""
        return self._started(self.wine.start(self.settings.tool(exe), args, self.folder, log), log)

    def start_measured_updater(self, *args):
        """The updater started by peak_memory.exe, which prints its peak working set to the
        run's log once it has ended."""
        log = self._log(".peak")
        if os.path.exists(log):
            os.remove(log)
        return self.start_tool(PEAK_EXE, ["--limit", "150", self.windows_folder + "\\" + UPDATER_EXE] + list(args),
                               log)

    def start_copy(self):
        """A running copy of the installed application, running until it is ended."""
        before = len(self.markers())
        run = self.start_program(APP_EXE, str(UNTIL_ENDED))
        self.assertTrue(poll(lambda: len(self.markers()) > before, 30), "the copy started")
        return run

    def hold(self, name, share, seconds=UNTIL_ENDED):
        """Starts a process of another name (hold_file.exe) that keeps `name` open for reading
        with sharing `share` ("none", or letters of "rwd"); returns once it holds the file."""
        log = self._log(".holder.%d" % len(self.runs))
        if os.path.exists(log):
            os.remove(log)
        run = self.start_tool(HOLDER_EXE, [self.windows_folder + "\\" + name, share, str(seconds)], log)
        held = poll(lambda: os.path.exists(log) and open(log, "rb").read(), 30, 0.05)
        self.assertIn(b"holding", held or b"", "%s holds %s (%r)" % (HOLDER_EXE, name, held))
        return run

    def assert_exits(self, run, timeout=STEP_TIMEOUT, status=0):
        code = run.wait(timeout)
        self.assertIsNotNone(code, "the updater did not end within %.0f s" % timeout)
        self.assertEqual(code, status, "exit status")
        return code

    def finish(self, runs, outcome=None, exit_status=0, timeout=90):
        """Waits for the updaters to end, pressing OK in every box they show and noting when
        the status line first reads "Atualizando a aplicação"; each must then end with
        `exit_status` (None: end at all). Returns the Outcome."""
        runs = runs if isinstance(runs, (list, tuple)) else [runs]
        outcome = outcome or Outcome()
        seen = set()
        deadline = time.monotonic() + timeout
        while any(run.alive() for run in runs) and time.monotonic() < deadline:
            listing = self.inspector.windows(UPDATER_EXE)
            form = update_form(listing)
            if outcome.installing is None and status_text(form) == STATUS_INSTALLING:
                outcome.installing = time.monotonic()
                outcome.bar_at_installing = progress(form)
                if outcome.bar_at_installing:
                    outcome.notes.append("bar at %(pos)d of %(max)d as the status turned" % outcome.bar_at_installing)
            for box in dialogs(listing):
                if box["hwnd"] not in seen:
                    seen.add(box["hwnd"])
                    outcome.boxes.append((box["caption"], dialog_text(box), status_text(form)))
                    outcome.box_seen.append(time.monotonic())
                    outcome.buttons.append(dialog_buttons(box))
                    outcome.icons.append(dialog_icon(box))
                self.inspector.click(box["caption"], "OK")
                outcome.pressed = time.monotonic()
            time.sleep(0.2)
        outcome.ended = time.monotonic()
        if outcome.pressed is not None:
            outcome.notes.append("ended %.1f s after OK" % (outcome.ended - outcome.pressed))
        for run in runs:
            if exit_status is None:
                self.assertIsNotNone(run.wait(5), "the updater ended")
            else:
                self.assert_exits(run, timeout=5, status=exit_status)
        return outcome

    # -- looking ---------------------------------------------------------------------------

    def wait_for(self, what, probe, timeout=STEP_TIMEOUT, run=None):
        """Polls probe(listing) until it returns something; fails after `timeout`, or at once
        when `run` has ended first."""
        last = {}

        def attempt():
            last["listing"] = self.inspector.windows(UPDATER_EXE)
            found = probe(last["listing"])
            if not found and run is not None and not run.alive():
                return ("ended",)
            return found

        found = poll(attempt, timeout, 0.2)
        if not found or found == ("ended",):
            state = "the updater ended (status %r)" % run.popen.returncode if found else "time-out"
            self.fail("%s: %s; last windows: %s" % (what, state,
                                                    json.dumps(updater_windows(last.get("listing", {"windows": []})),
                                                               ensure_ascii=False)[:3000]))
        return found

    def wait_for_dialog(self, caption, run, timeout=STEP_TIMEOUT):
        return self.wait_for("a box captioned %r" % caption,
                             lambda l: next((d for d in dialogs(l) if d["caption"] == caption), None),
                             timeout, run)

    def wait_for_form(self, run, timeout=STEP_TIMEOUT, condition=lambda form: True):
        def probe(listing):
            form = update_form(listing)
            return form if form and form["visible"] and condition(form) else None
        return self.wait_for("the visible update window", probe, timeout, run)

    def press(self, caption, button="OK"):
        # A box that has just been listed may not take the press yet on a loaded machine:
        # a few tries, a second apart.
        for attempt in range(3):
            code, out = self.inspector.click(caption, button)
            if code == 0:
                return
            time.sleep(1.0)
        self.fail("pressing %s in %r: %s" % (button, caption, out))

    def close_window(self, caption):
        code, out = self.inspector.close(caption)
        self.assertEqual(code, 0, "closing %r: %s" % (caption, out))


class RowTest(E2ETestCase):
    """One test per row of a table: its id and name end in "[row id]", so run.py's patterns
    choose rows as they choose tests. A row has an `id`; with none the test is the table's
    method itself, which the rows stand for."""

    def __init__(self, methodName, row=None):
        super().__init__(methodName)
        self.row = row

    def id(self):
        return super().id() if self.row is None else "%s [%s]" % (super().id(), self.row.id)

    def __str__(self):
        return super().__str__() if self.row is None else "%s [%s]" % (super().__str__(), self.row.id)


WS_CAPTION, WS_SYSMENU, WS_THICKFRAME = 0x00C00000, 0x00080000, 0x00040000
WS_MINIMIZEBOX, WS_MAXIMIZEBOX, WS_EX_TOOLWINDOW = 0x00020000, 0x00010000, 0x00000080


class WindowChecks:
    """Checks of the update window against its fixed layout (a mixin for E2ETestCase)."""

    def assert_update_window(self, listing, form, status, idle=False):
        self.assertEqual(form["caption"], WINDOW_CAPTION)
        self.assertEqual((form["client"]["width"], form["client"]["height"]), (354, 115), "client size")
        self.assertTrue(form["exstyle"] & WS_EX_TOOLWINDOW, "tool-window frame")
        self.assertTrue(form["style"] & WS_CAPTION == WS_CAPTION, "title bar")
        for flag, what in ((WS_SYSMENU, "system menu"), (WS_THICKFRAME, "sizing border"),
                           (WS_MINIMIZEBOX, "minimise box"), (WS_MAXIMIZEBOX, "maximise box")):
            self.assertFalse(form["style"] & flag, "no %s" % what)
        work, rect = listing["workarea"], form["rect"]
        for low, high in (("left", "right"), ("top", "bottom")):
            centre = (rect[low] + rect[high]) / 2
            work_centre = (work[low] + work[high]) / 2
            self.assertLessEqual(abs(centre - work_centre), 1.0, "centred in the work area: %r in %r" % (rect, work))

        controls = {}
        for name, (cls, x, y, width, height) in CONTROLS.items():
            controls[name] = control(form, name)
            self.assertIsNotNone(controls[name], "%s (%s) at %d,%d %dx%d: %r"
                                 % (name, cls, x, y, width, height, layout(form)))
        self.assertEqual(controls["Label1"]["text"], LABEL1_TEXT)
        self.assertEqual(controls["lblStatus"]["text"], status)
        for name, child in controls.items():
            self.assertTrue(child["visible"], "%s is visible" % name)
        if idle:
            self.assertEqual(controls["progresso"]["progress"], {"min": 0, "max": 100, "pos": 0}, "empty progress bar")
