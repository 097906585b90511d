#!/usr/bin/env python3
"""The herd benchmark's driver (bench/herd/run.sh starts it): the kit's site behind each origin
(Apache with mod_php, nginx with PHP-FPM), alone and behind Varnish, loaded by herd_client's
native updater threads, with a second release published in the middle of the herd.

Everything binds 127.0.0.1; every server is ended by its own pid; every load has a count and a
time bound (herd_client's), every wait here a time bound, and run.sh bounds the whole run."""

import argparse
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from vesk_e2e import webserver  # noqa: E402  the kit's servers as the end-to-end tests run them

ORIGINS = {"apache": webserver.StockWebServer, "nginx": webserver.NginxServer}
RELEASE_PATH = re.compile(r"^GET (/atualizacoes/(?:corvexa_vesk\.exe|sha256/[0-9a-f]{64}\.exe|delta/[0-9a-f-]+\.bsdiff)) ")


def releases_sent(entries, sizes):
    """What the origin sent of each release address, from its log entries: {path: {status: n,
    "bytes": bytes put on the wire (%O, $bytes_sent), "full": 200s that carried a whole release}}."""
    sent = {}
    for entry in entries:
        match = RELEASE_PATH.match(entry.request)
        if not match:
            continue
        row = sent.setdefault(match.group(1), {"bytes": 0, "full": 0})
        row[entry.status] = row.get(entry.status, 0) + 1
        row["bytes"] += entry.sent
        if entry.status == "200" and entry.body >= min(sizes):
            row["full"] += 1
    return sent


def edge_stats(edge):
    """Varnish's own counters: hits, misses, fetches from the origin."""
    try:
        out = subprocess.run(["varnishstat", "-n", os.path.join(edge.root, "work"), "-1", "-j"],
                             capture_output=True, text=True, timeout=20).stdout
        counters = json.loads(out)
        counters = counters.get("counters", counters)
        pick = ("MAIN.cache_hit", "MAIN.cache_miss", "MAIN.cache_hitpass", "MAIN.cache_hitmiss",
                "MAIN.backend_req", "MAIN.busy_sleep", "MAIN.client_req")
        return {k.split(".", 1)[1]: counters[k]["value"] for k in pick if k in counters}
    except (OSError, ValueError, subprocess.TimeoutExpired):
        return {}


def client(args, *argv, timeout):
    result = subprocess.run([args.client] + list(argv), capture_output=True, text=True, timeout=timeout)
    if result.returncode != 0:
        raise RuntimeError("herd_client %s failed: %s" % (argv[0], result.stderr.strip()))
    return json.loads(result.stdout)


def publish(site, version, release_dir, log):
    started = time.monotonic()
    with open(log, "ab") as out:
        subprocess.run(["bash", os.path.join(ROOT, "tools", "release", "publish-release.sh"), "--site", site, version,
                        os.path.join(release_dir, "corvexa_vesk.exe"), os.path.join(release_dir, "corvexa_vesk.exe.sig")],
                       stdout=out, stderr=subprocess.STDOUT, check=True, timeout=120)
    webserver.readable_by_workers(site)
    return time.monotonic() - started


def measure(args, kind, with_edge, work, port):
    """One origin kind, alone or behind the edge: the version load at each concurrency, the
    origin's concurrent downloads (alone only), then the herd with the publication."""
    scratch = tempfile.mkdtemp(prefix="herd-%s-%s." % (kind, "edge" if with_edge else "alone"), dir=work)
    os.chmod(scratch, 0o755)  # the servers' workers (www-data, nobody) read the site in it
    site = os.path.join(scratch, "site")
    publish(site, args.first_version, args.first, os.path.join(scratch, "publish.log"))
    origin = ORIGINS[kind](port, site)
    edge = webserver.VarnishEdge(port + 10, origin) if with_edge else None
    row = {"origin": kind, "edge": bool(with_edge)}
    try:
        origin.start()
        if edge:
            edge.start()
        front = "127.0.0.1:%d" % (edge.port if edge else origin.port)
        row["versions"] = {}
        for clients in args.concurrency:
            client(args, "versions", "--server", front, "--clients", str(clients), "--seconds", str(args.version_seconds),
                   "--requests", "2000", timeout=60)  # warm-up, untimed
            row["versions"][str(clients)] = client(
                args, "versions", "--server", front, "--clients", str(clients), "--seconds", str(args.version_seconds),
                "--requests", str(args.version_requests), timeout=args.version_seconds + 120)
        if not edge:
            # The content-addressed name where the publication placed it, else the fixed one.
            target = "/atualizacoes/sha256/%s.exe" % args.digests[0]
            if not os.path.exists(os.path.join(site, "public") + target):
                target = "/atualizacoes/corvexa_vesk.exe"
            row["downloads"] = client(args, "downloads", "--server", front, "--clients", str(args.download_clients),
                                      "--target", target, "--size", str(args.sizes[0]), timeout=300)
            row["downloads"]["target"] = target
        since = len(origin.log_entries())
        before = edge_stats(edge) if edge else {}
        runs = int(args.herd_seconds * 1000 / args.interval_ms) + 2
        herd = subprocess.Popen([args.client, "updates", "--server", front, "--clients", str(args.herd_clients),
                                 "--keys", args.keys, "--installed", "1.0.0", "--installed-file", args.installed_file,
                                 "--release", args.releases[0], "--release", args.releases[1],
                                 "--seconds", str(args.herd_seconds), "--runs", str(runs),
                                 "--interval-ms", str(args.interval_ms)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            time.sleep(args.publish_at)
            row["publish_at_s"] = args.publish_at
            row["publish_took_s"] = round(publish(site, args.second_version, args.second,
                                                  os.path.join(scratch, "publish.log")), 3)
            out, err = herd.communicate(timeout=args.herd_seconds + 300)
        finally:
            if herd.poll() is None:
                herd.kill()
                herd.wait(10)
        if herd.returncode != 0:
            raise RuntimeError("herd_client updates failed: " + err.strip())
        row["herd"] = json.loads(out)
        time.sleep(1)  # the origin's last log lines
        row["origin_sent"] = releases_sent(origin.log_entries()[since:], args.sizes)
        if edge:
            after = edge_stats(edge)
            row["edge_stats"] = {k: after[k] - before.get(k, 0) for k in after}
    finally:
        if edge:
            edge.stop()
        origin.stop()  # its scratch folder too; the site is ours
    if not args.keep:
        shutil.rmtree(scratch, ignore_errors=True)
    return row


def refusals(herd):
    return sum(n for verdict, n in herd["verdicts"].items() if verdict.startswith("refused"))


def full_copies(row):
    return sum(r["full"] for r in row["origin_sent"].values())


def copies_by_release(row):
    """Full copies the origin sent of each release, by its digest (the patch address's new one);
    the fixed name apart, since its bytes change with the publication."""
    copies = {}
    for path, sent in row["origin_sent"].items():
        hexes = re.findall(r"[0-9a-f]{64}", path)
        key = hexes[-1][:12] if hexes else os.path.basename(path)
        copies[key] = copies.get(key, 0) + sent["full"]
    return copies


def last_install(row):
    """Seconds into the herd of the last start that would install."""
    seconds = [s for s, verdict, _ in row["herd"]["per_second"] if verdict == "would install"]
    return max(seconds) if seconds else None


def patches_sent(row):
    return sum(r.get("200", 0) - r["full"] for path, r in row["origin_sent"].items() if "/delta/" in path)


def table(rows, args):
    out = []
    add = out.append
    add("Herd of %d updater clients (each starts every %.1f s for %d s; release %s bytes; second release "
        "published at %d s), version load for %d s at each concurrency." % (
            args.herd_clients, args.interval_ms / 1000, args.herd_seconds, args.sizes[0], args.publish_at,
            args.version_seconds))
    add("")
    head = "| origin | edge | " + " | ".join("answers/s @%d | p50/p99 ms @%d" % (c, c) for c in args.concurrency) + \
        " | origin full copies (+ patches) / delivered | verdicts |"
    add(head)
    add("|" + " --- |" * (head.count("|") - 1))
    for row in rows:
        cells = [row["origin"], "varnish" if row["edge"] else "none"]
        for c in args.concurrency:
            v = row["versions"][str(c)]
            cells.append("%.0f%s" % (v["answers_per_second"], " (%d failed)" % v["failed"] if v["failed"] else ""))
            cells.append("%.1f / %.1f" % (v["latency"]["p50_ms"], v["latency"]["p99_ms"]))
        delivered = sum(row["herd"]["delivered"].values())
        cells.append("%d (+%d) / %d" % (full_copies(row), patches_sent(row), delivered))
        cells.append(", ".join("%s %d" % kv for kv in sorted(row["herd"]["verdicts"].items())))
        add("| " + " | ".join(cells) + " |")
    add("")
    for row in rows:
        name = "%s%s" % (row["origin"], " behind varnish" if row["edge"] else " alone")
        add("%s: origin sent %s" % (name, "; ".join(
            "%s %s" % (path.replace("/atualizacoes/", ""), ", ".join("%s %s" % kv for kv in sorted(r.items())))
            for path, r in sorted(row["origin_sent"].items())) or "no release bytes"))
        add("  the clients' fetches: %s; second looks %d; publication took %.2f s, the last start that would"
            " install was %s s into the herd" % (
                ", ".join("%s %d" % kv for kv in sorted(row["herd"]["fetches"].items())), row["herd"]["second_looks"],
                row["publish_took_s"], last_install(row)))
        if "downloads" in row:
            d = row["downloads"]
            add("  %d concurrent downloads from the origin alone: %d completed in %.2f s (%.0f MiB/s), p50/p99 %.0f / %.0f ms" % (
                d["clients"], d["completed"], d["seconds"], d["mib_per_second"], d["time"]["p50_ms"], d["time"]["p99_ms"]))
        if "edge_stats" in row:
            add("  edge counters during the herd: %s" % ", ".join("%s %d" % kv for kv in sorted(row["edge_stats"].items())))
    add("")
    goals = []
    for row in rows:
        name = "%s %s" % (row["origin"], "edge" if row["edge"] else "alone")
        r = refusals(row["herd"])
        goals.append(("0 refusals during and after the publication (%s)" % name, r == 0, "%d refused" % r))
        if row["edge"]:
            by_release = copies_by_release(row)
            goals.append(("origin sends at most one full copy of each release (%s)" % name,
                          all(n <= 1 for n in by_release.values()),
                          ", ".join("%s %d" % kv for kv in sorted(by_release.items())) or "none"))
            alone = next((x for x in rows if x["origin"] == row["origin"] and not x["edge"]), None)
            if alone:
                for c in args.concurrency:
                    ratio = row["versions"][str(c)]["answers_per_second"] / max(1e-9, alone["versions"][str(c)]["answers_per_second"])
                    goals.append(("version answers through the edge >= 10 x the origin alone @%d (%s)" % (c, row["origin"]),
                                  ratio >= 10, "%.1f x" % ratio))
    for text, met, figure in goals:
        add("- %s: %s (%s)" % (text, "met" if met else "MISSED", figure))
    return "\n".join(out) + "\n", all(met for _, met, _ in goals)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--client", required=True)
    p.add_argument("--keys", required=True)
    p.add_argument("--first", required=True, help="folder with the first release and its statement")
    p.add_argument("--second", required=True, help="folder with the second release and its statement")
    p.add_argument("--first-version", default="2.0.0")
    p.add_argument("--second-version", default="2.1.0")
    p.add_argument("--port", type=int, default=18800)
    p.add_argument("--origins", default="apache,nginx")
    p.add_argument("--edges", default="0,1", help="0: origin alone, 1: behind varnish")
    p.add_argument("--concurrency", default="64,512")
    p.add_argument("--version-seconds", type=float, default=5)
    p.add_argument("--version-requests", type=int, default=200000)
    p.add_argument("--download-clients", type=int, default=64)
    p.add_argument("--herd-clients", type=int, default=512)
    p.add_argument("--herd-seconds", type=int, default=75)
    p.add_argument("--publish-at", type=int, default=10)
    p.add_argument("--interval-ms", type=int, default=2000)
    p.add_argument("--installed-file", required=True, help="the executable of 1.0.0 every PC starts with")
    p.add_argument("--out", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--keep", action="store_true")
    args = p.parse_args()
    args.concurrency = [int(c) for c in args.concurrency.split(",")]
    args.releases = [os.path.join(d, "corvexa_vesk.exe") for d in (args.first, args.second)]
    args.sizes = [os.path.getsize(r) for r in args.releases]
    args.digests = []
    for release in args.releases:
        with open(release, "rb") as f:
            args.digests.append(hashlib.sha256(f.read()).hexdigest())
    rows = []
    for index, kind in enumerate(args.origins.split(",")):
        for with_edge in (e == "1" for e in args.edges.split(",")):
            print("== %s %s" % (kind, "behind varnish" if with_edge else "alone"), flush=True)
            rows.append(measure(args, kind, with_edge, args.work, args.port + 1 + index * 20 + (2 if with_edge else 0)))
    text, all_met = table(rows, args)
    os.makedirs(args.out, exist_ok=True)
    with open(os.path.join(args.out, "herd.txt"), "w") as f:
        f.write(text)
    with open(os.path.join(args.out, "herd.json"), "w") as f:
        json.dump(rows, f, indent=1)
    sys.stdout.write(text)
    return 0 if all_met else 1


if __name__ == "__main__":
    sys.exit(main())
