"""A stock web server: Apache with mod_php on 127.0.0.1, as the maker's update server runs."""

import os
import shutil
import socket
import subprocess
import tempfile

from . import release
from .polling import poll

WEBSERVER_FILES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "webserver")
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
        source = WEBSERVER_FILES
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
        """Lays a release out in /atualizacoes/ as a release is made (release.publish)."""
        release.publish(self.docroot("atualizacoes"), data, private_key, version)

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

