"""The Wine session: one prefix, one X display and one Wine loader for a whole run.

Every Windows program, wineboot included, starts through the loader (the setting VESK_WINE,
e.g. /usr/lib/wine/wine64); wineserver is the one beside that loader when there is one.
"""

import atexit
import os
import shutil
import socket
import subprocess
import tempfile
import time

from .polling import poll

XVFB_SCREEN = "1024x768x24"


def x_answers(display):
    """Whether an X server listens on `display` (":N")."""
    number = display.lstrip(":").split(".")[0]
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.settimeout(2)
        probe.connect("/tmp/.X11-unix/X%s" % number)
        return True
    except OSError:
        return False
    finally:
        probe.close()


def matching_wineserver(loader):
    """The wineserver of the Wine that `loader` belongs to: beside it, with the same suffix
    (wine64 -> wineserver64), else plain "wineserver" on the PATH."""
    folder, name = os.path.split(loader)
    if folder:
        for candidate in ("wineserver" + name[len("wine"):] if name.startswith("wine") else "", "wineserver"):
            path = os.path.join(folder, candidate)
            if candidate and os.access(path, os.X_OK):
                return path
    return "wineserver"


def _is_binary(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


class WineSession:
    """A prefix (a scratch one when none is given, removed at the end), its display (an Xvfb
    started when nothing answers there) and its loader.

    shared(settings) is the one session of a test run; close() ends its programs, the Xvfb
    it started and the scratch prefix."""

    _shared = None

    @classmethod
    def shared(cls, settings):
        if cls._shared is None:
            cls._shared = cls(settings.prefix, settings.display, settings.wine)
            atexit.register(cls._shared.close)
            cls._shared.boot()
            cls._shared.server("-p")  # a persistent wineserver saves its start-up on every program
        return cls._shared

    @classmethod
    def close_shared(cls):
        if cls._shared is not None:
            cls._shared.close()

    def __init__(self, prefix, display, loader="wine"):
        self.own_prefix = not prefix
        self.prefix = prefix or tempfile.mkdtemp(prefix="vesk-e2e-wine.")
        self.display = display
        self.loader = loader or "wine"
        self.wineserver = matching_wineserver(self.loader)
        self.xvfb = None
        self.env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        self.env.update(WINEPREFIX=self.prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
                        DISPLAY=self.display)
        if os.path.isabs(self.loader) and _is_binary(self.loader):
            # Programs the loader starts in turn (the updater starting the application) go
            # through the same loader, not through whatever `wine` would pick.
            self.env["WINELOADER"] = self.loader
        self.ensure_display()

    def ensure_display(self):
        if x_answers(self.display):
            return
        self.xvfb = subprocess.Popen(["Xvfb", self.display, "-screen", "0", XVFB_SCREEN, "-nolisten", "tcp"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not poll(lambda: x_answers(self.display), 15, 0.1):
            raise RuntimeError("Xvfb did not come up on %s" % self.display)

    def boot(self, force=False, timeout=180):
        """wineboot -i when the prefix has not been made yet (or always, with force);
        the seconds it took."""
        if not force and os.path.isfile(os.path.join(self.prefix, "system.reg")):
            return 0.0
        started = time.monotonic()
        subprocess.run([self.loader, "wineboot", "-i"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout, check=False)
        return time.monotonic() - started

    def server(self, *args, timeout=60):
        """Runs this Wine's wineserver with `args` (-p persistent, -w wait, -k kill)."""
        subprocess.run([self.wineserver] + list(args), env=self.env, timeout=timeout, check=False,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def drive_c(self, *parts):
        return os.path.join(self.prefix, "drive_c", *parts)

    def start(self, exe, args, cwd, log_path=None, stdout=None, errors_too=True):
        """Starts `exe` (a Windows or a Unix path) with `args` in `cwd`. Its output goes to
        `log_path` (appended), or to the open file `stdout`, or nowhere; its error output
        with it when `errors_too`, else nowhere."""
        if log_path is not None:
            with open(log_path, "ab") as log:
                return self.start(exe, args, cwd, stdout=log, errors_too=errors_too)
        return subprocess.Popen([self.loader, exe] + list(args), cwd=cwd, env=self.env, stdin=subprocess.DEVNULL,
                                stdout=stdout if stdout is not None else subprocess.DEVNULL,
                                stderr=subprocess.STDOUT if stdout is not None and errors_too else subprocess.DEVNULL)

    def run(self, exe, args, cwd, timeout=120.0):
        """Runs a program to its end: (wall seconds from the loader's start to its exit, exit
        code, what it printed). Output goes through a file, not a pipe: Wine's own services,
        when this program is the one that starts them, inherit the handle and would keep a
        pipe open long after it ends. Wine's own messages on stderr are left out."""
        with tempfile.TemporaryFile() as out:
            started = time.monotonic()
            process = self.start(exe, args, cwd, stdout=out, errors_too=False)
            try:
                code = process.wait(timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(10)
                raise RuntimeError("%s did not end within %.0f s" % (exe, timeout))
            wall = time.monotonic() - started
            out.seek(0)
            return wall, code, out.read().decode("utf-8", "replace")

    def end_image(self, image):
        """Ends every process of the image name `image` (taskkill /F)."""
        subprocess.run([self.loader, "taskkill", "/F", "/IM", image], env=self.env, timeout=60, check=False,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", path],
                       timeout=30, check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def close(self):
        self.server("-k", timeout=30)
        if self.xvfb is not None:
            self.xvfb.terminate()
            try:
                self.xvfb.wait(10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()
            self.xvfb = None
        if self.own_prefix:
            shutil.rmtree(self.prefix, ignore_errors=True)
        if WineSession._shared is self:
            WineSession._shared = None
