"""Faults of the network, the release files and the application folder, one row each, under
Wine. Whatever goes wrong, the folder ends with either the old executable byte for byte or
the new release exactly as it was signed, never neither and never a partial or unverified
file under the application's name; the updater exits with 0, and when it says something the
box's caption and text are the ones the user must read.

VESK_E2E_ROWS=TEXT[,TEXT...] runs only the rows whose names contain one of the TEXTs."""

import os
import random
import re
import sys
import tempfile
import time
import unittest

from vesk_e2e import faults, release
from vesk_e2e.cases import HOLDER_EXE, PEAK_EXE, E2ETestCase, Outcome
from vesk_e2e.polling import poll
from vesk_e2e.server import Response
from vesk_e2e.texts import (ANSWER_TOO_LARGE, APP_EXE, CONNECTION_RESET, DELETE_FAILED, DOWNLOAD_FAILED,
                            ERROR_BOX_CAPTION, FAILURE_CAPTION, HEADER_TOO_LARGE, INSTALL_FAILED, LINE_TOO_LONG,
                            NOT_AUTHENTIC, READ_TIMED_OUT, RELEASE_PATH, REQUEST_TOO_SLOW, STATEMENT_PATH,
                            STATUS_DOWNLOADING, STATUS_INSTALLING, TOO_MANY_INTERIM, UPDATED_EXE, UPDATER_EXE,
                            VERSION_PATH, WINDOW_CAPTION)
from vesk_e2e.windows import dialog_text, dialogs, status_text

# How long a target in use is retried before the failure dialog.
TARGET_RETRY = 5.0
# The updater's peak working set with its window, a box and a version query is about 30 MiB
# under Wine 8; an answer kept in memory whole would add the tens of MiB the rows send.
PEAK_LIMIT = 48 * 1024 * 1024

# Faults of the updater that rows show. Their rows are skipped until the fault is named in
# FIXED_FAULTS (once the fix has landed); VESK_E2E_ALL=1 runs them anyway.
UNBOUNDED_SIGNATURE_FETCH = ("the signature fetch has no time limit and waits for the whole body "
                             "whatever its size")
DELETE_PENDING_TARGET = ("a target held with delete sharing is only marked for deletion: the delete "
                         "succeeds, the move and the copy fail, and the old executable vanishes once "
                         "the holder lets go")
UNBOUNDED_QUERY = ("the version query has no limit on a header line, on the answer's size or on the "
                   "whole request's time")
SHORT_AS_FORGED = ("a transfer that brings fewer bytes than the statement announces is reported as not "
                   "authentic instead of as a failed download")
FIXED_FAULTS = {UNBOUNDED_SIGNATURE_FETCH, DELETE_PENDING_TARGET, UNBOUNDED_QUERY, SHORT_AS_FORGED}
RUN_ALL = os.environ.get("VESK_E2E_ALL") == "1"


def open_fault(row):
    return row.known_fault is not None and row.known_fault not in FIXED_FAULTS


# ---------------------------------------------------------------------------------------
# The rows


class Row:
    """One fault.

    version/release/statement: the server's answers (defaults: "2.2.0", the new release and
        its good statement).
    prepare(test):   sets the folder up before the updater starts.
    act(test, runs, outcome): does what the row is about while the updater runs (a kill, a
                     close), then returns; the updater is then waited for as in every row.
    updaters:        how many updaters start at once for the folder.
    query_error:     the texts allowed in the "Corvexaveskupdate" box when the version query
                     fails; the window is then left idle and closed by the test.
    min_wait/max_wait: for a query error, the least and the most seconds between the query's
                     arrival and the box (max_wait defaults to min_wait + 15 when min_wait is set).
    peak_limit:      the updater runs under peak_memory.exe and its peak working set must stay
                     below this many bytes.
    messages:        the texts allowed for the single "Error" box, or () for no box at all.
    exit_status:     the updater's exit status, or None when the row ends it by force.
    downloads:       whether the executable may be asked for at all: never when the statement
                     is refused, since the statement comes first.
    installed:       "old" or "new": what stands under corvexa_vesk.exe at the end
                     ("directory": the empty directory the row put there).
    updated:         what may stand under CORVEXA_VESK_updated.exe at the end: None (nothing),
                     "new" (the verified release) or the exact bytes; a tuple allows each of
                     its items.
    check(test, outcome): row-specific checks after the common ones.
    known_fault:     a fault of the updater this row shows; until the fault is in
                     FIXED_FAULTS the row belongs to test_rows_of_open_faults, which is skipped,
                     naming the faults, unless VESK_E2E_ALL=1.
    """

    def __init__(self, name, version=None, release=None, statement=None, prepare=None, act=None, updaters=1,
                 query_error=None, min_wait=0.0, max_wait=None, peak_limit=None, messages=(), exit_status=0,
                 downloads=True, installed="old", updated=None, check=None, known_fault=None):
        self.name = name
        self.version = version
        self.release = release
        self.statement = statement
        self.prepare = prepare
        self.act = act
        self.updaters = updaters
        self.query_error = query_error
        self.min_wait = min_wait
        self.max_wait = max_wait if max_wait is not None or not min_wait else min_wait + 15
        self.peak_limit = peak_limit
        self.messages = messages
        self.exit_status = exit_status
        self.downloads = downloads
        self.installed = installed
        self.updated = updated if isinstance(updated, tuple) else (updated,)
        self.check = check
        self.known_fault = known_fault


class FaultMatrixTest(E2ETestCase):
    start_server = False
    uses_release = True
    tools = (HOLDER_EXE, PEAK_EXE)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.scratch = tempfile.TemporaryDirectory(prefix="vesk-e2e-matrix.")
        cls.stranger = release.Signer(release.new_key(cls.scratch.name))

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()
        super().tearDownClass()

    # -- the rows -------------------------------------------------------------------------

    def rows(self):
        new, good, signer = self.new, self.new_statement, self.signer
        third = len(new) // 3
        rng = random.Random(20240917)
        holder = {}

        def verdict_within(seconds):
            def check(test, outcome):
                asked = test.server.requests_for(STATEMENT_PATH)[0].arrived
                waited = outcome.box_seen[0] - asked
                outcome.notes.append("box %.1f s after the statement was asked for" % waited)
                test.assertLess(waited, seconds, "the statement's fetch is bounded in time")
            return check

        def retried_then_refused(test, outcome, since=RELEASE_PATH):
            # Measured from the download's request, which comes before the transfer, the check
            # and the retry: the box cannot appear sooner than the retry lasts, and the polls
            # only see it later. (The status line, polled too, is seen up to a second late.)
            # A held download's name is retried before the transfer: measured from the statement.
            asked = test.server.requests_for(since)[0].arrived
            waited = outcome.box_seen[0] - asked
            outcome.notes.append("box %.1f s after %s was asked for" % (waited, since))
            test.assertGreaterEqual(waited, TARGET_RETRY - 0.2, "a file in use is retried")
            test.assertLess(waited, TARGET_RETRY + 10, "the retry is bounded")

        def hold_target(share):
            def prepare(test):
                holder["target"] = test.hold(APP_EXE, share)
            return prepare

        def holder_of_target_alive(test, outcome):
            retried_then_refused(test, outcome)
            test.assertTrue(holder["target"].alive(), "a process of another name is not terminated")

        def old_survives_the_scanner(test, outcome):
            retried_then_refused(test, outcome)
            test.inspector.kill(HOLDER_EXE)
            test.assertIsNotNone(holder["target"].wait(10), "the holder ended")
            test.assert_file(APP_EXE, test.old, "(after the holder let go: %s)" % test.folder_state())

        def refused_at_once(test, outcome):
            seen = outcome.installing if outcome.installing is not None else outcome.box_seen[0]
            waited = outcome.box_seen[0] - seen
            outcome.notes.append("box %.1f s after the status turned" % waited)
            test.assertLess(waited, TARGET_RETRY - 2.0, "a read-only target is refused without the retry")

        def kill_during_the_retry(test, runs, outcome):
            test.wait_for_form(runs[0], 60, lambda form: status_text(form) == STATUS_INSTALLING)
            time.sleep(1.5)
            test.assertTrue(runs[0].alive(), "still retrying")
            test.assertEqual(dialogs(test.inspector.windows(UPDATER_EXE)), [], "killed in the retry, not in the dialog")
            test.inspector.kill(UPDATER_EXE)

        def directory_as_target(test):
            os.remove(test.path(APP_EXE))
            os.mkdir(test.path(APP_EXE))

        def read_only_target(test):
            os.chmod(test.path(APP_EXE), 0o444)

        stale = new[:4096]  # the start of a release, as an interrupted earlier run leaves it

        def held_stale_download(test):
            test.write(UPDATED_EXE, stale)
            holder["stale"] = test.hold(UPDATED_EXE, "none")

        def hold_download(share):
            def prepare(test):
                test.write(UPDATED_EXE, stale)
                holder["download"] = test.hold(UPDATED_EXE, share)
            return prepare

        def download_holder_alive(test, outcome):
            retried_then_refused(test, outcome, since=STATEMENT_PATH)
            test.assertTrue(holder["download"].alive(), "the holder is not terminated")

        def copy_running(test):
            holder["copy"] = test.start_copy()

        def copy_still_runs(test, outcome):
            test.assertTrue(holder["copy"].alive(), "the running application is left alone")

        def started_once(test, outcome):
            test.assertEqual(len(test.server.requests_for(RELEASE_PATH)), 1, "one download for the folder")
            starts = [m for m in test.markers() if m[3] == release.fnv1a(new)]
            test.assertEqual(len(starts), 1, "the application is started once: %r" % test.markers())

        # An older release, signed as it was published then, served again in place of the new one.
        older = self.old + b"\0VESK release 2.1.0\0"

        def long_transfer_stopped(test, outcome):
            response = test.server.scripted(RELEASE_PATH)
            outcome.notes.append("%d of about %d bytes sent" % (response.sent, len(new) + (16 << 20)))
            test.assertFalse(response.finished, "a transfer past the announced size is stopped")

        either = (DOWNLOAD_FAILED, NOT_AUTHENTIC)
        return [
            # -- the executable's download
            Row("download: connection reset in the middle of the body",
                release=faults.reset_mid_body(new, third),
                messages=either),
            Row("download: Content-Length larger than what is sent",
                release=faults.shorter_than_its_length(new, 2 * third),
                messages=either),
            Row("download: chunked body cut short",
                release=faults.chunked_cut_short(new, 2 * third),
                messages=either),
            # Shorter than the statement announces: a failed download, not a forgery.
            Row("download: HTML error page served with 200",
                release=faults.error_page_with_200(),
                messages=(DOWNLOAD_FAILED,)),
            Row("download: empty body", release=Response(200, b""), messages=either),
            Row("download: shorter than the statement says, complete as served",
                release=Response(200, new[:-4096]), messages=(DOWNLOAD_FAILED,), known_fault=SHORT_AS_FORGED),
            # 16 MiB more than announced: stopped near the announced size, not at the end.
            # With its Content-Length the excess is known at once; without, only by counting.
            Row("download: longer than the statement says, with its Content-Length",
                release=faults.longer_than(new, 16 << 20, announce_length=True), messages=either,
                check=long_transfer_stopped),
            Row("download: longer than the statement says, ended by closing",
                release=faults.longer_than(new, 16 << 20, announce_length=False), messages=either,
                check=long_transfer_stopped),
            Row("download: the announced size, one bit changed", release=Response(200, release.tampered(new)),
                messages=(NOT_AUTHENTIC,)),
            # -- the release statement, fetched before the executable
            Row("statement: answered 404", statement=faults.not_found(), messages=(DOWNLOAD_FAILED,),
                downloads=False),
            Row("statement: connection refused after the version answer",
                version=faults.refused_after(Response(200, "2.2.0")), messages=(DOWNLOAD_FAILED,), downloads=False),
            # An empty answer is as much a broken server as a forged statement.
            Row("statement: empty", statement=Response(200, b""), messages=either, downloads=False),
            Row("statement: oversized (a good one, then 64 KiB of padding)",
                statement=Response(200, good + b"\0" * 65536), messages=either, downloads=False),
            Row("statement: random bytes", statement=Response(200, bytes(rng.randrange(256) for _ in range(300))),
                messages=(NOT_AUTHENTIC,), downloads=False),
            # A size limit must bound the time spent too: the fetch should stop at its limit,
            # not wait for the rest (here 16 MB at 640 KB/s, about 26 s).
            Row("statement: 16 MB sent slowly", statement=Response(200, good + b"\0" * (16 * 1024 * 1024),
                                                                   throttle=(65536, 0.1)),
                messages=either, downloads=False, check=verdict_within(6.0), known_fault=UNBOUNDED_SIGNATURE_FETCH),
            # The server is silent for 60 s: the statement's limits end the wait at 30 s.
            Row("statement: accepted, never answered", statement=faults.never_answered(), messages=(DOWNLOAD_FAILED,),
                downloads=False, check=verdict_within(45.0), known_fault=UNBOUNDED_SIGNATURE_FETCH),
            Row("statement: signed by another key", statement=Response(200, self.stranger.statement(new)),
                messages=(NOT_AUTHENTIC,), downloads=False),
            Row("statement: for another application", statement=Response(200, signer.statement(new, app="OUTRO")),
                messages=(NOT_AUTHENTIC,), downloads=False),
            Row("statement: for another version than the answer",
                statement=Response(200, signer.statement(new, version="2.3.0")), messages=(NOT_AUTHENTIC,),
                downloads=False),
            # A replay: the genuine 2.1.0 release and its statement, while the answer names 9.0.0.
            Row("statement: an older signed release replayed under a newer answer", version=Response(200, "9.0.0"),
                release=Response(200, older), statement=Response(200, signer.sign(older, "2.1.0")),
                prepare=copy_running, messages=(NOT_AUTHENTIC,), downloads=False, check=copy_still_runs),
            # -- the application folder
            # A name that cannot be removed is never written through: no transfer at all.
            Row("folder: CORVEXA_VESK_updated.exe held unshared before the start",
                prepare=held_stale_download, messages=either, downloads=False, updated=stale),
            # Without delete sharing the name cannot be removed: after the retries, no transfer,
            # and the old executable stays.
            Row("folder: CORVEXA_VESK_updated.exe held (read and write sharing) from before the start",
                prepare=hold_download("rw"), messages=(DOWNLOAD_FAILED,), downloads=False, updated=stale,
                check=download_holder_alive),
            # A scanner's handle (read, write and delete shared) on the download's name does
            # not keep the verified file from being renamed into place.
            Row("folder: CORVEXA_VESK_updated.exe held by a scanner from before the start",
                prepare=hold_download("rwd"), installed="new"),
            Row("folder: the target is read-only", prepare=read_only_target, messages=(DELETE_FAILED,),
                updated="new", check=refused_at_once),
            Row("folder: the target held open by a process of another name", prepare=hold_target("r"),
                messages=(DELETE_FAILED,), updated="new", check=holder_of_target_alive),
            # Scanners and indexers open files sharing read and delete: the same refusal as for
            # any other holder, and the old executable still there once it lets go.
            Row("folder: the target held with read and delete sharing", prepare=hold_target("rd"),
                messages=(DELETE_FAILED,), updated="new", check=old_survives_the_scanner,
                known_fault=DELETE_PENDING_TARGET),
            # Killed while it retries: the old executable, and the verified new one or nothing.
            Row("folder: the updater killed during the retry on a held target", prepare=hold_target("r"),
                act=kill_during_the_retry, exit_status=None, updated=(None, "new")),
            Row("folder: a directory stands under the executable's name", prepare=directory_as_target,
                messages=(INSTALL_FAILED,), installed="directory", updated="new"),
            # -- the updater's own lifetime
            Row("lifetime: two updaters for the folder at once, slow download", updaters=2,
                release=Response(200, new, throttle=(65536, 0.05)), installed="new", check=started_once),
            # -- the version query
            Row("query: accepted, never answered", version=faults.never_answered(), query_error=(READ_TIMED_OUT,),
                min_wait=30.0),
            # The reset comes a second after the request, when the updater surely waits in recv:
            # sent at once, it sometimes lands in a window where Wine 8 hands the updater's recv
            # an orderly end (0 bytes) instead of the reset.
            Row("query: connection reset", version=faults.reset(delay=1.0), query_error=(CONNECTION_RESET,)),
            # The version answer is allowed 1 MiB: a larger one is refused as it arrives.
            Row("query: an answer of 4 MB", version=Response(200, b"2.2.0." + b"x" * (4 * 1024 * 1024)),
                query_error=(ANSWER_TOO_LARGE,), peak_limit=PEAK_LIMIT, known_fault=UNBOUNDED_QUERY),
            Row("query: a header line without end", version=faults.endless_header_line(), query_error=(LINE_TOO_LONG,),
                max_wait=10.0, peak_limit=PEAK_LIMIT, known_fault=UNBOUNDED_QUERY),
            # 2000 headers of 40 bytes: each line short, 80 KB of them in all.
            Row("query: headers past 64 KiB in all", version=faults.headers_past(2000),
                query_error=(HEADER_TOO_LARGE,), max_wait=10.0, known_fault=UNBOUNDED_QUERY),
            Row("query: nine interim responses before the answer", version=faults.interim_responses(9),
                query_error=(TOO_MANY_INTERIM,), max_wait=10.0, known_fault=UNBOUNDED_QUERY),
            Row("query: an answer trickled a byte every 2 s", version=faults.trickled_version(2.0), query_error=(REQUEST_TOO_SLOW,),
                min_wait=60.0, max_wait=75.0, known_fault=UNBOUNDED_QUERY),
        ]

    # -- the test -------------------------------------------------------------------------

    def test_every_fault_leaves_the_old_or_the_verified_new_executable(self):
        self.run_rows([row for row in self.rows() if not open_fault(row)])

    def test_rows_of_open_faults(self):
        rows = [row for row in self.rows() if open_fault(row)]
        if not rows:
            self.skipTest("no open fault")
        if not RUN_ALL:
            self.skipTest("open faults of the updater (VESK_E2E_ALL=1 runs their rows): " +
                          "; ".join(sorted({row.known_fault for row in rows})))
        self.run_rows(rows)

    def run_rows(self, rows):
        observed = []
        only = [part for part in os.environ.get("VESK_E2E_ROWS", "").split(",") if part]
        try:
            for row in rows:
                if only and not any(part in row.name for part in only):
                    continue
                with self.subTest(row.name):
                    outcome = Outcome()
                    verdict = "FAIL"
                    try:
                        self.run_row(row, outcome)
                        verdict = "pass"
                    finally:
                        observed.append((row.name, outcome, self.folder_state(), verdict))
        finally:
            self.report(observed)

    def run_row(self, row, outcome):
        self.end_runs()
        self.fresh_folder()
        server = self.serve(row.version, row.release, row.statement)
        if row.prepare:
            row.prepare(self)
        outcome.markers = self.markers()
        start = self.start_measured_updater if row.peak_limit else self.start_updater
        runs = [start("2.1.4", "VESK") for _ in range(row.updaters)]
        if row.query_error is not None:
            self.idle_after_query_error(row, runs[0], outcome)
        else:
            if row.act:
                row.act(self, runs, outcome)
            self.finish(runs, outcome, row.exit_status)
            texts = [text for _, text, _ in outcome.boxes]
            if row.messages:
                self.assertEqual(len(outcome.boxes), 1, "one box: %r" % outcome.boxes)
                caption, text, status = outcome.boxes[0]
                self.assertEqual(caption, FAILURE_CAPTION)
                self.assertIn(text, row.messages)
                self.assertEqual(status, STATUS_INSTALLING, "the status line while the box is up")
                self.assertEqual(outcome.buttons[0], [("OK", True)], "a single OK button, the default")
                self.assertTrue(outcome.icons[0], "the box shows its icon")
            else:
                self.assertEqual(texts, [], "no message")
        if row.peak_limit:
            self.assert_peak(runs[0], row.peak_limit, outcome)
        self.assert_folder(row.installed, row.updated, outcome.markers)
        if outcome.bar_at_installing is not None and "new" in (row.installed,) + row.updated:
            bar = outcome.bar_at_installing
            self.assertTrue(bar["max"] > 0 and bar["pos"] == bar["max"],
                            "the bar at its maximum once the status turns: %r" % bar)
        if row.check:
            row.check(self, outcome)
        if row.query_error is None and row.downloads:
            self.assertTrue(server.requests_for(RELEASE_PATH), "the download was asked for")
        elif row.query_error is None:
            self.assertEqual(server.requests_for(RELEASE_PATH), [], "no download without a good statement")

    def assert_peak(self, run, limit, outcome):
        """The updater ended with 0 and its peak working set, as peak_memory.exe measured it,
        stayed below `limit`."""
        line = poll(lambda: re.search(rb"exit_code=(\d+) peak_working_set=(\d+)",
                                      open(run.log_path, "rb").read()), 10)
        self.assertTrue(line, "peak_memory reported the updater's peak")
        outcome.peak = int(line.group(2))
        outcome.notes.append("peak working set %.1f MiB" % (outcome.peak / 1048576.0))
        self.assertEqual(int(line.group(1)), 0, "the updater's exit status")
        self.assertLess(outcome.peak, limit, "the updater's memory stays bounded")

    def idle_after_query_error(self, row, run, outcome):
        box = self.wait_for_dialog(ERROR_BOX_CAPTION, run, timeout=(row.max_wait or row.min_wait) + 30)
        shown = time.monotonic()
        outcome.boxes.append((ERROR_BOX_CAPTION, dialog_text(box), None))
        self.assertIn(dialog_text(box), row.query_error)
        query = self.server.requests_for(VERSION_PATH)
        self.assertEqual(len(query), 1, "one version query")
        waited = shown - query[0].arrived
        outcome.notes.append("box %.1f s after the query" % waited)
        # The box is polled for, so it is seen a little after it appeared, never before.
        self.assertGreaterEqual(waited, row.min_wait - 0.5, "the query's limit")
        if row.max_wait:
            self.assertLess(waited, row.max_wait, "the query's limit")
        self.press(ERROR_BOX_CAPTION)

        form = self.wait_for_form(run)
        self.assertEqual(status_text(form), STATUS_DOWNLOADING)
        time.sleep(1.0)  # idle: nothing else happens
        self.assertTrue(run.alive(), "the idle window keeps the program running")
        self.assertEqual(dialogs(self.inspector.windows(UPDATER_EXE)), [], "no further message")
        self.assertEqual([r.target for r in self.server.all_requests()], [VERSION_PATH], "no download")
        self.close_window(WINDOW_CAPTION)
        self.assert_exits(run)

    def report(self, observed):
        out = sys.stdout
        out.write("\nfault matrix (row | message shown | folder | verdict):\n")
        for name, outcome, state, verdict in observed:
            shown = "; ".join("%s: %s" % (caption, text.replace("\r\n", " ")) for caption, text, _ in outcome.boxes)
            notes = (" [%s]" % "; ".join(outcome.notes)) if outcome.notes else ""
            out.write("  %s | %s | %s | %s%s\n" % (name, shown or "(none)", state, verdict, notes))
        out.flush()


if __name__ == "__main__":
    unittest.main()
