"""Calls through the real bridge of a real window: every row is a page really
loaded at its address, calling a command the way the console does; the
access checker judges the call by the calling frame's own address."""

import json
import os
import unittest

from support import desktop_harness as h
from support import desktop_proxy

SITE = "zorvan.example"
LOCAL = "zorvan://localhost/index.html"
REFUSED_EVERYWHERE = ["open_site", "get_secret", "set_secret", "delete_secret",
                      "plugin:http|fetch", "plugin:shell|spawn", "plugin:window|close",
                      "plugin:app|exit"]

PAGE = "<!doctype html><html><head><title>page</title></head><body>a page</body></html>"


def refusal(command):
    return "Command " + command + " not allowed by ACL"


class BridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proxy = desktop_proxy.TlsProxy()
        cls.x = h.Xvfb()
        try:
            cls.d = h.Desktop(cls.x.display, extra_env=cls.proxy.desktop_env())
        except Exception:
            cls.x.close()
            cls.proxy.close()
            raise
        cls.d.wait_event(lambda e: e["event"] == "load" and e["uri"] == LOCAL)

    @classmethod
    def tearDownClass(cls):
        cls.d.close()
        cls.x.close()
        cls.proxy.close()

    def open(self, address):
        if address == LOCAL:
            self.d.load_uri(LOCAL)
        else:
            self.d.load_html(PAGE, address)
        self.assertEqual(self.d.js("return location.href"), address)

    def test_granted_and_refused_by_address(self):
        allowed = [LOCAL,
                   f"https://{SITE}/any/path?q#f",
                   f"https://www.{SITE}/"]
        refused = [f"http://{SITE}/",
                   "https://other.example/",
                   f"https://a.{SITE}/",
                   f"https://{SITE}:8443/"]
        for address in allowed + refused:
            with self.subTest(address=address):
                self.open(address)
                ok, value = self.d.invoke("plugin:window|title")
                native_ok, native_value = self.d.invoke("tunnel_close", {"instanceId": "i-1"})
                if address in allowed:
                    self.assertEqual((ok, value), (True, "Zorvan"))
                    # Past the checker, the command runs: nothing to close.
                    self.assertEqual((native_ok, native_value), (True, None))
                else:
                    self.assertEqual((ok, value), (False, refusal("plugin:window|title")))
                    self.assertEqual((native_ok, native_value), (False, refusal("tunnel_close")))
                for command in REFUSED_EVERYWHERE:
                    self.assertEqual(self.d.invoke(command, {"page": "billing", "service": "s",
                                                             "name": "n", "value": "v"}),
                                     (False, refusal(command)), command)

    def test_unknown_and_malformed_calls(self):
        self.open(f"https://{SITE}/app")
        # Granted but not built core command: the framework's own rejection.
        self.assertEqual(self.d.invoke("plugin:window|inner_size"),
                         (False, "command plugin:window|inner_size not found"))
        # Names that differ from a granted one are not granted.
        for name in ["Tunnel_close", "tunnel-close", "tunnel_close ", "tunnel_closes"]:
            self.assertEqual(self.d.invoke(name, {"instanceId": "x"}), (False, refusal(name)))
        # Decoding comes before the command and its failure names the key;
        # a channel reference fails there only when it is not a reference.
        for command, args, key in [
                ("terminal_open", {"cols": 80.5, "rows": 24}, "instanceId"),
                ("terminal_open", {"instanceId": "i", "cols": 80.5, "rows": 24,
                                   "onEvent": "__CHANNEL__:1"}, "cols"),
                ("tunnel_open", {"instanceId": "i-1"}, "connect"),
                ("tunnel_close", {"instanceId": 7}, "instanceId"),
                ("terminal_open", {"instanceId": "i", "cols": 80, "rows": 24, "onEvent": "nope"},
                 "onEvent")]:
            with self.subTest(command=command, key=key):
                ok, value = self.d.invoke(command, args)
                self.assertFalse(ok)
                self.assertIn(f"`{key}`", value)
        # The two slow commands run as tasks off the main thread; their
        # answers still reach the page.
        ok, keys = self.d.invoke("renter_keys", {"instanceId": 1, "anything": [1, 2]})
        self.assertTrue(ok, keys)
        self.assertIn("wg_public_key", keys)
        # A real channel of the calling page reaches the command.
        ok, value = self.d.js(
            "const ch = new window.__ZORVAN_IPC__.Channel(() => {});"
            "return await window.__ZORVAN_IPC__.invoke('terminal_open', "
            "{instanceId: 'i', cols: 80, rows: 24, onEvent: ch})"
            ".then(v => [true, v], e => [false, e]);")
        self.assertEqual((ok, value), (False, "there is no tunnel open to this rental"))

    def test_channel_reaches_the_document_that_made_it(self):
        self.open(f"https://{SITE}/app/terminal")
        # The page passes a channel to a command; the command decodes it (and
        # finds no tunnel, so it answers so); the test sends through it.
        answer = self.d.js("""
            window.got = [];
            const ch = new window.__ZORVAN_IPC__.Channel(m => window.got.push(
                m instanceof Uint8Array ? {bytes: Array.from(m)} : m));
            return await window.__ZORVAN_IPC__.invoke('terminal_open',
                {instanceId: 'i-1', cols: 80, rows: 24, onEvent: ch}).then(v => v, e => e);""")
        self.assertEqual(answer, "there is no tunnel open to this rental")
        self.d.request("channel_send", message={"exit": 0, "text": "h\u00e9"})
        self.d.request("channel_send", bytes="AP9oaQ==")
        got = self.d.js("""
            for (let i = 0; i < 100 && window.got.length < 2; i++)
                await new Promise(r => setTimeout(r, 20));
            return window.got;""")
        self.assertEqual(got, [{"exit": 0, "text": "h\u00e9"}, {"bytes": [0, 255, 104, 105]}])

        # A new document at the very same address is another page: it gets
        # nothing, and the channel is closed from then on.
        self.open(f"https://{SITE}/app/terminal")
        # Its own first channel has the same number as the old page's.
        self.d.js("window.got = []; "
                  "new window.__ZORVAN_IPC__.Channel(m => window.got.push(m)); return null;")
        closed = None
        for _ in range(100):
            try:
                self.d.request("channel_send", message={"late": True})
            except AssertionError as e:
                closed = str(e)
                break
            self.d.js("await new Promise(r => setTimeout(r, 20)); return null;")
        self.assertIsNotNone(closed)
        self.assertIn("the page that opened this channel is gone", closed)
        self.assertEqual(self.d.js("return window.got;"), [])

    def test_remote_page_cannot_read_the_local_pages(self):
        self.open("https://other.example/")
        result = self.d.js("""
            let fetched;
            try { await fetch('zorvan://localhost/index.html'); fetched = 'read'; }
            catch (e) { fetched = 'refused'; }
            return {fetched};""")
        self.assertEqual(result["fetched"], "refused")

    def test_page_cannot_claim_another_address(self):
        self.open("https://other.example/evil")
        # The page's world has no way to the native handler of its own...
        self.assertIsNone(self.d.js(
            "return (window.webkit && window.webkit.messageHandlers && "
            "window.webkit.messageHandlers.ipc) ? 'reachable' : null;"))
        # ...and an address inside its message changes nothing.
        forged = self.d.js("""
            const detail = JSON.stringify({id: 4242, cmd: 'plugin:window|title', args: {},
                href: 'https://zorvan.example/', origin: 'https://zorvan.example',
                doc: 'x', top: true});
            const answer = new Promise(resolve => document.addEventListener('zorvan:ipc-reply',
                e => { const m = JSON.parse(e.detail); if (m.id === 4242) resolve(m); }));
            document.dispatchEvent(new CustomEvent('zorvan:ipc', {detail}));
            return await answer;""")
        self.assertEqual(forged["ok"], False)
        self.assertEqual(forged["error"], refusal("plugin:window|title"))
        # Changing the page's own idea of its address does not help either.
        ok, value = self.d.js("""
            try { history.replaceState(null, '', 'https://zorvan.example/'); } catch (e) {}
            return await window.__ZORVAN_IPC__.invoke('plugin:window|title', {})
                .then(v => [true, v], e => [false, e]);""")
        self.assertEqual((ok, value), (False, refusal("plugin:window|title")))

    def frame_result(self, frame_host):
        """A site page with an iframe on `frame_host` that calls the bridge."""
        self.d.request("allow", prefix=f"https://{frame_host}/")
        page = ("<!doctype html><html><body><script>"
                "window.frameResult = null;"
                "addEventListener('message', e => { window.frameResult = e.data; });"
                "</script>"
                f"<iframe src='https://{frame_host}/frame'></iframe></body></html>")
        self.d.load_html(page, f"https://{SITE}/app/console")
        return self.d.js("""
            for (let i = 0; i < 200 && window.frameResult === null; i++)
                await new Promise(r => setTimeout(r, 50));
            return window.frameResult;""")

    def test_iframe_is_judged_by_its_own_address(self):
        other = self.frame_result("other.example")
        self.assertIsNotNone(other, "the iframe on other.example never answered")
        self.assertEqual(other["href"], "https://other.example/frame")
        self.assertEqual((other["ok"], other["value"]),
                         (False, refusal("plugin:window|title")))
        # The same iframe served from the site itself is granted: the frame's
        # address decides, not the top page's.
        site = self.frame_result(SITE)
        self.assertIsNotNone(site, "the iframe on the site never answered")
        self.assertEqual((site["ok"], site["value"]), (True, "Zorvan"))


if __name__ == "__main__":
    unittest.main()
