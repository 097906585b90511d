"""The scripted HTTP server: 127.0.0.1 only, answers per path from a script, every request
recorded (raw bytes, arrival and end of the answer).

A script entry is a Response, or a callable taking the Request and returning one (a hook that
can look at the request or act when it arrives). Each handler reads at most 64 KiB of request
head for at most 10 s; at most 16 connections are served at once; every wait of an answer
ends when the server stops.
"""

import http
import socket
import socketserver
import struct
import threading
import time

MAX_HEAD = 64 * 1024
READ_TIMEOUT = 10.0
MAX_CONNECTIONS = 16
LONGEST_SILENCE = 120.0


class Response:
    """What the server does with one request.

    status/reason/headers/body: the response; reason defaults to the standard phrase. A
              Content-Type of application/octet-stream is added when none is given.
    delay:    seconds to wait before sending anything.
    chunked:  send the body with Transfer-Encoding: chunked (in pieces of `piece` bytes).
    length:   send Content-Length (default) or end the body by closing.
    throttle: (piece, seconds) sends the body `piece` bytes at a time with a pause between.
    cut_after: send the full headers but only this many body bytes, then close abortively.
    silent:   read the request, then hold the connection without a byte of answer for this
              many seconds (at most 120, or until the server stops), then close.
    raw:      send these bytes as they are and close (with reset: then reset).
    reset:    after `delay` (and `raw`, if any), close with SO_LINGER 0 and no FIN first, so
              the client's next read fails with a reset connection.
    stream:   (blocks, pause): send each of the finite iterable `blocks` in turn, `pause`
              seconds apart, then close; stops early when the client goes away or the server
              stops. `sent` counts the bytes the socket took, `finished` says whether every
              block went out.
    stop_listening: close the listening socket before answering, so every later connection
              is refused (a download that fails for sure after a good version answer).
    before:   called with the Request once it has arrived, before the answer.
    """

    def __init__(self, status=200, body=b"", reason=None, headers=None, delay=0.0, chunked=False,
                 piece=4096, length=True, throttle=None, cut_after=None, silent=None, raw=None,
                 reset=False, stream=None, stop_listening=False, before=None):
        self.status = status
        self.reason = reason if reason is not None else http.HTTPStatus(status).phrase
        self.body = body.encode("latin-1") if isinstance(body, str) else body
        self.headers = list(headers or [])
        self.delay = delay
        self.chunked = chunked
        self.piece = piece
        self.length = length
        self.throttle = throttle
        self.cut_after = cut_after
        self.silent = silent
        self.raw = raw
        self.reset = reset
        self.stream = stream
        self.stop_listening = stop_listening
        self.before = before
        self.sent = 0
        self.finished = False


def head(status_line, *headers):
    """The bytes of a response head: the status line, the headers, the empty line."""
    return ("%s\r\n%s\r\n" % (status_line, "".join("%s: %s\r\n" % h for h in headers))).encode("latin-1")


def chunks(body, piece):
    """`body` in chunked encoding, `piece` bytes a chunk, without the last (empty) chunk."""
    return b"".join(b"%x\r\n%s\r\n" % (len(body[i:i + piece]), body[i:i + piece])
                    for i in range(0, len(body), piece))


def trickle(data, pause):
    """A stream of `data` one byte at a time."""
    return [data[i:i + 1] for i in range(len(data))], pause


class Request:
    def __init__(self, raw, arrived):
        self.raw = raw
        self.arrived = arrived  # time.monotonic() when the head was complete
        self.answered = None    # time.monotonic() when the answer had been handed to the socket
        head_text = raw.split(b"\r\n\r\n", 1)[0].decode("latin-1")
        lines = head_text.split("\r\n")
        parts = lines[0].split(" ")
        self.method = parts[0] if parts else ""
        self.target = parts[1] if len(parts) > 1 else ""
        self.headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            self.headers.append((name.strip(), value.strip()))

    def header(self, name):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def __repr__(self):
        return "Request(%r)" % self.raw


def _abort(conn):
    """Closes with a reset instead of a FIN."""
    try:
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass


class _Handler(socketserver.BaseRequestHandler):
    def handle(self):
        server = self.server.owner
        conn = self.request
        if not server.slots.acquire(blocking=False):
            return  # too many connections at once: drop this one
        try:
            conn.settimeout(READ_TIMEOUT)
            data = b""
            while b"\r\n\r\n" not in data and len(data) < MAX_HEAD:
                try:
                    chunk = conn.recv(4096)
                except OSError:
                    break
                if not chunk:
                    break
                data += chunk
            if not data:
                return
            request = Request(data, time.monotonic())
            response = server.record(request)
            if response.stop_listening:
                server.stop_listening()
            if b"\r\n\r\n" in data:
                if response.before is not None:
                    response.before(request)
                try:
                    self.answer(conn, response, server.stopping)
                finally:
                    request.answered = time.monotonic()
        finally:
            server.slots.release()

    def answer(self, conn, r, stopping):
        if r.stream is not None:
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
        if r.delay and stopping.wait(r.delay):
            return
        if r.silent is not None:
            stopping.wait(min(r.silent, LONGEST_SILENCE))
            return
        if r.reset:
            if r.raw:
                conn.sendall(r.raw)
            _abort(conn)
            # Closed here: the server's own shutdown(SHUT_WR) would send a FIN first.
            conn.close()
            return
        if r.raw is not None:
            conn.sendall(r.raw)
            return
        lines = ["HTTP/1.1 %d %s" % (r.status, r.reason)]
        names = {name.lower() for name, _ in r.headers}
        headers = list(r.headers)
        if "content-type" not in names:
            headers.append(("Content-Type", "application/octet-stream"))
        if r.chunked:
            headers.append(("Transfer-Encoding", "chunked"))
        elif r.length and "content-length" not in names:
            headers.append(("Content-Length", str(len(r.body))))
        headers.append(("Connection", "close"))
        lines += ["%s: %s" % header for header in headers]
        conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))

        body = memoryview(r.body if r.cut_after is None else r.body[:r.cut_after])
        if not r.chunked and not r.throttle:
            conn.sendall(body)  # all at once, as a plain server hands a file to its socket
        else:
            piece = max(r.throttle[0] if r.throttle else r.piece, 1)
            pause = r.throttle[1] if r.throttle else 0.0
            for start in range(0, len(body), piece):
                block = body[start:start + piece]
                conn.sendall(b"%x\r\n%s\r\n" % (len(block), block) if r.chunked else block)
                if pause and stopping.wait(pause):
                    return
            if r.chunked and r.cut_after is None:
                conn.sendall(b"0\r\n\r\n")
        if r.cut_after is not None:
            _abort(conn)  # so the client sees the transfer broken off


class _TCPServer(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    block_on_close = False

    def handle_error(self, request, client_address):
        pass  # a client that went away mid-answer is part of the tests


class ScriptedServer:
    """HTTP/1.1 server on 127.0.0.1:port answering from per-path scripts.

    script(path, *entries): the requests for `path` (target with query) get the entries in
    turn, the last one repeating; an entry is a Response or a callable(request) -> Response.
    Unscripted targets get a 404. Every request is recorded in arrival order.
    """

    def __init__(self, port):
        self.port = port
        self.requests = []
        self.scripts = {}
        self.counts = {}
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.slots = threading.BoundedSemaphore(MAX_CONNECTIONS)
        self.server = _TCPServer(("127.0.0.1", port), _Handler)
        self.server.owner = self
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1},
                                       daemon=True)
        self.thread.start()

    def script(self, path, *entries):
        with self.lock:
            self.scripts[path] = list(entries)
            self.counts[path] = 0

    def scripted(self, path, index=0):
        """The script's `index`th entry for `path`, as given."""
        with self.lock:
            return self.scripts[path][index]

    def record(self, request):
        with self.lock:
            self.requests.append(request)
            entries = self.scripts.get(request.target)
            if not entries:
                entry = Response(404, b"not found", headers=[("Content-Type", "text/html")])
            else:
                entry = entries[min(self.counts[request.target], len(entries) - 1)]
                self.counts[request.target] += 1
        return entry(request) if callable(entry) else entry

    def requests_for(self, path):
        with self.lock:
            return [r for r in self.requests if r.target == path]

    def all_requests(self):
        with self.lock:
            return list(self.requests)

    def take_requests(self):
        """The requests recorded so far, forgetting them."""
        with self.lock:
            taken, self.requests = self.requests, []
            return taken

    def stop_listening(self):
        """No new connections from now on; those open go on."""
        self.server.shutdown()
        self.server.server_close()

    def stop(self):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)
