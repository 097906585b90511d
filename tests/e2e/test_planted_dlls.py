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

# Windows DLLs that the updater uses itself or that its system DLLs load for it, none of them
# a KnownDLL on every Windows from Vista to 10 (or never one): what a planted copy could
# replace. The updater's own: bcrypt, urlmon, wininet, gdiplus. Loaded for them: version
# (wininet, shell32), iertutil (urlmon, wininet), secur32 and crypt32 (wininet), uxtheme and
# dwmapi (the window's theming), winmm, mswsock, dnsapi, iphlpapi (the sockets), userenv,
# windowscodecs (GDI+), propsys, profapi, cryptbase, sspicli, winhttp, mpr (wininet), msimg32.
PLANTED = ("bcrypt", "urlmon", "wininet", "gdiplus", "version", "iertutil", "secur32", "crypt32",
           "uxtheme", "dwmapi", "winmm", "mswsock", "dnsapi", "iphlpapi", "userenv", "windowscodecs",
           "propsys", "profapi", "cryptbase", "sspicli", "winhttp", "mpr", "msimg32")

# Wine's own user32 imports version.dll and loads uxtheme.dll while it starts (Windows' user32
# imports neither, and takes its theme DLL from the system folder): native-first, every GUI
# program under Wine would load the planted copies before its first line, whatever it does.
# They are planted but left builtin-first; the import-table test shows the updater imports
# neither, and uxtheme is loaded early from the system folder like windowscodecs.
WINE_USER32 = ("version", "uxtheme")

# What Windows always takes from the system folder (KnownDLLs on Vista to 10, the loader's
# own, comctl32 through the manifest), and Wine's own modules that have no Windows
# counterpart a program could be handed.
ALWAYS_SYSTEM = {
    "ntdll", "kernel32", "kernelbase", "user32", "gdi32", "shell32", "ole32", "oleaut32", "ws2_32",
    "msvcrt", "advapi32", "shlwapi", "rpcrt4", "comdlg32", "imm32", "msctf", "nsi", "psapi",
    "setupapi", "sechost", "wldap32", "normaliz", "clbcatq", "imagehlp", "combase", "comctl32",
    "win32u", "ucrtbase", "wow64", "wow64win", "wow64cpu", "explorer", "winevulkan",
    "zlib1", "shcore", "opengl32", "vulkan-1", "mscoree", "mshtml", "rsaenh", "bcryptprimitives", "apisetschema",
}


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
        overrides = ";".join(["mscoree,mshtml="] + ["%s=n,b" % name for name in PLANTED if name not in WINE_USER32])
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

        # Whatever else the run loaded is either planted above or always from the system folder:
        # a DLL that starts to be loaded and is neither is a name to plant here.
        loaded = set()
        with open(run.log_path, "rb") as log:
            for line in log.read().decode("utf-8", "replace").splitlines():
                found = re.search(r'Loaded L"([^"]+)"', line)
                if found:
                    loaded.add(re.split(r"[\\/]", found.group(1))[-1].lower())
        self.assertTrue(loaded, "Wine reported the DLLs it loaded")
        stems = {name[:-4] for name in loaded if name.endswith(".dll")}
        uncovered = sorted(stems - set(PLANTED) - ALWAYS_SYSTEM)
        print("loaded: %s" % " ".join(sorted(stems)))
        self.assertEqual(uncovered, [], "DLLs the run loaded that no row covers")
