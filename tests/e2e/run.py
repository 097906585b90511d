#!/usr/bin/env python3
"""Runs the end-to-end tests of the updater under Wine.

  python3 tests/e2e/run.py --build-dir BUILD_X64 --key PRIVATE.pem [--port 18080]
                           [--artifacts DIR] [--jobs N] [PATTERN...]

PRIVATE.pem may be encrypted (tools/release/make-release-key.sh --encrypt): its passphrase is then
read from VESK_KEY_PASSPHRASE, as tools/release/sign-release.sh reads it.
BUILD_X64 is an x86_64 tree built with -DUPDATE_SERVER_HOST=127.0.0.1:PORT,
-DUPDATE_PUBLIC_KEY_FILE matching PRIVATE.pem and -DUPDATE_REDIRECT_HOSTS=127.0.0.1:PORT+20
(the fault matrix's row for a listed redirect host is skipped without it). PATTERNs choose
tests, and rows of the fault
matrix, by substring of their ids (default: all); they are the one way to choose.

The tests run in the Wine session of the caller (the test command opens one with
scripts/lib.sh); started outside one, run.py runs itself through scripts/wine-session.sh,
which opens a session from VESK_DISPLAY, VESK_WINEPREFIX and VESK_WINE (the settings of
every script) and ends it afterwards.
--jobs N (default VESK_E2E_JOBS, else 1) runs the chosen tests as N shards side by side, each
in a network namespace of its own (so every shard has its own 127.0.0.1 and the port compiled
into the updater is free in each), with its own Wine session (a fresh prefix, a display of its
own from :100 up); the shards' outputs are printed as each ends. Shards need root and
`unshare --net`; where they cannot be made, the tests run in one process as with --jobs 1, and
a line says why.

Ends with a line "N passed, N failed, N skipped"; exit status 0 only when nothing failed.
"""

import argparse
import fcntl
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
WINE_SESSION = os.path.join(HERE, "..", "..", "scripts", "wine-session.sh")


class CountingResult(unittest.TextTestResult):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.passed = 0
        self.started_at = {}

    def startTest(self, test):
        self.started_at[test.id()] = time.monotonic()
        super().startTest(test)

    def addSuccess(self, test):
        super().addSuccess(test)
        self.passed += 1

    def stopTest(self, test):
        super().stopTest(test)
        spent = time.monotonic() - self.started_at.get(test.id(), time.monotonic())
        self.stream.write("    (%.1f s)\n" % spent)
        self.stream.flush()


def select(suite, patterns):
    if not patterns:
        return suite
    chosen = unittest.TestSuite()
    for test in iterate(suite):
        if any(p in test.id() for p in patterns):
            chosen.addTest(test)
    return chosen


def iterate(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from iterate(item)
        else:
            yield item


SHARD_DISPLAYS = range(100, 140)
# A shard's whole run, a bound far beyond what the suite takes, so that a stuck shard ends.
SHARD_TIMEOUT = 1700


def shards_unavailable():
    """Why shards cannot be made here, or None."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        return "shards need root for their network namespaces"
    try:
        probe = subprocess.run(["unshare", "--net", "--", "ip", "link", "set", "lo", "up"],
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as error:
        return "unshare --net could not run (%s)" % error
    if probe.returncode != 0:
        return "unshare --net failed: %s" % (probe.stderr.decode(errors="replace").strip() or probe.returncode)
    return None


def free_displays(count):
    """`count` X display numbers with no server and no lock file, each claimed for as long as
    the returned lock files stay open: two runs side by side (the x86_64 and the i686 suites of
    the test command) never take the same display between the look and their Xvfb's start."""
    found = []
    for number in SHARD_DISPLAYS:
        if os.path.exists("/tmp/.X%d-lock" % number) or os.path.exists("/tmp/.X11-unix/X%d" % number):
            continue
        claim = open("/tmp/vesk-e2e-display-%d.claim" % number, "a")
        try:
            fcntl.flock(claim, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            claim.close()
            continue
        found.append((number, claim))
        if len(found) == count:
            return found
    for _, claim in found:
        claim.close()
    raise RuntimeError("no %d free X displays in :%d..:%d" % (count, SHARD_DISPLAYS[0], SHARD_DISPLAYS[-1]))


def run_shards(args, ids, jobs):
    """Runs `ids` as `jobs` shards side by side; returns the exit status."""
    # Every jobs-th test in discovery order: the fault matrix's rows and each module's tests
    # spread over the shards instead of one shard taking a slow module whole.
    shards = [ids[k::jobs] for k in range(jobs) if ids[k::jobs]]
    claims = free_displays(len(shards))
    displays = [number for number, _ in claims]
    work = tempfile.mkdtemp(prefix="vesk-e2e-shards.")
    started = time.monotonic()
    running = []
    for number, (chosen, display) in enumerate(zip(shards, displays), 1):
        id_file = os.path.join(work, "shard-%d.ids" % number)
        with open(id_file, "w") as out:
            out.write("\n".join(chosen) + "\n")
        env = {k: v for k, v in os.environ.items() if k not in ("VESK_WINE_SESSION", "WINEPREFIX", "DISPLAY")}
        env.update(VESK_DISPLAY=":%d" % display, VESK_WINEPREFIX=os.path.join(work, "wine-%d" % number))
        command = [sys.executable, os.path.abspath(__file__), "--build-dir", args.build_dir, "--key", args.key,
                   "--port", str(args.port), "--ids-from", id_file]
        if args.artifacts:
            command += ["--artifacts", os.path.join(args.artifacts, "shard-%d" % number)]
        log = open(os.path.join(work, "shard-%d.log" % number), "w+")
        process = subprocess.Popen(
            ["timeout", str(SHARD_TIMEOUT), "unshare", "--net", "--", "bash", "-c",
             'ip link set lo up && exec bash "$0" "$@"', WINE_SESSION] + command,
            env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        running.append((number, len(chosen), process, log))
    print("e2e: %d tests in %d shards" % (len(ids), len(running)), flush=True)
    totals = [0, 0, 0]
    status = 0
    for number, count, process, log in running:
        process.wait()
        log.seek(0)
        text = log.read()
        log.close()
        print("\n==== shard %d of %d (%d tests, exit %d)" % (number, len(running), count, process.returncode))
        print(text, end="" if text.endswith("\n") else "\n", flush=True)
        counted = re.findall(r"^(\d+) passed, (\d+) failed, (\d+) skipped$", text, re.M)
        if counted:
            for i, value in enumerate(counted[-1]):
                totals[i] += int(value)
        if process.returncode != 0 or not counted:
            status = 1
            if not counted:
                totals[1] += count  # a shard that never reported counts all its tests as failed
    subprocess.run(["rm", "-rf", work], check=False)
    print("e2e: %.0f s" % (time.monotonic() - started))
    print("%d passed, %d failed, %d skipped" % tuple(totals))
    if totals[0] == 0:
        print("e2e: no test ran")
        return 1
    return status if totals[1] == 0 else 1


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--key", default="", help="private key matching the build's public key")
    parser.add_argument("--port", type=int, default=int(os.environ.get("VESK_E2E_PORT", "18080")))
    parser.add_argument("--artifacts", default=os.environ.get("VESK_E2E_ARTIFACTS", ""))
    parser.add_argument("--jobs", type=int, default=int(os.environ.get("VESK_E2E_JOBS", "1")))
    parser.add_argument("--ids-from", default="", help=argparse.SUPPRESS)  # a shard's tests, one id a line
    parser.add_argument("patterns", nargs="*")
    args = parser.parse_args()

    sys.path.insert(0, HERE)
    from vesk_e2e.settings import Settings  # noqa: E402
    from vesk_e2e.wine import WineSession  # noqa: E402
    from vesk_e2e.release import key_fault  # noqa: E402

    if args.key and os.path.isfile(args.key):
        fault = key_fault(args.key)
        if fault:
            print("e2e: " + fault, file=sys.stderr)
            return 2

    settings = Settings(build_dir=args.build_dir, port=args.port, key=args.key, artifacts=args.artifacts)
    settings.export()  # for the test modules, which read the settings from the environment

    suite = unittest.defaultTestLoader.discover(HERE, pattern="test_*.py", top_level_dir=HERE)
    if args.ids_from:
        with open(args.ids_from) as ids:
            wanted = set(line.strip() for line in ids if line.strip())
        chosen = unittest.TestSuite(t for t in iterate(suite) if t.id() in wanted)
    else:
        chosen = select(suite, args.patterns)
    if args.jobs > 1 and not args.ids_from:
        why = shards_unavailable()
        if why is None:
            return run_shards(args, [t.id() for t in iterate(chosen)], args.jobs)
        print("e2e: one process, no shards: %s" % why, flush=True)

    if not WineSession.opened():
        sys.stdout.flush()
        os.execvp("bash", ["bash", WINE_SESSION, sys.executable, os.path.abspath(__file__)] + sys.argv[1:])

    started = time.monotonic()
    runner = unittest.TextTestRunner(stream=sys.stdout, verbosity=2, resultclass=CountingResult)
    result = runner.run(chosen)
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    print("e2e: %.0f s" % (time.monotonic() - started))
    print("%d passed, %d failed, %d skipped" % (result.passed, failed, len(result.skipped)))
    if result.testsRun == 0 or result.passed == 0:
        print("e2e: no test ran")
        return 1
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
