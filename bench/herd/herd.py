#!/usr/bin/env python3
"""The herd benchmark's driver (bench/herd/run.sh starts it): the kit's site behind each origin
(Apache with mod_php, nginx with PHP-FPM), alone and behind Varnish, loaded by herd_client's
native updater threads, with a second release published in the middle of the herd.

Everything binds 127.0.0.1; every server is ended by its own pid; every load has a count and a
time bound (herd_client's), every wait here a time bound, and run.sh bounds the whole run."""

import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KIT = os.path.join(ROOT, "server")
APACHE = "/usr/sbin/apache2"
APACHE_MODULES = "/usr/lib/apache2/modules"
NGINX = "/usr/sbin/nginx"
VARNISHD = "/usr/sbin/varnishd"
RELEASE_PATH = re.compile(r"^GET (/atualizacoes/(?:corvexa_vesk\.exe|sha256/[0-9a-f]{64}\.exe|delta/[0-9a-f-]+\.bsdiff)) ")


def php_fpm():
    names = sorted(n for n in os.listdir("/usr/sbin") if re.fullmatch(r"php-fpm[0-9.]*", n))
    return os.path.join("/usr/sbin", names[-1]) if names else None


def wait_listening(process, port, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def end(process, timeout=15):
    """Ends one server we started, by its own process group (prefork and FPM children)."""
    if process is None or process.poll() is not None:
        return
    try:
        os.killpg(process.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait(10)


def start(argv, scratch, name, port, timeout=20):
    log = open(os.path.join(scratch, name + ".out"), "wb")
    process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                               start_new_session=True)
    log.close()
    if port and not wait_listening(process, port, timeout):
        end(process)
        with open(os.path.join(scratch, name + ".out"), errors="replace") as f:
            raise RuntimeError("%s did not come up on port %d: %s" % (name, port, f.read()[-1500:]))
    return process


def fill(text, values):
    for name, value in values.items():
        text = text.replace("@%s@" % name, value)
    return text


def open_up(*tops):
    # As root the servers hand requests to www-data / nobody, who must read the site.
    for top in tops:
        for folder, _, files in os.walk(top):
            os.chmod(folder, 0o755)
            for name in files:
                os.chmod(os.path.join(folder, name), 0o644)


class Origin:
    """One origin of the kit's configuration on 127.0.0.1:port, serving `site`; it also writes
    the bench's own access log, `herd.log`: request line, status, bytes actually sent."""

    def __init__(self, kind, scratch, site, port):
        self.kind, self.scratch, self.site, self.port = kind, scratch, site, port
        self.processes = []
        self.log = os.path.join(scratch, "herd.log")

    def start(self):
        open_up(self.scratch)
        if self.kind == "apache":
            self._apache()
        else:
            self._nginx()

    def _apache(self):
        module = sorted(n for n in os.listdir(APACHE_MODULES) if n.startswith("libphp") and n.endswith(".so"))[-1]
        with open(os.path.join(KIT, "apache.conf"), encoding="utf-8") as f:
            config = fill(f.read(), {
                "ROOT": self.scratch, "SITE": self.site, "PORT": str(self.port), "MODULES": APACHE_MODULES,
                "PHP_MODULE": os.path.join(APACHE_MODULES, module),
                "RUN_AS": "User www-data\nGroup www-data" if os.geteuid() == 0 else ""})
        # %O: the bytes put on the wire, headers included (mod_logio, built into Debian's).
        config += '\nLogFormat "%%r|%%>s|%%O" herd\nCustomLog "%s" herd\n' % self.log
        conf = os.path.join(self.scratch, "httpd.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(config)
        env_free = [APACHE, "-f", conf, "-DFOREGROUND"]
        self.processes.append(start(env_free, self.scratch, "apache", self.port))

    def _nginx(self):
        fpm = php_fpm()
        sock = os.path.join(self.scratch, "php-fpm.sock")
        pool = os.path.join(KIT, "php-fpm.conf")
        if os.path.exists(pool):
            with open(pool, encoding="utf-8") as f:
                fpm_conf = fill(f.read(), {"ROOT": self.scratch, "SITE": self.site, "PHP_FPM": sock})
        else:  # the kit has no pool of its own yet: FPM's stock sizes, on a socket of ours
            fpm_conf = "\n".join([
                "[global]", "pid = %s/php-fpm.pid" % self.scratch, "error_log = %s/php-fpm.log" % self.scratch,
                "daemonize = no", "[vesk]", "listen = " + sock, "listen.mode = 0666",
                "pm = dynamic", "pm.max_children = 5", "pm.start_servers = 2", "pm.min_spare_servers = 1",
                "pm.max_spare_servers = 3", ""])
        if os.geteuid() == 0 and "\nuser" not in fpm_conf:
            fpm_conf = fpm_conf.replace("listen = ", "user = www-data\ngroup = www-data\nlisten = ", 1)
        fpm_path = os.path.join(self.scratch, "php-fpm.conf")
        with open(fpm_path, "w", encoding="utf-8") as f:
            f.write(fpm_conf)
        self.processes.append(start([fpm, "-F", "-y", fpm_path] + (["-R"] if os.geteuid() == 0 and "user =" not in fpm_conf else []),
                                    self.scratch, "php-fpm", None))
        deadline = time.monotonic() + 20
        while not os.path.exists(sock) and time.monotonic() < deadline:
            time.sleep(0.1)
        with open(os.path.join(KIT, "nginx.conf"), encoding="utf-8") as f:
            config = fill(f.read(), {"ROOT": self.scratch, "SITE": self.site, "PORT": str(self.port),
                                     "PHP_FPM": sock, "NGINX_CONF_DIR": "/etc/nginx"})
        # $bytes_sent: the bytes put on the wire, headers included.
        config = config.replace("http {", "http {\n    log_format herd '$request|$status|$bytes_sent';\n"
                                "    access_log %s herd;" % self.log, 1)
        conf = os.path.join(self.scratch, "nginx.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(config)
        self.processes.append(start([NGINX, "-c", conf, "-g", "daemon off;"], self.scratch, "nginx", self.port))

    def log_offset(self):
        return os.path.getsize(self.log) if os.path.exists(self.log) else 0

    def releases_sent(self, since, sizes):
        """What the origin sent of each release address since `since` (an offset in its log):
        {path: {"200": n, "304": n, ..., "bytes": n, "full": copies sent whole}}."""
        sent = {}
        if not os.path.exists(self.log):
            return sent
        with open(self.log, "rb") as f:
            f.seek(since)
            for raw in f:
                line = raw.decode("latin-1").rstrip("\n")
                fields = line.rsplit("|", 2)
                if len(fields) != 3:
                    continue
                match = RELEASE_PATH.match(fields[0])
                if not match:
                    continue
                row = sent.setdefault(match.group(1), {"bytes": 0, "full": 0})
                row[fields[1]] = row.get(fields[1], 0) + 1
                size = int(fields[2]) if fields[2].isdigit() else 0
                row["bytes"] += size
                if fields[1] == "200" and size >= min(sizes):
                    row["full"] += 1
        return sent

    def stop(self):
        for process in reversed(self.processes):
            end(process)
        self.processes = []


class Edge:
    """Varnish on 127.0.0.1:port in front of the origin: the kit's VCL (server/varnish.vcl),
    else Varnish's built-in rules over a bare backend."""

    def __init__(self, scratch, port, origin_port):
        self.scratch, self.port, self.origin_port = scratch, port, origin_port
        self.process = None
        self.vcl_source = None

    def start(self):
        kit_vcl = os.path.join(KIT, "varnish.vcl")
        if os.path.exists(kit_vcl):
            with open(kit_vcl, encoding="utf-8") as f:
                vcl = fill(f.read(), {"BACKEND_HOST": "127.0.0.1", "BACKEND_PORT": str(self.origin_port),
                                      "ORIGIN_HOST": "127.0.0.1", "ORIGIN_PORT": str(self.origin_port)})
            self.vcl_source = "server/varnish.vcl"
        else:
            vcl = 'vcl 4.1;\nbackend default { .host = "127.0.0.1"; .port = "%d"; }\n' % self.origin_port
            self.vcl_source = "built-in rules (no server/varnish.vcl)"
        path = os.path.join(self.scratch, "edge.vcl")
        with open(path, "w", encoding="utf-8") as f:
            f.write(vcl)
        self.process = start([VARNISHD, "-F", "-j", "none", "-a", "127.0.0.1:%d" % self.port, "-T", "none",
                              "-n", os.path.join(self.scratch, "varnish"), "-f", path, "-s", "malloc,256m",
                              "-p", "thread_pool_min=200", "-p", "thread_pool_max=2000"],
                             self.scratch, "varnish", self.port, timeout=40)

    def stats(self):
        try:
            out = subprocess.run(["varnishstat", "-n", os.path.join(self.scratch, "varnish"), "-1", "-j"],
                                 capture_output=True, text=True, timeout=20).stdout
            counters = json.loads(out)
            counters = counters.get("counters", counters)
            pick = ("MAIN.cache_hit", "MAIN.cache_miss", "MAIN.cache_hitpass", "MAIN.cache_hitmiss",
                    "MAIN.backend_req", "MAIN.busy_sleep", "MAIN.client_req")
            return {k.split(".", 1)[1]: counters[k]["value"] for k in pick if k in counters}
        except (OSError, ValueError, subprocess.TimeoutExpired):
            return {}

    def stop(self):
        end(self.process)


def client(args, *argv, timeout):
    result = subprocess.run([args.client] + list(argv), capture_output=True, text=True, timeout=timeout)
    if result.returncode != 0:
        raise RuntimeError("herd_client %s failed: %s" % (argv[0], result.stderr.strip()))
    return json.loads(result.stdout)


def publish(site, version, release_dir, log):
    started = time.monotonic()
    with open(log, "ab") as out:
        subprocess.run(["bash", os.path.join(ROOT, "scripts", "publish-release.sh"), "--site", site, version,
                        os.path.join(release_dir, "corvexa_vesk.exe"), os.path.join(release_dir, "corvexa_vesk.exe.sig")],
                       stdout=out, stderr=subprocess.STDOUT, check=True, timeout=120)
    open_up(site)
    return time.monotonic() - started


def measure(args, kind, with_edge, work, port):
    """One origin kind, alone or behind the edge: the version load at each concurrency, the
    origin's concurrent downloads (alone only), then the herd with the publication."""
    scratch = tempfile.mkdtemp(prefix="herd-%s-%s." % (kind, "edge" if with_edge else "alone"), dir=work)
    site = os.path.join(scratch, "site")
    publish(site, args.first_version, args.first, os.path.join(scratch, "publish.log"))
    origin = Origin(kind, scratch, site, port)
    edge = Edge(scratch, port + 10, port) if with_edge else None
    row = {"origin": kind, "edge": bool(with_edge)}
    try:
        origin.start()
        if edge:
            edge.start()
            row["vcl"] = edge.vcl_source
        front = "127.0.0.1:%d" % (edge.port if edge else origin.port)
        row["versions"] = {}
        for clients in args.concurrency:
            client(args, "versions", "--server", front, "--clients", str(clients), "--seconds", str(args.version_seconds),
                   "--requests", "2000", timeout=60)  # warm-up, untimed
            row["versions"][str(clients)] = client(
                args, "versions", "--server", front, "--clients", str(clients), "--seconds", str(args.version_seconds),
                "--requests", str(args.version_requests), timeout=args.version_seconds + 120)
        if not edge:
            row["downloads"] = client(args, "downloads", "--server", front, "--clients", str(args.download_clients),
                                      "--target", "/atualizacoes/corvexa_vesk.exe", "--size", str(args.sizes[0]),
                                      timeout=300)
        since = origin.log_offset()
        before = edge.stats() if edge else {}
        runs = int(args.herd_seconds * 1000 / args.interval_ms) + 2
        herd = subprocess.Popen([args.client, "updates", "--server", front, "--clients", str(args.herd_clients),
                                 "--keys", args.keys, "--installed", "1.0.0", "--seconds", str(args.herd_seconds),
                                 "--runs", str(runs), "--interval-ms", str(args.interval_ms),
                                 "--second-look-ms", str(args.second_look_ms)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            time.sleep(args.publish_at)
            row["publish_at_s"] = args.publish_at
            row["publish_took_s"] = round(publish(site, args.second_version, args.second,
                                                  os.path.join(scratch, "publish.log")), 3)
            out, err = herd.communicate(timeout=args.herd_seconds + args.second_look_ms / 1000 + 300)
        finally:
            if herd.poll() is None:
                herd.kill()
                herd.wait(10)
        if herd.returncode != 0:
            raise RuntimeError("herd_client updates failed: " + err.strip())
        row["herd"] = json.loads(out)
        time.sleep(1)  # the origin's last log lines
        row["origin_sent"] = origin.releases_sent(since, args.sizes)
        if edge:
            after = edge.stats()
            row["edge_stats"] = {k: after[k] - before.get(k, 0) for k in after}
    finally:
        if edge:
            edge.stop()
        origin.stop()
    if not args.keep:
        shutil.rmtree(scratch, ignore_errors=True)
    return row


def refusals(herd):
    return sum(n for verdict, n in herd["verdicts"].items() if verdict.startswith("refused"))


def full_copies(row):
    return sum(r["full"] for r in row["origin_sent"].values())


def table(rows, args):
    out = []
    add = out.append
    add("Herd of %d updater clients (each starts every %.1f s for %d s; release %s bytes; second release "
        "published at %d s), version load for %d s at each concurrency." % (
            args.herd_clients, args.interval_ms / 1000, args.herd_seconds, args.sizes[0], args.publish_at,
            args.version_seconds))
    add("")
    head = "| origin | edge | " + " | ".join("answers/s @%d | p50/p99 ms @%d" % (c, c) for c in args.concurrency) + \
        " | origin full copies / delivered | verdicts |"
    add(head)
    add("|" + " --- |" * (head.count("|") - 1))
    for row in rows:
        cells = [row["origin"], "varnish" if row["edge"] else "none"]
        for c in args.concurrency:
            v = row["versions"][str(c)]
            cells.append("%.0f%s" % (v["answers_per_second"], " (%d failed)" % v["failed"] if v["failed"] else ""))
            cells.append("%.1f / %.1f" % (v["latency"]["p50_ms"], v["latency"]["p99_ms"]))
        delivered = sum(row["herd"]["delivered"].values())
        cells.append("%d / %d" % (full_copies(row), delivered))
        cells.append(", ".join("%s %d" % kv for kv in sorted(row["herd"]["verdicts"].items())))
        add("| " + " | ".join(cells) + " |")
    add("")
    for row in rows:
        name = "%s%s" % (row["origin"], " behind varnish (%s)" % row.get("vcl") if row["edge"] else " alone")
        add("%s: origin sent %s" % (name, "; ".join(
            "%s %s" % (path.replace("/atualizacoes/", ""), ", ".join("%s %s" % kv for kv in sorted(r.items())))
            for path, r in sorted(row["origin_sent"].items())) or "no release bytes"))
        add("  release GETs by the clients: %s; second looks %d; publication took %.2f s" % (
            ", ".join("%s %d" % kv for kv in sorted(row["herd"]["fetches"].items())), row["herd"]["second_looks"],
            row["publish_took_s"]))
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
            copies = full_copies(row)
            goals.append(("origin sends at most one full copy of each of the 2 releases (%s)" % name, copies <= 2,
                          "%d full copies" % copies))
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
    p.add_argument("--herd-seconds", type=int, default=50)
    p.add_argument("--publish-at", type=int, default=15)
    p.add_argument("--interval-ms", type=int, default=2000)
    p.add_argument("--second-look-ms", type=int, default=3000)
    p.add_argument("--out", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--keep", action="store_true")
    args = p.parse_args()
    args.concurrency = [int(c) for c in args.concurrency.split(",")]
    args.sizes = [os.path.getsize(os.path.join(d, "corvexa_vesk.exe")) for d in (args.first, args.second)]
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
