"""The real window under Xvfb: its size, limits, title and icon as the X
server sees them, the boot page offline and online, and the content policy
that the page is served with."""

import json
import os
import re
import subprocess
import unittest

from support import desktop_harness as h
from support.cli import wait_for

SITE = "zorvan.example"
LOCAL = "zorvan://localhost/index.html"
DASHBOARD = f"https://{SITE}/app/dashboard"


def build_record():
    path = os.path.join(os.environ["ZORVAN_BUILD_DIR"], "desktop", "generated",
                        "build_record.json")
    with open(path) as f:
        return json.load(f)


def expected_build_line(r):
    version = r["version"] or "?"
    if not r["sha"]:
        return version + " \u00b7 unknown build"
    return f"{version} \u00b7 {r['sha']}" + (" modified" if r["dirty"] else "")


class WindowTest(unittest.TestCase):
    def start(self, online=False):
        x = h.Xvfb()
        self.addCleanup(x.close)
        h.announce_wm_hints(x.display)
        d = h.Desktop(x.display, online=online)
        self.addCleanup(d.close)
        return x, d

    def test_window_title_size_limits_and_icon(self):
        x, d = self.start()
        d.wait_event(lambda e: e["event"] == "load" and e["uri"] == LOCAL)
        xid = d.request("window")["xid"]
        self.assertEqual(h.top_level_windows(x.display).count(hex(xid)), 1)

        info = h.xwininfo(x.display, xid)
        self.assertEqual((info["Width"], info["Height"]), ("1180", "760"))
        self.assertEqual(info["Map State"], "IsViewable")

        props = h.xprop(x.display, xid, "WM_NAME", "_NET_WM_NAME", "WM_NORMAL_HINTS")
        self.assertIn('WM_NAME(STRING) = "Zorvan"', props)
        self.assertIn('_NET_WM_NAME(UTF8_STRING) = "Zorvan"', props)
        self.assertIn("program specified minimum size: 900 by 560", props)
        self.assertNotIn("maximum size", props)

        # _NET_WM_ICON: for each icon its width, its height, then one ARGB
        # value per pixel. The 512 x 512 picture itself is more than the
        # property carries, so the window offers the same picture drawn
        # smaller as well.
        icon = h.xprop(x.display, xid, "-notype", "-len", "4000000", "-f", "_NET_WM_ICON", "32c",
                       "_NET_WM_ICON")
        values = [int(v) for v in re.findall(r"\d+", icon.split("=", 1)[1])]
        icons = {}
        i = 0
        while i < len(values):
            w, hgt = values[i], values[i + 1]
            icons[w] = values[i + 2:i + 2 + w * hgt]
            self.assertEqual(w, hgt)
            i += 2 + w * hgt
        self.assertEqual(sorted(icons), [16, 32, 48, 64, 128, 256])
        for size, pixels in icons.items():
            self.assertTrue(all(p >> 24 == 0xFF for p in pixels), f"{size}: opaque")
        # The 256 icon is the program's 512 x 512 icon at half size.
        raw_path = os.path.join(os.environ["ZORVAN_BUILD_DIR"], "desktop", "generated",
                                "window_icon.rgba")
        with open(raw_path, "rb") as f:
            raw = f.read()
        self.assertEqual(len(raw), 512 * 512 * 4)
        diff = 0
        for y in range(0, 256, 4):
            for xx in range(0, 256, 4):
                shown = icons[256][y * 256 + xx]
                for c, shift in enumerate((16, 8, 0)):
                    half = sum(raw[((2 * y + dy) * 512 + 2 * xx + dx) * 4 + c]
                               for dy in (0, 1) for dx in (0, 1)) / 4
                    diff += abs(((shown >> shift) & 0xFF) - half)
        self.assertLess(diff / (64 * 64 * 3), 6)
        self.assertEqual(icons[256][128 * 256 + 30] & 0xFFFFFF, (10 << 16) | (10 << 8) | 12)
        self.assertGreater(sum(1 for p in icons[256] if p & 0xFFFFFF == 0xFFFFFF), 256 * 256 // 20)

        # Closing the window ends the program with status 0.
        d.close_window()
        self.assertEqual(d.proc.wait(30), 0)

    def test_boot_page_offline_then_online(self):
        x, d = self.start(online=False)
        d.wait_event(lambda e: e["event"] == "load" and e["uri"] == LOCAL)
        page = d.js("""
            const q = s => document.querySelector(s);
            return {line: q('.boot .line').textContent, button: q('button.retry')?.textContent,
                    type: q('button.retry')?.type, build: q('.build').textContent,
                    tip: q('.build').title, title: document.title, lang: document.documentElement.lang,
                    mark: q('svg.mark').getAttribute('viewBox'),
                    paths: [...document.querySelectorAll('svg.mark path')].map(p => p.getAttribute('fill-opacity'))};""")
        self.assertEqual(page["line"], f"Zorvan could not reach {SITE}. Check your connection.")
        self.assertEqual((page["button"], page["type"]), ("Try again", "button"))
        self.assertEqual((page["title"], page["lang"]), ("Zorvan", "en"))
        self.assertEqual(page["mark"], "265 140 470 470")
        self.assertEqual(page["paths"], [None, None, "0.72", "0.72"])
        record = build_record()
        line = expected_build_line(record)
        self.assertEqual(page["build"], line)
        tip = f"Zorvan {line}, built {record['builtAt'][:10]} {record['builtAt'][11:16]} UTC"
        if record["sha"] and record["dirty"]:
            tip += ", from a tree with uncommitted changes"
        self.assertEqual(page["tip"], tip)

        out = os.path.join(os.environ["ZORVAN_BUILD_DIR"], "test-output")
        os.makedirs(out, exist_ok=True)
        shot = os.path.join(out, "desktop-boot-offline.png")
        # The page really drew: light pixels (the mark, the text) on black. A
        # busy machine may show the window's blank white a little longer
        # after the load event.
        means = []

        def painted():
            h.screenshot(x.display, shot)
            means.append(float(subprocess.run(["convert", shot, "-crop", "1180x760+0+0", "-format",
                                               "%[fx:mean]", "info:"], capture_output=True, text=True,
                                              check=True).stdout))
            return means[-1] < 0.1

        wait_for(painted, timeout=10)
        self.assertGreater(means[-1], 0.0005)
        self.assertLess(means[-1], 0.1)

        # "Try again" while still offline shows the offline state again.
        again = d.js("""
            const old = document.querySelector('button.retry');
            old.click();
            const now = document.querySelector('button.retry');
            return {fresh: now !== null && now !== old, line: document.querySelector('.line').textContent};""")
        self.assertEqual(again, {"fresh": True,
                                 "line": f"Zorvan could not reach {SITE}. Check your connection."})
        self.assertFalse(any(e["event"] == "navigation" and e["uri"].startswith("https:")
                             for e in d.seen))

        # The connection comes back: the window moves on without a click.
        since = d.mark()
        d.request("set_online", online=True)
        nav = d.wait_event(lambda e: e["event"] == "navigation", since=since)
        self.assertEqual(nav["uri"], DASHBOARD)
        self.assertEqual(d.js("return document.querySelector('.line').textContent"),
                         "Opening your console\u2026")

    def test_online_at_start_moves_to_the_dashboard(self):
        x, d = self.start(online=True)
        nav = d.wait_event(lambda e: e["event"] == "navigation" and e["uri"].startswith("https:"))
        self.assertEqual(nav["uri"], DASHBOARD)

    def test_build_line_and_tooltip(self):
        x, d = self.start()
        d.wait_event(lambda e: e["event"] == "load" and e["uri"] == LOCAL)
        cases = [
            ({"version": "0.1.0", "sha": "3669eab4", "dirty": False,
              "builtAt": "2026-11-08T06:02:01.918Z"},
             "0.1.0 \u00b7 3669eab4", "Zorvan 0.1.0 \u00b7 3669eab4, built 2026-11-08 06:02 UTC"),
            ({"version": "0.1.0", "sha": "3669eab4", "dirty": True,
              "builtAt": "2026-11-08T06:02:01.918Z"},
             "0.1.0 \u00b7 3669eab4 modified",
             "Zorvan 0.1.0 \u00b7 3669eab4 modified, built 2026-11-08 06:02 UTC, "
             "from a tree with uncommitted changes"),
            ({}, "? \u00b7 unknown build", "Zorvan ? \u00b7 unknown build"),
            ({"version": "", "sha": "", "dirty": True, "builtAt": ""},
             "? \u00b7 unknown build", "Zorvan ? \u00b7 unknown build"),
            ({"version": "0.1.0", "sha": "abcdef12", "dirty": False, "builtAt": "2026-11-08"},
             "0.1.0 \u00b7 abcdef12", "Zorvan 0.1.0 \u00b7 abcdef12"),
        ]
        got = d.js("""
            const src = document.querySelector('script[type=module]').getAttribute('src');
            const m = await import(src);
            return %s.map(r => [m.buildLine(r), m.buildTooltip(r)]);""" %
                   json.dumps([c[0] for c in cases]))
        self.assertEqual(got, [[c[1], c[2]] for c in cases])

    def test_content_policy_holds_in_the_page(self):
        x, d = self.start()
        d.wait_event(lambda e: e["event"] == "load" and e["uri"] == LOCAL)
        result = d.js("""
            const violations = [];
            document.addEventListener('securitypolicyviolation',
                e => violations.push(e.effectiveDirective || e.violatedDirective));
            let evalResult;
            try { eval('1 + 1'); evalResult = 'ran'; } catch (e) { evalResult = e.name; }
            let fnResult;
            try { new Function('return 1')(); fnResult = 'ran'; } catch (e) { fnResult = e.name; }
            window.inlineRan = false;
            const s = document.createElement('script');
            s.textContent = 'window.inlineRan = true;';
            document.head.append(s);
            await new Promise(r => setTimeout(r, 200));
            const index = await fetch('/index.html');
            const missing = await fetch('/assets/nothing.js');
            const src = document.querySelector('script[type=module]').getAttribute('src');
            const script = await fetch(src);
            return {evalResult, fnResult, inlineRan: window.inlineRan, violations,
                    ownScriptRan: document.querySelector('.boot') !== null,
                    index: index.status, missing: missing.status, script: script.status,
                    scriptType: script.headers.get('content-type')};""")
        self.assertEqual(result["evalResult"], "EvalError")
        self.assertEqual(result["fnResult"], "EvalError")
        self.assertFalse(result["inlineRan"])
        self.assertIn("script-src", " ".join(result["violations"]))
        self.assertTrue(result["ownScriptRan"])
        self.assertEqual((result["index"], result["missing"], result["script"]), (200, 404, 200))
        self.assertEqual(result["scriptType"], "text/javascript")


if __name__ == "__main__":
    unittest.main()
