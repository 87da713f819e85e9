"""scripts/try: zorvan against the seeded sandbox under a temporary HOME,
leaving nothing behind."""

import os
import shutil
import subprocess
import tempfile
import unittest

from support.routes import seed

NOT_BUILT = b"is not available in this build yet\n"


class TryTest(unittest.TestCase):
    def try_(self, *words):
        tmp = tempfile.mkdtemp(prefix="zorvan-try-test-")
        self.addCleanup(shutil.rmtree, tmp, True)
        env = dict(os.environ, TMPDIR=tmp, ZORVAN_BIN=os.environ["ZORVAN_BIN"],
                   # The caller's own settings must not leak into the try.
                   ZORVAN_API="http://127.0.0.1:9", ZORVAN_API_KEY="zorvan_not_this_one")
        script = os.path.join(os.environ["ZORVAN_SOURCE_DIR"], "scripts", "try")
        p = subprocess.run([script, *words], env=env, capture_output=True, timeout=120,
                           stdin=subprocess.DEVNULL, cwd=tmp)
        self.assertEqual(os.listdir(tmp), [], "the sandbox and the temporary HOME are cleaned up")
        return p.returncode, p.stdout, p.stderr

    def test_ls_shows_the_seeded_rentals(self):
        rc, out, err = self.try_("ls")
        if err.endswith(NOT_BUILT):
            self.assertEqual(rc, 1)
            return
        self.assertEqual(rc, 0, err)
        for inst in seed.INSTANCES:
            self.assertIn(inst["id"][:8].encode(), out)
        self.assertIn(b"train-llm", out)

    def test_whoami_is_the_seeded_account(self):
        rc, out, err = self.try_("whoami")
        if err.endswith(NOT_BUILT):
            self.assertEqual(rc, 1)
            return
        self.assertEqual(rc, 0, err)
        self.assertIn(seed.PROFILE["name"].encode(), out)
        self.assertIn(seed.PROFILE["balance"].encode(), out)

    def test_words_and_status_pass_through(self):
        rc, out, err = self.try_("LS")
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith(b'error: unknown command "LS"\n\n'), err)
        rc, out, err = self.try_("help")
        self.assertEqual(rc, 0)
        self.assertTrue(out.startswith("zorvan \u2014 rent GPU machines".encode()))


if __name__ == "__main__":
    unittest.main()
