"""Faults of the network, the release files and the application folder, one row each, under
Wine. Whatever goes wrong, the folder ends with either the old executable byte for byte or
the new release exactly as it was signed, never neither and never a partial or unverified
file under the application's name; the updater exits with 0, and when it says something the
box's caption and text are the ones the user must read.

The rows are grouped by the step they break, one table each. Every row is a test of its own
whose id is the test's followed by "[step: fault]", so run.py's patterns choose rows as they
choose tests ("statement:", "folder: the target is read-only", "test_fault_matrix")."""

import dataclasses
import hashlib
import os
import random
import re
import sys
import tempfile
import time
import unittest
from typing import Callable, Optional, Tuple

from vesk_e2e import faults, release
from vesk_e2e.cases import HOLDER_EXE, PEAK_EXE, Outcome, RowTest
from vesk_e2e.polling import poll
from vesk_e2e.server import Response, ScriptedServer
from vesk_e2e.settings import current
from vesk_e2e.texts import (ANSWER_TOO_LARGE, APP_EXE, CONNECTION_RESET, DELETE_FAILED, DOWNLOAD_FAILED,
                            ERROR_BOX_CAPTION, FAILURE_CAPTION, HEADER_TOO_LARGE, HTTPS_REDIRECT, INSTALL_FAILED,
                            LINE_TOO_LONG,
                            NOT_AUTHENTIC, READ_TIMED_OUT, RELEASE_PATH, REQUEST_TOO_SLOW, STATEMENT_PATH,
                            STATUS_DOWNLOADING, STATUS_INSTALLING, TOO_MANY_INTERIM, UPDATED_EXE, UPDATER_EXE,
                            VERSION_PATH, WINDOW_CAPTION)
from vesk_e2e.windows import dialog_text, dialogs, status_text, update_form

# How long a target in use is retried before the failure dialog: kReplaceRetryLimit
# (src/update/retry.h).
TARGET_RETRY = 5.0
# The updater's peak working set with its window, a box and a version query is about 30 MiB
# under Wine 8; an answer kept in memory whole would add the tens of MiB the rows send.
PEAK_LIMIT = 48 * 1024 * 1024


# ---------------------------------------------------------------------------------------
# What a row sets and what it expects


@dataclasses.dataclass(frozen=True)
class Fault:
    """What a row sets.

    version/release/statement: the server's answers; None for "2.2.0", the new release and its
        good statement. A Response, or for an answer made of the release, a function of the
        test (new, new_statement, third, older, old, signer, stranger) that makes it.
    prepare(test):   sets the folder up before the updater starts.
    serves(test, server): scripts what the server gives beyond the three answers (the
                     content-addressed name, the patch address, answers in turn).
    act(test, runs, outcome): does what the row is about while the updater runs (a kill), then
                     returns; the updater is then waited for as in every row.
    updaters:        how many updaters start at once for the folder.
    """

    version: object = None
    release: object = None
    statement: object = None
    prepare: Optional[Callable] = None
    act: Optional[Callable] = None
    updaters: int = 1
    serves: Optional[Callable] = None  # serves(test, server): scripts more paths, or several answers

    def answers(self, test):
        """(version, release, statement) as the server is to give them to `test`."""
        return tuple(answer(test) if callable(answer) else answer
                     for answer in (self.version, self.release, self.statement))


@dataclasses.dataclass(frozen=True)
class Ends:
    """The update runs to its end.

    box:         the texts allowed for the single "Error" box, or () for no box at all.
    installed:   "old" or "new": what stands under corvexa_vesk.exe at the end
                 ("directory": the empty directory the row put there).
    updated:     what may stand under CORVEXA_VESK_updated.exe at the end: None (nothing),
                 "new" (the verified release) or "stale" (the start of a release the row put
                 there); a tuple allows each of its items.
    downloads:   whether the executable may be asked for at all: never when the statement is
                 refused, since the statement comes first.
    exit_status: the updater's exit status, or None when the row ends it by force.
    check(test, outcome): row-specific checks after the common ones.
    """

    box: Tuple[str, ...] = ()
    installed: str = "old"
    updated: object = None
    downloads: bool = True
    exit_status: Optional[int] = 0
    check: Optional[Callable] = None

    def allowed_updated(self):
        return self.updated if isinstance(self.updated, tuple) else (self.updated,)


@dataclasses.dataclass(frozen=True)
class QueryFails:
    """The version query fails: the "Corvexaveskupdate" box with one of `texts`, then the
    window idle until the test closes it, and the folder as it was.

    min_wait/max_wait: the least and the most seconds between the query's arrival and the box
                 (max_wait defaults to min_wait + 15 when min_wait is set).
    peak_below:  the updater runs under peak_memory.exe and its peak working set must stay
                 below this many bytes.
    """

    texts: Tuple[str, ...]
    min_wait: float = 0.0
    max_wait: Optional[float] = None
    peak_below: Optional[int] = None

    def latest(self):
        return self.max_wait if self.max_wait is not None or not self.min_wait else self.min_wait + 15


@dataclasses.dataclass(frozen=True)
class Row:
    step: str
    what: str
    fault: Fault
    expect: object  # Ends or QueryFails

    @property
    def id(self):
        return "%s: %s" % (self.step, self.what)


def table(step, *entries):
    """The rows of one step, from (what, Fault, expectation) entries."""
    return [Row(step, what, fault, expect) for what, fault, expect in entries]


# ---------------------------------------------------------------------------------------
# What rows do to the folder and check beyond the common checks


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
        test.held["target"] = test.hold(APP_EXE, share)
    return prepare


def holder_of_target_alive(test, outcome):
    retried_then_refused(test, outcome)
    test.assertTrue(test.held["target"].alive(), "a process of another name is not terminated")


def old_survives_the_scanner(test, outcome):
    retried_then_refused(test, outcome)
    test.inspector.kill(HOLDER_EXE)
    test.assertIsNotNone(test.held["target"].wait(10), "the holder ended")
    test.assert_file(APP_EXE, test.old, "(after the holder let go: %s)" % test.folder_state())


def refused_at_once(test, outcome):
    seen = outcome.installing if outcome.installing is not None else outcome.box_seen[0]
    waited = outcome.box_seen[0] - seen
    outcome.notes.append("box %.1f s after the status turned" % waited)
    test.assertLess(waited, TARGET_RETRY - 2.0, "a read-only target is refused without the retry")


def kill_during_the_retry(test, runs, outcome):
    # Seen in one listing, installing and no box yet, the updater is inside its retry, which
    # lasts TARGET_RETRY; the loader's process is then killed at once from here, with no
    # further listing or Windows program in between (each takes seconds on a loaded machine).
    def in_the_retry(listing):
        if dialogs(listing):
            return "late"
        form = update_form(listing)
        return "retrying" if form and form["visible"] and status_text(form) == STATUS_INSTALLING else None

    seen = test.wait_for("the status of the installation, before any box", in_the_retry, 60, runs[0])
    if seen == "retrying":
        runs[0].popen.kill()
    test.inspector.kill(UPDATER_EXE)
    test.assertEqual(seen, "retrying", "killed in the retry, not in the dialog")


def directory_as_target(test):
    os.remove(test.path(APP_EXE))
    os.mkdir(test.path(APP_EXE))


def read_only_target(test):
    os.chmod(test.path(APP_EXE), 0o444)


def held_stale_download(test):
    test.write(UPDATED_EXE, test.stale)
    test.held["stale"] = test.hold(UPDATED_EXE, "none")


def hold_download(share):
    def prepare(test):
        test.write(UPDATED_EXE, test.stale)
        test.held["download"] = test.hold(UPDATED_EXE, share)
    return prepare


def download_holder_alive(test, outcome):
    retried_then_refused(test, outcome, since=STATEMENT_PATH)
    test.assertTrue(test.held["download"].alive(), "the holder is not terminated")


def copy_running(test):
    test.held["copy"] = test.start_copy()


def copy_still_runs(test, outcome):
    test.assertTrue(test.held["copy"].alive(), "the running application is left alone")


def started_once(test, outcome):
    test.assertEqual(len(test.server.requests_for(RELEASE_PATH)), 1, "one download for the folder")
    starts = [m for m in test.markers() if m[3] == release.fnv1a(test.new)]
    test.assertEqual(len(starts), 1, "the application is started once: %r" % test.markers())


def long_transfer_stopped(test, outcome):
    response = test.server.scripted(RELEASE_PATH)
    outcome.notes.append("%d of about %d bytes sent" % (response.sent, len(test.new) + (16 << 20)))
    test.assertFalse(response.finished, "a transfer past the announced size is stopped")


# The test build lists 127.0.0.1:PORT+20 in UPDATE_REDIRECT_HOSTS (scripts/test-all.sh); a
# redirect to another port of the same address is tried on PORT+30, which nothing lists.
LISTED_OFFSET = 20
UNLISTED_OFFSET = 30
MIRROR_PATH = "/mirror/" + APP_EXE


def redirect_to(location):
    return Response(302, b"moved", headers=[("Location", location)])


def listed_redirect_hosts():
    """The UPDATE_REDIRECT_HOSTS entries of the tree under test, from its CMake cache."""
    cache = current().build_file("CMakeCache.txt")
    if not cache:
        return []
    with open(cache, encoding="utf-8", errors="replace") as f:
        for line in f:
            if line.startswith("UPDATE_REDIRECT_HOSTS:"):
                return [entry.strip() for entry in line.split("=", 1)[1].strip().split(";") if entry.strip()]
    return []


def second_server(offset, serves_release):
    """prepare: a server of its own on 127.0.0.1:PORT+offset, as test.held["second"]; it serves
    the new release under MIRROR_PATH when `serves_release`, and records whatever reaches it."""
    def prepare(test):
        if offset == LISTED_OFFSET and "127.0.0.1:%d" % (test.port + offset) not in listed_redirect_hosts():
            test.skipTest("the tree does not list 127.0.0.1:%d in UPDATE_REDIRECT_HOSTS (build-windows.sh "
                          "--redirect-hosts)" % (test.port + offset))
        second = ScriptedServer(test.port + offset)
        test.addCleanup(second.stop)
        if serves_release:
            second.script(MIRROR_PATH, Response(200, test.new))
        test.held["second"] = second
    return prepare


def mirror_on_the_server(test):
    """prepare: the update server serves the release under MIRROR_PATH too, so that a redirect
    followed there would install it."""
    test.server.script(MIRROR_PATH, Response(200, test.new))


def refused_with_nothing_asked(test, outcome):
    test.assertEqual(len(test.server.requests_for(RELEASE_PATH)), 1, "one request for the release, no retry")
    test.assertEqual(test.server.requests_for(MIRROR_PATH), [], "nothing asked of the server under another name")
    second = test.held.get("second")
    if second is not None:
        test.assertEqual(second.all_requests(), [], "nothing asked of another port")


def asked_of_the_listed_host(test, outcome):
    test.assertEqual(len(test.held["second"].requests_for(MIRROR_PATH)), 1, "the release asked of the listed host")


def random_bytes(count, seed):
    rng = random.Random(seed)
    return bytes(rng.randrange(256) for _ in range(count))


# ---------------------------------------------------------------------------------------
# The rows, by the step they break

EITHER = (DOWNLOAD_FAILED, NOT_AUTHENTIC)

DOWNLOAD = table(
    "download",  # the executable's download
    ("connection reset in the middle of the body",
     Fault(release=lambda t: faults.reset_mid_body(t.new, t.third)), Ends(box=EITHER)),
    ("Content-Length larger than what is sent",
     Fault(release=lambda t: faults.shorter_than_its_length(t.new, 2 * t.third)), Ends(box=EITHER)),
    ("chunked body cut short",
     Fault(release=lambda t: faults.chunked_cut_short(t.new, 2 * t.third)), Ends(box=EITHER)),
    # Shorter than the statement announces: a failed download, not a forgery.
    ("HTML error page served with 200",
     Fault(release=faults.error_page_with_200()), Ends(box=(DOWNLOAD_FAILED,))),
    ("empty body",
     Fault(release=Response(200, b"")), Ends(box=EITHER)),
    ("shorter than the statement says, complete as served",
     Fault(release=lambda t: Response(200, t.new[:-4096])), Ends(box=(DOWNLOAD_FAILED,))),
    # 16 MiB more than announced: stopped near the announced size, not at the end.
    # With its Content-Length the excess is known at once; without, only by counting.
    ("longer than the statement says, with its Content-Length",
     Fault(release=lambda t: faults.longer_than(t.new, 16 << 20, announce_length=True)),
     Ends(box=EITHER, check=long_transfer_stopped)),
    ("longer than the statement says, ended by closing",
     Fault(release=lambda t: faults.longer_than(t.new, 16 << 20, announce_length=False)),
     Ends(box=EITHER, check=long_transfer_stopped)),
    ("the announced size, one bit changed",
     Fault(release=lambda t: Response(200, release.tampered(t.new))), Ends(box=(NOT_AUTHENTIC,))),
    # The statement checks the bytes, not the address, so plain HTTP redirects are followed
    # where the build allows; an https one is not, and the box says why.
    ("redirected to https",
     Fault(release=Response(302, b"moved", headers=[("Location", "https://127.0.0.1/atualizacoes/corvexa_vesk.exe")])),
     Ends(box=(HTTPS_REDIRECT,))),
    # Only to the update server's own host and port, or to a host the build lists: another port
    # or another name of the same machine is a failed download, with nothing asked there.
    ("redirected to another port of the same address",
     Fault(release=lambda t: redirect_to("http://127.0.0.1:%d%s" % (t.port + UNLISTED_OFFSET, MIRROR_PATH)),
           prepare=second_server(UNLISTED_OFFSET, serves_release=True)),
     Ends(box=(DOWNLOAD_FAILED,), check=refused_with_nothing_asked)),
    ("redirected to another name of the server (localhost)",
     Fault(release=lambda t: redirect_to("http://localhost:%d%s" % (t.port, MIRROR_PATH)),
           prepare=mirror_on_the_server),
     Ends(box=(DOWNLOAD_FAILED,), check=refused_with_nothing_asked)),
    ("redirected to the host the build lists",
     Fault(release=lambda t: redirect_to("http://127.0.0.1:%d%s" % (t.port + LISTED_OFFSET, MIRROR_PATH)),
           prepare=second_server(LISTED_OFFSET, serves_release=True)),
     Ends(installed="new", check=asked_of_the_listed_host)),
    ("redirected for ever",
     Fault(release=Response(301, b"moved", headers=[("Location", RELEASE_PATH)])),
     Ends(box=(DOWNLOAD_FAILED,), check=lambda t, o: t.assertEqual(len(t.server.requests_for(RELEASE_PATH)), 6,
                                                                   "the first request and 5 redirects"))),
)

STATEMENT = table(
    "statement",  # the release statement, fetched before the executable
    ("answered 404",
     Fault(statement=faults.not_found()), Ends(box=(DOWNLOAD_FAILED,), downloads=False)),
    ("connection refused after the version answer",
     Fault(version=faults.refused_after(Response(200, "2.2.0"))), Ends(box=(DOWNLOAD_FAILED,), downloads=False)),
    # An empty answer is as much a broken server as a forged statement.
    ("empty",
     Fault(statement=Response(200, b"")), Ends(box=EITHER, downloads=False)),
    ("oversized (a good one, then 64 KiB of padding)",
     Fault(statement=lambda t: Response(200, t.new_statement + b"\0" * 65536)), Ends(box=EITHER, downloads=False)),
    ("random bytes",
     Fault(statement=Response(200, random_bytes(300, seed=20240917))),
     Ends(box=(NOT_AUTHENTIC,), downloads=False)),
    # A size limit must bound the time spent too: the fetch should stop at its limit,
    # not wait for the rest (here 16 MB at 640 KB/s, about 26 s).
    ("16 MB sent slowly",
     Fault(statement=lambda t: Response(200, t.new_statement + b"\0" * (16 * 1024 * 1024), throttle=(65536, 0.1))),
     Ends(box=EITHER, downloads=False, check=verdict_within(6.0))),
    # The server is silent for 60 s: the statement's limits end the wait at 30 s.
    ("accepted, never answered",
     Fault(statement=faults.never_answered()),
     Ends(box=(DOWNLOAD_FAILED,), downloads=False, check=verdict_within(45.0))),
    ("signed by another key",
     Fault(statement=lambda t: Response(200, t.stranger.statement(t.new))),
     Ends(box=(NOT_AUTHENTIC,), downloads=False)),
    ("for another application",
     Fault(statement=lambda t: Response(200, t.signer.statement(t.new, app="OUTRO"))),
     Ends(box=(NOT_AUTHENTIC,), downloads=False)),
    # Another version than the answer, asked again after a pause, is a publication under
    # way that has not settled: nothing due, no box, nothing downloaded.
    ("for another version than the answer",
     Fault(statement=lambda t: Response(200, t.signer.statement(t.new, version="2.3.0"))),
     Ends(downloads=False)),
    # A replay: the genuine 2.1.0 release and its statement, while the answer names 9.0.0.
    ("an older signed release replayed under a newer answer",
     Fault(version=Response(200, "9.0.0"), release=lambda t: Response(200, t.older),
           statement=lambda t: Response(200, t.signer.sign(t.older, "2.1.0")), prepare=copy_running),
     Ends(downloads=False, check=copy_still_runs)),
)

FOLDER = table(
    "folder",  # the application folder
    # A name that cannot be removed is never written through: no transfer at all.
    ("CORVEXA_VESK_updated.exe held unshared before the start",
     Fault(prepare=held_stale_download), Ends(box=EITHER, downloads=False, updated="stale")),
    # Without delete sharing the name cannot be removed: after the retries, no transfer,
    # and the old executable stays.
    ("CORVEXA_VESK_updated.exe held (read and write sharing) from before the start",
     Fault(prepare=hold_download("rw")),
     Ends(box=(DOWNLOAD_FAILED,), downloads=False, updated="stale", check=download_holder_alive)),
    # A scanner's handle (read, write and delete shared) on the download's name does
    # not keep the verified file from being renamed into place.
    ("CORVEXA_VESK_updated.exe held by a scanner from before the start",
     Fault(prepare=hold_download("rwd")), Ends(installed="new")),
    ("the target is read-only",
     Fault(prepare=read_only_target), Ends(box=(DELETE_FAILED,), updated="new", check=refused_at_once)),
    ("the target held open by a process of another name",
     Fault(prepare=hold_target("r")), Ends(box=(DELETE_FAILED,), updated="new", check=holder_of_target_alive)),
    # Scanners and indexers open files sharing read and delete: the same refusal as for
    # any other holder, and the old executable still there once it lets go.
    ("the target held with read and delete sharing",
     Fault(prepare=hold_target("rd")), Ends(box=(DELETE_FAILED,), updated="new", check=old_survives_the_scanner)),
    # Killed while it retries: the old executable, and the verified new one or nothing.
    ("the updater killed during the retry on a held target",
     Fault(prepare=hold_target("r"), act=kill_during_the_retry), Ends(exit_status=None, updated=(None, "new"))),
    ("a directory stands under the executable's name",
     Fault(prepare=directory_as_target), Ends(box=(INSTALL_FAILED,), installed="directory", updated="new")),
)

LIFETIME = table(
    "lifetime",  # the updater's own lifetime
    ("two updaters for the folder at once, slow download",
     Fault(updaters=2, release=lambda t: Response(200, t.new, throttle=(65536, 0.05))),
     Ends(installed="new", check=started_once)),
)

QUERY = table(
    "query",  # the version query
    ("accepted, never answered",
     Fault(version=faults.never_answered()), QueryFails((READ_TIMED_OUT,), min_wait=30.0)),
    # The reset comes a second after the request, when the updater surely waits in recv:
    # sent at once, it sometimes lands in a window where Wine 8 hands the updater's recv
    # an orderly end (0 bytes) instead of the reset.
    ("connection reset",
     Fault(version=faults.reset(delay=1.0)), QueryFails((CONNECTION_RESET,))),
    # The version answer is allowed 1 MiB: a larger one is refused as it arrives.
    ("an answer of 4 MB",
     Fault(version=Response(200, b"2.2.0." + b"x" * (4 * 1024 * 1024))),
     QueryFails((ANSWER_TOO_LARGE,), peak_below=PEAK_LIMIT)),
    ("a header line without end",
     Fault(version=faults.endless_header_line()), QueryFails((LINE_TOO_LONG,), max_wait=10.0, peak_below=PEAK_LIMIT)),
    # 2000 headers of 40 bytes: each line short, 80 KB of them in all.
    ("headers past 64 KiB in all",
     Fault(version=faults.headers_past(2000)), QueryFails((HEADER_TOO_LARGE,), max_wait=10.0)),
    ("nine interim responses before the answer",
     Fault(version=faults.interim_responses(9)), QueryFails((TOO_MANY_INTERIM,), max_wait=10.0)),
    ("an answer trickled a byte every 2 s",
     Fault(version=faults.trickled_version(2.0)), QueryFails((REQUEST_TOO_SLOW,), min_wait=60.0, max_wait=75.0)),
)

# The names that never change their bytes, and the patch from the installed release.
def content_addressed(data):
    return "/atualizacoes/sha256/%s.exe" % hashlib.sha256(data).hexdigest()


def patch_address(old, new):
    return "/atualizacoes/delta/%s-%s.bsdiff" % (hashlib.sha256(old).hexdigest(), hashlib.sha256(new).hexdigest())


def serving(*entries):
    """serves(): each (path, function of the test making a Response, or a list of them)."""
    def serves(test, server):
        for path, answers in entries:
            path = path(test) if callable(path) else path
            answers = answers if isinstance(answers, list) else [answers]
            server.script(path, *[a(test) if callable(a) else a for a in answers])
    return serves


def new_patch(t):
    return patch_address(t.old, t.new)


def new_ca(t):
    return content_addressed(t.new)


def release_requests(test):
    """The targets asked for past the version query and the statement, in order."""
    return [r.target for r in test.server.all_requests() if r.target not in (VERSION_PATH, STATEMENT_PATH)]


def asked_in_order(*paths):
    def check(test, outcome):
        want = [p(test) if callable(p) else p for p in paths]
        test.assertEqual(release_requests(test), want)
        outcome.notes.append("asked %s" % ", ".join(p.split("/")[2] for p in want))
    return check


def patch_used(test, outcome):
    test.assertEqual(release_requests(test), [new_patch(test)], "the patch only")
    outcome.notes.append("%d bytes transferred for a release of %d" % (len(test.patch), len(test.new)))
    test.assertLess(len(test.patch) * 2, len(test.new))


def second_look_after(pause):
    def check(test, outcome):
        queries = test.server.requests_for(VERSION_PATH)
        test.assertEqual(len(queries), 2, "the answer asked again once")
        test.assertEqual(len(test.server.requests_for(STATEMENT_PATH)), 2, "the statement asked again once")
        waited = queries[1].arrived - test.server.requests_for(STATEMENT_PATH)[0].arrived
        outcome.notes.append("asked again %.1f s after the first statement" % waited)
        test.assertGreaterEqual(waited, pause - 0.5)
    return check


def nothing_asked_past_the_statements(test, outcome):
    second_look_after(3.0)(test, outcome)
    test.assertEqual(release_requests(test), [], "nothing downloaded")
    test.assertEqual(test.markers(), outcome.markers, "nothing started")


def fresh_statement_taken(test, outcome):
    test.assertEqual(release_requests(test), [patch_address(test.old, test.other), content_addressed(test.other),
                                              RELEASE_PATH, new_ca(test)])
    test.assertEqual(len(test.server.requests_for(STATEMENT_PATH)), 2, "the statement asked again once")


SEQUENCE = table(
    "sequence",  # the names a release is fetched by, the patch and the second looks
    ("the content-addressed name serves the release",
     Fault(serves=serving((new_ca, lambda t: Response(200, t.new)))),
     Ends(installed="new", downloads=False, check=asked_in_order(new_patch, new_ca))),
    ("404 at the content-addressed name: the fixed name",
     Fault(), Ends(installed="new", check=asked_in_order(new_patch, new_ca, RELEASE_PATH))),
    ("a patch from the installed release",
     Fault(serves=serving((new_patch, lambda t: Response(200, t.patch)))),
     Ends(installed="new", downloads=False, check=patch_used)),
    ("a corrupt patch: the whole file, no box",
     Fault(serves=serving((new_patch, lambda t: Response(200, t.patch[:40] + b"\0" * 200)),
                          (new_ca, lambda t: Response(200, t.new)))),
     Ends(installed="new", downloads=False, check=asked_in_order(new_patch, new_ca))),
    ("a whole executable at the patch address",
     Fault(serves=serving((new_patch, lambda t: Response(200, t.new)))),
     Ends(installed="new", downloads=False, check=asked_in_order(new_patch))),
    ("answer and statement disagree, then agree",
     Fault(serves=serving((VERSION_PATH, [Response(200, "2.3.0"), Response(200, "2.2.0")]))),
     Ends(installed="new", check=second_look_after(3.0))),
    ("answer and statement disagree twice: nothing due, no box",
     Fault(version=Response(200, "2.3.0")),
     Ends(installed="old", downloads=False, check=nothing_asked_past_the_statements)),
    ("a stale file at the fixed name, then a fresh statement",
     Fault(serves=serving((STATEMENT_PATH, [lambda t: Response(200, t.signer.sign(t.other)),
                                            lambda t: Response(200, t.new_statement)]),
                          (new_ca, lambda t: Response(200, t.new)))),
     Ends(installed="new", check=fresh_statement_taken)),
)

ROWS = DOWNLOAD + STATEMENT + SEQUENCE + FOLDER + LIFETIME + QUERY


# ---------------------------------------------------------------------------------------
# The test


def load_tests(loader, tests, pattern):
    """One test per row, in the tables' order."""
    return unittest.TestSuite(FaultMatrixTest(row=row) for row in ROWS)


class FaultMatrixTest(RowTest):
    start_server = False
    uses_release = True
    tools = (HOLDER_EXE, PEAK_EXE)

    def __init__(self, methodName="test_every_fault_leaves_the_old_or_the_verified_new_executable", row=None):
        super().__init__(methodName, row)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.scratch = tempfile.TemporaryDirectory(prefix="vesk-e2e-matrix.")
        cls.stranger = release.Signer(release.new_key(cls.scratch.name))
        cls.third = len(cls.new) // 3
        # An older release, signed as it was published then, served again in place of the new one.
        cls.older = cls.old + b"\0VESK release 2.1.0\0"
        cls.stale = cls.new[:4096]  # the start of a release, as an interrupted earlier run leaves it
        # Another build of 2.2.0, of the new one's size: what a statement names while the
        # fixed name already holds the new one.
        cls.other = release.tampered(cls.new)
        cls.patch = release.bsdiff(cls.old, cls.new, cls.scratch.name)
        cls.observed = []  # (row, outcome, folder, verdict) of every row, for the table at the end

    @classmethod
    def tearDownClass(cls):
        cls.report(cls.observed)
        cls.scratch.cleanup()
        super().tearDownClass()

    def setUp(self):
        super().setUp()
        self.held = {}  # the processes a row's prepare started, for its checks

    def test_every_fault_leaves_the_old_or_the_verified_new_executable(self):
        if self.row is None:
            self.skipTest("the rows are tests of their own (load_tests)")
        outcome = Outcome()
        verdict = "FAIL"
        try:
            self.run_row(self.row, outcome)
            verdict = "pass"
        except unittest.SkipTest:
            verdict = "skip"
            raise
        finally:
            self.observed.append((self.row.id, outcome, self.folder_state(), verdict))

    def run_row(self, row, outcome):
        fault, expect = row.fault, row.expect
        self.fresh_folder()
        server = self.serve(*fault.answers(self))
        if fault.serves:
            fault.serves(self, server)
        if fault.prepare:
            fault.prepare(self)
        outcome.markers = self.markers()
        measured = isinstance(expect, QueryFails) and expect.peak_below
        start = self.start_measured_updater if measured else self.start_updater
        runs = [start("2.1.4", "VESK") for _ in range(fault.updaters)]
        if isinstance(expect, QueryFails):
            self.idle_after_query_error(expect, runs[0], outcome)
            if measured:
                self.assert_peak(runs[0], expect.peak_below, outcome)
            self.assert_folder("old", (None,), outcome.markers)
            return

        if fault.act:
            fault.act(self, runs, outcome)
        self.finish(runs, outcome, expect.exit_status)
        texts = [text for _, text, _ in outcome.boxes]
        if expect.box:
            self.assertEqual(len(outcome.boxes), 1, "one box: %r" % outcome.boxes)
            caption, text, status = outcome.boxes[0]
            self.assertEqual(caption, FAILURE_CAPTION)
            self.assertIn(text, expect.box)
            self.assertEqual(status, STATUS_INSTALLING, "the status line while the box is up")
            self.assertEqual(outcome.buttons[0], [("OK", True)], "a single OK button, the default")
            self.assertTrue(outcome.icons[0], "the box shows its icon")
        else:
            self.assertEqual(texts, [], "no message")
        updated = tuple(self.stale if want == "stale" else want for want in expect.allowed_updated())
        self.assert_folder(expect.installed, updated, outcome.markers)
        if outcome.bar_at_installing is not None and "new" in (expect.installed,) + updated:
            bar = outcome.bar_at_installing
            self.assertTrue(bar["max"] > 0 and bar["pos"] == bar["max"],
                            "the bar at its maximum once the status turns: %r" % bar)
        if expect.check:
            expect.check(self, outcome)
        if expect.downloads:
            self.assertTrue(server.requests_for(RELEASE_PATH), "the download was asked for")
        else:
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

    def idle_after_query_error(self, expect, run, outcome):
        box = self.wait_for_dialog(ERROR_BOX_CAPTION, run, timeout=(expect.latest() or expect.min_wait) + 30)
        shown = time.monotonic()
        outcome.boxes.append((ERROR_BOX_CAPTION, dialog_text(box), None))
        self.assertIn(dialog_text(box), expect.texts)
        query = self.server.requests_for(VERSION_PATH)
        self.assertEqual(len(query), 1, "one version query")
        waited = shown - query[0].arrived
        outcome.notes.append("box %.1f s after the query" % waited)
        # The box is polled for, so it is seen a little after it appeared, never before.
        self.assertGreaterEqual(waited, expect.min_wait - 0.5, "the query's limit")
        if expect.latest():
            self.assertLess(waited, expect.latest(), "the query's limit")
        self.press(ERROR_BOX_CAPTION)

        form = self.wait_for_form(run)
        self.assertEqual(status_text(form), STATUS_DOWNLOADING)
        time.sleep(1.0)  # idle: nothing else happens
        self.assertTrue(run.alive(), "the idle window keeps the program running")
        self.assertEqual(dialogs(self.inspector.windows(UPDATER_EXE)), [], "no further message")
        self.assertEqual([r.target for r in self.server.all_requests()], [VERSION_PATH], "no download")
        self.close_window(WINDOW_CAPTION)
        self.assert_exits(run)

    @staticmethod
    def report(observed):
        out = sys.stdout
        out.write("\nfault matrix (row | message shown | folder | verdict):\n")
        for name, outcome, state, verdict in observed:
            shown = "; ".join("%s: %s" % (caption, text.replace("\r\n", " ")) for caption, text, _ in outcome.boxes)
            notes = (" [%s]" % "; ".join(outcome.notes)) if outcome.notes else ""
            out.write("  %s | %s | %s | %s%s\n" % (name, shown or "(none)", state, verdict, notes))
        out.flush()


if __name__ == "__main__":
    unittest.main()
