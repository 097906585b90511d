"""DLLs planted beside the updater. Windows takes a DLL that is not a KnownDLL from the
program's folder first; Wine does so where WINEDLLOVERRIDES sets it to native,builtin. With
that order for every name below, a copy of tests/tools/planted_dll.dll under each name beside
the updater must never be loaded by it (its DllMain would leave a mark), and the whole update
must go through."""

import glob
import os
import re
import shutil

from vesk_e2e.cases import E2ETestCase
from vesk_e2e.texts import UPDATER_EXE

PLANTED_TOOL = "planted_dll.dll"

# DLLs that are not a KnownDLL on every Windows from Vista to 10 (or never one), so a copy
# beside the updater could stand in for them. The updater's own: bcrypt, urlmon, wininet,
# gdiplus. Seen loaded for them under Wine: version and uxtheme (user32), windowscodecs
# (GDI+), propsys, mpr (wininet), msimg32. Loaded for them on Windows: iertutil (urlmon,
# wininet), secur32, sspicli, crypt32, cryptbase and winhttp (wininet), dwmapi (theming),
# winmm, mswsock, dnsapi and iphlpapi (the sockets), userenv, profapi.
PLANTED = ("bcrypt", "urlmon", "wininet", "gdiplus", "version", "uxtheme", "windowscodecs",
           "propsys", "mpr", "msimg32", "iertutil", "secur32", "sspicli", "crypt32", "cryptbase",
           "winhttp", "dwmapi", "winmm", "mswsock", "dnsapi", "iphlpapi", "userenv", "profapi")

# Wine's own user32 imports version.dll and loads uxtheme.dll while it starts (Windows' user32
# imports neither, and takes its theme DLL from the system folder): native-first, every GUI
# program under Wine would load the planted copies before its first line, whatever it does.
# They are planted but left builtin-first; the import-table test shows the updater imports
# neither, and the updater loads uxtheme early from the system folder as it does windowscodecs.
WINE_USER32 = ("version", "uxtheme")

# What Windows always takes from the system folder: KnownDLLs on Vista to 10, and comctl32
# through the manifest.
KNOWN_DLLS = {
    "ntdll", "kernel32", "kernelbase", "user32", "gdi32", "shell32", "ole32", "oleaut32", "ws2_32",
    "msvcrt", "advapi32", "shlwapi", "rpcrt4", "comdlg32", "imm32", "msctf", "nsi", "psapi",
    "setupapi", "sechost", "wldap32", "normaliz", "clbcatq", "imagehlp", "combase", "comctl32",
}
# Wine's own modules, imported by its builtin DLLs where Windows' DLLs import none of them.
WINE_OWN = {"win32u", "ucrtbase", "zlib1", "shcore", "wow64", "wow64win", "wow64cpu", "winevulkan",
            "opengl32", "vulkan-1", "mscoree", "mshtml"}


class PlantedDllsTest(E2ETestCase):
    uses_release = True
    tools = (PLANTED_TOOL,)

    def test_planted_dlls_are_not_loaded_and_the_update_goes_through(self):
        self.install_old()
        for name in PLANTED:
            shutil.copyfile(self.settings.tool(PLANTED_TOOL), self.path(name + ".dll"))
        self.serve()
        log = self._log("")
        if os.path.exists(log):  # a log of an earlier run would list its DLLs too
            os.remove(log)
        native_first = ["%s=n,b" % name for name in PLANTED if name not in WINE_USER32]
        overrides = ";".join(["mscoree,mshtml="] + native_first)
        env = self.wine.env
        self.wine.env = dict(env, WINEDLLOVERRIDES=overrides, WINEDEBUG="+loaddll")
        try:
            run = self.start_updater("2.1.4", "VESK")
        finally:
            self.wine.env = env
        outcome = self.finish(run, timeout=120)

        marks = sorted(os.path.basename(m) for m in glob.glob(self.path("*.%s.mark" % UPDATER_EXE)))
        self.assertEqual(marks, [], "the updater loaded planted DLLs")
        self.assertEqual(outcome.boxes, [], "no message on a good update")
        self.assert_folder("new")

        # Whatever else the run loaded is planted above, a KnownDLL or Wine's own: a DLL that
        # starts to be loaded and is none of these is a name to plant here.
        loaded = set()
        with open(run.log_path, "rb") as log:
            for line in log.read().decode("utf-8", "replace").splitlines():
                found = re.search(r'Loaded L"([^"]+)"', line)
                if found:
                    loaded.add(re.split(r"[\\/]", found.group(1))[-1].lower())
        self.assertTrue(loaded, "Wine reported the DLLs it loaded")
        stems = {name[:-4] for name in loaded if name.endswith(".dll")}
        uncovered = sorted(stems - set(PLANTED) - KNOWN_DLLS - WINE_OWN)
        print("loaded: %s" % " ".join(sorted(stems)))
        self.assertEqual(uncovered, [], "DLLs the run loaded that no row covers")
