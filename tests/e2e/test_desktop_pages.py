"""open_site through the system's real opener (xdg-open), whose choice of
browser is set in the test's HOME: a desktop entry for https named the
default in mimeapps.list, and BROWSER, both running a recorder that notes the
address it was given. No page is granted open_site; the test reaches its
handler through the test build's hook and shows a page being refused it.
Also here: how the command table's rejections and unknown names reach a page
in the real window."""

import os
import shutil
import tempfile
import time
import unittest

from support import desktop_harness as h

SITE = "zorvan.example"
PAGES = [
    ("keys", "/app/settings/keys"),
    ("team", "/app/settings/team"),
    ("account", "/app/settings"),
    ("machines", "/app/machines"),
    ("earnings", "/app/earnings"),
    ("billing", "/app/billing"),
    ("support", "/app/support"),
    ("docs", "/documentation"),
    ("providers", "/products/compute/providers"),
]
OPENER = "/usr/bin/xdg-open"


class PagesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(OPENER, os.X_OK):
            raise AssertionError(f"{OPENER} is missing (scripts/bootstrap installs xdg-utils)")
        cls.tmp = tempfile.mkdtemp(prefix="zorvan-pages-")
        cls.home = os.path.join(cls.tmp, "home")
        cls.log = os.path.join(cls.tmp, "opened")
        cls.fail_flag = os.path.join(cls.tmp, "fail")
        cls.hold_flag = os.path.join(cls.tmp, "hold")
        recorder = os.path.join(cls.tmp, "recorder")
        with open(recorder, "w") as f:
            f.write("#!/bin/sh\n"
                    f"printf '%s %s\\n' \"$1\" \"$2\" >> '{cls.log}'\n"
                    f"while [ -e '{cls.hold_flag}' ]; do sleep 0.1; done\n"
                    f"[ ! -e '{cls.fail_flag}' ]\n")
        os.chmod(recorder, 0o755)
        apps = os.path.join(cls.home, ".local", "share", "applications")
        os.makedirs(apps)
        with open(os.path.join(apps, "recorder.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
                    f"Exec={recorder} desktop-entry %u\n"
                    "MimeType=x-scheme-handler/https;x-scheme-handler/http;\n")
        os.makedirs(os.path.join(cls.home, ".config"))
        with open(os.path.join(cls.home, ".config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/https=recorder.desktop\n")
        cls.x, cls.d = h.start_desktop(home=cls.home,
                                       extra_env={"BROWSER": f"{recorder} browser %s"})
        cls.d.load_html("<!doctype html><title>console</title>", f"https://{SITE}/app")

    @classmethod
    def tearDownClass(cls):
        cls.d.close()
        cls.x.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        for path in (self.log, self.fail_flag, self.hold_flag):
            if os.path.exists(path):
                os.remove(path)

    def opened(self):
        """The addresses the recorder was given, in order."""
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return [line.split(" ", 1)[1].rstrip("\n") for line in f]

    def test_every_page_opens_at_its_address(self):
        for page, _ in PAGES:
            self.assertEqual(self.d.native("open_site", {"page": page}), (True, None), page)
        self.assertEqual(self.opened(), [f"https://{SITE}{path}" for _, path in PAGES])

    def test_unknown_pages_are_quoted_and_open_nothing(self):
        for page, want in [("", 'not a page this app opens: ""'),
                           ('a"b', 'not a page this app opens: "a\\"b"'),
                           ("Keys", 'not a page this app opens: "Keys"'),
                           ("keys ", 'not a page this app opens: "keys "')]:
            self.assertEqual(self.d.native("open_site", {"page": page}), (False, want))
        self.assertEqual(self.opened(), [])

    def test_a_failing_opener_is_reported(self):
        open(self.fail_flag, "w").close()
        address = f"https://{SITE}/app/billing"
        ok, text = self.d.native("open_site", {"page": "billing"})
        self.assertFalse(ok)
        self.assertRegex(text, "^could not open " + address.replace(".", r"\.") +
                         r": `/usr/bin/xdg-open " + address.replace(".", r"\.") +
                         r"` ended with exit status [1-9][0-9]*$")
        # The opener did try the recorder: it failed, and so did the opener.
        self.assertIn(address, self.opened())

    def test_a_waiting_opener_leaves_the_window_free(self):
        open(self.hold_flag, "w").close()
        try:
            rid = self.d.send("native", command="open_site", args={"page": "docs"})
            for _ in range(3):
                self.assertEqual(self.d.invoke("plugin:window|title"), (True, "Zorvan"))
                time.sleep(0.3)
            self.assertFalse(self.d.answered(rid),
                             "the call answered only after the opener ended: it held the loop")
        finally:
            os.remove(self.hold_flag)
        self.assertEqual(self.d.answer(rid, timeout=60), {"ok": True, "value": None})
        self.assertEqual(self.opened(), [f"https://{SITE}/documentation"])

    def test_page_is_refused(self):
        self.assertEqual(self.d.invoke("open_site", {"page": "billing"}),
                         (False, "Command open_site not allowed by ACL"))
        self.assertEqual(self.opened(), [])

    def test_rejections_reach_the_page_as_strings(self):
        # Whatever rejects a call (the access checker, the decoder, the table
        # for a name it does not know), the page's promise fails with a string.
        kinds = self.d.js("""
            const kind = (cmd, args) => window.__ZORVAN_IPC__.invoke(cmd, args)
                .then(v => 'resolved', e => typeof e);
            return [await kind('open_site', {page: 'keys'}),
                    await kind('tunnel_close', {instanceId: 7}),
                    await kind('tunnel_closes', {instanceId: 'i'}),
                    await kind('plugin:window|inner_size', {})];""")
        self.assertEqual(kinds, ["string"] * 4)
        # A name the table does not know, past the access checker: the
        # handler leaves it, and the framework rejects it naming the command.
        for name in ["tunnel_closes", "Open_site", "open-site", "open_site ", ""]:
            self.assertEqual(self.d.native(name, {"page": "keys"}),
                             (False, f"command {name} not found"))
        self.assertEqual(self.opened(), [])


if __name__ == "__main__":
    unittest.main()
