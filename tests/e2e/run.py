#!/usr/bin/env python3
"""Runs the end-to-end tests of the updater under Wine.

  python3 tests/e2e/run.py --build-dir BUILD_X64 --key PRIVATE.pem [--port 18080]
                           [--artifacts DIR] [PATTERN...]

PRIVATE.pem may be encrypted (scripts/make-release-key.sh --encrypt): its passphrase is then
read from VESK_KEY_PASSPHRASE, as scripts/sign-release.sh reads it.
BUILD_X64 is an x86_64 tree built with -DUPDATE_SERVER_HOST=127.0.0.1:PORT and
-DUPDATE_PUBLIC_KEY_FILE matching PRIVATE.pem. PATTERNs choose tests, and rows of the fault
matrix, by substring of their ids (default: all); they are the one way to choose.

The tests run in the Wine session of the caller (the test command opens one with
scripts/lib.sh); started outside one, run.py runs itself through scripts/wine-session.sh,
which opens a session from VESK_DISPLAY, VESK_WINEPREFIX and VESK_WINE (the settings of
every script) and ends it afterwards.
Ends with a line "N passed, N failed, N skipped"; exit status 0 only when nothing failed.
"""

import argparse
import os
import sys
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


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--key", default="", help="private key matching the build's public key")
    parser.add_argument("--port", type=int, default=int(os.environ.get("VESK_E2E_PORT", "18080")))
    parser.add_argument("--artifacts", default=os.environ.get("VESK_E2E_ARTIFACTS", ""))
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

    if not WineSession.opened():
        sys.stdout.flush()
        os.execvp("bash", ["bash", WINE_SESSION, sys.executable, os.path.abspath(__file__)] + sys.argv[1:])

    settings = Settings(build_dir=args.build_dir, port=args.port, key=args.key, artifacts=args.artifacts)
    settings.export()  # for the test modules, which read the settings from the environment

    suite = select(unittest.defaultTestLoader.discover(HERE, pattern="test_*.py", top_level_dir=HERE),
                   args.patterns)
    started = time.monotonic()
    runner = unittest.TextTestRunner(stream=sys.stdout, verbosity=2, resultclass=CountingResult)
    result = runner.run(suite)
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    print("e2e: %.0f s" % (time.monotonic() - started))
    print("%d passed, %d failed, %d skipped" % (result.passed, failed, len(result.skipped)))
    if result.testsRun == 0 or result.passed == 0:
        print("e2e: no test ran")
        return 1
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
