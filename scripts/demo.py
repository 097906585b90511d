#!/usr/bin/env python3
"""The updater's main job, shown once under Wine (run by scripts/demo.sh).

An old version of the application (fake_vesk 1.0.0 as corvexa_vesk.exe) is installed in
C:\\VESK beside the updater and one copy of it is running; a local server names version
2.2.0 and serves the signed new executable, slowly enough to watch. The updater is started
as the application would start it ("1.0.0 VESK"); what happened is reported step by step
and a screenshot of the window during the download is saved.

  demo.py --build-dir BUILD_X64 --release DIR --port PORT --out OUT_DIR
DIR holds corvexa_vesk.exe (the new version) and corvexa_vesk.exe.sig. It runs in the Wine
session demo.sh opened (scripts/lib.sh), as the end-to-end tests do; the server, the Wine
session and the window views are theirs (tests/e2e/vesk_e2e).
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from vesk_e2e import standin  # noqa: E402
from vesk_e2e.polling import poll  # noqa: E402
from vesk_e2e.release import read_published  # noqa: E402
from vesk_e2e.server import Response, ScriptedServer  # noqa: E402
from vesk_e2e.settings import Settings  # noqa: E402
from vesk_e2e.texts import (APP_EXE, RELEASE_PATH, STATEMENT_PATH, STATUS_INSTALLING, UPDATED_EXE,  # noqa: E402
                            UPDATER_EXE, VERSION_PATH)
from vesk_e2e.windows import Inspector, dialog_text, dialogs, progress, status_text, update_form  # noqa: E402
from vesk_e2e.wine import WineSession  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--release", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()

    settings = Settings(build_dir=os.path.abspath(args.build_dir), port=args.port)
    os.makedirs(args.out, exist_ok=True)
    new, statement = read_published(args.release)
    with open(settings.tool("fake_vesk.exe"), "rb") as f:
        old = f.read()

    t0 = time.monotonic()

    def say(text):
        print("[%5.1f s] %s" % (time.monotonic() - t0, text), flush=True)

    wine = WineSession.current()
    inspector = Inspector(wine, settings.tool("wininspect.exe"))
    folder = wine.drive_c("VESK")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    shutil.copyfile(settings.updater(), os.path.join(folder, UPDATER_EXE))
    with open(os.path.join(folder, APP_EXE), "wb") as f:
        f.write(old)
    say("installed in C:\\VESK: %s and %s (fake_vesk 1.0.0, %d bytes)" % (UPDATER_EXE, APP_EXE, len(old)))

    server = ScriptedServer(args.port)
    server.script(VERSION_PATH, Response(200, "2.2.0", headers=[("Content-Type", "text/html")]))
    piece = max(len(new) // 32, 1024)
    server.script(RELEASE_PATH, Response(200, new, throttle=(piece, 0.25)))
    server.script(STATEMENT_PATH, Response(200, statement))
    say("server on 127.0.0.1:%d: version 2.2.0, release of %d bytes (about 8 s to send), statement"
        % (args.port, len(new)))

    log = os.path.join(args.out, "demo-wine.log")
    copy = wine.start("C:\\VESK\\" + APP_EXE, ["300"], folder, log)
    poll(lambda: standin.records(folder), 30)
    say("a copy of the old application is running")

    run = wine.start("C:\\VESK\\" + UPDATER_EXE, ["1.0.0", "VESK"], folder, log)
    say("started: %s 1.0.0 VESK" % UPDATER_EXE)

    seen = {"window": False, "shot": False, "installing": False}
    samples, announced = [], 0
    deadline = time.monotonic() + 120
    while run.poll() is None and time.monotonic() < deadline:
        listing = inspector.windows(UPDATER_EXE)
        form = update_form(listing)
        requests = server.all_requests()
        for r in requests[announced:]:
            say("request: %s %s" % (r.method, r.target))
        announced = len(requests)
        if form and form["visible"]:
            if not seen["window"]:
                seen["window"] = True
                say("window shown: %r, client %dx%d" % (form["caption"], form["client"]["width"],
                                                          form["client"]["height"]))
            p = progress(form)
            if p:
                if not samples or samples[-1] != (p["pos"], p["max"]):
                    samples.append((p["pos"], p["max"]))
                if not seen["shot"] and p["max"] > 0 and p["max"] * 0.25 <= p["pos"] <= p["max"] * 0.85:
                    seen["shot"] = True
                    shoot(wine, form, args.out)
                    say("screenshot during the download (%d of %d bytes): %s"
                        % (p["pos"], p["max"], os.path.join(args.out, "demo-download.png")))
            if status_text(form) == STATUS_INSTALLING and not seen["installing"]:
                seen["installing"] = True
                say("status: %s" % STATUS_INSTALLING)
        for box in dialogs(listing):
            say("box %r: %s" % (box["caption"], dialog_text(box)))
            inspector.click(box["caption"], "OK")
        time.sleep(0.2)

    for r in server.all_requests()[announced:]:
        say("request: %s %s" % (r.method, r.target))
    if samples:
        say("progress bar (position/maximum) went %s" % " -> ".join("%d/%d" % s for s in samples[:12])
            + (" ..." if len(samples) > 12 else ""))
    if run.poll() is None:
        say("the updater is still running after 120 s; stopping it")
        inspector.kill(UPDATER_EXE)
    code = run.wait(10)
    say("updater ended, exit status %r" % code)
    try:
        copy_code = copy.wait(10)
        say("the running old copy ended with exit code %r%s" % (copy_code, " (terminated)" if copy_code == 0 else ""))
    except subprocess.TimeoutExpired:
        say("the running old copy is still running")

    with open(os.path.join(folder, APP_EXE), "rb") as f:
        installed = f.read()
    replaced = installed == new
    say("corvexa_vesk.exe is now %s" % ("the new release (verified, byte for byte)" if replaced
                                         else "still the old version" if installed == old else "something else"))
    say("CORVEXA_VESK_updated.exe %s" % ("is still there" if os.path.exists(os.path.join(folder, UPDATED_EXE))
                                          else "is gone"))
    started = []
    if replaced:
        poll(lambda: len(standin.records(folder)) > 1, 20)
        started = standin.records(folder)[1:]
    for version, path, cwd, _, _, _ in started:
        say("application started: version %s from %s (working folder %s)" % (version, path, cwd))

    inspector.kill(APP_EXE)
    server.stop()
    if replaced and started and code == 0:
        print("demo: the update went through: 1.0.0 replaced by 2.2.0 and started again")
        return 0
    if any(r.target == RELEASE_PATH for r in server.all_requests()):
        print("demo: the download was reached, but the update did not complete (see above)")
    else:
        print("demo: the update did not reach the download (see above)")
    return 1


def shoot(wine, form, out):
    full = os.path.join(out, "demo-screen.png")
    wine.screenshot(full)
    r, margin = form["rect"], 24
    x, y = max(r["left"] - margin, 0), max(r["top"] - margin, 0)
    w, h = r["right"] - r["left"] + 2 * margin, r["bottom"] - r["top"] + 2 * margin
    subprocess.run(["convert", full, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage",
                    os.path.join(out, "demo-download.png")], timeout=30, check=False)


if __name__ == "__main__":
    sys.exit(main())
