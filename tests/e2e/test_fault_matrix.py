"""Faults of the network, the release files and the application folder, one row each, under
Wine. Whatever goes wrong, the folder ends with either the old executable byte for byte or
the new release exactly as it was signed, never neither and never a partial or unverified
file under the application's name; the updater exits with 0, and when it says something the
box's caption and text are the ones the user must read.

VESK_E2E_ROWS=TEXT[,TEXT...] runs only the rows whose names contain one of the TEXTs."""

import os
import random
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
                      fake_app_path, fnv1a, poll, update_form)

DOWNLOAD_FAILED = "Não foi possível baixar a atualização do VESK."
NOT_AUTHENTIC = "A atualização do VESK não passou na verificação de autenticidade e foi descartada."
DELETE_FAILED = "Falha na atualização, verifique se o VESK esta aberto."
INSTALL_FAILED = ("Falha ao instalar a atualização do VESK. A nova versão foi mantida em "
                  "CORVEXA_VESK_updated.exe.")
FAILURE_CAPTION = "Error"
MARKER = "fake_vesk_started.txt"
HOLDER_EXE = "hold_file_shared.exe"
SIGNATURE_LIMIT = 1024

# Faults of the updater that rows show. Their rows are skipped until the fault is named in
# FIXED_FAULTS (once the fix has landed); VESK_E2E_ALL=1 runs them anyway.
UNBOUNDED_SIGNATURE_FETCH = ("the signature fetch has no time limit and waits for the whole body "
                             "whatever its size")
DELETE_PENDING_TARGET = ("a target held with delete sharing is only marked for deletion: the delete "
                         "succeeds, the move and the copy fail, and the old executable vanishes once "
                         "the holder lets go")
FIXED_FAULTS = {UNBOUNDED_SIGNATURE_FETCH, DELETE_PENDING_TARGET}
RUN_ALL = os.environ.get("VESK_E2E_ALL") == "1"


def open_fault(row):
    return row.known_fault is not None and row.known_fault not in FIXED_FAULTS


# ---------------------------------------------------------------------------------------
# What the scripted server lacks: an abortive close, and a hook run when a request arrives


class FaultResponse(Response):
    """A Response with two more behaviours.

    reset:  after `delay`, send `raw` (may be empty), then close with SO_LINGER 0 and no FIN
            first, so the client's next read fails with a reset connection.
    before: called (with no arguments) once the request has arrived, before the answer.
    """

    def __init__(self, *args, reset=False, before=None, **kwargs):
        super().__init__(*args, **kwargs)
        self.reset = reset
        self.before = before


class _FaultHandler(_Handler):
    def answer(self, conn, r, stopping):
        before = getattr(r, "before", None)
        if before is not None:
            before()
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


def head(status_line, *headers):
    return ("%s\r\n%s\r\n" % (status_line, "".join("%s: %s\r\n" % h for h in headers))).encode("latin-1")


def chunks(body, piece):
    return b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + piece]), body[i:i + piece])
                    for i in range(0, len(body), piece))


# ---------------------------------------------------------------------------------------
# The rows


class Row:
    """One fault.

    version/release/signature: the server's answers (defaults: "2.2.0", the new release and
        its good signature).
    prepare(test):   sets the folder up before the updater starts.
    query_error:     the texts allowed in the "Corvexaveskupdate" box when the version query
                     fails; the window is then left idle and closed by the test.
    min_wait:        for a query error, seconds that must pass between the query's arrival and
                     the box.
    messages:        the texts allowed for the single "Error" box, or () for no box at all.
    installed:       "old" or "new": what stands under corvexa_vesk.exe at the end
                     ("directory": the empty directory the row put there).
    updated:         what stands under CORVEXA_VESK_updated.exe at the end: None (nothing),
                     "new" (the verified release) or the exact bytes.
    check(test, outcome): row-specific checks after the common ones.
    known_fault:     a fault of the updater this row shows; until the fault is in
                     FIXED_FAULTS the row belongs to test_rows_of_open_faults, which is skipped,
                     naming the faults, unless VESK_E2E_ALL=1.
    """

    def __init__(self, name, version=None, release=None, signature=None, prepare=None, query_error=None,
                 min_wait=0.0, messages=(), installed="old", updated=None, check=None, known_fault=None):
        self.name = name
        self.version = version
        self.release = release
        self.signature = signature
        self.prepare = prepare
        self.query_error = query_error
        self.min_wait = min_wait
        self.messages = messages
        self.installed = installed
        self.updated = updated
        self.check = check
        self.known_fault = known_fault


class Outcome:
    def __init__(self):
        self.boxes = []        # (caption, text, status line at that moment)
        self.box_seen = []     # time.monotonic() when each box was first seen
        self.ended = None      # time.monotonic() when the updater was seen ended
        self.pressed = None    # time.monotonic() when OK was last pressed
        self.notes = []        # what the row observed beyond the boxes


def other_key_signature(data):
    """A good ECDSA P-256 signature of `data` by a key that is not the release key."""
    with tempfile.TemporaryDirectory(prefix="vesk-e2e-otherkey.") as tmp:
        key = os.path.join(tmp, "other.pem")
        subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key],
                       check=True, timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        path = os.path.join(tmp, "release.exe")
        with open(path, "wb") as f:
            f.write(data)
        subprocess.run(["openssl", "dgst", "-sha256", "-sign", key, "-out", path + ".sig", path],
                       check=True, timeout=30, stdout=subprocess.DEVNULL)
        with open(path + ".sig", "rb") as f:
            return f.read()


class FaultMatrixTest(E2ETestCase):
    start_server = False
    leftover_images = E2ETestCase.leftover_images + (HOLDER_EXE,)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        for tool in ("fake_vesk.exe", HOLDER_EXE):
            if not build_file("tests", "tools", tool):
                raise unittest.SkipTest("%s is not built" % tool)
        cls.signer = Signer()
        if not cls.signer.available():
            raise unittest.SkipTest("no release key (VESK_E2E_KEY) to sign releases with")
        with open(fake_app_path(), "rb") as f:
            cls.old = f.read()
        # The stand-in application with data appended (Windows ignores what follows the image).
        cls.new = cls.old + b"\0VESK release 2.2.0\0" + bytes(range(256)) * (2 * 1024 * 1024 // 256)
        cls.new_signature = cls.signer.sign(cls.new)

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

    # -- the rows -------------------------------------------------------------------------

    def rows(self):
        new, sig = self.new, self.new_signature
        third = len(new) // 3
        octet = ("Content-Type", "application/octet-stream")
        rng = random.Random(20240917)
        holder = {}

        def hold_updated_on_signature_request():
            # The executable's transfer is over once its signature is asked for.
            holder["run"] = self.hold(UPDATED_EXE, "r")
            holder["at"] = time.monotonic()

        def kept_after_the_retries(test, outcome):
            test.assertIn("at", holder, "the holder was started when the signature was asked for")
            waited = outcome.box_seen[0] - holder["at"]
            outcome.notes.append("box %.1f s after the file was held" % waited)
            test.assertGreaterEqual(waited, 5.0, "the open is retried for 5 s")
            test.assertTrue(holder["run"].alive(), "the holder is not terminated")

        def verdict_within(seconds):
            def check(test, outcome):
                asked = test.server.requests_for(SIGNATURE_PATH)[0].arrived
                waited = outcome.box_seen[0] - asked
                outcome.notes.append("box %.1f s after the signature was asked for" % waited)
                test.assertLess(waited, seconds, "the signature fetch is bounded in time")
            return check

        def hold_target(test):
            holder["target"] = test.hold(APP_EXE, "r")

        def holder_of_target_alive(test, outcome):
            test.assertTrue(holder["target"].alive(), "a process of another name is not terminated")

        def scanner_holds_target(test):
            holder["scanner"] = test.hold(APP_EXE, "rd")

        def old_survives_the_scanner(test, outcome):
            test.wine.kill(HOLDER_EXE)
            test.assertIsNotNone(holder["scanner"].wait(10), "the holder ended")
            test.assert_file(APP_EXE, test.old, "(after the holder let go: %s)" % test.folder_state())

        def directory_as_target(test):
            os.remove(test.path(APP_EXE))
            os.mkdir(test.path(APP_EXE))

        def read_only_target(test):
            os.chmod(test.path(APP_EXE), 0o444)

        stale = new[:4096]  # the start of a release, as an interrupted earlier run leaves it

        def held_stale_download(test):
            test.write(UPDATED_EXE, stale)
            holder["stale"] = test.hold(UPDATED_EXE, "none")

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
            # -- the detached signature
            Row("signature: empty", signature=Response(200, b""), messages=(NOT_AUTHENTIC,)),
            Row("signature: oversized (good signature, then padding past 1 KiB)",
                signature=Response(200, sig + b"\0" * (SIGNATURE_LIMIT + 1 - len(sig))),
                messages=(NOT_AUTHENTIC,)),
            Row("signature: random bytes", signature=Response(200, bytes(rng.randrange(256) for _ in range(72))),
                messages=(NOT_AUTHENTIC,)),
            # A limit of 1 KiB must bound the time spent too: the fetch should stop at byte
            # 1025, not wait for the rest (here 16 MB at 640 KB/s, about 26 s).
            Row("signature: 16 MB sent slowly", signature=Response(200, sig + b"\0" * (16 * 1024 * 1024),
                                                                   throttle=(65536, 0.1)),
                messages=(NOT_AUTHENTIC,), check=verdict_within(6.0), known_fault=UNBOUNDED_SIGNATURE_FETCH),
            # The server is silent for 60 s: a fetch without a time limit of its own waits all of it.
            Row("signature: accepted, never answered", signature=Response(silent=60),
                messages=(NOT_AUTHENTIC,), check=verdict_within(45.0), known_fault=UNBOUNDED_SIGNATURE_FETCH),
            Row("signature: a good signature of another file", signature=Response(200, self.signer.sign(self.old)),
                messages=(NOT_AUTHENTIC,)),
            Row("signature: from another key", signature=Response(200, other_key_signature(new)),
                messages=(NOT_AUTHENTIC,)),
            # -- the application folder
            Row("folder: CORVEXA_VESK_updated.exe held unshared before the start",
                prepare=held_stale_download, messages=either, updated=stale),
            # Held without write and delete sharing, it cannot be checked and renamed as one
            # file: after the retries the old executable stays, and so does the held file.
            Row("folder: CORVEXA_VESK_updated.exe held (read sharing only) at the move",
                signature=FaultResponse(200, sig, before=hold_updated_on_signature_request),
                messages=(DOWNLOAD_FAILED,), updated="new", check=kept_after_the_retries),
            Row("folder: the target is read-only", prepare=read_only_target, messages=(DELETE_FAILED,),
                updated="new"),
            Row("folder: the target held open by a process of another name", prepare=hold_target,
                messages=(DELETE_FAILED,), updated="new", check=holder_of_target_alive),
            # Scanners and indexers open files sharing read and delete: the delete then only
            # marks the file. Expected here: the same refusal as for any other holder.
            Row("folder: the target held with read and delete sharing", prepare=scanner_holds_target,
                messages=(DELETE_FAILED,), updated="new", check=old_survives_the_scanner,
                known_fault=DELETE_PENDING_TARGET),
            # Neither the move nor the copy can put a file there: the new release is kept.
            Row("folder: a directory stands under the executable's name", prepare=directory_as_target,
                messages=(INSTALL_FAILED,), installed="directory", updated="new"),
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
                query_error=("Response body too large.",)),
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
        server.script(SIGNATURE_PATH, row.signature or Response(200, self.new_signature))
        if row.prepare:
            row.prepare(self)
        run = self.start_updater("2.1.4", "VESK")
        if row.query_error is not None:
            self.idle_after_query_error(row, run, outcome)
        else:
            self.finish(run, outcome)
            texts = [text for _, text, _ in outcome.boxes]
            if row.messages:
                self.assertEqual(len(outcome.boxes), 1, "one box: %r" % outcome.boxes)
                caption, text, status = outcome.boxes[0]
                self.assertEqual(caption, FAILURE_CAPTION)
                self.assertIn(text, row.messages)
                self.assertEqual(status, STATUS_INSTALLING, "the status line while the box is up")
            else:
                self.assertEqual(texts, [], "no message")
        self.assert_folder(row)
        if row.check:
            row.check(self, outcome)
        if row.query_error is None:
            self.assertTrue(server.requests_for(RELEASE_PATH), "the download was asked for")

    def finish(self, run, outcome, timeout=90):
        """Waits for the updater to end, pressing OK in every box it shows."""
        seen = set()
        deadline = time.monotonic() + timeout
        while run.alive() and time.monotonic() < deadline:
            listing = self.wine.windows(UPDATER_EXE)
            for box in dialogs(listing):
                if box["hwnd"] not in seen:
                    seen.add(box["hwnd"])
                    form = update_form(listing)
                    status = child_at(form, 136, 68, 210, 13) if form else None
                    outcome.boxes.append((box["caption"], dialog_text(box), status["text"] if status else None))
                    outcome.box_seen.append(time.monotonic())
                self.wine.wininspect("click", "--caption", box["caption"], "--button", "OK")
                outcome.pressed = time.monotonic()
            time.sleep(0.2)
        outcome.ended = time.monotonic()
        if outcome.pressed is not None:
            outcome.notes.append("ended %.1f s after OK" % (outcome.ended - outcome.pressed))
        self.assert_exits(run, timeout=5)

    def idle_after_query_error(self, row, run, outcome):
        box = self.wait_for_dialog(ERROR_BOX_CAPTION, run, timeout=row.min_wait + 30)
        shown = time.monotonic()
        outcome.boxes.append((ERROR_BOX_CAPTION, dialog_text(box), None))
        self.assertIn(dialog_text(box), row.query_error)
        query = self.server.requests_for(VERSION_PATH)
        self.assertEqual(len(query), 1, "one version query")
        waited = shown - query[0].arrived
        outcome.notes.append("box %.1f s after the query" % waited)
        # The box is polled for, so it is seen a little after it appeared, never before.
        self.assertGreaterEqual(waited, row.min_wait - 0.5, "the read limit")
        if row.min_wait:
            self.assertLess(waited, row.min_wait + 15, "the read limit")
        self.press(ERROR_BOX_CAPTION)

        form = self.wait_for_form(run)
        status = child_at(form, 136, 68, 210, 13)
        self.assertEqual(status["text"] if status else None, STATUS_DOWNLOADING)
        time.sleep(1.0)  # idle: nothing else happens
        self.assertTrue(run.alive(), "the idle window keeps the program running")
        self.assertEqual(dialogs(self.wine.windows(UPDATER_EXE)), [], "no further message")
        self.assertEqual([r.target for r in self.server.all_requests()], [VERSION_PATH], "no download")
        self.close_window(WINDOW_CAPTION)
        self.assert_exits(run)

    # -- the folder check, the same for every row -------------------------------------------

    def assert_folder(self, row):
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
        want = self.new if row.updated == "new" else row.updated
        self.assertTrue(updated == want, "CORVEXA_VESK_updated.exe: expected %s (%s)"
                        % ("nothing" if want is None else "%d bytes" % len(want), self.folder_state()))

        if row.installed == "new":
            started = poll(lambda: [m for m in self.markers() if m[3] == fnv1a(self.new)], 30)
            self.assertTrue(started, "the new release was started: %r" % self.markers())
            self.assertEqual(started[0][1].lower(), (self.windows_folder + "\\" + APP_EXE).lower())
            self.assertEqual(started[0][2].rstrip("\\").lower(), self.windows_folder.lower(),
                             "started in the application folder")
        else:
            self.assertEqual(self.markers(), [], "nothing is started")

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
