"""The Wine session a run works in: one prefix, one X display and one Wine loader.

scripts/lib.sh is the one place that starts and ends a session (the Xvfb display, the prefix
made with wineboot, its wineserver): the test command, the demo and the benchmark open one
there before they start Python, and tests/e2e/run.py, started outside a session, runs itself
through scripts/wine-session.sh. This module starts programs in the session; what it does to
the prefix itself (the benchmark makes it anew and ends its wineserver) goes through lib.sh's
functions too.
"""

import os
import subprocess
import tempfile
import time

from .release import ROOT

LIB_SH = os.path.join(ROOT, "scripts", "lib.sh")


class WineSession:
    """The session scripts/lib.sh opened for this process (current()): its prefix, display and
    loader, from the environment it exported."""

    _current = None

    @classmethod
    def current(cls):
        if cls._current is None:
            cls._current = cls(os.environ)
        return cls._current

    @staticmethod
    def opened(env=os.environ):
        """Whether `env` is a session opened by scripts/lib.sh (vesk_prefix_env)."""
        return bool(env.get("WINEPREFIX")) and env.get("VESK_WINE_SESSION") == env.get("WINEPREFIX") \
            and bool(env.get("DISPLAY"))

    def __init__(self, env):
        if not self.opened(env):
            raise RuntimeError("not in a Wine session of scripts/lib.sh (run through scripts/wine-session.sh)")
        self.env = dict(env)
        self.prefix = env["WINEPREFIX"]
        self.display = env["DISPLAY"]
        self.loader = env.get("VESK_WINE") or "wine"

    def lib(self, function, *args, timeout=360):
        """Runs one of scripts/lib.sh's functions for this session's prefix."""
        subprocess.run(["bash", "-c", 'source "$0" && vesk_use_wine "$VESK_WINE" && "$@"', LIB_SH, function] +
                       list(args), env=self.env, timeout=timeout, check=True, stdin=subprocess.DEVNULL)

    def make_prefix(self):
        """The prefix made with wineboot -i unless it has been (vesk_prepare_prefix)."""
        self.lib("vesk_prepare_prefix", self.prefix)

    def keep_server(self):
        """A persistent wineserver, which saves its start-up on every program."""
        self.lib("vesk_keep_wineserver")

    def end(self, wait=False):
        """Ends every program of the prefix and its wineserver; with `wait`, after giving the
        wineserver its time to end by itself (vesk_end_prefix)."""
        self.lib("vesk_end_prefix", self.prefix, *(["--wait"] if wait else []))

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
