#!/usr/bin/env python3
"""The updater's whole update against the floor of its design, under Wine (run by bench/run.sh).

  bench.py --build-x64 DIR --build-i686 DIR --release DIR --port PORT --work DIR --out DIR
           [--runs N] [--no-running-copy]

--release DIR holds corvexa_vesk.exe (the new version, a fake_vesk 2.2.0 padded to its size)
and corvexa_vesk.exe.sig. The x86_64 tree has CorvexaVESKUpdate.exe built for
127.0.0.1:PORT, tests/tools/fake_vesk.exe (the installed old version) and peak_memory.exe,
and the benchmark's own bench/tools/min_download.exe and verify_speed.exe. The server, the
Wine session and the stand-in's start lines are the end-to-end harness's (tests/e2e/vesk_e2e):
run.sh opens the session (its display and prefix, scripts/lib.sh), and the prefix is made
anew here, through lib.sh's functions.

Every round measures, in turn: the updater's whole update (from `wine` being started to the
first line the relaunched application writes in fake_vesk_started.txt, which it writes before
anything else, less the updater's one-second pause); the floor of that update (floor_update: a
window with a bar, one URLDownloadToFileW, the SHA-256 through CNG, the move and ShellExecuteW,
timed to the same line); min_download (one URLDownloadToFileW of the same file); curl fetching it natively; the peak working set of the updater, the floor and
min_download (each started by peak_memory); and the relaunched application started on its
own. Medians over the rounds go in the table; the first run of each program in a fresh prefix
with no wineserver running is reported apart.
"""

import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from vesk_e2e import standin  # noqa: E402
from vesk_e2e.release import read_published  # noqa: E402
from vesk_e2e.polling import poll  # noqa: E402
from vesk_e2e.server import Response, ScriptedServer  # noqa: E402
from vesk_e2e.settings import Settings  # noqa: E402
from vesk_e2e.texts import APP_EXE, MARKER, RELEASE_PATH, STATEMENT_PATH, UPDATER_EXE, VERSION_PATH  # noqa: E402
from vesk_e2e.wine import WineSession  # noqa: E402

PAUSE_S = 1.0  # the updater's fixed pause at start-up
STEP_LIMIT = 120.0  # longest any one started program may take
KEEPALIVE_EXE = "bench_keepalive.exe"
FOLDER = "bench"  # C:\bench in the prefix


def bench_server(port, release, statement):
    """The three answers of an update, each with its Content-Length."""
    server = ScriptedServer(port)
    server.script(VERSION_PATH, Response(200, b"2.2.0", headers=[("Content-Type", "text/html")]))
    server.script(RELEASE_PATH, Response(200, release))
    server.script(STATEMENT_PATH, Response(200, statement))
    return server


def arrived(requests, path):
    """When the first request for `path` arrived, or None."""
    return next((r.arrived for r in requests if r.target == path), None)


def answered(requests, path):
    """When the answer to the first request for `path` had been handed to the socket, or None."""
    return next((r.answered for r in requests if r.target == path), None)


def windows(*parts):
    return "C:\\%s\\" % FOLDER + "\\".join(parts)


def started(folder, version):
    """Whether the stand-in `version` has written its first line in `folder`."""
    return any(line[0] == version for line in standin.starts(folder))


def key_values(text):
    return dict(re.findall(r"(\w+)=(\S+)", text))


def watch_update(updater, folder, deadline, copy=None):
    """When the relaunched 2.2.0 wrote its first line, the updater ended and the old copy (if
    any) ended, as time.monotonic() values, watched until `deadline`; an updater still running
    then is killed."""
    seen = {}
    while time.monotonic() < deadline:
        now = time.monotonic()
        if "copy_ended" not in seen and copy is not None and copy.poll() is not None:
            seen["copy_ended"] = now
        if "updater_ended" not in seen and updater.poll() is not None:
            seen["updater_ended"] = now
        if "relaunched" not in seen and started(folder, "2.2.0"):
            seen["relaunched"] = now
        if "relaunched" in seen and "updater_ended" in seen:
            break
        time.sleep(0.002)
    if "updater_ended" not in seen:
        updater.kill()
        updater.wait(10)
    return seen


def tree_tool(build, name):
    """A program of the x86_64 tree (Settings): the benchmark's own (bench/tools) or a test tool."""
    path = build.bench_tool(name) or build.tool(name)
    if not path:
        raise RuntimeError("%s is not built in %s" % (name, build.build_dir))
    return path


def start_keepalive(wine, root, standin_exe):
    """An idle process of another name, so Wine's own services stay up between runs the way
    the system's do on Windows; every measured program then finds them running."""
    folder = os.path.join(root, "keepalive")
    os.makedirs(folder, exist_ok=True)
    shutil.copyfile(standin_exe, os.path.join(folder, KEEPALIVE_EXE))
    process = wine.start(windows("keepalive", KEEPALIVE_EXE), ["600"], folder)
    if not poll(lambda: os.path.exists(os.path.join(folder, MARKER)), 60, 0.002):
        raise RuntimeError("the keep-alive process did not start")
    return process


def stop_keepalive(wine, process):
    if process is not None:
        wine.end_image(KEEPALIVE_EXE)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()


# ---------------------------------------------------------------------------------------
# The measurements


class Bench:
    def __init__(self, args):
        self.args = args
        self.build = Settings(build_dir=args.build_x64)
        self.release, self.signature = read_published(args.release)
        self.url = "http://127.0.0.1:%d%s" % (args.port, RELEASE_PATH)
        self.wine = WineSession.current()
        self.root = self.wine.drive_c(FOLDER)
        self.server = bench_server(args.port, self.release, self.signature)
        self.keepalive = None
        self.counter = 0

    def tool(self, name):
        return tree_tool(self.build, name)

    # -- set-up of one run ------------------------------------------------------------------

    def install_tools(self):
        folder = os.path.join(self.root, "tools")
        os.makedirs(folder, exist_ok=True)
        for name in ("min_download.exe", "floor_update.exe", "peak_memory.exe", "verify_speed.exe",
                     "min_silent.exe"):
            shutil.copyfile(self.tool(name), os.path.join(folder, name))

    def start_keepalive(self):
        self.keepalive = start_keepalive(self.wine, self.root, self.tool("fake_vesk.exe"))

    def stop_keepalive(self):
        stop_keepalive(self.wine, self.keepalive)
        self.keepalive = None

    def fresh_folder(self, kind):
        self.counter += 1
        name = "%s-%d" % (kind, self.counter)
        folder = os.path.join(self.root, name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        return name, folder

    def install_updater(self, running_copy):
        """An application folder: the updater beside the old version; optionally one copy of
        the old version running (the updater has to end it)."""
        name, folder = self.fresh_folder("update")
        shutil.copyfile(self.build.updater(), os.path.join(folder, UPDATER_EXE))
        shutil.copyfile(self.tool("fake_vesk.exe"), os.path.join(folder, APP_EXE))
        copy = None
        if running_copy:
            copy = self.wine.start(windows(name, APP_EXE), ["300"], folder)
            if not poll(lambda: started(folder, "1.0.0"), 60, 0.02):
                raise RuntimeError("the old copy did not start")
        return name, folder, copy

    def finish_update(self, folder, copy):
        """Waits for the relaunched application, checks the installed file, ends what runs."""
        relaunched = poll(lambda: started(folder, "2.2.0"), STEP_LIMIT, 0.01)
        self.wine.end_image(APP_EXE)
        if copy is not None:
            try:
                copy.wait(10)
            except subprocess.TimeoutExpired:
                copy.kill()
        if not relaunched:
            raise RuntimeError("the new version was not started in %s" % folder)
        with open(os.path.join(folder, APP_EXE), "rb") as f:
            if f.read() != self.release:
                raise RuntimeError("the installed file is not the release in %s" % folder)
        shutil.rmtree(folder, ignore_errors=True)

    # -- the runs ----------------------------------------------------------------------------

    def updater_time(self, running_copy):
        """The whole update, timed from outside, with its phases seen by the server."""
        name, folder, copy = self.install_updater(running_copy)
        self.server.take_requests()
        t0 = time.monotonic()
        updater = self.wine.start(windows(name, UPDATER_EXE), ["1.0.0", "VESK"], folder)
        seen = watch_update(updater, folder, t0 + STEP_LIMIT, copy)
        requests = self.server.take_requests()
        self.finish_update(folder, copy)
        if "relaunched" not in seen:
            raise RuntimeError("no relaunch within %.0f s" % STEP_LIMIT)
        rel = lambda t: None if t is None else t - t0  # noqa: E731
        result = {
            "whole_s": seen["relaunched"] - t0 - PAUSE_S,
            "version_request": rel(arrived(requests, VERSION_PATH)),
            "release_request": rel(arrived(requests, RELEASE_PATH)),
            "release_sent": rel(answered(requests, RELEASE_PATH)),
            "signature_request": rel(arrived(requests, STATEMENT_PATH)),
            "copy_ended": rel(seen.get("copy_ended")),
            "relaunched": rel(seen["relaunched"]),
            "updater_ended": rel(seen.get("updater_ended")),
        }
        return result

    def updater_memory(self, running_copy, installed="1.0.0"):
        """Peak working set of an update; with installed="2.2.0" the server names no newer
        version, so the updater shows its window, asks, and ends: what the window costs."""
        update = installed != "2.2.0"
        name, folder, copy = self.install_updater(running_copy and update)
        _, _, text = self.wine.run(windows("tools", "peak_memory.exe"),
                                   [windows(name, UPDATER_EXE), installed, "VESK"], folder, STEP_LIMIT)
        if update:
            self.finish_update(folder, copy)
        else:
            shutil.rmtree(folder, ignore_errors=True)
        values = key_values(text)
        if "peak_working_set" not in values:
            raise RuntimeError("peak_memory said: %r" % text)
        return values

    def min_download(self, memory=False):
        name, folder = self.fresh_folder("download")
        target = windows(name, "download.exe")
        args = [windows("tools", "min_download.exe"), self.url, target]
        if memory:
            args = [windows("tools", "peak_memory.exe")] + args
        self.server.take_requests()
        wall, code, text = self.wine.run(args[0], args[1:], folder, STEP_LIMIT)
        requests = self.server.take_requests()
        size = os.path.getsize(os.path.join(folder, "download.exe")) if os.path.exists(
            os.path.join(folder, "download.exe")) else -1
        shutil.rmtree(folder, ignore_errors=True)
        values = key_values(text)
        if size != len(self.release) or "elapsed_ms" not in values:
            raise RuntimeError("min_download failed (exit %r, %d bytes): %r" % (code, size, text))
        result = {"wall_s": wall, "call_s": float(values["elapsed_ms"]) / 1000.0}
        start, sent = arrived(requests, RELEASE_PATH), answered(requests, RELEASE_PATH)
        if start is not None and sent is not None:
            result["transfer_s"] = sent - start
        if memory:
            result.update(values)
        return result

    def floor(self, memory=False):
        """The floor of the design's whole update (bench/tools/floor_update.cpp) in a folder
        with the old version installed, timed as the updater is: to the new version's first
        line. With `memory`, started by peak_memory, and its peak working set instead."""
        name, folder = self.fresh_folder("floor")
        shutil.copyfile(self.tool("fake_vesk.exe"), os.path.join(folder, APP_EXE))
        args = [windows("tools", "floor_update.exe"), self.url, windows(name).rstrip("\\")]
        if memory:
            args = [windows("tools", "peak_memory.exe")] + args
            _, code, text = self.wine.run(args[0], args[1:], folder, STEP_LIMIT)
            self.finish_update(folder, None)
            values = key_values(text)
            if "peak_working_set" not in values:
                raise RuntimeError("peak_memory said: %r" % text)
            return values
        t0 = time.monotonic()
        program = self.wine.start(args[0], args[1:], folder)
        relaunched = poll(lambda: started(folder, "2.2.0"), STEP_LIMIT, 0.002)
        line = time.monotonic()
        try:
            program.wait(STEP_LIMIT)
        except subprocess.TimeoutExpired:
            program.kill()
        ended = time.monotonic()
        self.finish_update(folder, None)
        if not relaunched:
            raise RuntimeError("floor_update did not start the new version")
        return {"whole_s": line - t0, "exit_s": ended - t0}

    def curl(self):
        target = os.path.join(self.args.out, "curl-download.bin")
        started = time.monotonic()
        done = subprocess.run(["curl", "-s", "--noproxy", "*", "--max-time", "60", "-o", target, "-w",
                               "%{time_total}", self.url], capture_output=True, text=True, timeout=90)
        wall = time.monotonic() - started
        size = os.path.getsize(target) if os.path.exists(target) else -1
        os.remove(target) if os.path.exists(target) else None
        if done.returncode != 0 or size != len(self.release):
            raise RuntimeError("curl failed: %r" % done)
        return {"wall_s": wall, "total_s": float(done.stdout)}

    def relaunched_alone(self):
        """The new version started on its own (what the end of the update pays for it)."""
        name, folder = self.fresh_folder("app")
        with open(os.path.join(folder, APP_EXE), "wb") as f:
            f.write(self.release)
        _, _, text = self.wine.run(windows("tools", "peak_memory.exe"), [windows(name, APP_EXE), "0"], folder,
                                   STEP_LIMIT)
        shutil.rmtree(folder, ignore_errors=True)
        values = key_values(text)
        return float(values["elapsed_ms"]) / 1000.0

    # -- the silent path: no update due -------------------------------------------------------

    def silent_path(self):
        """The updater with the server's version installed: its pause, the version query, the
        window shown once and the end; wine start to exit, less the pause."""
        name, folder, _ = self.install_updater(False)
        wall, code, text = self.wine.run(windows(name, UPDATER_EXE), ["2.2.0", "VESK"], folder, STEP_LIMIT)
        self.server.take_requests()
        with open(os.path.join(folder, APP_EXE), "rb") as now, open(self.tool("fake_vesk.exe"), "rb") as old:
            installed = now.read() == old.read()
        shutil.rmtree(folder, ignore_errors=True)
        if code != 0 or not installed:
            raise RuntimeError("the silent path did not end cleanly (exit %r): %r" % (code, text))
        return wall - PAUSE_S

    def min_silent(self):
        """Its floor (bench/tools/min_silent.cpp), timed the same way."""
        name, folder = self.fresh_folder("silent")
        wall, code, text = self.wine.run(windows("tools", "min_silent.exe"), [str(self.args.port), VERSION_PATH],
                                         folder, STEP_LIMIT)
        self.server.take_requests()
        shutil.rmtree(folder, ignore_errors=True)
        if code != 0:
            raise RuntimeError("min_silent failed (exit %r): %r" % (code, text))
        return wall - PAUSE_S

    def silent_round(self):
        return {"silent_s": self.silent_path(), "min_silent_s": self.min_silent()}

    def verify_speed(self):
        name, folder = self.fresh_folder("verify")
        for suffix in ("", ".sig"):
            with open(os.path.join(folder, APP_EXE + suffix), "wb") as f:
                f.write(self.release if not suffix else self.signature)
        _, code, text = self.wine.run(windows("tools", "verify_speed.exe"),
                                      [windows(name, APP_EXE), windows(name, APP_EXE + ".sig"), "7"], folder,
                                      STEP_LIMIT)
        shutil.rmtree(folder, ignore_errors=True)
        lines = text.strip().splitlines()
        values = key_values(lines[-1] if lines else "")
        if code != 0 or "median_ms" not in values:
            raise RuntimeError("verify_speed failed (exit %r): %r" % (code, text))
        return values


# ---------------------------------------------------------------------------------------


def fresh_prefix(wine, pristine):
    """The prefix as wineboot left it, no wineserver running."""
    wine.end()
    shutil.rmtree(wine.prefix, ignore_errors=True)
    subprocess.run(["cp", "-a", pristine, wine.prefix], check=True, timeout=300)


def say(text):
    print(text, flush=True)


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-x64", required=True)
    parser.add_argument("--build-i686", required=True)
    parser.add_argument("--release", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--out", required=True)
    parser.add_argument("--work", required=True, help="scratch folder (the pristine prefix goes here)")
    parser.add_argument("--no-running-copy", action="store_true")
    parser.add_argument("--silent-only", action="store_true", help="only the silent path against its floor")
    args = parser.parse_args()
    args.runs = max(5, min(args.runs, 50))
    running_copy = not args.no_running_copy
    os.makedirs(args.out, exist_ok=True)

    bench = Bench(args)
    wine = bench.wine
    if args.silent_only:
        return guarded(lambda: measure_silent(bench, wine, args), bench.stop_keepalive, wine.end, bench.server.stop)
    return guarded(lambda: measure(bench, wine, args, running_copy), bench.stop_keepalive, wine.end,
                   bench.server.stop)


def guarded(measurement, *cleanups):
    """measurement()'s status (0 measured, 1 a target missed), 2 when it failed; the cleanups
    run either way, in order, and on SIGTERM too."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(130))
    try:
        return measurement()
    except Exception as error:  # noqa: BLE001 - 1 means a missed target, so a failure is 2
        import traceback
        traceback.print_exc()
        print("benchmark failed: %s" % error, file=sys.stderr)
        return 2
    finally:
        for cleanup in cleanups:
            cleanup()


def measure(bench, wine, args, running_copy):
    # A fresh prefix, kept aside so each program's first run starts from the same state.
    pristine = os.path.join(args.work, "pristine-prefix")
    shutil.rmtree(wine.prefix, ignore_errors=True)
    booted = time.monotonic()
    wine.make_prefix()
    wine.end(wait=True)
    wineboot_s = time.monotonic() - booted
    subprocess.run(["cp", "-a", wine.prefix, pristine], check=True, timeout=300)
    say("prefix made by wineboot -i in %.1f s" % wineboot_s)

    first = {}
    fresh_prefix(wine, pristine)
    bench.install_tools()
    first["updater"] = bench.updater_time(running_copy=False)
    say("first run, updater: %.2f s (less the pause)" % first["updater"]["whole_s"])
    fresh_prefix(wine, pristine)
    bench.install_tools()
    first["min_download"] = bench.min_download()
    say("first run, min_download: %.2f s wall, %.2f s in the call"
        % (first["min_download"]["wall_s"], first["min_download"]["call_s"]))

    # Warm: a persistent server, Wine's services kept up, one untimed round of everything.
    wine.keep_server()
    bench.start_keepalive()
    bench.updater_time(running_copy)
    bench.updater_memory(running_copy)
    bench.min_download()
    bench.min_download(memory=True)
    bench.floor()
    bench.floor(memory=True)
    bench.curl()
    bench.relaunched_alone()
    bench.silent_round()
    say("warmed up")

    rounds = []
    for n in range(args.runs):
        r = {
            "updater": bench.updater_time(running_copy),
            "min_download": bench.min_download(),
            "floor": bench.floor(),
            "curl": bench.curl(),
            "updater_memory": bench.updater_memory(running_copy),
            "min_download_memory": bench.min_download(memory=True),
            "floor_memory": bench.floor(memory=True),
            "updater_no_update_memory": bench.updater_memory(False, installed="2.2.0"),
            "relaunched_alone_s": bench.relaunched_alone(),
            "silent": bench.silent_round(),
        }
        rounds.append(r)
        say("round %d: update %.2f s, floor %.2f s, min_download %.2f s wall (%.2f s call), curl %.3f s, "
            "peak %.1f / floor %.1f / %.1f MiB"
            % (n + 1, r["updater"]["whole_s"], r["floor"]["whole_s"], r["min_download"]["wall_s"],
               r["min_download"]["call_s"], r["curl"]["wall_s"],
               int(r["updater_memory"]["peak_working_set"]) / 2**20,
               int(r["floor_memory"]["peak_working_set"]) / 2**20,
               int(r["min_download_memory"]["peak_working_set"]) / 2**20))
    verify = bench.verify_speed()

    sizes = {}
    for arch, tree in (("x86_64", args.build_x64), ("i686", args.build_i686)):
        path = os.path.join(tree, "src", "app", UPDATER_EXE)
        sizes[arch] = os.path.getsize(path) if os.path.exists(path) else None

    report = {"first": first, "rounds": rounds, "verify": verify, "sizes": sizes,
              "release_bytes": len(bench.release), "running_copy": running_copy}
    with open(os.path.join(args.out, "bench.json"), "w") as f:
        json.dump(report, f, indent=1)
    table = render(report) + render_silent([r["silent"] for r in rounds])
    with open(os.path.join(args.out, "bench.txt"), "w") as f:
        f.write(table)
    print(table, flush=True)
    return 0 if report_ok(report) and silent_ok([r["silent"] for r in rounds]) else 1


def best(values):
    values = [v for v in values if v is not None]
    return min(values) if values else None


def summary(report, median=median):
    """Each figure over the rounds, by `median` (or any other aggregate, e.g. best)."""
    rounds = report["rounds"]
    u = [r["updater"] for r in rounds]
    s = {
        "whole": median([x["whole_s"] for x in u]),
        "min_wall": median([r["min_download"]["wall_s"] for r in rounds]),
        "min_call": median([r["min_download"]["call_s"] for r in rounds]),
        "min_transfer": median([r["min_download"].get("transfer_s") for r in rounds]),
        "floor": median([r["floor"]["whole_s"] for r in rounds]),
        "floor_exit": median([r["floor"]["exit_s"] for r in rounds]),
        "peak_floor": median([int(r["floor_memory"]["peak_working_set"]) for r in rounds]),
        "floor_ratio": median([r["updater"]["whole_s"] / r["floor"]["whole_s"] for r in rounds]),
        "curl_wall": median([r["curl"]["wall_s"] for r in rounds]),
        "curl_total": median([r["curl"]["total_s"] for r in rounds]),
        "peak_updater": median([int(r["updater_memory"]["peak_working_set"]) for r in rounds]),
        "peak_min": median([int(r["min_download_memory"]["peak_working_set"]) for r in rounds]),
        "peak_no_update": median([int(r["updater_no_update_memory"]["peak_working_set"]) for r in rounds]),
        "alone": median([r["relaunched_alone_s"] for r in rounds]),
        # Paired within each round, so a load that comes and goes cancels out better.
        "ratio": median([r["updater"]["whole_s"] / r["min_download"]["wall_s"] for r in rounds]),
    }

    def phase(a, b):
        return median([(x[b] - x[a]) if x.get(a) is not None and x.get(b) is not None else None for x in u])

    s["ph_start"] = median([x["version_request"] - PAUSE_S if x.get("version_request") is not None else None
                            for x in u])
    # The statement ("signature") comes first, then the release; its check and the cache purge
    # sit between the two requests.
    s["ph_to_sig"] = phase("version_request", "signature_request")
    s["ph_sig_to_release"] = phase("signature_request", "release_request")
    s["ph_transfer"] = phase("release_request", "release_sent")
    s["ph_sent_to_copy_end"] = phase("release_sent", "copy_ended")
    s["ph_copy_end_to_line"] = phase("copy_ended", "relaunched")
    s["ph_sent_to_line"] = phase("release_sent", "relaunched")
    s["ph_line_to_exit"] = phase("relaunched", "updater_ended")
    return s


# The targets: the whole update against the floor of the design's whole update (floor_update:
# the same window, download, hash, move and start with nothing else), its peak working set
# near the floor's, and both executables' sizes.
FLOOR_RATIO = 0.85
FLOOR_MEMORY = 2 * 2**20
SIZE_LIMIT = 480 * 1024


def report_ok(report):
    s = summary(report)
    sizes = [v for v in report["sizes"].values() if v is not None]
    return (s["whole"] <= FLOOR_RATIO * s["floor"] and s["peak_updater"] - s["peak_floor"] <= FLOOR_MEMORY
            and all(v < SIZE_LIMIT for v in sizes))


def render(report):
    s, b = summary(report), summary(report, best)
    n = len(report["rounds"])
    mib = report["release_bytes"] / 2**20
    first = report["first"]
    v = report["verify"]
    lines = []
    add = lines.append

    def t(key):  # a time: median, and the best round beside it
        if s[key] is None:
            return "—"
        return "%.3f s (best %.3f)" % (s[key], b[key])

    def m(x):
        return "—" if x is None else "%.1f MiB" % (x / 2**20)

    def verdict(ok):
        return "met" if ok else "MISSED"

    time_ok = s["whole"] <= FLOOR_RATIO * s["floor"]
    extra = s["peak_updater"] - s["peak_floor"]
    add("")
    add("Benchmark: %.0f MiB signed release on 127.0.0.1, medians of %d rounds%s"
        % (mib, n, "; one old copy running during each update" if report["running_copy"] else ""))
    add("")
    add("| measurement | median | target |")
    add("| --- | --- | --- |")
    add("| updater, whole update (start to the relaunched app's first line, less the 1 s pause) | %s | "
        "<= %.2f x floor: %.2f x (of the best rounds %.2f x, per round %.2f x), %s |"
        % (t("whole"), FLOOR_RATIO, s["whole"] / s["floor"], b["whole"] / b["floor"], s["floor_ratio"],
           verdict(time_ok)))
    add("| floor: window and bar, URLDownloadToFileW, CNG SHA-256, move, ShellExecuteW (to the new line) | %s "
        "| to its exit: %.3f s |" % (t("floor"), s["floor_exit"]))
    add("| min_download, whole program (wine start to exit) | %s | updater / it: %.2f x |"
        % (t("min_wall"), s["whole"] / s["min_wall"]))
    add("| min_download, the URLDownloadToFileW call alone | %s | updater / call: %.2f x |"
        % (t("min_call"), s["whole"] / s["min_call"]))
    add("| curl, native, wall (curl's own time_total: %.3f s) | %s | |" % (s["curl_total"], t("curl_wall")))
    add("| peak working set, updater (the update above) | %s | <= floor + 2 MiB: %+.1f MiB, %s |"
        % (m(s["peak_updater"]), extra / 2**20, verdict(extra <= FLOOR_MEMORY)))
    add("| peak working set, floor | %s | |" % m(s["peak_floor"]))
    add("| peak working set, min_download | %s | |" % m(s["peak_min"]))
    add("| peak working set, updater with nothing to update (window and version query only) | %s | |"
        % m(s["peak_no_update"]))
    for arch in ("x86_64", "i686"):
        size = report["sizes"].get(arch)
        add("| CorvexaVESKUpdate.exe %s, release, stripped | %s | < %d KiB: %s |"
            % (arch, "—" if size is None else "%d bytes (%.0f KiB)" % (size, size / 1024), SIZE_LIMIT // 1024,
               "—" if size is None else verdict(size < SIZE_LIMIT)))
    add("| verification: VerifyReleaseFile on the %.0f MiB file | %s ms = %s MiB/s | first pass %s ms |"
        % (mib, v["median_ms"], v["median_mib_s"], v["first_ms"]))
    add("")
    add("Where the updater's time goes (from the server's and the marker file's timestamps):")
    add("")
    add("| phase | median |")
    add("| --- | --- |")
    add("| wine start, window (pause excluded) to the version request | %s |" % t("ph_start"))
    add("| version answer to the statement request (worker thread) | %s |" % t("ph_to_sig"))
    add("| statement request to the release request (its fetch and check, the cache purge, the file created) | %s |"
        % t("ph_sig_to_release"))
    add("| release transfer, as the server sent it | %s |" % t("ph_transfer"))
    add("| the same transfer to min_download | %s |" % t("min_transfer"))
    if report["running_copy"]:
        add("| release sent to the old copy's end (the last bytes, the check, the flush, termination) | %s |"
            % t("ph_sent_to_copy_end"))
        add("| old copy's end to the new line (replace, ShellExecuteW, the app's start-up) | %s |"
            % t("ph_copy_end_to_line"))
    add("| release sent to the new line (all of the end) | %s |" % t("ph_sent_to_line"))
    add("| verification alone (verify_speed, median pass) | %.3f s |" % (float(v["median_ms"]) / 1000))
    add("| the new version started on its own from a console (start to exit) | %s |" % t("alone"))
    add("| the new line to the updater's own exit (not counted) | %s |" % t("ph_line_to_exit"))
    add("")
    add("First run in a fresh prefix with no wineserver running (not in the medians): updater %.3f s "
        "(no running copy), min_download %.3f s wall / %.3f s in the call."
        % (first["updater"]["whole_s"], first["min_download"]["wall_s"], first["min_download"]["call_s"]))
    add("")
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------------------------------
# The silent path: the updater when no update is due against min_silent, both less the pause.

SILENT_TARGET = 1.02  # at most this many times the floor


def silent_summary(rounds, aggregate=median):
    return {"silent": aggregate([r["silent_s"] for r in rounds]),
            "floor": aggregate([r["min_silent_s"] for r in rounds]),
            # Paired within each round, so a load that comes and goes cancels out better.
            "ratio": aggregate([r["silent_s"] / r["min_silent_s"] for r in rounds])}


def silent_ok(rounds):
    return silent_summary(rounds)["ratio"] <= SILENT_TARGET


def render_silent(rounds):
    s, b = silent_summary(rounds), silent_summary(rounds, best)
    return "\n".join([
        "The silent path (no update due: the pause, the version query, the window shown once, the end), "
        "medians of %d rounds (best beside), wine start to exit less the 1 s pause:" % len(rounds),
        "",
        "| measurement | median | target |",
        "| --- | --- | --- |",
        "| updater, no update due | %.3f s (best %.3f) | <= %.2f x min_silent: %.3f x per round (best %.3f x), %s |"
        % (s["silent"], b["silent"], SILENT_TARGET, s["ratio"], b["ratio"],
           "met" if s["ratio"] <= SILENT_TARGET else "MISSED"),
        "| min_silent: pause, one GET over Winsock, a window shown once | %.3f s (best %.3f) | |"
        % (s["floor"], b["floor"]),
        "",
    ]) + "\n"


def measure_silent(bench, wine, args):
    """Only the silent path against its floor: a fresh prefix, warmed as measure() warms it."""
    shutil.rmtree(wine.prefix, ignore_errors=True)
    wine.make_prefix()
    bench.install_tools()
    wine.keep_server()
    bench.start_keepalive()
    bench.silent_round()
    say("warmed up")
    rounds = []
    for n in range(args.runs):
        rounds.append(bench.silent_round())
        say("round %d: silent path %.3f s, min_silent %.3f s" % (n + 1, rounds[-1]["silent_s"],
                                                                  rounds[-1]["min_silent_s"]))
    with open(os.path.join(args.out, "bench-silent.json"), "w") as f:
        json.dump({"rounds": rounds}, f, indent=1)
    table = render_silent(rounds)
    with open(os.path.join(args.out, "bench-silent.txt"), "w") as f:
        f.write(table)
    print(table, flush=True)
    return 0 if silent_ok(rounds) else 1


if __name__ == "__main__":
    sys.exit(main())
