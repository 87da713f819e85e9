"""Start-up of zorvan-desktop: the failures that stop it before any window
opens (exit status 101 and the report), and the cookie file that the page's
request plug-in keeps in the application's cache folder."""

import json
import os
import re
import shutil
import stat
import tempfile
import unittest

from support import desktop_harness as h

REPORT = "error while running the Zorvan app: "


def app_id():
    cache = os.path.join(os.environ["ZORVAN_BUILD_DIR"], "CMakeCache.txt")
    with open(cache) as f:
        m = re.search(r"^ZORVAN_APP_ID:STRING=(.*)$", f.read(), re.M)
    return m.group(1) if m else "example.zorvan.desktop"


class StartupTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zorvan-startup-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.cache_dir = os.path.join(self.home, ".cache", app_id())

    def xvfb(self):
        x = h.Xvfb()
        self.addCleanup(x.close)
        return x

    def test_unusable_cookie_location_stops_before_any_window(self):
        x = self.xvfb()
        cases = {
            # ".cookies" is a folder.
            "cookies-folder": lambda: os.makedirs(os.path.join(self.cache_dir, ".cookies")),
            # The application's cache folder is a file.
            "cache-is-file": lambda: (os.makedirs(os.path.dirname(self.cache_dir)),
                                      open(self.cache_dir, "w").close()),
            # The user's cache folder cannot be made.
            "cache-parent-is-file": lambda: open(os.path.join(self.home, ".cache"), "w").close(),
        }
        for name, prepare in cases.items():
            with self.subTest(name):
                shutil.rmtree(self.home)
                os.makedirs(self.home)
                prepare()
                status, err = h.run_plain(h.base_env(self.home, x.display))
                self.assertEqual(status, 101, err)
                self.assertTrue(err.startswith(REPORT), err)
                self.assertIn("PluginInitialization(\"http\"", err)
                self.assertEqual(h.top_level_windows(x.display), [])

    def test_unusable_web_data_folder_fails_the_window(self):
        x = self.xvfb()
        os.makedirs(os.path.join(self.home, ".local"))
        open(os.path.join(self.home, ".local", "share"), "w").close()
        status, err = h.run_plain(h.base_env(self.home, x.display))
        self.assertEqual(status, 101, err)
        self.assertTrue(err.startswith("Failed to setup app: "), err)
        self.assertEqual(h.top_level_windows(x.display), [])

    def test_missing_display_stops_before_any_window(self):
        env = h.base_env(self.home)
        status, err = h.run_plain(env)
        self.assertEqual(status, 101, err)
        self.assertTrue(err.startswith(REPORT), err)
        self.assertIn("display", err)
        # Nothing was made on the way.
        self.assertFalse(os.path.exists(os.path.join(self.cache_dir, ".cookies")))

    def run_window_and_close(self, x):
        d = h.Desktop(x.display, home=self.home)
        try:
            d.wait_event(lambda e: e["event"] == "load")
            d.close_window()
            status = d.proc.wait(30)
        finally:
            d.close()
        return status

    def test_cookie_file_kept_and_written_back(self):
        x = self.xvfb()
        cookies = os.path.join(self.cache_dir, ".cookies")

        # Missing: made at start, private, and an empty list at the end.
        self.assertEqual(self.run_window_and_close(x), 0)
        self.assertEqual(stat.S_IMODE(os.stat(cookies).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.cache_dir).st_mode), 0o700)
        with open(cookies) as f:
            self.assertEqual(json.load(f), [])
        # The web view's own store is private too.
        data_dir = os.path.join(self.home, ".local", "share", app_id())
        for d in (data_dir, os.path.join(data_dir, "webview"),
                  os.path.join(self.cache_dir, "webview")):
            self.assertEqual(stat.S_IMODE(os.stat(d).st_mode), 0o700, d)

        # A cookie list survives the run.
        stored = [{"name": "sid", "value": "abc", "domain": "zorvan.example", "path": "/"}]
        with open(cookies, "w") as f:
            json.dump(stored, f)
        self.assertEqual(self.run_window_and_close(x), 0)
        with open(cookies) as f:
            self.assertEqual(json.load(f), stored)

        # Content that is no cookie list does not stop start-up; it is replaced
        # by an empty list at the end.
        with open(cookies, "w") as f:
            f.write("not json {")
        self.assertEqual(self.run_window_and_close(x), 0)
        with open(cookies) as f:
            self.assertEqual(json.load(f), [])


if __name__ == "__main__":
    unittest.main()
