"""End-to-end harness: a scripted update server, a Wine session and the updater under test.

Configuration comes from the environment (run.py sets it from its arguments):
  VESK_E2E_BUILD_DIR   x86_64 build tree (CorvexaVESKUpdate.exe, wininspect.exe, fake_vesk.exe)
  VESK_E2E_PORT        the port compiled into the updater (-DUPDATE_SERVER_HOST=127.0.0.1:PORT)
  VESK_E2E_KEY         private key (PEM) matching -DUPDATE_PUBLIC_KEY_FILE, to sign releases
  VESK_E2E_WINEPREFIX  Wine prefix to use (made with wineboot -i when it has no system.reg)
  VESK_E2E_DISPLAY     X display; an Xvfb is started on it when nothing answers there
  VESK_E2E_ARTIFACTS   folder for screenshots and logs of failed tests (optional)

Every wait here is bounded: polls have a deadline, server handlers give up after a fixed
time, and the processes a test starts are ended in its clean-up.
"""

import atexit
import base64
import hashlib
import http
import json
import os
import shutil
import signal
import socket
import socketserver
import struct
import subprocess
import tempfile
import threading
import time
import unittest

UPDATER_EXE = "CorvexaVESKUpdate.exe"
APP_EXE = "corvexa_vesk.exe"
UPDATED_EXE = "CORVEXA_VESK_updated.exe"
VERSION_PATH = "/services/index.php/versao/listar?programa=VESK"
RELEASE_PATH = "/atualizacoes/corvexa_vesk.exe"
SIGNATURE_PATH = "/atualizacoes/corvexa_vesk.exe.sig"
WINDOW_CAPTION = "VESK - Atualizando o sistema"
ERROR_BOX_CAPTION = "Corvexaveskupdate"
REFUSAL_CAPTION = "CorvexaVESKUpdate"
LABEL1_TEXT = ("Foi encontrada uma atualização. O sistema será atualizado automaticamente, "
               "aguarde.")
STATUS_DOWNLOADING = "Baixando as atualizações"
STATUS_INSTALLING = "Atualizando a aplicação"

# Longest any single step of a test may take under Wine on a slow machine.
STEP_TIMEOUT = 30.0


def env_port():
    return int(os.environ.get("VESK_E2E_PORT", "18080"))


def build_dir():
    return os.environ.get("VESK_E2E_BUILD_DIR", "")


def build_file(*parts):
    """Path of a file of the x86_64 build tree, or None when it is not there."""
    root = build_dir()
    if not root:
        return None
    path = os.path.join(root, *parts)
    return path if os.path.isfile(path) else None


def updater_path():
    return build_file("src", "app", UPDATER_EXE)


def fake_app_path():
    return build_file("tests", "tools", "fake_vesk.exe")


def hold_file_path():
    return build_file("tests", "tools", "hold_file.exe")


def poll(probe, timeout, interval=0.25):
    """Calls probe() until it returns something truthy or `timeout` seconds have passed.
    Returns the last value (falsy on time-out)."""
    deadline = time.monotonic() + timeout
    value = probe()
    while not value and time.monotonic() < deadline:
        time.sleep(interval)
        value = probe()
    return value


def fnv1a(data):
    """FNV-1a 32 of `data`, as fake_vesk writes it for its own file."""
    h = 2166136261
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return "%08x" % h


# ---------------------------------------------------------------------------------------
# The scripted HTTP server


class Response:
    """What the server does with one request.

    status/reason/headers/body: the response; reason defaults to the standard phrase.
    delay:    seconds to wait before sending anything.
    chunked:  send the body with Transfer-Encoding: chunked (in pieces of `piece` bytes).
    length:   send Content-Length (default) or end the body by closing.
    throttle: (piece, seconds) sends the body `piece` bytes at a time with a pause between.
    cut_after: send the full headers but only this many body bytes, then close.
    silent:   accept and read the request, then hold the connection without a byte of answer
              for this many seconds (or until the server stops), then close.
    raw:      send these bytes as they are and close.
    stop_listening: close the listening socket before answering, so every later connection
              is refused (a download that fails for sure after a good version answer).
    """

    def __init__(self, status=200, body=b"", reason=None, headers=None, delay=0.0, chunked=False,
                 piece=4096, length=True, throttle=None, cut_after=None, silent=None, raw=None,
                 stop_listening=False):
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
        self.stop_listening = stop_listening


class Request:
    def __init__(self, raw, arrived):
        self.raw = raw
        self.arrived = arrived  # time.monotonic() when the head was complete
        head = raw.split(b"\r\n\r\n", 1)[0].decode("latin-1")
        lines = head.split("\r\n")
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


class _Handler(socketserver.BaseRequestHandler):
    MAX_HEAD = 64 * 1024
    READ_TIMEOUT = 10.0

    def handle(self):
        server = self.server.owner
        conn = self.request
        if not server.slots.acquire(blocking=False):
            return  # too many connections at once: drop this one
        try:
            conn.settimeout(self.READ_TIMEOUT)
            data = b""
            while b"\r\n\r\n" not in data and len(data) < self.MAX_HEAD:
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
                self.answer(conn, response, server.stopping)
        finally:
            server.slots.release()

    def answer(self, conn, r, stopping):
        if r.delay and stopping.wait(r.delay):
            return
        if r.silent is not None:
            stopping.wait(min(r.silent, 120.0))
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

        body = r.body if r.cut_after is None else r.body[:r.cut_after]
        piece = r.throttle[0] if r.throttle else r.piece
        pause = r.throttle[1] if r.throttle else 0.0
        for start in range(0, len(body), max(piece, 1)):
            block = body[start:start + piece]
            conn.sendall(b"%x\r\n%s\r\n" % (len(block), block) if r.chunked else block)
            if pause and stopping.wait(pause):
                return
        if r.chunked and r.cut_after is None:
            conn.sendall(b"0\r\n\r\n")
        if r.cut_after is not None:
            try:  # an abortive close, so the client sees the transfer broken off
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            except OSError:
                pass


class _TCPServer(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    block_on_close = False

    def handle_error(self, request, client_address):
        pass  # a client that went away mid-answer is part of the tests


class ScriptedServer:
    """HTTP/1.1 server on 127.0.0.1:port answering from per-path scripts.

    script(path, *responses): the requests for `path` (target with query) get the
    responses in turn, the last one repeating. Unscripted targets get a 404.
    Every request is recorded, raw bytes included, in arrival order.
    """

    def __init__(self, port):
        self.port = port
        self.requests = []
        self.scripts = {}
        self.counts = {}
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.slots = threading.BoundedSemaphore(16)
        self.server = _TCPServer(("127.0.0.1", port), _Handler)
        self.server.owner = self
        self.thread = threading.Thread(target=self.server.serve_forever, kwargs={"poll_interval": 0.1},
                                       daemon=True)
        self.thread.start()

    def script(self, path, *responses):
        with self.lock:
            self.scripts[path] = list(responses)
            self.counts[path] = 0

    def record(self, request):
        with self.lock:
            self.requests.append(request)
            responses = self.scripts.get(request.target)
            if not responses:
                return Response(404, b"not found", headers=[("Content-Type", "text/html")])
            index = min(self.counts[request.target], len(responses) - 1)
            self.counts[request.target] += 1
            return responses[index]

    def requests_for(self, path):
        with self.lock:
            return [r for r in self.requests if r.target == path]

    def all_requests(self):
        with self.lock:
            return list(self.requests)

    def stop_listening(self):
        """No new connections from now on; those open go on."""
        self.server.shutdown()
        self.server.server_close()

    def stop(self):
        self.stopping.set()
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(5)


# ---------------------------------------------------------------------------------------
# A stock web server: Apache with mod_php, as the maker's update server runs


HERE = os.path.dirname(os.path.abspath(__file__))
APACHE = "/usr/sbin/apache2"
APACHE_MODULES = "/usr/lib/apache2/modules"


class StockWebServer:
    """Apache on 127.0.0.1:port from its own config (tests/e2e/webserver/httpd.conf) in a
    scratch folder: the version service is the PHP script tests/e2e/webserver/index.php,
    reached at /services/index.php/versao/listar, and /atualizacoes/ holds what publish()
    puts there. start() and stop() wait a bounded time; stop() is safe to call twice."""

    def __init__(self, port):
        self.port = port
        self.root = tempfile.mkdtemp(prefix="vesk-e2e-apache.")
        self.process = None

    @staticmethod
    def missing():
        """What this machine lacks to run it, or None."""
        if not os.access(APACHE, os.X_OK):
            return "apache2 is not installed"
        if not StockWebServer._php_module():
            return "libapache2-mod-php is not installed"
        return None

    @staticmethod
    def _php_module():
        names = sorted(n for n in os.listdir(APACHE_MODULES) if n.startswith("libphp") and n.endswith(".so")) \
            if os.path.isdir(APACHE_MODULES) else []
        return os.path.join(APACHE_MODULES, names[-1]) if names else None

    def docroot(self, *parts):
        return os.path.join(self.root, "htdocs", *parts)

    def start(self, timeout=20):
        source = os.path.join(HERE, "webserver")
        os.makedirs(self.docroot("services"))
        os.makedirs(self.docroot("atualizacoes"))
        shutil.copyfile(os.path.join(source, "index.php"), self.docroot("services", "index.php"))
        self.set_versions({})
        # As root Apache hands the requests to an unprivileged user, who must read the site.
        run_as = "User www-data\nGroup www-data" if os.geteuid() == 0 else ""
        with open(os.path.join(source, "httpd.conf"), encoding="utf-8") as f:
            config = f.read()
        for name, value in (("ROOT", self.root), ("PORT", str(self.port)), ("MODULES", APACHE_MODULES),
                            ("PHP_MODULE", self._php_module()), ("RUN_AS", run_as)):
            config = config.replace("@%s@" % name, value)
        conf = os.path.join(self.root, "httpd.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(config)
        for folder, _, _ in os.walk(self.root):
            os.chmod(folder, 0o755)
        env = {k: v for k, v in os.environ.items() if not k.startswith("APACHE_")}
        # A session of its own: prefork ends its children by signalling its whole process group.
        with open(self.log_path("startup.log"), "wb") as log:
            self.process = subprocess.Popen([APACHE, "-f", conf, "-DFOREGROUND"], env=env, stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)

        def answers():
            if self.process.poll() is not None:
                return "ended"
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                    return "up"
            except OSError:
                return None

        state = poll(answers, timeout, 0.1)
        if state != "up":
            logs = self.logs()
            self.stop()
            raise RuntimeError("Apache did not come up on port %d (%s): %s" % (self.port, state or "time-out", logs))

    def log_path(self, name):
        return os.path.join(self.root, name)

    def logs(self):
        text = ""
        for name in ("startup.log", "error.log"):
            try:
                with open(self.log_path(name), encoding="utf-8", errors="replace") as f:
                    text += f.read()[-2000:]
            except FileNotFoundError:
                pass
        return text

    def set_versions(self, versions):
        """The version service's table: {program key: version text}."""
        path = os.path.join(self.root, "versoes.txt")
        with open(path, "w", encoding="ascii") as f:
            f.writelines("%s %s\n" % item for item in versions.items())
        os.chmod(path, 0o644)

    def publish(self, data, private_key, version):
        """Lays a release out in /atualizacoes/ as a release is made: the executable, then
        scripts/sign-release.sh writes its .sig beside it."""
        exe = self.docroot("atualizacoes", APP_EXE)
        with open(exe, "wb") as f:
            f.write(data)
        public = os.path.join(self.root, "release-public.pem")
        subprocess.run(["openssl", "ec", "-in", private_key, "-pubout", "-out", public], check=True, timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["bash", SIGN_RELEASE, private_key, public, exe, version], check=True, timeout=60,
                       stdout=subprocess.DEVNULL)
        for name in (APP_EXE, APP_EXE + ".sig"):
            os.chmod(self.docroot("atualizacoes", name), 0o644)

    def requests(self):
        """The request lines Apache has logged, with status and body bytes: (line, status, bytes)."""
        try:
            with open(self.log_path("access.log"), encoding="latin-1") as f:
                return [tuple(line.rstrip("\n").rsplit("|", 2)) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def stop(self):
        if self.process is not None:
            self.process.terminate()  # SIGTERM: the parent ends its children and goes
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
            self.process = None
        shutil.rmtree(self.root, ignore_errors=True)


# ---------------------------------------------------------------------------------------
# Wine


def _x_answers(display):
    number = display.lstrip(":").split(".")[0]
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.settimeout(2)
        probe.connect("/tmp/.X11-unix/X%s" % number)
        return True
    except OSError:
        return False
    finally:
        probe.close()


class WineSession:
    """One Wine prefix and one X display for the whole run."""

    _instance = None

    @classmethod
    def get(cls):
        if cls._instance is None:
            cls._instance = cls()
            atexit.register(cls._instance.close)
        return cls._instance

    def __init__(self):
        self.own_prefix = False
        self.xvfb = None
        prefix = os.environ.get("VESK_E2E_WINEPREFIX")
        if not prefix:
            prefix = tempfile.mkdtemp(prefix="vesk-e2e-wine.")
            self.own_prefix = True
        self.prefix = prefix
        self.display = os.environ.get("VESK_E2E_DISPLAY") or os.environ.get("DISPLAY") or ":97"
        self.env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        self.env.update(WINEPREFIX=self.prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
                        DISPLAY=self.display)
        self._start_x()
        if not os.path.isfile(os.path.join(self.prefix, "system.reg")):
            subprocess.run(["wineboot", "-i"], env=self.env, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=180, check=False)
        # A persistent wineserver saves its start-up on every program we run.
        subprocess.run(["wineserver", "-p"], env=self.env, timeout=30, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.apps_root = os.path.join(self.prefix, "drive_c", "vesk-e2e")
        os.makedirs(self.apps_root, exist_ok=True)
        self.inspector = build_file("tests", "tools", "wininspect.exe")
        if self.inspector:  # starts Wine's services now, so the first test is not charged for it
            self.wininspect("processes", timeout=180)

    def _start_x(self):
        if _x_answers(self.display):
            return
        self.xvfb = subprocess.Popen(["Xvfb", self.display, "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not poll(lambda: _x_answers(self.display), 15, 0.1):
            raise RuntimeError("Xvfb did not come up on %s" % self.display)

    def close(self):
        subprocess.run(["wineserver", "-k"], env=self.env, timeout=30, check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.xvfb is not None:
            self.xvfb.terminate()
            try:
                self.xvfb.wait(10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()
            self.xvfb = None
        if self.own_prefix:
            shutil.rmtree(self.prefix, ignore_errors=True)

    def start(self, exe_windows_path, args, cwd, log_path):
        log = open(log_path, "ab")
        try:
            return subprocess.Popen(["wine", exe_windows_path] + list(args), cwd=cwd, env=self.env,
                                    stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        finally:
            log.close()

    def wininspect(self, *args, timeout=60):
        """Runs wininspect; returns (exit code, stdout text)."""
        if not self.inspector:
            raise unittest.SkipTest("wininspect.exe is not built")
        # Output through a file, not a pipe: Wine's own services, when this call is the one
        # that starts them, inherit the handle and would keep a pipe open long after we end.
        with tempfile.TemporaryFile() as out:
            done = subprocess.run(["wine", self.inspector] + list(args), env=self.env, stdout=out,
                                  stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, timeout=timeout,
                                  check=False)
            out.seek(0)
            return done.returncode, out.read().decode("utf-8", "replace")

    def windows(self, *processes):
        """Top-level windows that are visible or belong to one of `processes`."""
        args = ["list"]
        for name in processes:
            args += ["--process", name]
        # A window of a process that is ending can vanish while it is being listed, and a
        # listing then fails now and then; another try sees the windows as they are then.
        for _ in range(3):
            code, out = self.wininspect(*args)
            if code == 0:
                return json.loads(out)
            time.sleep(0.2)
        raise RuntimeError("wininspect list failed (exit %d): %r" % (code, out))

    def processes(self):
        code, out = self.wininspect("processes")
        return json.loads(out) if code == 0 else []

    def kill(self, *names):
        args = ["kill", "--code", "1"]
        for name in names:
            args += ["--name", name]
        self.wininspect(*args)

    def screenshot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", path],
                       timeout=30, check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# ---------------------------------------------------------------------------------------
# Views of what wininspect reports


def updater_windows(listing):
    return [w for w in listing["windows"] if w["process"].lower() == UPDATER_EXE.lower()]


def dialogs(listing, process=UPDATER_EXE):
    return [w for w in listing["windows"]
            if w["class"] == "#32770" and w["visible"] and w["process"].lower() == process.lower()]


def dialog_text(dialog):
    """The message of a message box: its static texts, in order."""
    texts = [c["text"] for c in dialog["children"] if c["class"].lower() == "static" and c["text"]]
    return "\n".join(texts)


def update_form(listing):
    """The update window: the updater's top-level window that holds a progress bar."""
    for w in updater_windows(listing):
        if any(c["class"].lower() == "msctls_progress32" for c in w["children"]):
            return w
    return None


def child_at(window, x, y, width, height):
    for c in window["children"]:
        if (c["x"], c["y"], c["width"], c["height"]) == (x, y, width, height):
            return c
    return None


def progress_bar(window):
    for c in window["children"]:
        if c["class"].lower() == "msctls_progress32":
            return c
    return None


# ---------------------------------------------------------------------------------------
# Releases


SIGN_RELEASE = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                            "scripts", "sign-release.sh")


class Signer:
    """Release statements signed with the e2e key (VESK_E2E_KEY).

    sign(data, version) is the statement scripts/sign-release.sh writes for `data` as
    `version`, the way a release is made; statement(...) writes one with any field chosen,
    the same bytes for the same fields, for rows that need a wrong one."""

    def __init__(self):
        self.key = os.environ.get("VESK_E2E_KEY", "")

    def available(self):
        return bool(self.key) and os.path.isfile(self.key)

    def sign(self, data, version="2.2.0"):
        with tempfile.TemporaryDirectory(prefix="vesk-e2e-sign.") as tmp:
            public = os.path.join(tmp, "release-public.pem")
            subprocess.run(["openssl", "pkey", "-in", self.key, "-pubout", "-out", public],
                           check=True, timeout=30, stdout=subprocess.DEVNULL)
            path = os.path.join(tmp, APP_EXE)
            with open(path, "wb") as f:
                f.write(data)
            subprocess.run(["bash", SIGN_RELEASE, self.key, public, path, version],
                           check=True, timeout=60, stdout=subprocess.DEVNULL)
            with open(path + ".sig", "rb") as f:
                return f.read()

    def statement(self, data=b"", version="2.2.0", app="VESK", size=None, sha256=None):
        """Fields are text put in as given (a wrong one included); size and sha256 default to
        those of `data`. The signature covers the first five lines, as the updater checks."""
        signed = ("vesk-release-statement 1\napp %s\nversion %s\nsize %s\nsha256 %s\n" % (
            app, version, len(data) if size is None else size,
            hashlib.sha256(data).hexdigest() if sha256 is None else sha256)).encode("ascii")
        with tempfile.TemporaryDirectory(prefix="vesk-e2e-sign.") as tmp:
            path = os.path.join(tmp, "signed")
            with open(path, "wb") as f:
                f.write(signed)
            der = subprocess.run(["openssl", "dgst", "-sha256", "-sign", self.key, path],
                                 check=True, timeout=30, stdout=subprocess.PIPE).stdout
        return signed + b"signature " + base64.b64encode(der) + b"\n"


# ---------------------------------------------------------------------------------------
# Test base


class UpdaterRun:
    """A started updater: the `wine` process, when it started, and where it logs."""

    def __init__(self, popen, started, log_path):
        self.popen = popen
        self.started = started
        self.log_path = log_path

    def alive(self):
        return self.popen.poll() is None

    def wait(self, timeout=STEP_TIMEOUT):
        """Exit status, or None when it is still running after `timeout` seconds."""
        try:
            return self.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            return None


class E2ETestCase(unittest.TestCase):
    """A fresh application folder and server per test, one Wine session for all."""

    start_server = True
    # Processes a test may leave behind; ended in the clean-up.
    leftover_images = (UPDATER_EXE, APP_EXE, "fake_vesk.exe", "hold_file.exe")

    @classmethod
    def setUpClass(cls):
        if not updater_path():
            raise unittest.SkipTest("no updater in VESK_E2E_BUILD_DIR=%r" % build_dir())
        cls.wine = WineSession.get()

    def setUp(self):
        self.port = env_port()
        name = self.id().split(".", 1)[-1].replace(".", "-")
        self.folder = os.path.join(self.wine.apps_root, name)
        shutil.rmtree(self.folder, ignore_errors=True)
        os.makedirs(self.folder)
        self.windows_folder = "C:\\vesk-e2e\\" + name
        shutil.copyfile(updater_path(), os.path.join(self.folder, UPDATER_EXE))
        self.server = ScriptedServer(self.port) if self.start_server else None
        self.runs = []
        self.addCleanup(self._clean_up)

    def restart_server(self, serve=True):
        """A fresh server (no scripts, no records), or none at all: the port then refuses."""
        if self.server is not None:
            self.server.stop()
            self.server = None
        if serve:
            self.server = ScriptedServer(self.port)
        return self.server

    def end_runs(self):
        """Ends whatever this test started and is still running."""
        self.wine.kill(*self.leftover_images)
        for run in self.runs:
            if run.wait(10) is None:
                run.popen.kill()
                run.popen.wait(10)
        self.runs = []

    def _clean_up(self):
        failed = self._failed()
        artifacts = os.environ.get("VESK_E2E_ARTIFACTS")
        if failed and artifacts:
            os.makedirs(artifacts, exist_ok=True)
            stem = os.path.join(artifacts, self.id().split(".", 1)[-1])
            self.wine.screenshot(stem + ".png")
            try:
                with open(stem + ".windows.json", "w") as f:
                    json.dump(self.wine.windows(UPDATER_EXE), f, indent=1, ensure_ascii=False)
            except Exception:  # noqa: BLE001 - only diagnostics
                pass
        self.end_runs()
        if self.server is not None:
            self.server.stop()

    def _failed(self):
        outcome = getattr(self, "_outcome", None)
        result = getattr(outcome, "result", None)
        if result is None:
            return False
        # A failed subTest is reported as its own object, pointing back at this test.
        return any(getattr(test, "test_case", test) is self for test, _ in result.failures + result.errors)

    # -- running -------------------------------------------------------------------------

    def start_updater(self, *args):
        log_path = os.path.join(self.folder, "..", os.path.basename(self.folder) + ".log")
        popen = self.wine.start(self.windows_folder + "\\" + UPDATER_EXE, args, self.folder, log_path)
        run = UpdaterRun(popen, time.monotonic(), log_path)
        self.runs.append(run)
        return run

    def start_program(self, file_name, *args):
        """Starts a program of the application folder (a running copy of the application)."""
        log_path = os.path.join(self.folder, "..", os.path.basename(self.folder) + "." + file_name + ".log")
        popen = self.wine.start(self.windows_folder + "\\" + file_name, args, self.folder, log_path)
        run = UpdaterRun(popen, time.monotonic(), log_path)
        self.runs.append(run)
        return run

    def assert_exits(self, run, timeout=STEP_TIMEOUT, status=0):
        code = run.wait(timeout)
        self.assertIsNotNone(code, "the updater did not end within %.0f s" % timeout)
        self.assertEqual(code, status, "exit status")
        return code

    # -- looking -------------------------------------------------------------------------

    def wait_for(self, what, probe, timeout=STEP_TIMEOUT, run=None):
        """Polls probe(listing) until it returns something; fails after `timeout`, or at once
        when `run` has ended first."""
        last = {}

        def attempt():
            last["listing"] = self.wine.windows(UPDATER_EXE)
            found = probe(last["listing"])
            if not found and run is not None and not run.alive():
                return ("ended",)
            return found

        found = poll(attempt, timeout, 0.2)
        if not found or found == ("ended",):
            state = "the updater ended (status %r)" % run.popen.returncode if found else "time-out"
            self.fail("%s: %s; last windows: %s" % (what, state,
                                                    json.dumps(updater_windows(last.get("listing", {"windows": []})),
                                                               ensure_ascii=False)[:3000]))
        return found

    def wait_for_dialog(self, caption, run, timeout=STEP_TIMEOUT):
        return self.wait_for("a box captioned %r" % caption,
                             lambda l: next((d for d in dialogs(l) if d["caption"] == caption), None),
                             timeout, run)

    def wait_for_form(self, run, timeout=STEP_TIMEOUT, condition=lambda form: True):
        def probe(listing):
            form = update_form(listing)
            return form if form and form["visible"] and condition(form) else None
        return self.wait_for("the visible update window", probe, timeout, run)

    def press(self, caption, button="OK"):
        code, out = self.wine.wininspect("click", "--caption", caption, "--button", button)
        self.assertEqual(code, 0, "pressing %s in %r: %s" % (button, caption, out))

    def close_window(self, caption):
        code, out = self.wine.wininspect("close", "--caption", caption)
        self.assertEqual(code, 0, "closing %r: %s" % (caption, out))

    # -- files ---------------------------------------------------------------------------

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def assert_file(self, name, data, message=""):
        self.assertTrue(os.path.isfile(self.path(name)), "%s is missing %s" % (name, message))
        self.assertTrue(self.read(name) == data, "%s does not hold the expected bytes %s" % (name, message))

    def assert_no_file(self, name, message=""):
        self.assertFalse(os.path.exists(self.path(name)), "%s should not be there %s" % (name, message))


def expected_version_request(port):
    return ("GET /services/index.php/versao/listar?programa=VESK HTTP/1.1\r\n"
            "Content-Type: text/html\r\n"
            "Host: 127.0.0.1:%d\r\n"
            "Accept: text/html, */*\r\n"
            "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
            "\r\n" % port).encode("ascii")


WS_CAPTION, WS_SYSMENU, WS_THICKFRAME = 0x00C00000, 0x00080000, 0x00040000
WS_MINIMIZEBOX, WS_MAXIMIZEBOX, WS_EX_TOOLWINDOW = 0x00020000, 0x00010000, 0x00000080


class WindowChecks:
    """Checks of the update window against its fixed layout (a mixin for E2ETestCase)."""

    def assert_update_window(self, listing, form, status_text, idle=False):
        self.assertEqual(form["caption"], WINDOW_CAPTION)
        self.assertEqual((form["client"]["width"], form["client"]["height"]), (354, 115), "client size")
        self.assertTrue(form["exstyle"] & WS_EX_TOOLWINDOW, "tool-window frame")
        self.assertTrue(form["style"] & WS_CAPTION == WS_CAPTION, "title bar")
        for flag, what in ((WS_SYSMENU, "system menu"), (WS_THICKFRAME, "sizing border"),
                           (WS_MINIMIZEBOX, "minimise box"), (WS_MAXIMIZEBOX, "maximise box")):
            self.assertFalse(form["style"] & flag, "no %s" % what)
        work, rect = listing["workarea"], form["rect"]
        for low, high, w_low, w_high in (("left", "right", "left", "right"), ("top", "bottom", "top", "bottom")):
            centre = (rect[low] + rect[high]) / 2
            work_centre = (work[w_low] + work[w_high]) / 2
            self.assertLessEqual(abs(centre - work_centre), 1.0, "centred in the work area: %r in %r" % (rect, work))

        label1 = child_at(form, 136, 8, 210, 63)
        status = child_at(form, 136, 68, 210, 13)
        image = child_at(form, 8, -6, 113, 113)
        bar = child_at(form, 0, 98, 354, 17)
        layout = [(c["class"], c["x"], c["y"], c["width"], c["height"], c["text"]) for c in form["children"]]
        self.assertIsNotNone(label1, "Label1 at 136,8 210x63: %r" % layout)
        self.assertIsNotNone(status, "lblStatus at 136,68 210x13: %r" % layout)
        self.assertIsNotNone(image, "Image1 at 8,-6 113x113: %r" % layout)
        self.assertIsNotNone(bar, "progresso at 0,98 354x17: %r" % layout)
        self.assertEqual(label1["text"], LABEL1_TEXT)
        self.assertEqual(status["text"], status_text)
        self.assertEqual(bar["class"].lower(), "msctls_progress32")
        for child in (label1, status, image, bar):
            self.assertTrue(child["visible"], "%r is visible" % (child["class"],))
        if idle:
            self.assertEqual(bar["progress"], {"min": 0, "max": 100, "pos": 0}, "empty progress bar")
