"""What a run is given. run.py (and the demo) set it in the environment:

  VESK_E2E_BUILD_DIR   x86_64 build tree (CorvexaVESKUpdate.exe, tests/tools/*.exe)
  VESK_E2E_PORT        the port compiled into the updater (-DUPDATE_SERVER_HOST=127.0.0.1:PORT)
  VESK_E2E_KEY         private key (PEM) matching -DUPDATE_PUBLIC_KEY_FILE, to sign releases
  VESK_E2E_WINEPREFIX  Wine prefix (made with wineboot -i when it has no system.reg); a
                       scratch one when unset
  VESK_E2E_DISPLAY     X display; an Xvfb is started on it when nothing answers there
  VESK_E2E_ARTIFACTS   folder for screenshots and window listings of failed tests (optional)
  VESK_WINE            the Wine loader every Windows program is started with (default "wine")
"""

import os

DEFAULT_PORT = 18080
DEFAULT_DISPLAY = ":97"


class Settings:
    def __init__(self, build_dir="", port=DEFAULT_PORT, key="", prefix="", display="", artifacts="",
                 wine="wine"):
        self.build_dir = build_dir
        self.port = port
        self.key = key
        self.prefix = prefix
        self.display = display or DEFAULT_DISPLAY
        self.artifacts = artifacts
        self.wine = wine or "wine"

    @classmethod
    def from_environment(cls):
        env = os.environ.get
        return cls(build_dir=env("VESK_E2E_BUILD_DIR", ""), port=int(env("VESK_E2E_PORT", str(DEFAULT_PORT))),
                   key=env("VESK_E2E_KEY", ""), prefix=env("VESK_E2E_WINEPREFIX", ""),
                   display=env("VESK_E2E_DISPLAY") or env("DISPLAY") or DEFAULT_DISPLAY,
                   artifacts=env("VESK_E2E_ARTIFACTS", ""), wine=env("VESK_WINE") or "wine")

    def export(self):
        """Puts these settings in the environment, for from_environment() in this process."""
        os.environ.update(VESK_E2E_BUILD_DIR=os.path.abspath(self.build_dir), VESK_E2E_PORT=str(self.port),
                          VESK_E2E_DISPLAY=self.display, VESK_WINE=self.wine)
        for name, value in (("VESK_E2E_KEY", self.key), ("VESK_E2E_WINEPREFIX", self.prefix),
                            ("VESK_E2E_ARTIFACTS", self.artifacts)):
            if value:
                os.environ[name] = os.path.abspath(value) if name != "VESK_E2E_WINEPREFIX" else value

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
