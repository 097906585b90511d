#!/usr/bin/env python3
"""Runs the end-to-end tests of the updater under Wine.

  python3 tests/e2e/run.py --build-dir BUILD_X64 --key PRIVATE.pem [--port 18080]
                           [--prefix WINEPREFIX] [--display :N] [--wine LOADER]
                           [--artifacts DIR] [PATTERN...]

BUILD_X64 is an x86_64 tree built with -DUPDATE_SERVER_HOST=127.0.0.1:PORT and
-DUPDATE_PUBLIC_KEY_FILE matching PRIVATE.pem. PATTERNs select tests by substring of their ids. LOADER starts every Windows program
(default: $VESK_WINE, else "wine"); the wineserver beside it is used when there is one.
Ends with a line "N passed, N failed, N skipped"; exit status 0 only when nothing failed.
"""

import argparse
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))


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
    parser.add_argument("--prefix", default=os.environ.get("VESK_E2E_WINEPREFIX", ""))
    parser.add_argument("--display", default=os.environ.get("VESK_E2E_DISPLAY", ""))
    parser.add_argument("--artifacts", default=os.environ.get("VESK_E2E_ARTIFACTS", ""))
    parser.add_argument("--wine", default=os.environ.get("VESK_WINE") or "wine",
                        help="the Wine loader (default: $VESK_WINE, else wine)")
    parser.add_argument("patterns", nargs="*")
    args = parser.parse_args()

    sys.path.insert(0, HERE)
    from vesk_e2e.settings import Settings  # noqa: E402
    from vesk_e2e.wine import WineSession  # noqa: E402

    settings = Settings(build_dir=args.build_dir, port=args.port, key=args.key, prefix=args.prefix,
                        display=args.display or os.environ.get("DISPLAY", ""), artifacts=args.artifacts,
                        wine=args.wine)
    settings.export()  # for the test modules, which read the settings from the environment

    suite = select(unittest.defaultTestLoader.discover(HERE, pattern="test_*.py", top_level_dir=HERE),
                   args.patterns)
    started = time.monotonic()
    runner = unittest.TextTestRunner(stream=sys.stdout, verbosity=2, resultclass=CountingResult)
    try:
        result = runner.run(suite)
    finally:
        WineSession.close_shared()
    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    print("e2e: %.0f s" % (time.monotonic() - started))
    print("%d passed, %d failed, %d skipped" % (result.passed, failed, len(result.skipped)))
    if result.testsRun == 0 or result.passed == 0:
        print("e2e: no test ran")
        return 1
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
