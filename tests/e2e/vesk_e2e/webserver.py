"""The maker's site as the server kit (server/) lays it out, served on 127.0.0.1: by Apache with
mod_php, as the maker's update server runs, by nginx with PHP-FPM, or by PHP's own server
(php -S); and the kit behind a cache, Varnish or Squid with the kit's configuration. Each
server's configuration is the kit's, filled in by server/configure-site.sh."""

import collections
import os
import pwd
import grp
import shutil
import signal
import socket
import subprocess
import tempfile

from . import release
from .polling import poll

SERVER_KIT = os.path.join(release.ROOT, "server")
APACHE = "/usr/sbin/apache2"
APACHE_MODULES = "/usr/lib/apache2/modules"
PHP = "/usr/bin/php"
NGINX = "/usr/sbin/nginx"
PHP_FPM_GLOB = "/usr/sbin/php-fpm*"
VARNISHD = "/usr/sbin/varnishd"
SQUID = "/usr/sbin/squid"
CONFIGURE = os.path.join(SERVER_KIT, "configure-site.sh")

# One line of the origin's access log (the kit's format, Apache's and nginx's alike): the
# request line, the status, the body's bytes and the bytes sent with the headers.
LogEntry = collections.namedtuple("LogEntry", "time request status body sent")


def run_as():
    """The user and group the servers' workers run as: www-data as root (the servers hand the
    requests to an unprivileged user, who must read the site), else whoever runs the tests."""
    if os.geteuid() == 0:
        return "www-data", "www-data"
    return pwd.getpwuid(os.geteuid()).pw_name, grp.getgrgid(os.getegid()).gr_name


def configure(site, out, **options):
    """The kit's configurations for `site` written into `out` by server/configure-site.sh;
    options by their long names (listen="127.0.0.1:8080", php_fpm=...)."""
    user, group = run_as()
    args = ["bash", CONFIGURE, "--user", user, "--group", group]
    for name, value in options.items():
        args += ["--" + name.replace("_", "-"), value]
    done = subprocess.run(args + [site, out], timeout=60, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        raise RuntimeError("configure-site.sh failed: " + done.stdout)
    return out


def readable_by_workers(*tops):
    for top in tops:
        for folder, _, _ in os.walk(top):
            os.chmod(folder, 0o755)


def start_logged(args, log_path, env=None):
    # A session of its own: prefork ends its children by signalling its whole process group.
    with open(log_path, "ab") as log:
        return subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)


def end_process(process):
    """Ends a server started by start_logged and whatever it started: the server is asked to
    stop (Apache ends its children itself), then its process group, its own session, is killed,
    so no child outlives it holding the port."""
    process.terminate()
    try:
        process.wait(15)
    except subprocess.TimeoutExpired:
        pass
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait(10)


def read_tail(*paths):
    text = ""
    for path in paths:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()[-2000:]
        except FileNotFoundError:
            pass
    return text


def lay_out_site(site):
    """The kit's site in the folder `site`, as tools/release/publish-release.sh lays it into a new
    one: public/ (the document root) and versoes.txt beside it."""
    shutil.copytree(os.path.join(SERVER_KIT, "public"), os.path.join(site, "public"))
    shutil.copyfile(os.path.join(SERVER_KIT, "versoes.txt"), os.path.join(site, "versoes.txt"))


def _refuse_taken_port(name, port):
    """A server left listening on `port` would answer in the new one's place: say so instead."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            pass
    except OSError:
        return
    raise RuntimeError("%s cannot start: something already listens on 127.0.0.1:%d" % (name, port))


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
        self.helpers = []  # processes the server needs besides its own (PHP-FPM)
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
        for process in [self.process] + self.helpers:
            if process is not None:
                end_process(process)
        self.process, self.helpers = None, []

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


class KitServer(Site):
    """A web server run from the kit's configuration on 127.0.0.1:port, its pid and logs in the
    scratch folder: the version service is the kit's public/services/index.php, reached at
    /services/index.php/versao/listar, and /atualizacoes/ holds what publish() puts there.
    start() and stop() wait a bounded time; stop() is safe to call twice."""

    name = None
    prefix = None

    def __init__(self, port, site=None):
        super().__init__(self.prefix, site)
        self.port = port

    def log_path(self, name):
        return os.path.join(self.root, name)

    def start(self, timeout=20):
        _refuse_taken_port(self.name, self.port)
        conf = configure(self.site, os.path.join(self.root, "conf"), run=self.root, listen="127.0.0.1:%d" % self.port,
                         php_fpm=self.log_path("php-fpm.sock"))
        readable_by_workers(self.root, self.site)
        self._start(conf, timeout)
        state = _wait_until_listening(self.process, self.port, timeout)
        if state != "up":
            logs = self.logs()
            self.stop()
            raise RuntimeError("%s did not come up on port %d (%s): %s" % (self.name, self.port, state or "time-out",
                                                                          logs))

    def logs(self):
        return read_tail(*(self.log_path(name) for name in ("startup.log", "error.log", "php-fpm.log")))

    def log_entries(self):
        """What the server has logged, one LogEntry a request."""
        try:
            with open(self.log_path("access.log"), encoding="latin-1") as f:
                lines = [line.rstrip("\n") for line in f if line.strip()]
        except FileNotFoundError:
            return []
        entries = []
        for line in lines:
            when, rest = line.split("|", 1)
            request, status, body, sent, _ = rest.rsplit("|", 4)
            entries.append(LogEntry(when, request, status, int(body) if body.isdigit() else 0, int(sent)))
        return entries

    def requests(self):
        """The request lines the server has logged, with status and body bytes: (line, status, bytes)."""
        return [(e.request, e.status, str(e.body)) for e in self.log_entries()]


class StockWebServer(KitServer):
    """Apache with mod_php from the kit's server/apache.conf."""

    name = "Apache"
    prefix = "vesk-e2e-apache."

    @staticmethod
    def missing():
        """What this machine lacks to run it, or None."""
        if not os.access(APACHE, os.X_OK):
            return "apache2 is not installed"
        names = [n for n in os.listdir(APACHE_MODULES) if n.startswith("libphp") and n.endswith(".so")] \
            if os.path.isdir(APACHE_MODULES) else []
        return None if names else "libapache2-mod-php is not installed"

    def _start(self, conf, timeout):
        env = {k: v for k, v in os.environ.items() if not k.startswith("APACHE_")}
        self.process = start_logged([APACHE, "-f", os.path.join(conf, "apache.conf"), "-DFOREGROUND"],
                                    self.log_path("startup.log"), env)


def _php_fpm():
    import glob
    found = sorted(glob.glob(PHP_FPM_GLOB))
    return found[-1] if found else None


class NginxServer(KitServer):
    """nginx from the kit's server/nginx.conf, with PHP-FPM from its server/php-fpm.conf."""

    name = "nginx"
    prefix = "vesk-e2e-nginx."

    @staticmethod
    def missing():
        if not os.access(NGINX, os.X_OK):
            return "nginx is not installed"
        return None if _php_fpm() else "php-fpm is not installed"

    def _start(self, conf, timeout):
        main = self.log_path("php-fpm-main.conf")
        with open(main, "w", encoding="utf-8") as f:
            f.write("[global]\npid = %s\nerror_log = %s\ndaemonize = no\ninclude = %s\n" % (
                self.log_path("php-fpm.pid"), self.log_path("php-fpm.log"), os.path.join(conf, "php-fpm.conf")))
        fpm = start_logged([_php_fpm(), "--nodaemonize", "--fpm-config", main], self.log_path("startup.log"))
        self.helpers.append(fpm)
        socket_path = self.log_path("php-fpm.sock")
        if poll(lambda: "ended" if fpm.poll() is not None else (os.path.exists(socket_path) or None), timeout, 0.1) \
                is not True:
            return  # the wait for the port reports it with PHP-FPM's log
        self.process = start_logged([NGINX, "-c", os.path.join(conf, "nginx.conf"), "-p", self.root, "-e",
                                     self.log_path("error.log"), "-g", "daemon off;"], self.log_path("startup.log"))


class Edge:
    """A cache on 127.0.0.1:port in front of an origin (a KitServer) with the kit's configuration
    for it; its scratch folder is its own. start() and stop() wait a bounded time; stop() is safe
    to call twice."""

    name = None

    def __init__(self, port, origin):
        self.port = port
        self.origin = origin
        self.root = tempfile.mkdtemp(prefix="vesk-e2e-%s." % self.name.lower())
        self.process = None

    def start(self, timeout=30):
        _refuse_taken_port(self.name, self.port)
        conf = configure(self.origin.site, os.path.join(self.root, "conf"), run=os.path.join(self.root, "run"),
                         origin="127.0.0.1:%d" % self.origin.port, edge_listen="127.0.0.1:%d" % self.port,
                         host="127.0.0.1")
        self._start(conf)
        state = _wait_until_listening(self.process, self.port, timeout)
        if state != "up":
            logs = read_tail(*(os.path.join(self.root, n) for n in ("startup.log", "cache.log")))
            self.stop()
            raise RuntimeError("%s did not come up on port %d (%s): %s" % (self.name, self.port, state or "time-out",
                                                                          logs))

    def stop(self):
        if self.process is not None:
            end_process(self.process)
            self.process = None
        shutil.rmtree(self.root, ignore_errors=True)


class VarnishEdge(Edge):
    """varnishd with the kit's server/varnish.vcl, its storage in memory."""

    name = "Varnish"

    @staticmethod
    def missing():
        return None if os.access(VARNISHD, os.X_OK) else "varnish is not installed"

    def _start(self, conf):
        # No jail (its own working folder, no user switch) and no management port.
        self.process = start_logged([VARNISHD, "-F", "-j", "none", "-n", os.path.join(self.root, "work"), "-T", "none",
                                     "-a", "127.0.0.1:%d" % self.port, "-f", os.path.join(conf, "varnish.vcl"),
                                     "-s", "malloc,256m"], os.path.join(self.root, "startup.log"))


class SquidEdge(Edge):
    """Squid with the kit's server/squid.conf, what a whole squid.conf needs besides it (pid,
    logs, user) in the scratch folder; memory only."""

    name = "Squid"

    @staticmethod
    def missing():
        return None if os.access(SQUID, os.X_OK) else "squid is not installed"

    def _start(self, conf):
        with open(os.path.join(conf, "squid.conf"), encoding="utf-8") as f:
            snippet = f.read()
        user = "proxy" if os.geteuid() == 0 else pwd.getpwuid(os.geteuid()).pw_name
        whole = os.path.join(self.root, "squid-whole.conf")
        with open(whole, "w", encoding="utf-8") as f:
            f.write("pid_filename %s\ncache_log %s\naccess_log stdio:%s\ncoredump_dir %s\n"
                    "cache_effective_user %s\nshutdown_lifetime 1 seconds\nvisible_hostname vesk-e2e\n%s" % (
                        os.path.join(self.root, "squid.pid"), os.path.join(self.root, "cache.log"),
                        os.path.join(self.root, "access.log"), self.root, user, snippet))
        if os.geteuid() == 0:
            uid, gid = pwd.getpwnam(user).pw_uid, pwd.getpwnam(user).pw_gid
            for folder, _, files in os.walk(self.root):
                os.chown(folder, uid, gid)
        # -n: a service name of its own, so two Squids on one machine share nothing.
        self.process = start_logged([SQUID, "-N", "-n", "vesk%d" % self.port, "-f", whole],
                                    os.path.join(self.root, "startup.log"))
