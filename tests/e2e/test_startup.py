"""Start-up: the refusal of keys the updater does not serve, and the silent end when no
update is due."""

import os
import time
import unittest

from vesk_e2e.cases import E2ETestCase, expected_version_request
from vesk_e2e.polling import poll
from vesk_e2e.server import Response
from vesk_e2e.texts import APP_EXE, REFUSAL_CAPTION, REFUSAL_TEXT, RELEASE_PATH, UPDATER_EXE, VERSION_PATH
from vesk_e2e.windows import dialog_text, dialogs, update_form

SS_TYPEMASK, SS_ICON = 0x1F, 0x03


class RefusalTest(E2ETestCase):
    # Each command line names no supported application; Wine quotes the empty and the
    # blank-holding arguments, as a shortcut would.
    CASES = [
        ("key in lower case", ["2.1.4", "vesk"]),
        ("key with a capital initial only", ["2.1.4", "Vesk"]),
        ("a version and no key", ["2.1.4"]),
        ("empty quoted first argument: the key becomes the version", ["", "VESK"]),
        ("key with a trailing blank", ["2.1.4", "VESK "]),
    ]

    def test_unsupported_keys_get_the_refusal_box_and_nothing_else(self):
        self.write(APP_EXE, b"MZ installed application")
        files_before = sorted(os.listdir(self.folder))
        for name, args in self.CASES:
            with self.subTest(name):
                self.end_runs()
                run = self.start_updater(*args)
                box = self.wait_for_dialog(REFUSAL_CAPTION, run)
                seen_after = time.monotonic() - run.started
                self.assertGreaterEqual(seen_after, 1.0, "the refusal must follow the one-second pause")
                self.assertEqual(dialog_text(box), REFUSAL_TEXT)
                buttons = [c["text"] for c in box["children"] if c["class"].lower() == "button"]
                self.assertEqual(buttons, ["OK"])
                self.assertTrue(any(c["class"].lower() == "static" and c["style"] & SS_TYPEMASK == SS_ICON
                                    for c in box["children"]), "the box shows an icon")
                form = update_form(self.inspector.windows(UPDATER_EXE))
                self.assertFalse(form and form["visible"], "the update window is never shown")

                self.press(REFUSAL_CAPTION)
                self.assert_exits(run)
                self.assertEqual(self.server.all_requests(), [], "no request may reach the server")
                self.assertEqual(sorted(os.listdir(self.folder)), files_before)
                self.assert_file(APP_EXE, b"MZ installed application")


class NoUpdateDueTest(E2ETestCase):
    CASES = [
        ("same version", "2.1.4", ["2.1.4", "VESK"]),
        ("older on the server", "2.0.99", ["2.1.4", "VESK"]),
        ("third argument ignored", "2.1.4", ["2.1.4", "VESK", "extra"]),
        ("quoted answer, line break at the end", '"2.1.4"\r\n', ["2.1.4", "VESK"]),
        ("answer sent chunked, two bytes a chunk", Response(200, "2.1.4", chunked=True, piece=2), ["2.1.4", "VESK"]),
    ]

    def test_ends_at_once_after_exactly_one_version_query(self):
        for name, server_version, args in self.CASES:
            with self.subTest(name):
                self.end_runs()
                answer = server_version if isinstance(server_version, Response) else \
                    Response(200, server_version, headers=[("Content-Type", "text/html")])
                self.restart_server().script(VERSION_PATH, answer)
                run = self.start_updater(*args)
                boxes = []

                def ended():
                    if not run.alive():
                        return True
                    boxes.extend(dialogs(self.inspector.windows(UPDATER_EXE)))
                    return False

                # Bounds for a loaded machine, where a Wine program alone can take seconds to
                # start; what an update would have done (a window, a box, another request) is
                # checked below either way.
                poll(ended, 60, 0.2)
                elapsed = time.monotonic() - run.started
                self.assert_exits(run, timeout=1)
                self.assertLess(elapsed, 45, "no update due: the updater ends at once")
                self.assertEqual([(b["caption"], dialog_text(b)) for b in boxes], [], "no message")
                requests = self.server.all_requests()
                self.assertEqual([r.raw for r in requests], [expected_version_request(self.port)])
                self.assertEqual(self.server.requests_for(RELEASE_PATH), [])


if __name__ == "__main__":
    unittest.main()
