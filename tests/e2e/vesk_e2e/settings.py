"""What a run is given. run.py sets it in the environment:

  VESK_E2E_BUILD_DIR   x86_64 build tree (CorvexaVESKUpdate.exe, tests/tools/*.exe)
  VESK_E2E_PORT        the port compiled into the updater (-DUPDATE_SERVER_HOST=127.0.0.1:PORT)
  VESK_E2E_KEY         private key (PEM) matching -DUPDATE_PUBLIC_KEY_FILE, to sign releases
  VESK_E2E_ARTIFACTS   folder for screenshots and window listings of failed tests (optional)

The Wine prefix, the display and the loader are the session's (wine.WineSession).
"""

import os

DEFAULT_PORT = 18080


class Settings:
    def __init__(self, build_dir="", port=DEFAULT_PORT, key="", artifacts=""):
        self.build_dir = build_dir
        self.port = port
        self.key = key
        self.artifacts = artifacts

    @classmethod
    def from_environment(cls):
        env = os.environ.get
        return cls(build_dir=env("VESK_E2E_BUILD_DIR", ""), port=int(env("VESK_E2E_PORT", str(DEFAULT_PORT))),
                   key=env("VESK_E2E_KEY", ""), artifacts=env("VESK_E2E_ARTIFACTS", ""))

    def export(self):
        """Puts these settings in the environment, for from_environment() in this process."""
        os.environ.update(VESK_E2E_BUILD_DIR=os.path.abspath(self.build_dir), VESK_E2E_PORT=str(self.port))
        for name, value in (("VESK_E2E_KEY", self.key), ("VESK_E2E_ARTIFACTS", self.artifacts)):
            if value:
                os.environ[name] = os.path.abspath(value)

    def build_file(self, *parts):
        """Path of a file of the build tree, or None when it is not there."""
        if not self.build_dir:
            return None
        path = os.path.join(self.build_dir, *parts)
        return path if os.path.isfile(path) else None

    def updater(self):
        return self.build_file("src", "app", "CorvexaVESKUpdate.exe")

    def tool(self, name):
        """A test tool (tests/tools), e.g. "fake_vesk.exe"; None when it is not built."""
        return self.build_file("tests", "tools", name)

    def bench_tool(self, name):
        """One of the benchmark's own programs (bench/tools); None when it is not built."""
        return self.build_file("bench", "tools", name)

    def has_key(self):
        return bool(self.key) and os.path.isfile(self.key)


_current = None


def current():
    """The settings of this process, read from the environment once."""
    global _current
    if _current is None:
        _current = Settings.from_environment()
    return _current
