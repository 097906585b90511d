"""Faults of the network, the release files and the application folder, one row each, under
Wine. Whatever goes wrong, the folder ends with either the old executable byte for byte or
the new release exactly as it was signed, never neither and never a partial or unverified
file under the application's name; the updater exits with 0, and when it says something the
box's caption and text are the ones the user must read.

VESK_E2E_ROWS=TEXT[,TEXT...] runs only the rows whose names contain one of the TEXTs."""

import os
import random
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from vesk_e2e import (APP_EXE, ERROR_BOX_CAPTION, RELEASE_PATH, SIGNATURE_PATH, STATUS_DOWNLOADING,
                      STATUS_INSTALLING, UPDATED_EXE, UPDATER_EXE, VERSION_PATH, WINDOW_CAPTION, E2ETestCase,
                      Response, ScriptedServer, Signer, UpdaterRun, _Handler, build_file, child_at, dialog_text, dialogs,
                      fake_app_path, fnv1a, poll, progress_bar, update_form)

STATEMENT_PATH = SIGNATURE_PATH  # the signed release statement took the signature's address

DOWNLOAD_FAILED = "Não foi possível baixar a atualização do VESK."
NOT_AUTHENTIC = "A atualização do VESK não passou na verificação de autenticidade e foi descartada."
DELETE_FAILED = "Falha na atualização, verifique se o VESK esta aberto."
INSTALL_FAILED = ("Falha ao instalar a atualização do VESK. A nova versão foi mantida em "
                  "CORVEXA_VESK_updated.exe.")
FAILURE_CAPTION = "Error"
MARKER = "fake_vesk_started.txt"
HOLDER_EXE = "hold_file_shared.exe"
PEAK_EXE = "peak_memory.exe"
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
# The version query's own error texts, for answers past its limits.
LINE_TOO_LONG = "Response line too long."
HEADER_TOO_LARGE = "Response header too large."
TOO_MANY_INTERIM = "Too many interim responses."
ANSWER_TOO_LARGE = "Response body too large."
REQUEST_TOO_SLOW = "Request timed out."
RUN_ALL = os.environ.get("VESK_E2E_ALL") == "1"


def open_fault(row):
    return row.known_fault is not None and row.known_fault not in FIXED_FAULTS


# ---------------------------------------------------------------------------------------
# What the scripted server lacks: an abortive close, and a hook run when a request arrives


class FaultResponse(Response):
    """A Response with three more behaviours.

    reset:  after `delay`, send `raw` (may be empty), then close with SO_LINGER 0 and no FIN
            first, so the client's next read fails with a reset connection.
    before: called (with no arguments) once the request has arrived, before the answer.
    stream: (blocks, pause): send the bytes of each of the finite iterable `blocks` in turn,
            `pause` seconds apart, then close; it stops early when the client goes away or
            the server stops. `sent` counts the bytes the socket took, `finished` says
            whether every block went out.
    """

    def __init__(self, *args, reset=False, before=None, stream=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.reset = reset
        self.before = before
        self.stream = stream
        self.sent = 0
        self.finished = False


def trickle(data, pause):
    """A stream of `data` one byte at a time."""
    return [data[i:i + 1] for i in range(len(data))], pause


class _FaultHandler(_Handler):
    def answer(self, conn, r, stopping):
        before = getattr(r, "before", None)
        if before is not None:
            before()
        if getattr(r, "stream", None) is not None:
            blocks, pause = r.stream
            for block in blocks:
                try:
                    conn.sendall(block)
                except OSError:
                    return
                r.sent += len(block)
                if pause and stopping.wait(pause):
                    return
            r.finished = True
            return
        if getattr(r, "reset", False):
            if r.delay and stopping.wait(r.delay):
                return
            if r.raw:
                conn.sendall(r.raw)
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            # Closed here: the server's own shutdown(SHUT_WR) would send a FIN first.
            conn.close()
            return
        super().answer(conn, r, stopping)


class FaultServer(ScriptedServer):
    def __init__(self, port):
        super().__init__(port)
        # No request can have come in yet: nothing has been told the port is served.
        self.server.RequestHandlerClass = _FaultHandler


def status_of(form):
    """The text of the update window's status line, or None."""
    status = child_at(form, 136, 68, 210, 13) if form else None
    return status["text"] if status else None


def head(status_line, *headers):
    return ("%s\r\n%s\r\n" % (status_line, "".join("%s: %s\r\n" % h for h in headers))).encode("latin-1")


def chunks(body, piece):
    return b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + piece]), body[i:i + piece])
                    for i in range(0, len(body), piece))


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


class Outcome:
    def __init__(self):
        self.boxes = []        # (caption, text, status line at that moment)
        self.box_seen = []     # time.monotonic() when each box was first seen
        self.buttons = []      # per box: [(text, is the default button)]
        self.icons = []        # per box: whether it shows an icon
        self.installing = None  # time.monotonic() when the status line was first seen installing
        self.bar_at_installing = None  # the progress bar then: {"min", "max", "pos"}
        self.ended = None      # time.monotonic() when the updater was seen ended
        self.pressed = None    # time.monotonic() when OK was last pressed
        self.markers = []      # the application's start markers before the updater ran
        self.peak = None       # the updater's peak working set, when measured
        self.notes = []        # what the row observed beyond the boxes


def new_key(folder):
    """A fresh ECDSA P-256 key that is not the release key."""
    key = os.path.join(folder, "other.pem")
    subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key],
                   check=True, timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return key


class FaultMatrixTest(E2ETestCase):
    start_server = False
    leftover_images = E2ETestCase.leftover_images + (HOLDER_EXE,)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for tool in ("fake_vesk.exe", HOLDER_EXE, PEAK_EXE):
            if not build_file("tests", "tools", tool):
                raise unittest.SkipTest("%s is not built" % tool)
        cls.signer = Signer()
        if not cls.signer.available():
            raise unittest.SkipTest("no release key (VESK_E2E_KEY) to sign releases with")
        with open(fake_app_path(), "rb") as f:
            cls.old = f.read()
        # The stand-in application with data appended (Windows ignores what follows the image).
        cls.new = cls.old + b"\0VESK release 2.2.0\0" + bytes(range(256)) * (2 * 1024 * 1024 // 256)
        cls.new_statement = cls.signer.sign(cls.new)
        cls.scratch = tempfile.TemporaryDirectory(prefix="vesk-e2e-matrix.")
        cls.stranger = Signer()
        cls.stranger.key = new_key(cls.scratch.name)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()
        super().tearDownClass()

    def restart_server(self, serve=True):
        if self.server is not None:
            self.server.stop()
            self.server = None
        if serve:
            self.server = FaultServer(self.port)
        return self.server

    # -- fixtures -------------------------------------------------------------------------

    def hold(self, name, share, seconds=120):
        """Starts a process that keeps `name` open for reading with sharing `share` ("none",
        or letters of "rwd"); returns once it holds the file."""
        log = os.path.join(self.folder, "..", "%s.holder.%d.log" % (os.path.basename(self.folder), len(self.runs)))
        if os.path.exists(log):
            os.remove(log)
        run = self.start_tool(HOLDER_EXE, [self.windows_folder + "\\" + name, share, str(seconds)], log)
        held = poll(lambda: os.path.exists(log) and open(log, "rb").read(), 20, 0.05)
        self.assertIn(b"holding", held or b"", "%s holds %s (%r)" % (HOLDER_EXE, name, held))
        return run

    def start_tool(self, exe, args, log):
        popen = self.wine.start(build_file("tests", "tools", exe), args, self.folder, log)
        run = UpdaterRun(popen, time.monotonic(), log)
        self.runs.append(run)
        return run

    def fresh_folder(self):
        if os.path.isdir(self.path(APP_EXE)):
            os.rmdir(self.path(APP_EXE))
        for name in (APP_EXE, UPDATED_EXE, MARKER):
            if os.path.exists(self.path(name)):
                os.chmod(self.path(name), 0o644)
                os.remove(self.path(name))
        self.write(APP_EXE, self.old)

    def markers(self):
        try:
            with open(self.path(MARKER), encoding="utf-8") as f:
                return [tuple(line.rstrip("\r\n").split("|")) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def start_measured_updater(self, *args):
        """The updater started by peak_memory.exe, which prints its peak working set to the
        run's log once it has ended."""
        log = os.path.join(self.folder, "..", "%s.peak.log" % os.path.basename(self.folder))
        if os.path.exists(log):
            os.remove(log)
        return self.start_tool(PEAK_EXE, ["--limit", "150", self.windows_folder + "\\" + UPDATER_EXE] + list(args),
                               log)

    def start_copy(self):
        """A running copy of the installed application; it would end by itself after 120 s."""
        before = len(self.markers())
        run = self.start_program(APP_EXE, "120")
        self.assertTrue(poll(lambda: len(self.markers()) > before, 30), "the copy started")
        return run

    # -- the rows -------------------------------------------------------------------------

    def rows(self):
        new, good, signer = self.new, self.new_statement, self.signer
        third = len(new) // 3
        octet = ("Content-Type", "application/octet-stream")
        rng = random.Random(20240917)
        holder = {}

        def verdict_within(seconds):
            def check(test, outcome):
                asked = test.server.requests_for(STATEMENT_PATH)[0].arrived
                waited = outcome.box_seen[0] - asked
                outcome.notes.append("box %.1f s after the statement was asked for" % waited)
                test.assertLess(waited, seconds, "the statement's fetch is bounded in time")
            return check

        def retried_then_refused(test, outcome):
            # Measured from the download's request, which comes before the transfer, the check
            # and the retry: the box cannot appear sooner than the retry lasts, and the polls
            # only see it later. (The status line, polled too, is seen up to a second late.)
            asked = test.server.requests_for(RELEASE_PATH)[0].arrived
            waited = outcome.box_seen[0] - asked
            outcome.notes.append("box %.1f s after the download was asked for" % waited)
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
            test.wine.kill(HOLDER_EXE)
            test.assertIsNotNone(holder["target"].wait(10), "the holder ended")
            test.assert_file(APP_EXE, test.old, "(after the holder let go: %s)" % test.folder_state())

        def refused_at_once(test, outcome):
            seen = outcome.installing if outcome.installing is not None else outcome.box_seen[0]
            waited = outcome.box_seen[0] - seen
            outcome.notes.append("box %.1f s after the status turned" % waited)
            test.assertLess(waited, TARGET_RETRY - 2.0, "a read-only target is refused without the retry")

        def kill_during_the_retry(test, runs, outcome):
            test.wait_for_form(runs[0], 60, lambda form: status_of(form) == STATUS_INSTALLING)
            time.sleep(1.5)
            test.assertTrue(runs[0].alive(), "still retrying")
            test.assertEqual(dialogs(test.wine.windows(UPDATER_EXE)), [], "killed in the retry, not in the dialog")
            test.wine.kill(UPDATER_EXE)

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
            retried_then_refused(test, outcome)
            test.assertTrue(holder["download"].alive(), "the holder is not terminated")

        def copy_running(test):
            holder["copy"] = test.start_copy()

        def copy_still_runs(test, outcome):
            test.assertTrue(holder["copy"].alive(), "the running application is left alone")

        def started_once(test, outcome):
            test.assertEqual(len(test.server.requests_for(RELEASE_PATH)), 1, "one download for the folder")
            starts = [m for m in test.markers() if m[3] == fnv1a(new)]
            test.assertEqual(len(starts), 1, "the application is started once: %r" % test.markers())

        # An older release, signed as it was published then, served again in place of the new one.
        older = self.old + b"\0VESK release 2.1.0\0"
        tampered = bytearray(new)
        tampered[len(new) // 2] ^= 0x01
        # 16 MiB more than announced, 64 KiB every 20 ms: on loopback at full speed the whole
        # body is in before the client's first progress report, so there would be no stop to see.
        # With its Content-Length the excess is known at once; without, only by counting.
        def longer(announce_length):
            headers = [octet, ("Connection", "close")]
            if announce_length:
                headers.append(("Content-Length", len(new) + (16 << 20)))
            return FaultResponse(stream=([head("HTTP/1.1 200 OK", *headers)] +
                                         [new[i:i + 65536] for i in range(0, len(new), 65536)] +
                                         [b"\0" * 65536] * (16 << 4), 0.02))

        def long_transfer_stopped(test, outcome):
            response = test.server.scripts[RELEASE_PATH][0]
            outcome.notes.append("%d of about %d bytes sent" % (response.sent, len(new) + (16 << 20)))
            test.assertFalse(response.finished, "a transfer past the announced size is stopped")

        # Header bytes without a line break, 64 MiB of them at full speed.
        endless_line = FaultResponse(stream=([b"HTTP/1.1 200 OK\r\nX-Filler: "] +
                                             [b"a" * 65536] * 1024, 0.0))
        # Each byte well inside the read limit, the whole answer far past the request's.
        trickled = FaultResponse(stream=trickle(head("HTTP/1.1 200 OK", ("Content-Type", "text/html"),
                                                     ("Content-Length", 5)) + b"2.2.0", 2.0))

        either = (DOWNLOAD_FAILED, NOT_AUTHENTIC)
        return [
            # -- the executable's download
            Row("download: connection reset in the middle of the body",
                release=FaultResponse(raw=head("HTTP/1.1 200 OK", octet, ("Content-Length", len(new))) + new[:third],
                                      reset=True),
                messages=either),
            Row("download: Content-Length larger than what is sent",
                release=Response(raw=head("HTTP/1.1 200 OK", octet, ("Content-Length", len(new)),
                                          ("Connection", "close")) + new[:2 * third]),
                messages=either),
            Row("download: chunked body cut short",
                release=Response(raw=head("HTTP/1.1 200 OK", octet, ("Transfer-Encoding", "chunked"),
                                          ("Connection", "close")) + chunks(new[:2 * third], 65536)),
                messages=either),
            # Shorter than the statement announces: a failed download, not a forgery.
            Row("download: HTML error page served with 200",
                release=Response(200, "<html><head><title>Erro</title></head><body><h1>500 Erro interno"
                                      "</h1></body></html>", headers=[("Content-Type", "text/html")]),
                messages=(DOWNLOAD_FAILED,)),
            Row("download: empty body", release=Response(200, b""), messages=either),
            Row("download: shorter than the statement says, complete as served",
                release=Response(200, new[:-4096]), messages=(DOWNLOAD_FAILED,), known_fault=SHORT_AS_FORGED),
            # 48 MiB more than announced: stopped near the announced size, not at the end.
            Row("download: longer than the statement says, with its Content-Length", release=longer(True),
                messages=either, check=long_transfer_stopped),
            Row("download: longer than the statement says, ended by closing", release=longer(False),
                messages=either, check=long_transfer_stopped),
            Row("download: the announced size, one bit changed", release=Response(200, bytes(tampered)),
                messages=(NOT_AUTHENTIC,)),
            # -- the release statement, fetched before the executable
            Row("statement: answered 404", statement=Response(404, "not found"), messages=(DOWNLOAD_FAILED,),
                downloads=False),
            Row("statement: connection refused after the version answer",
                version=Response(200, "2.2.0", stop_listening=True), messages=(DOWNLOAD_FAILED,), downloads=False),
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
            Row("statement: accepted, never answered", statement=Response(silent=60), messages=(DOWNLOAD_FAILED,),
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
            Row("folder: CORVEXA_VESK_updated.exe held unshared before the start",
                prepare=held_stale_download, messages=either, updated=stale),
            # The download can be written through the holder's sharing, but without delete
            # sharing it cannot be checked and renamed as one file: after the retries it is a
            # file we could not check, and the old executable stays. There is no copy to fall
            # back on.
            Row("folder: CORVEXA_VESK_updated.exe held (read and write sharing) at the move",
                prepare=hold_download("rw"), messages=(DOWNLOAD_FAILED,), updated="new", check=download_holder_alive),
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
            Row("query: accepted, never answered", version=Response(silent=60), query_error=("Read timed out.",),
                min_wait=30.0),
            # The reset comes a second after the request, when the updater surely waits in recv:
            # sent at once, it sometimes lands in a window where Wine 8 hands the updater's recv
            # an orderly end (0 bytes) instead of the reset.
            Row("query: connection reset", version=FaultResponse(reset=True, delay=1.0),
                query_error=("Socket Error # 10054\r\nConnection reset by peer.",)),
            # The version answer is allowed 1 MiB: a larger one is refused as it arrives.
            Row("query: an answer of 4 MB", version=Response(200, b"2.2.0." + b"x" * (4 * 1024 * 1024)),
                query_error=(ANSWER_TOO_LARGE,), peak_limit=PEAK_LIMIT, known_fault=UNBOUNDED_QUERY),
            Row("query: a header line without end", version=endless_line, query_error=(LINE_TOO_LONG,),
                max_wait=10.0, peak_limit=PEAK_LIMIT, known_fault=UNBOUNDED_QUERY),
            # 2000 headers of 40 bytes: each line short, 80 KB of them in all.
            Row("query: headers past 64 KiB in all",
                version=Response(raw=head("HTTP/1.1 200 OK", *[("X-Filler-%04d" % i, "f" * 26) for i in range(2000)])
                                 + b"2.2.0"),
                query_error=(HEADER_TOO_LARGE,), max_wait=10.0, known_fault=UNBOUNDED_QUERY),
            Row("query: nine interim responses before the answer",
                version=Response(raw=b"HTTP/1.1 100 Continue\r\n\r\n" * 9 +
                                 head("HTTP/1.1 200 OK", ("Content-Length", 5)) + b"2.2.0"),
                query_error=(TOO_MANY_INTERIM,), max_wait=10.0, known_fault=UNBOUNDED_QUERY),
            Row("query: an answer trickled a byte every 2 s", version=trickled, query_error=(REQUEST_TOO_SLOW,),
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
        server = self.restart_server()
        server.script(VERSION_PATH, row.version or Response(200, "2.2.0"))
        server.script(RELEASE_PATH, row.release or Response(200, self.new))
        server.script(STATEMENT_PATH, row.statement or Response(200, self.new_statement))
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
        self.assert_folder(row, outcome)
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

    def finish(self, runs, outcome, exit_status=0, timeout=90):
        """Waits for the updaters to end, pressing OK in every box they show and noting when
        the status line first reads "Atualizando a aplicação"."""
        seen = set()
        deadline = time.monotonic() + timeout
        while any(run.alive() for run in runs) and time.monotonic() < deadline:
            listing = self.wine.windows(UPDATER_EXE)
            form = update_form(listing)
            if outcome.installing is None and status_of(form) == STATUS_INSTALLING:
                outcome.installing = time.monotonic()
                bar = progress_bar(form)
                outcome.bar_at_installing = bar["progress"] if bar else None
                if outcome.bar_at_installing:
                    outcome.notes.append("bar at %(pos)d of %(max)d as the status turned" % outcome.bar_at_installing)
            for box in dialogs(listing):
                if box["hwnd"] not in seen:
                    seen.add(box["hwnd"])
                    outcome.boxes.append((box["caption"], dialog_text(box), status_of(form)))
                    outcome.box_seen.append(time.monotonic())
                    shown = box.get("dialog") or {"icon": None, "defid": None, "buttons": []}
                    outcome.buttons.append([(b["text"].replace("&", ""), b["default"] and b["id"] == shown["defid"])
                                            for b in shown["buttons"]])
                    outcome.icons.append(shown["icon"])
                self.wine.wininspect("click", "--caption", box["caption"], "--button", "OK")
                outcome.pressed = time.monotonic()
            time.sleep(0.2)
        outcome.ended = time.monotonic()
        if outcome.pressed is not None:
            outcome.notes.append("ended %.1f s after OK" % (outcome.ended - outcome.pressed))
        for run in runs:
            if exit_status is None:
                self.assertIsNotNone(run.wait(5), "the updater ended")
            else:
                self.assert_exits(run, timeout=5, status=exit_status)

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
        self.assertEqual(status_of(form), STATUS_DOWNLOADING)
        time.sleep(1.0)  # idle: nothing else happens
        self.assertTrue(run.alive(), "the idle window keeps the program running")
        self.assertEqual(dialogs(self.wine.windows(UPDATER_EXE)), [], "no further message")
        self.assertEqual([r.target for r in self.server.all_requests()], [VERSION_PATH], "no download")
        self.close_window(WINDOW_CAPTION)
        self.assert_exits(run)

    # -- the folder check, the same for every row -------------------------------------------

    def assert_folder(self, row, outcome):
        if row.installed == "directory":
            self.assertEqual(os.listdir(self.path(APP_EXE)), [], "the directory is left as it was")
        installed = self.read(APP_EXE) if os.path.isfile(self.path(APP_EXE)) else None
        self.assertTrue(installed in (self.old, self.new) or row.installed == "directory",
                        "corvexa_vesk.exe is the old executable or the signed release, nothing else "
                        "(%s)" % self.folder_state())
        wanted = {"old": self.old, "new": self.new, "directory": None}[row.installed]
        self.assertTrue(installed == wanted,
                        "expected the %s executable (%s)" % (row.installed, self.folder_state()))

        updated = self.read(UPDATED_EXE) if os.path.isfile(self.path(UPDATED_EXE)) else None

        def allowed(want):
            if want == "new":
                return updated == self.new
            return updated == want

        self.assertTrue(any(allowed(want) for want in row.updated), "CORVEXA_VESK_updated.exe: expected %s (%s)"
                        % (" or ".join("nothing" if want is None else want if isinstance(want, str)
                                       else "%d bytes" % len(want) for want in row.updated), self.folder_state()))

        if row.installed == "new":
            started = poll(lambda: [m for m in self.markers() if m[3] == fnv1a(self.new)], 30)
            self.assertTrue(started, "the new release was started: %r" % self.markers())
            self.assertEqual(started[0][1].lower(), (self.windows_folder + "\\" + APP_EXE).lower())
            self.assertEqual(started[0][2].rstrip("\\").lower(), self.windows_folder.lower(),
                             "started in the application folder")
            self.assertEqual(started[0][4:], ("", "1"), "started with no arguments and SW_SHOWNORMAL")
        else:
            self.assertEqual(self.markers(), outcome.markers, "nothing is started")

    def folder_state(self):
        def describe(name):
            if os.path.isdir(self.path(name)):
                return "a directory"
            if not os.path.isfile(self.path(name)):
                return "absent"
            data = self.read(name)
            for label, value in (("old", self.old), ("new", self.new)):
                if data == value:
                    return label
            return "%d other bytes" % len(data)
        return "%s: %s, %s: %s" % (APP_EXE, describe(APP_EXE), UPDATED_EXE, describe(UPDATED_EXE))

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
