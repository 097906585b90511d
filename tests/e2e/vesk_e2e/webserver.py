"""The maker's site as the server kit (server/) lays it out, served on 127.0.0.1: by Apache with
mod_php, as the maker's update server runs, or by PHP's own server (php -S)."""

import os
import shutil
import socket
import subprocess
import tempfile

from . import release
from .polling import poll

SERVER_KIT = os.path.join(release.ROOT, "server")
APACHE = "/usr/sbin/apache2"
APACHE_MODULES = "/usr/lib/apache2/modules"
PHP = "/usr/bin/php"


def lay_out_site(site):
    """The kit's site in the folder `site`, as scripts/publish-release.sh lays it into a new
    one: public/ (the document root) and versoes.txt beside it."""
    shutil.copytree(os.path.join(SERVER_KIT, "public"), os.path.join(site, "public"))
    shutil.copyfile(os.path.join(SERVER_KIT, "versoes.txt"), os.path.join(site, "versoes.txt"))


def _wait_until_listening(process, port, timeout):
    """'up' once 127.0.0.1:port takes connections, 'ended' if `process` ended, None on time-out."""
    def answers():
        if process.poll() is not None:
            return "ended"
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return "up"
        except OSError:
            return None

    return poll(answers, timeout, 0.1)


class Site:
    """What both servers share: a scratch folder (root) with the site laid out in root/site,
    or an existing site folder given; its versions and its release."""

    def __init__(self, prefix, site=None):
        self.root = tempfile.mkdtemp(prefix=prefix)
        self.site = site or os.path.join(self.root, "site")
        self.process = None
        if site is None:
            lay_out_site(self.site)

    def docroot(self, *parts):
        return os.path.join(self.site, "public", *parts)

    def set_versions(self, versions):
        """The version service's table: {program key: version text}."""
        path = os.path.join(self.site, "versoes.txt")
        with open(path, "w", encoding="ascii") as f:
            f.writelines("%s %s\n" % item for item in versions.items())
        os.chmod(path, 0o644)

    def publish(self, data, private_key, version):
        """Lays a release out in /atualizacoes/ as a release is made (release.publish)."""
        release.publish(self.docroot("atualizacoes"), data, private_key, version)

    def _end_process(self):
        if self.process is not None:
            self.process.terminate()
            try:
                self.process.wait(15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(10)
            self.process = None

    def stop(self):
        """Ends the server (safe to call twice) and removes the scratch folder, the site in it."""
        self._end_process()
        shutil.rmtree(self.root, ignore_errors=True)


class PhpServer(Site):
    """PHP's own server (php -S) on 127.0.0.1:port with the site's public/ as document root;
    it gives /services/index.php/versao/listar to the script with PATH_INFO, as Apache does."""

    def __init__(self, port, site=None):
        super().__init__("vesk-php-site.", site)
        self.port = port

    @staticmethod
    def missing():
        return None if os.access(PHP, os.X_OK) else "php-cli is not installed"

    def start(self, timeout=20):
        with open(os.path.join(self.root, "php.log"), "wb") as log:
            self.process = subprocess.Popen([PHP, "-S", "127.0.0.1:%d" % self.port, "-t", self.docroot()],
                                            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                            start_new_session=True)
        state = _wait_until_listening(self.process, self.port, timeout)
        if state != "up":
            self.stop()
            raise RuntimeError("php -S did not come up on port %d (%s)" % (self.port, state or "time-out"))


class StockWebServer(Site):
    """Apache on 127.0.0.1:port from the kit's configuration (server/apache.conf), its pid and
    logs in the scratch folder: the version service is the kit's public/services/index.php,
    reached at /services/index.php/versao/listar, and /atualizacoes/ holds what publish() puts
    there. start() and stop() wait a bounded time; stop() is safe to call twice."""

    def __init__(self, port, site=None):
        super().__init__("vesk-e2e-apache.", site)
        self.port = port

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

    def start(self, timeout=20):
        # As root Apache hands the requests to an unprivileged user, who must read the site.
        run_as = "User www-data\nGroup www-data" if os.geteuid() == 0 else ""
        with open(os.path.join(SERVER_KIT, "apache.conf"), encoding="utf-8") as f:
            config = f.read()
        for name, value in (("ROOT", self.root), ("SITE", self.site), ("PORT", str(self.port)),
                            ("MODULES", APACHE_MODULES), ("PHP_MODULE", self._php_module()), ("RUN_AS", run_as)):
            config = config.replace("@%s@" % name, value)
        conf = os.path.join(self.root, "httpd.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(config)
        for top in (self.root, self.site):
            for folder, _, _ in os.walk(top):
                os.chmod(folder, 0o755)
        env = {k: v for k, v in os.environ.items() if not k.startswith("APACHE_")}
        # A session of its own: prefork ends its children by signalling its whole process group.
        with open(self.log_path("startup.log"), "wb") as log:
            self.process = subprocess.Popen([APACHE, "-f", conf, "-DFOREGROUND"], env=env, stdin=subprocess.DEVNULL,
                                            stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        state = _wait_until_listening(self.process, self.port, timeout)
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

    def requests(self):
        """The request lines Apache has logged, with status and body bytes: (line, status, bytes)."""
        try:
            with open(self.log_path("access.log"), encoding="latin-1") as f:
                return [tuple(line.rstrip("\n").rsplit("|", 2)) for line in f if line.strip()]
        except FileNotFoundError:
            return []
