"""DLLs planted beside the updater. Windows takes a DLL that is not a KnownDLL from the
program's folder first; Wine does so where WINEDLLOVERRIDES sets it to native,builtin. With
that order for every name below, a copy of tests/tools/planted_dll.dll under each name beside
the updater must never be loaded by it (its DllMain would leave a mark), and the whole update
must go through. The run's +loaddll log shows the rest: no DLL at all is taken from the
updater's folder, and every DLL the updater's process loaded by a name that a copy beside it
could answer is planted here."""

import glob
import os
import re
import shutil

from vesk_e2e import loaddll
from vesk_e2e.cases import E2ETestCase
from vesk_e2e.texts import UPDATER_EXE

PLANTED_TOOL = "planted_dll.dll"

# DLLs that are not a KnownDLL on every Windows from Vista to 10 (or never one), so a copy
# beside the updater could stand in for them. The updater's own: bcrypt, urlmon, wininet,
# gdiplus. Seen loaded for them under Wine: version and uxtheme (user32), windowscodecs
# (GDI+), propsys, mpr (wininet), msimg32. Loaded for them on Windows: iertutil (urlmon,
# wininet), secur32, sspicli, crypt32, cryptbase and winhttp (wininet), dwmapi (theming),
# winmm, mswsock, dnsapi and iphlpapi (the sockets), userenv, profapi, bcryptprimitives (CNG's
# provider, which Wine does not have).
PLANTED = ("bcrypt", "urlmon", "wininet", "gdiplus", "version", "uxtheme", "windowscodecs",
           "propsys", "mpr", "msimg32", "iertutil", "secur32", "sspicli", "crypt32", "cryptbase",
           "winhttp", "dwmapi", "winmm", "mswsock", "dnsapi", "iphlpapi", "userenv", "profapi",
           "bcryptprimitives")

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


def proxy_dlls_by_full_path(registry_export):
    """The DLLs that COM's marshalling loads, as a .reg export of HKLM\\Software\\Classes
    registers them: the in-process server (InprocServer32) of each class an interface names as
    its proxy (ProxyStubClsid32), where that is a full path in the system folder. COM loads
    them by that path, on Windows as under Wine, so no copy beside the updater can stand in for
    them."""
    proxies, servers = set(), {}
    key = ""
    with open(registry_export, "rb") as registry:
        data = registry.read()
    text = data.decode("utf-16") if data[:2] == b"\xff\xfe" else data.decode("utf-8", "replace")
    for line in text.splitlines():
        if line.startswith("["):
            key = line[1:].split("]")[0].replace("\\\\", "\\").lower()
            continue
        value = re.match(r'@=(?:str\(2\):)?"(.+)"$', line)
        if not value:
            continue
        found = value.group(1).replace("\\\\", "\\").lower()
        if key.endswith("\\proxystubclsid32"):
            proxies.add(found)
        elif key.endswith("\\inprocserver32"):
            servers[key.split("\\")[-2]] = found
    dlls = set()
    for clsid in proxies:
        path = servers.get(clsid, "")
        if re.match(r"(c:\\windows|%systemroot%)\\(system32|syswow64)\\[^\\]+\.dll$", path):
            dlls.add(path.rsplit("\\", 1)[-1][:-4])
    return dlls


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
        self.wine.env = dict(env, WINEDLLOVERRIDES=overrides, WINEDEBUG=loaddll.WINEDEBUG)
        try:
            run = self.start_updater("2.1.4", "VESK")
        finally:
            self.wine.env = env
        outcome = self.finish(run, timeout=120)

        marks = sorted(os.path.basename(m) for m in glob.glob(self.path("*.%s.mark" % UPDATER_EXE)))
        self.assertEqual(marks, [], "the updater loaded planted DLLs")
        self.assertEqual(outcome.boxes, [], "no message on a good update")
        self.assert_folder("new")

        # The log holds other processes' lines too (vesk_e2e.loaddll): the relaunched
        # application's, and those of Wine's desktop process (explorer.exe) whenever this run is
        # the one that starts it, which depends on timing. Its start marshals the shell's windows
        # list (IServiceProvider), which loads actxprxy.dll by the full path of its registration.
        loads = loaddll.loads(run.log_path)
        stems = loaddll.dll_names(loads, self.windows_folder + "\\" + UPDATER_EXE)
        self.assertTrue(stems, "Wine reported the DLLs the updater loaded")
        # The property itself: no DLL's code, in any process of the run, comes from the updater's
        # folder. (Wine names a builtin DLL by the path where it met the name: the planted copy's
        # path for the two of WINE_USER32 in some runs, Wine's own code all the same.)
        folder = self.windows_folder.lower() + "\\"
        from_folder = sorted({path for _, path, kind in loads
                              if kind == "native" and path.startswith(folder) and not path.endswith(".exe")})
        self.assertEqual(from_folder, [], "DLLs taken from the updater's folder")

        # Whatever else the updater loaded is planted above, a KnownDLL, Wine's own, or a proxy
        # DLL that COM loads by its registered path: any other DLL is a name to plant here.
        print("loaded: %s" % " ".join(sorted(stems)))
        uncovered = stems - set(PLANTED) - KNOWN_DLLS - WINE_OWN
        if uncovered:  # the registry is read only then: an export costs seconds under emulation
            by_path = proxy_dlls_by_full_path(self.export_classes())
            print("proxies COM loaded by their registered paths: %s" % " ".join(sorted(uncovered & by_path)))
            uncovered -= by_path
        self.assertEqual(sorted(uncovered), [], "DLLs the updater loaded that no row covers")

    def export_classes(self):
        """HKLM\\Software\\Classes as the run's architecture sees it, exported by reg.exe."""
        export = self.path("classes.reg")
        _, code, out = self.wine.run("reg", ["export", "HKLM\\Software\\Classes", self.windows_folder + "\\classes.reg",
                                                "/y"], self.folder, timeout=180)
        self.assertEqual(code, 0, "reg export: %s" % out)
        return export
