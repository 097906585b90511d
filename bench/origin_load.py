#!/usr/bin/env python3
"""What one origin of the server kit takes: Apache with mod_php or nginx with PHP-FPM, each from
the kit's configuration on 127.0.0.1, measured from this machine's own clients.

  python3 bench/origin_load.py [--server apache|nginx] [--port 18780] [--clients 200]
                               [--seconds 10] [--downloads 200] [--mib 32] [--mbit 16]

1. version answers: --clients clients at once, each asking the version service again and again
   on a new connection (as each updater does once), for --seconds; answers per second and the
   slowest answers.
2. a release day: --downloads clients at once each fetch a --mib MiB executable at --mbit Mbit/s
   (read at that pace through a small receive buffer, so the server holds each connection as
   long as a real line would), while version queries go on at 20 a second; how many downloads
   complete and how the version answers fared meanwhile.
Every client is bounded in time (a query 10 s, a download its line's time plus 60 s); the run
ends within about --seconds plus the download time plus a minute. The clients run in a few
processes of asyncio; on a small machine they, not the server, may be the limit (the figures
are then what the server took at least).
"""

import argparse
import asyncio
import concurrent.futures
import hashlib
import os
import socket
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from vesk_e2e.webserver import NginxServer, StockWebServer, readable_by_workers  # noqa: E402

QUERY = "/services/index.php/versao/listar?programa=VESK"
QUERY_TIMEOUT = 10.0
PROCESSES = 4


def request(path, version="1.1"):
    return ("GET %s HTTP/%s\r\nHost: 127.0.0.1\r\nUser-Agent: origin-load\r\nConnection: close\r\n\r\n" % (path, version)).encode()


async def query(port):
    """Seconds one version answer took, or None when it failed or took over QUERY_TIMEOUT."""
    started = time.monotonic()

    async def ask():
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        try:
            writer.write(request(QUERY, "1.0"))  # a whole answer, never chunked
            data = await reader.read()
        finally:
            writer.close()
        return data.split(b" ", 2)[1:2] == [b"200"] and data.endswith(b"\r\n\r\n2.2.0")

    try:
        ok = await asyncio.wait_for(ask(), QUERY_TIMEOUT)
    except (OSError, asyncio.TimeoutError):
        return None
    return time.monotonic() - started if ok else None


async def query_for(port, seconds):
    """One client asking again and again for `seconds`: the times of its answers (None: failed)."""
    times = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        times.append(await query(port))
    return times


async def download(port, path, size, rate, limit):
    """Seconds one throttled download took, or None when it was cut short or ran over `limit`."""
    loop = asyncio.get_running_loop()
    sock = socket.socket()
    # A small window: the server waits for this client as it would for a slow line.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
    sock.setblocking(False)
    started = time.monotonic()

    async def fetch():
        await loop.sock_connect(sock, ("127.0.0.1", port))
        await loop.sock_sendall(sock, request(path))
        got = 0
        while True:
            chunk = await loop.sock_recv(sock, 64 * 1024)
            if not chunk:
                return got
            got += len(chunk)
            ahead = got / rate - (time.monotonic() - started)
            if ahead > 0:
                await asyncio.sleep(ahead)

    try:
        got = await asyncio.wait_for(fetch(), limit)
    except (OSError, asyncio.TimeoutError):
        return None
    finally:
        sock.close()
    return time.monotonic() - started if got > size else None


def run_clients(kind, count, port, args):
    """In a process of its own: `count` clients of one kind at once; their results."""

    async def main():
        if kind == "query":
            results = await asyncio.gather(*(query_for(port, args["seconds"]) for _ in range(count)))
            return [t for times in results for t in times]
        return await asyncio.gather(*(download(port, args["path"], args["size"], args["rate"], args["limit"])
                                      for _ in range(count)))

    return asyncio.run(main())


def spread(kind, total, port, args):
    shares = [total // PROCESSES + (1 if i < total % PROCESSES else 0) for i in range(PROCESSES)]
    with concurrent.futures.ProcessPoolExecutor(PROCESSES) as pool:
        futures = [pool.submit(run_clients, kind, share, port, args) for share in shares if share]
        return [r for f in futures for r in f.result()]


def describe(times):
    done = sorted(t for t in times if t is not None)
    failed = len(times) - len(done)
    if not done:
        return "none answered (%d failed)" % failed
    p99 = done[min(len(done) - 1, int(len(done) * 0.99))]
    return "%d answered, %d failed or over %.0f s; median %.1f ms, 99th percentile %.1f ms, slowest %.1f ms" % (
        len(done), failed, QUERY_TIMEOUT, statistics.median(done) * 1000, p99 * 1000, done[-1] * 1000)


async def queries_during(port, until):
    times = []
    while not until.done():
        times.append(asyncio.ensure_future(query(port)))
        await asyncio.sleep(0.05)
    return await asyncio.gather(*times)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--server", choices=("apache", "nginx"), default="apache")
    parser.add_argument("--port", type=int, default=int(os.environ.get("VESK_PORT", "18080")))
    parser.add_argument("--clients", type=int, default=200)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--downloads", type=int, default=200)
    parser.add_argument("--mib", type=float, default=32)
    parser.add_argument("--mbit", type=float, default=16)
    args = parser.parse_args()

    server_class = StockWebServer if args.server == "apache" else NginxServer
    missing = server_class.missing()
    if missing:
        sys.exit("origin_load: " + missing)
    server = server_class(args.port)
    try:
        readable_by_workers(server.root)
        server.start()
        server.set_versions({"VESK": "2.2.0"})
        size = int(args.mib * 1024 * 1024)
        data = b"MZ" + os.urandom(size - 2)
        name = hashlib.sha256(data).hexdigest() + ".exe"
        folder = server.docroot("atualizacoes", "sha256")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        readable_by_workers(server.site)
        os.chmod(os.path.join(folder, name), 0o644)
        print("origin: %s from the kit's configuration on 127.0.0.1:%d, %d CPUs" % (server.name, args.port,
                                                                                 os.cpu_count()))

        times = spread("query", args.clients, args.port, {"seconds": args.seconds})
        answered = sum(1 for t in times if t is not None)
        print("version answers, %d clients at once for %.0f s: %.0f answers/s; %s" % (
            args.clients, args.seconds, answered / args.seconds, describe(times)))

        rate = args.mbit * 1e6 / 8
        line_time = size / rate
        limit = line_time + 60
        started = time.monotonic()

        async def release_day():
            loop = asyncio.get_running_loop()
            with concurrent.futures.ThreadPoolExecutor(1) as thread:
                downloads = loop.run_in_executor(thread, spread, "download", args.downloads, args.port,
                                                 {"path": "/atualizacoes/sha256/" + name, "size": size, "rate": rate,
                                                  "limit": limit})
                during = await queries_during(args.port, downloads)
                return await downloads, during

        results, during = asyncio.run(release_day())
        done = sorted(t for t in results if t is not None)
        print("release day, %d downloads of %.0f MiB at %.0f Mbit/s at once (%.0f s each on the line): %d of %d "
              "completed%s in %.0f s" % (args.downloads, args.mib, args.mbit, line_time, len(done), len(results),
                                         " (slowest %.0f s)" % done[-1] if done else "", time.monotonic() - started))
        print("version queries meanwhile (20 a second): %s" % describe(during))
    finally:
        server.stop()


if __name__ == "__main__":
    main()
