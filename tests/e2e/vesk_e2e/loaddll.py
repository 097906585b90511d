"""Wine's +loaddll log, as a run started with WINEDEBUG=+pid,+loaddll writes it: each line
"pid:tid:trace:loaddll:build_module Loaded L"path" at address: native|builtin". A run's log
holds the lines of every process that inherited its output: the programs it starts, and Wine's
desktop process (explorer.exe) when the run is the one that starts it, which depends on timing.
So a test reads the DLLs of one process, by the program it loaded first."""

import re

LINE = re.compile(r'([0-9a-f]+):[0-9a-f]+:trace:loaddll:\S+ Loaded L"([^"]+)" at \S+: (\w+)')
WINEDEBUG = "+pid,+loaddll"


def loads(log_path):
    """[(pid, path in lower case with single backslashes, "native" or "builtin")] in log order."""
    found = []
    with open(log_path, "rb") as log:
        for line in log.read().decode("utf-8", "replace").splitlines():
            match = LINE.match(line)
            if match:
                found.append((match.group(1), match.group(2).replace("\\\\", "\\").lower(), match.group(3)))
    return found


def dll_names(all_loads, program):
    """The DLLs (file names without .dll, lower case) of the processes that loaded `program`
    (its Windows path), or None when no process did."""
    program = program.lower()
    pids = {pid for pid, path, _ in all_loads if path == program}
    if not pids:
        return None
    return {re.split(r"[\\/]", path)[-1][:-4] for pid, path, _ in all_loads if pid in pids and path.endswith(".dll")}
