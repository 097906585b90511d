"""Window listings through tests/tools/wininspect, and views of what it reports: the update
window, its controls by name, the boxes and their texts."""

import json
import subprocess
import tempfile
import time

from .texts import UPDATER_EXE

# The update window's controls by the names the form gives them, each as it lays it out
# (class, x, y, width, height in client coordinates). The form gives its controls no control
# ID, so this table is the one place that knows how to tell them apart.
CONTROLS = {
    "Label1": ("static", 136, 8, 210, 63),
    "lblStatus": ("static", 136, 68, 210, 13),
    "Image1": ("static", 8, -6, 113, 113),
    "progresso": ("msctls_progress32", 0, 98, 354, 17),
}
PROGRESS_CLASS = "msctls_progress32"


class Inspector:
    """wininspect run in a Wine session."""

    def __init__(self, wine, exe):
        self.wine = wine
        self.exe = exe

    def run(self, *args, timeout=60):
        """Runs wininspect; returns (exit code, stdout text)."""
        # Output through a file, not a pipe: Wine's own services, when this call is the one
        # that starts them, inherit the handle and would keep a pipe open long after we end.
        with tempfile.TemporaryFile() as out:
            process = self.wine.start(self.exe, list(args), None, stdout=out, errors_too=False)
            try:
                code = process.wait(timeout)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(10)
                raise
            out.seek(0)
            return code, out.read().decode("utf-8", "replace")

    def windows(self, *processes):
        """Top-level windows that are visible or belong to one of `processes`."""
        args = ["list"]
        for name in processes:
            args += ["--process", name]
        # A window of a process that is ending can vanish while it is being listed, and a
        # listing then fails now and then; another try sees the windows as they are then.
        for _ in range(3):
            code, out = self.run(*args)
            if code == 0:
                return json.loads(out)
            time.sleep(0.2)
        raise RuntimeError("wininspect list failed (exit %d): %r" % (code, out))

    def processes(self):
        code, out = self.run("processes")
        return json.loads(out) if code == 0 else []

    def kill(self, *names):
        """Terminates every process of these image names, with exit code 1."""
        args = ["kill", "--code", "1"]
        for name in names:
            args += ["--name", name]
        self.run(*args)

    def click(self, caption, button="OK"):
        """Presses `button` in the box captioned `caption`; (exit code, output)."""
        return self.run("click", "--caption", caption, "--button", button)

    def close(self, caption):
        """Posts WM_CLOSE to the windows captioned `caption`; (exit code, output)."""
        return self.run("close", "--caption", caption)

    def short_name(self, path):
        """The 8.3 short form of a Windows path (GetShortPathNameW), or None."""
        code, out = self.run("shortname", "--path", path)
        return out if code == 0 and out else None


def updater_windows(listing):
    return [w for w in listing["windows"] if w["process"].lower() == UPDATER_EXE.lower()]


def dialogs(listing, process=UPDATER_EXE):
    return [w for w in listing["windows"]
            if w["class"] == "#32770" and w["visible"] and w["process"].lower() == process.lower()]


def dialog_text(dialog):
    """The message of a message box: its static texts, in order."""
    texts = [c["text"] for c in dialog["children"] if c["class"].lower() == "static" and c["text"]]
    return "\n".join(texts)


def dialog_buttons(dialog):
    """[(text without "&", whether it is the default button)] of a box, in child order."""
    shown = dialog.get("dialog") or {"defid": None, "buttons": []}
    return [(b["text"].replace("&", ""), b["default"] and b["id"] == shown["defid"]) for b in shown["buttons"]]


def dialog_icon(dialog):
    return (dialog.get("dialog") or {}).get("icon")


def update_form(listing):
    """The update window: the updater's top-level window that holds a progress bar."""
    for w in updater_windows(listing):
        if any(c["class"].lower() == PROGRESS_CLASS for c in w["children"]):
            return w
    return None


def control(form, name):
    """The update window's control `name` (a key of CONTROLS), or None."""
    if not form:
        return None
    cls, x, y, width, height = CONTROLS[name]
    for c in form["children"]:
        if c["class"].lower() == cls and (c["x"], c["y"], c["width"], c["height"]) == (x, y, width, height):
            return c
    return None


def status_text(form):
    """The text of the update window's status label, or None."""
    status = control(form, "lblStatus")
    return status["text"] if status else None


def progress(form):
    """The progress bar's {"min", "max", "pos"}, or None."""
    bar = control(form, "progresso")
    return bar["progress"] if bar and bar.get("progress") else None


def layout(form):
    """The controls as listed, for messages."""
    return [(c["class"], c["x"], c["y"], c["width"], c["height"], c["text"]) for c in form["children"]]
