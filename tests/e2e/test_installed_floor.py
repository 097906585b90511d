"""Started with no version, the updater takes the installed executable's own file version (its
version resource, read from the file) as the floor: a signed release older than it is refused
as a statement that does not pass is (one box, nothing downloaded or installed), the same
version is installed again (a repair), and an executable with no version resource sets no
floor. An executable that is there but cannot be read (another program holds it without read
sharing) is no floor switched off: every release is refused, the same box, nothing
downloaded. A version given on the command line is the one compared with, as always.

One test per row, whose id ends in "[floor: what]", so run.py's patterns choose rows
("floor:", "floor: no version resource")."""

import dataclasses
import unittest
from typing import Tuple

from vesk_e2e import release
from vesk_e2e.cases import RowTest
from vesk_e2e.server import Response
from vesk_e2e.texts import APP_EXE, FAILURE_CAPTION, NOT_AUTHENTIC, RELEASE_PATH, STATUS_INSTALLING

AT_2_2_0 = "fake_vesk_new.exe"  # version resource 2.2.0
PLAIN = "fake_vesk_plain.exe"  # no version resource


@dataclasses.dataclass(frozen=True)
class Row:
    """installed: the stand-in that stands under corvexa_vesk.exe before the start.
    offered: the version the server answers, and the one the release is signed as.
    arguments: the updater's command line. installed_at_end: "old" or "new".
    box: the texts allowed for the one box, or () for none.
    held: the sharing hold_file keeps corvexa_vesk.exe open with during the run, or ""."""

    what: str
    installed: str
    offered: str
    installed_at_end: str
    box: Tuple[str, ...] = ()
    arguments: Tuple[str, ...] = ()
    held: str = ""

    @property
    def id(self):
        return "floor: " + self.what


ROWS = [
    Row("installed at 2.2.0, a signed 1.5.0 offered", AT_2_2_0, "1.5.0", "old", box=(NOT_AUTHENTIC,)),
    Row("installed at 2.2.0, 2.2.0 offered: installed again", AT_2_2_0, "2.2.0", "new"),
    Row("installed at 2.2.0, 2.3.0 offered", AT_2_2_0, "2.3.0", "new"),
    Row("no version resource, a signed 1.5.0 offered", PLAIN, "1.5.0", "new"),
    Row("installed at 2.2.0 held without read sharing, a signed 1.5.0 offered", AT_2_2_0, "1.5.0",
        "old", box=(NOT_AUTHENTIC,), held="none"),
    Row("installed at 2.2.0 held without read sharing, a signed 2.3.0 offered", AT_2_2_0, "2.3.0",
        "old", box=(NOT_AUTHENTIC,), held="none"),
    # The version given is compared with, not the file's.
    Row("installed at 2.2.0 but 1.0.0 given, a signed 1.5.0 offered", AT_2_2_0, "1.5.0", "new",
        arguments=("1.0.0", "VESK")),
]


def load_tests(loader, tests, pattern):
    return unittest.TestSuite(InstalledFloorTest(row=row) for row in ROWS)


class InstalledFloorTest(RowTest):
    uses_release = True
    tools = (AT_2_2_0, PLAIN)

    def __init__(self, methodName="test_the_installed_version_is_the_floor", row=None):
        super().__init__(methodName, row)

    def test_the_installed_version_is_the_floor(self):
        if self.row is None:
            self.skipTest("the rows are tests of their own (load_tests)")
        row = self.row
        # This row's old and new, for the folder check: the stand-in as installed, and a
        # release made of it (data appended) signed as the offered version.
        with open(self.settings.tool(row.installed), "rb") as f:
            self.old = f.read()
        self.new = release.new_version_of(self.old, row.offered)
        self.fresh_folder()
        server = self.serve(version=Response(200, row.offered), release=Response(200, self.new),
                            statement=Response(200, self.signer.sign(self.new, row.offered)))
        holder = self.hold(APP_EXE, row.held, seconds=90) if row.held else None
        markers = self.markers()
        outcome = self.finish(self.start_updater(*row.arguments))
        if row.box:
            self.assertEqual(len(outcome.boxes), 1, "one box: %r" % outcome.boxes)
            caption, text, status = outcome.boxes[0]
            self.assertEqual(caption, FAILURE_CAPTION)
            self.assertIn(text, row.box)
            self.assertEqual(status, STATUS_INSTALLING, "the status line while the box is up")
        else:
            self.assertEqual(outcome.boxes, [], "no message")
        self.assert_folder(row.installed_at_end, (None,), markers)
        if row.installed_at_end == "old":
            self.assertEqual(server.requests_for(RELEASE_PATH), [], "no download of a refused release")
        if holder is not None:
            self.assertTrue(holder.alive(), "the holder is left alone")


if __name__ == "__main__":
    unittest.main()
