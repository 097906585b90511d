"""The updater as it ships, signed with Authenticode (tools/release/sign-updater.sh, timestamped):
the signature changes nothing of what it does, a whole update included."""

import shutil
import tempfile
import unittest

from vesk_e2e import codesign
from vesk_e2e.cases import E2ETestCase
from vesk_e2e.texts import UPDATER_EXE


class SignedUpdaterTest(E2ETestCase):
    uses_release = True

    @classmethod
    def setUpClass(cls):
        why = codesign.missing()
        if why:
            raise unittest.SkipTest(why)
        super().setUpClass()
        cls.pki_folder = tempfile.mkdtemp(prefix="vesk-e2e-pki.")
        cls.pki = codesign.ThrowawayPki(cls.pki_folder)
        cls.tsa = codesign.TimestampServer(cls.pki)

    @classmethod
    def tearDownClass(cls):
        cls.tsa.stop()
        shutil.rmtree(cls.pki_folder, ignore_errors=True)
        super().tearDownClass()

    def test_signed_updater_carries_out_a_whole_update(self):
        updater = self.path(UPDATER_EXE)
        done = self.pki.sign(updater, timestamp=self.tsa.url)
        self.assertEqual(done.returncode, 0, done.stdout)
        verified, report = self.pki.verify(updater)
        self.assertTrue(verified and "Timestamp Server Signature verification: ok" in report, report)

        self.install_old()
        copy = self.start_copy()
        self.serve()
        self.assertEqual(self.finish(self.start_updater("2.1.4", "VESK"), timeout=150).boxes, [], "no message")
        self.assertEqual(copy.wait(20), 0, "the running copy is terminated with exit code 0")
        self.assert_folder("new")


if __name__ == "__main__":
    unittest.main()
