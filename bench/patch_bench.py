#!/usr/bin/env python3
"""What a patch saves: the updater's whole update over a slow link, with and without a patch
(run by bench/run.sh with BENCH_PATCH=1).

  patch_bench.py --build-x64 DIR --cases DIR --port PORT --work DIR --out DIR [--runs N]
                 [--links "5:50 20:50"]

--cases DIR holds one folder per case, each with old.exe (the installed version, the stand-in
1.0.0 carrying a large program's bytes after its last section), new.exe (the release, the
stand-in 2.2.0 the same way), about.txt (one line saying what the pair is) and site/, where
tools/release/publish-release.sh published old.exe as 1.0.0 and then new.exe as 2.2.0, so its
public/atualizacoes/ has the statement, sha256/<hex>.exe and the patch delta/<old>-<new>.bsdiff
under the names the updater asks for.

The server here is a link, not a web server: every answer waits DELAY ms after its request
before its first byte, then goes out at RATE Mbit/s, head included, paced against the clock in
16 KiB pieces (Connection: close, as the harness's server does). Each round, for each link, the
updater updates a folder with old.exe installed twice: once with the patch served ("patch"),
once with the patch address answered by the release's own bytes, as the kit's servers do where
no patch was made ("whole"). Timed as bench.py times the whole update: from `wine` being started
to the relaunched 2.2.0's first line, and to the updater's exit, both less the 1 s pause. The
bytes are what the server sent. No old copy runs during the update.
"""

import argparse
import json
import os
import posixpath
import shutil
import socket
import socketserver
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bench import FOLDER, PAUSE_S, guarded, say, start_keepalive, stop_keepalive, tree_tool, watch_update, windows  # noqa: E402
from vesk_e2e.settings import Settings  # noqa: E402
from vesk_e2e.texts import APP_EXE, UPDATER_EXE, VERSION_PATH  # noqa: E402
from vesk_e2e.wine import WineSession  # noqa: E402

PIECE = 16 * 1024
READ_TIMEOUT = 10.0
LONGEST_ANSWER = 300.0  # no answer is paced for longer than this
RELEASES = "/atualizacoes/"
GOAL_FRACTION = 0.1  # a fix's update in at most this part of the whole file's
SIZE_GOALS = {"x86_64": 400 * 1024, "i686": 480 * 1024}


# ---------------------------------------------------------------------------------------
# The link: a server on 127.0.0.1 that paces what it sends and delays its first byte.


class Link:
    def __init__(self, port, site):
        self.public = os.path.join(site, "public")
        self.rate = 5e6 / 8  # bytes a second
        self.delay = 0.05
        self.patches = True
        self.version = b"2.2.0"
        self.lock = threading.Lock()
        self.log = []
        self.stopping = threading.Event()
        owner = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                owner.handle(self.request)

        class Server(socketserver.ThreadingTCPServer):
            allow_reuse_address = True
            daemon_threads = True
            block_on_close = False

            def handle_error(self, request, client_address):
                pass

        self.server = Server(("127.0.0.1", port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1},
                                       daemon=True)
        self.thread.start()

    def stop(self):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)

    def take(self):
        with self.lock:
            taken, self.log = self.log, []
            return taken

    def file(self, relative):
        """The bytes of public/atualizacoes/RELATIVE, or None (no way out of that folder)."""
        clean = posixpath.normpath(relative)
        if clean.startswith(("/", "..")) or "\0" in clean:
            return None
        path = os.path.join(self.public, "atualizacoes", clean)
        if not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def body_for(self, target):
        if target == VERSION_PATH:
            return 200, self.version, "text/html"
        if not target.startswith(RELEASES):
            return 404, b"not found", "text/html"
        relative = target[len(RELEASES):].split("?", 1)[0]
        data = None if relative.startswith("delta/") and not self.patches else self.file(relative)
        if data is None and relative.startswith("delta/") and relative.endswith(".bsdiff"):
            # Where no patch was made, the kit answers with the release itself.
            new = relative[len("delta/"):-len(".bsdiff")].split("-")[-1]
            data = self.file("sha256/%s.exe" % new)
        if data is None:
            return 404, b"not found", "text/html"
        return 200, data, "application/octet-stream"

    def handle(self, conn):
        conn.settimeout(READ_TIMEOUT)
        head = b""
        try:
            while b"\r\n\r\n" not in head and len(head) < 65536:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                head += chunk
        except OSError:
            return
        arrived = time.monotonic()
        line = head.split(b"\r\n", 1)[0].decode("latin-1").split(" ")
        target = line[1] if len(line) > 1 else ""
        status, body, kind = self.body_for(target)
        answer = ("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
                  % (status, "OK" if status == 200 else "Not Found", kind, len(body))).encode("latin-1") + body
        record = {"target": target, "status": status, "body": len(body), "sent": 0, "arrived": arrived,
                  "answered": None}
        with self.lock:
            self.log.append(record)
        rate, delay = self.rate, self.delay
        if self.stopping.wait(delay):
            return
        begun = time.monotonic()
        view = memoryview(answer)
        try:
            for start in range(0, len(view), PIECE):
                due = begun + start / rate
                wait = due - time.monotonic()
                if wait > 0 and self.stopping.wait(wait):
                    return
                if time.monotonic() - begun > LONGEST_ANSWER:
                    return
                conn.sendall(view[start:start + PIECE])
                record["sent"] = min(start + PIECE, len(view))
            # The last piece leaves at the link's pace too.
            wait = begun + len(view) / rate - time.monotonic()
            if wait > 0:
                self.stopping.wait(wait)
        except OSError:
            return
        finally:
            record["answered"] = time.monotonic()


# ---------------------------------------------------------------------------------------
# The runs


class PatchBench:
    def __init__(self, args, case_names):
        self.args = args
        self.build = Settings(build_dir=args.build_x64)
        self.wine = WineSession.current()
        self.root = self.wine.drive_c(FOLDER)
        self.cases = {}
        for name in case_names:
            folder = os.path.join(args.cases, name)
            with open(os.path.join(folder, "new.exe"), "rb") as f:
                new = f.read()
            with open(os.path.join(folder, "about.txt")) as f:
                about = f.read().strip()
            deltas = os.path.join(folder, "site", "public", "atualizacoes", "delta")
            patches = [os.path.join(deltas, p) for p in os.listdir(deltas)] if os.path.isdir(deltas) else []
            self.cases[name] = {"folder": folder, "new": new, "old": os.path.join(folder, "old.exe"),
                                "about": about, "old_bytes": os.path.getsize(os.path.join(folder, "old.exe")),
                                "patch_bytes": max((os.path.getsize(p) for p in patches), default=None)}
        self.link = None
        self.keepalive = None
        self.counter = 0

    def stop_link(self):
        if self.link is not None:
            self.link.stop()
            self.link = None

    def serve(self, case):
        self.stop_link()
        self.link = Link(self.args.port, os.path.join(self.cases[case]["folder"], "site"))

    def start_keepalive(self):
        self.keepalive = start_keepalive(self.wine, self.root, tree_tool(self.build, "fake_vesk.exe"))

    def stop_keepalive(self):
        stop_keepalive(self.wine, self.keepalive)
        self.keepalive = None

    def update(self, case, mbit, delay_ms, patches):
        """One whole update of `case` over the link; its times, requests and bytes."""
        c = self.cases[case]
        self.link.rate, self.link.delay, self.link.patches = mbit * 1e6 / 8, delay_ms / 1000.0, patches
        self.counter += 1
        name = "patch-%d" % self.counter
        folder = os.path.join(self.root, name)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        shutil.copyfile(self.build.updater(), os.path.join(folder, UPDATER_EXE))
        shutil.copyfile(c["old"], os.path.join(folder, APP_EXE))
        # Bounded by what the whole file takes on this link, with room for a loaded machine.
        limit = 120.0 + 3 * len(c["new"]) / self.link.rate
        self.link.take()
        t0 = time.monotonic()
        updater = self.wine.start(windows(name, UPDATER_EXE), ["1.0.0", "VESK"], folder)
        seen = watch_update(updater, folder, t0 + limit)
        self.wine.end_image(APP_EXE)
        requests = self.link.take()
        with open(os.path.join(folder, APP_EXE), "rb") as f:
            installed = f.read() == c["new"]
        shutil.rmtree(folder, ignore_errors=True)
        if "relaunched" not in seen or not installed:
            raise RuntimeError("%s over %g Mbit/s (%s): %s; requests %r" % (
                case, mbit, "patch" if patches else "whole",
                "the release is not installed" if "relaunched" in seen else "no relaunch within %.0f s" % limit,
                [(r["target"], r["status"], r["body"]) for r in requests]))
        patched = any(r["target"].startswith(RELEASES + "delta/") and r["body"] < len(c["new"]) for r in requests)
        if patched != patches:
            raise RuntimeError("%s: expected the update %s a patch, requests %r" % (
                case, "with" if patches else "without", [(r["target"], r["status"], r["body"]) for r in requests]))
        return {"whole_s": seen["relaunched"] - t0 - PAUSE_S,
                "end_s": seen["updater_ended"] - t0 - PAUSE_S if "updater_ended" in seen else None,
                "bytes": sum(r["sent"] for r in requests),
                "requests": [{"target": r["target"], "status": r["status"], "body": r["body"],
                              "arrived_s": r["arrived"] - t0 - PAUSE_S,
                              "answered_s": None if r["answered"] is None else r["answered"] - t0 - PAUSE_S}
                             for r in requests]}


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def render(bench, report):
    lines = []
    add = lines.append
    add("")
    add("What a patch saves: the whole update (wine start to the new version's first line, less the 1 s "
        "pause), medians of %d rounds; the updater's exit in brackets" % report["runs"])
    add("")
    for case, c in bench.cases.items():
        new = len(c["new"])
        patch = c["patch_bytes"]
        add("%s: %s" % (case, c["about"]))
        add("")
        add("- release %d bytes (%.1f MiB), installed %d bytes; patch %s" % (
            new, new / 2**20, c["old_bytes"],
            "none published" if patch is None else "%d bytes = %.2f %% of the release" % (patch, 100.0 * patch / new)))
        add("")
        add("| link | with the patch | whole file | patch / whole | bytes sent, patch / whole | "
            "fix in <= 1/10 of the whole file's time |")
        add("| --- | --- | --- | --- | --- | --- |")
        for link in report["links"]:
            key = "%s@%g:%g" % (case, link[0], link[1])
            p, w = report["results"][key]["patch"], report["results"][key]["whole"]
            pt, wt = median([r["whole_s"] for r in p]), median([r["whole_s"] for r in w])
            pe, we = median([r["end_s"] for r in p]), median([r["end_s"] for r in w])
            pb, wb = median([r["bytes"] for r in p]), median([r["bytes"] for r in w])

            def show(t, e):
                return "%.3f s (%s)" % (t, "—" if e is None else "%.3f s" % e)

            add("| %g Mbit/s, %g ms | %s | %s | %.3f | %d / %d | %s |" % (
                link[0], link[1], show(pt, pe), show(wt, we), pt / wt, pb, wb,
                ("met" if pt <= GOAL_FRACTION * wt else "MISSED") if case.startswith("fix") else "— (not a fix)"))
        add("")
    for arch, size in report["sizes"].items():
        if size is not None:
            add("CorvexaVESKUpdate.exe %s: %d bytes (%.1f KiB), goal < %d KiB: %s" % (
                arch, size, size / 1024, SIZE_GOALS[arch] // 1024, "met" if size < SIZE_GOALS[arch] else "MISSED"))
    add("")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-x64", required=True)
    parser.add_argument("--build-i686", default="")
    parser.add_argument("--cases", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--links", default="5:50 20:50", help="MBIT:DELAY_MS pairs")
    parser.add_argument("--out", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    args.runs = max(1, min(args.runs, 20))
    links = [tuple(float(x) for x in pair.split(":")) for pair in args.links.split()][:4]
    os.makedirs(args.out, exist_ok=True)
    names = sorted(n for n in os.listdir(args.cases) if os.path.isfile(os.path.join(args.cases, n, "new.exe")))
    if not names:
        print("no cases in %s" % args.cases, file=sys.stderr)
        return 2

    bench = PatchBench(args, names)
    wine = bench.wine
    return guarded(lambda: measure(bench, wine, args, names, links), bench.stop_keepalive, wine.end,
                   bench.stop_link)


def measure(bench, wine, args, names, links):
    shutil.rmtree(wine.prefix, ignore_errors=True)
    wine.make_prefix()
    wine.keep_server()
    bench.start_keepalive()
    results = {}
    for case in names:
        bench.serve(case)
        bench.update(case, 20, 50, True)  # untimed: the first update of a case warms its files
        for n in range(args.runs):
            for mbit, delay in links:
                key = "%s@%g:%g" % (case, mbit, delay)
                slot = results.setdefault(key, {"patch": [], "whole": []})
                # Alternating which goes first, so a load that comes and goes hits both.
                order = (True, False) if n % 2 == 0 else (False, True)
                for patches in order:
                    r = bench.update(case, mbit, delay, patches)
                    slot["patch" if patches else "whole"].append(r)
                    say("%s, %g Mbit/s, round %d, %s: %.3f s to the new line, %d bytes"
                        % (case, mbit, n + 1, "patch" if patches else "whole", r["whole_s"], r["bytes"]))
    sizes = {}
    for arch, tree in (("x86_64", args.build_x64), ("i686", args.build_i686)):
        path = os.path.join(tree, "src", "app", UPDATER_EXE) if tree else ""
        sizes[arch] = os.path.getsize(path) if path and os.path.exists(path) else None
    report = {"runs": args.runs, "links": links, "results": results, "sizes": sizes,
              "cases": {k: {kk: v for kk, v in c.items() if kk != "new"} | {"new_bytes": len(c["new"])}
                        for k, c in bench.cases.items()}}
    with open(os.path.join(args.out, "bench-patch.json"), "w") as f:
        json.dump(report, f, indent=1)
    table = render(bench, report)
    with open(os.path.join(args.out, "bench-patch.txt"), "w") as f:
        f.write(table)
    print(table, flush=True)
    return 0

if __name__ == "__main__":
    sys.exit(main())
