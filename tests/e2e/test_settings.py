"""Rental settings: names, notes, tags, automatic stops and stop defaults,
each checked in the request log and on standard output, in a zone two hours
east of UTC."""

import datetime
import json
import time
import unittest

from support.cli import CLI, SandboxCase
from support.routes import seed

RID = seed.RUNNING_ID
SHORT = RID[:8]
PATCH = ("PATCH", "/v1/me/instances/" + RID)
LIST = ("GET", "/v1/me/instances")
ZONE = datetime.timezone(datetime.timedelta(hours=2))
SAVE_LINE = "Before any automatic stop, Zorvan saves its /workspace as a snapshot.\n"
NOT_TIME = " is not a time: use 2h, 90m, 18:00, 2026-10-01T18:00:00Z, or off"


def utc_text(t):
    return datetime.datetime.fromtimestamp(int(t), datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def parse_utc(text):
    return datetime.datetime.strptime(text, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=datetime.timezone.utc).timestamp()


def clock(t):
    return datetime.datetime.fromtimestamp(t, ZONE).strftime("%H:%M")


class SettingsTest(SandboxCase):
    def setUp(self):
        super().setUp()
        self.cli = CLI(self, sandbox=self.sb, TZ="UTC-2")
        self.nokey = CLI(self, sandbox=self.sb, key=None, TZ="UTC-2")

    def ok(self, words, calls, body, out):
        """Runs words; checks the requests, the one PATCH's body text and the output."""
        self.sb.clear()
        rc, got, err = self.cli.run(words)
        self.assertEqual((rc, err), (0, b""), (words, err))
        self.assertEqual(self.calls(), calls, words)
        if body is not None:
            self.assertEqual(self.sb.requests()[-1]["body"], body, words)
        self.assertEqual(got.decode(), out, words)

    def fails(self, words, err_text, calls=(), cli=None):
        self.sb.clear()
        rc, out, err = (cli or self.cli).run(words)
        self.assertEqual((rc, out, err.decode()), (1, b"", "error: " + err_text + "\n"), words)
        self.assertEqual(self.calls(), list(calls), words)

    def test_rename(self):
        self.ok(["rename", "train-llm", "my", "first", "run"], [LIST, PATCH], '{"name":"my first run"}',
                SHORT + " is called my first run now. Use it anywhere an id goes.\n")
        # The new name is a reference now.
        self.ok(["rename", "my first run", " off "], [LIST, PATCH], '{"name":null}', SHORT + " has no name now.\n")
        self.ok(["rename", RID, "<b>&"], [PATCH], '{"name":"\\u003cb\\u003e\\u0026"}',
                SHORT + " is called <b>& now. Use it anywhere an id goes.\n")
        self.assertEqual(self.sb.state()["instances"][0]["name"], "<b>&")
        self.fails(["rename", RID], "usage: zorvan rename <instance> <name | off>", cli=self.nokey)
        self.fails(["rename", RID, "x" * 65], "a name is at most 64 characters", cli=self.nokey)
        self.fails(["rename", RID, "a\tb"], "a name cannot contain a line break or a tab", cli=self.nokey)

    def test_note(self):
        self.ok(["note", "3f2a", "line one\nline two "], [LIST, PATCH], '{"note":"line one\\nline two"}',
                SHORT + " has a note now.\n")
        for word in ("off", "none", "   "):
            self.ok(["note", RID, word], [PATCH], '{"note":null}', SHORT + " has no note now.\n")
        self.ok(["note", RID, "\u00e9" * 2000], [PATCH], None, SHORT + " has a note now.\n")
        self.fails(["note", RID, "\u00e9" * 2001], "a note is at most 2000 characters", cli=self.nokey)
        self.fails(["note"], "usage: zorvan note <instance> <text | off>", cli=self.nokey)

    def test_tag(self):
        self.ok(["tag", "train-llm", "Llama-FT,", "sweep", "a,A"], [LIST, PATCH], '{"tags":["llama-ft","sweep","a"]}',
                SHORT + " is tagged llama-ft,sweep,a now.\n")
        self.assertEqual(self.sb.state()["instances"][0]["tags"], ["llama-ft", "sweep", "a"])
        for word in ("off", ",,,", "none"):
            self.ok(["tag", RID, word], [PATCH], '{"tags":[]}', SHORT + " has no tags now.\n")
        self.ok(["tag", RID, "OFF"], [PATCH], '{"tags":["off"]}', SHORT + " is tagged off now.\n")
        self.fails(["tag", RID, "caf\u00e9"],
                   '"caf\u00e9" is not a tag: up to 32 of a-z, 0-9, . _ or -, starting with a letter or digit',
                   cli=self.nokey)
        self.fails(["tag", RID, "1 2 3 4 5 6 7 8 9"], "a rental can have at most 8 tags", cli=self.nokey)
        self.fails(["tag", RID], "usage: zorvan tag <instance> <tags | off>, e.g. zorvan tag llama-finetune "
                   "llama-ft,sweep", cli=self.nokey)

    def test_stop_at_duration(self):
        before = time.time()
        self.sb.clear()
        rc, out, err = self.cli.run(["stop-at", RID, "2h"])
        after = time.time()
        self.assertEqual((rc, err), (0, b""), err)
        self.assertEqual(self.calls(), [PATCH])
        body = json.loads(self.sb.requests()[0]["body"])
        self.assertEqual(list(body), ["stop_at"])
        stop = parse_utc(body["stop_at"])
        self.assertTrue(int(before) + 7200 <= stop <= after + 7200, (before, stop, after))
        self.assertEqual(out.decode(), "%s stops at %s (in 2h). Billing ends then.\n" % (SHORT, clock(stop)))

    def test_stop_at_off_and_save_disk(self):
        out = SHORT + " has no scheduled stop now.\n"
        self.ok(["stop-at", RID, "off", "--save-disk"], [PATCH], '{"auto_stop_snapshot":true,"stop_at":null}',
                out + SAVE_LINE)
        self.ok(["stop-at", "--save-disk", RID, "none", "--save-disk"], [PATCH],
                '{"auto_stop_snapshot":true,"stop_at":null}', out + SAVE_LINE)
        self.ok(["stop-at", RID, "off"], [PATCH], '{"stop_at":null}', out)

    def test_stop_at_plus_counts_from_the_stored_stop(self):
        now = time.time()
        cases = [
            # (stored stop, expected stop, expected span)
            (utc_text(now + 3 * 3600), parse_utc(utc_text(now + 3 * 3600)) + 3600, "4h"),
            (utc_text(now + 31 * 86400), parse_utc(utc_text(now + 31 * 86400)) + 3600, "31d1h"),
            (utc_text(now - 3600), None, "1h"),
            (None, None, "1h"),
        ]
        for stored, want, span in cases:
            with self.subTest(stored=stored):
                self.sb.reseed("default")
                instances = self.sb.state()["instances"]
                instances[0]["stop_at"] = stored
                self.sb.update_state(instances=instances)
                self.sb.clear()
                start = time.time()
                rc, out, err = self.cli.run(["stop-at", RID, "+1h"])
                self.assertEqual((rc, err), (0, b""), err)
                self.assertEqual(self.calls(), [LIST, PATCH])
                stop = parse_utc(json.loads(self.sb.requests()[1]["body"])["stop_at"])
                if want is not None:
                    self.assertEqual(stop, want)
                else:
                    self.assertTrue(int(start) + 3600 <= stop <= time.time() + 3600)
                self.assertEqual(out.decode(), "%s stops at %s (in %s). Billing ends then.\n" % (SHORT, clock(stop), span))

    def test_stop_at_plus_clock_time_reads_the_stored_zone(self):
        # A stored stop written in UTC: "+" then a clock time means that UTC
        # time after the stored stop; read as local (UTC+2) time it would
        # come two hours earlier.
        stored = int(time.time()) + 3 * 3600
        instances = self.sb.state()["instances"]
        instances[0]["stop_at"] = utc_text(stored)
        self.sb.update_state(instances=instances)
        want = (stored + 5 * 3600) // 60 * 60
        words = datetime.datetime.fromtimestamp(want, datetime.timezone.utc).strftime("+%H:%M")
        rc, out, err = self.cli.run(["stop-at", RID, words])
        self.assertEqual((rc, err), (0, b""), err)
        stop = parse_utc(json.loads(self.sb.requests()[-1]["body"])["stop_at"])
        self.assertEqual(stop, want)
        self.assertIn(" stops at %s (in " % clock(want), out.decode())

    def test_stop_at_plus_with_unreadable_stored_stop(self):
        instances = self.sb.state()["instances"]
        instances[0]["stop_at"] = "soon"
        self.sb.update_state(instances=instances)
        self.fails(["stop-at", RID, "+1h"], 'not an RFC 3339 time: "soon"', [LIST])
        # Without "+" the stored stop is not read.
        self.sb.clear()
        rc, out, err = self.cli.run(["stop-at", RID, "1h"])
        self.assertEqual(rc, 0, err)

    def test_stop_at_clock_time(self):
        start = time.time()
        rc, out, err = self.cli.run(["stop-at", RID, "18:00"])
        local = datetime.datetime.fromtimestamp(start, ZONE)
        today = local.replace(hour=18, minute=0, second=0, microsecond=0).timestamp()
        want = today if today > start else today + 86400
        if want - start < 120:
            # Too close to 18:00 local: not moved to tomorrow.
            self.assertEqual(err.decode(), "error: a stop has to be at least two minutes from now\n")
            return
        self.assertEqual((rc, err), (0, b""), err)
        stop = parse_utc(json.loads(self.sb.requests()[0]["body"])["stop_at"])
        self.assertEqual(stop, want)
        self.assertIn(" stops at 18:00 (in ", out.decode())

    def test_stop_at_order_of_checks(self):
        # Sign-in and the reference come before the value is read.
        self.fails(["stop-at", RID, "1d"], "not signed in \u2014 run `zorvan login`", cli=self.nokey)
        self.fails(["stop-at", "nosuch", "1d"], 'no rental matching "nosuch" \u2014 `zorvan ls` shows yours', [LIST])
        self.fails(["stop-at", "train-llm", "1d"], '"1d"' + NOT_TIME, [LIST])
        self.fails(["stop-at", RID, "OFF"], '"OFF"' + NOT_TIME)
        self.fails(["stop-at", RID, "+"], '""' + NOT_TIME, [LIST])
        self.fails(["stop-at", RID, "119s"], "a stop has to be at least two minutes from now")
        self.fails(["stop-at", RID, "745h"], "a stop can be at most 31 days ahead")
        self.fails(["stop-at", RID], "usage: zorvan stop-at <instance> <2h | 90m | 18:00 | +1h | RFC3339 | off> "
                   "[--save-disk]", cli=self.nokey)

    def test_idle_stop(self):
        self.ok(["idle-stop", "train-llm", "30m"], [LIST, PATCH], '{"idle_stop_minutes":30}',
                SHORT + " stops once every card has been at or under 5% for 30 minutes.\n")
        self.ok(["idle-stop", RID, "1440", "--save-disk"], [PATCH],
                '{"auto_stop_snapshot":true,"idle_stop_minutes":1440}',
                SHORT + " stops once every card has been at or under 5% for 1440 minutes.\n" + SAVE_LINE)
        self.ok(["idle-stop", RID, "offm"], [PATCH], '{"idle_stop_minutes":null}',
                SHORT + " will not stop for being idle.\n")
        # The value is checked before sign-in.
        self.fails(["idle-stop", RID, "4"], "idle stop is 5 to 1440 minutes", cli=self.nokey)
        self.fails(["idle-stop", RID, "30 m"], '"30 " is not a number of minutes (or off)', cli=self.nokey)
        self.fails(["idle-stop", "nosuch", "30"], 'no rental matching "nosuch" \u2014 `zorvan ls` shows yours', [LIST])
        self.fails(["idle-stop", RID, "30", "x"], "usage: zorvan idle-stop <instance> <minutes | off> [--save-disk]",
                   cli=self.nokey)

    def test_cap(self):
        self.ok(["cap", RID, "$12.5"], [PATCH], '{"spend_cap":"12.5"}', SHORT + " stops when it has cost $12.50.\n")
        self.ok(["cap", "train-llm", "100000", "--save-disk"], [LIST, PATCH],
                '{"auto_stop_snapshot":true,"spend_cap":"100000"}',
                SHORT + " stops when it has cost $100000.00.\n" + SAVE_LINE)
        self.ok(["cap", RID, "$off"], [PATCH], '{"spend_cap":null}', SHORT + " has no spend cap now.\n")
        self.fails(["cap", RID, "0"], "a cap has to be more than zero", cli=self.nokey)
        self.fails(["cap", RID, "100000.01"], "a cap can be at most $100000", cli=self.nokey)
        self.fails(["cap", RID, "12.345"], '"12.345" is not an amount in dollars: use 20 or 12.50, or off',
                   cli=self.nokey)
        self.fails(["cap", "--save-disk"], "usage: zorvan cap <instance> <dollars | off> [--save-disk]", cli=self.nokey)

    def test_change_refused_by_the_control_plane(self):
        self.sb.script("PATCH", "/v1/me/instances/" + RID, status=422, json={"detail": "spend_cap is not valid"})
        self.fails(["cap", RID, "20"], "spend_cap is not valid", [PATCH])

    def test_defaults(self):
        def lines(idle, cap, disk):
            return ("New rentals, unless their launch says otherwise:\n  idle stop  %s\n  spend cap  %s\n"
                    "  save disk  %s\n" % (idle, cap, disk))

        get, put = ("GET", "/v1/me/stop-defaults"), ("PUT", "/v1/me/stop-defaults")
        self.ok(["defaults"], [get], None, lines("never", "none", "no"))
        self.ok(["defaults", "--save-disk", "on", "--cap", "$25", "--idle", "30m"], [put],
                '{"auto_stop_snapshot":true,"idle_stop_minutes":30,"spend_cap":"25"}', lines("30m", "$25.00", "yes"))
        self.ok(["defaults", "--idle", "off"], [put], '{"idle_stop_minutes":null}', lines("never", "$25.00", "yes"))
        self.ok(["defaults", "--idle", "30", "--idle", "60", "--cap", "none"], [put],
                '{"idle_stop_minutes":60,"spend_cap":null}', lines("60m", "none", "yes"))
        self.sb.script("GET", "/v1/me/stop-defaults", json={"spend_cap": "abc", "auto_stop_snapshot": False})
        self.ok(["defaults"], [get], None, lines("never", "none", "no"))
        # Every word is checked before sign-in.
        for words, text in [
            (["--cap", "0"], "a cap has to be more than zero"),
            (["--idle"], "--idle needs a value"),
            (["--bogus"], "--bogus needs a value"),
            (["--bogus", "1"], 'unknown flag "--bogus" for defaults'),
            (["--save-disk", "yes"], "--save-disk takes on or off"),
            (["--save-disk", "ON"], "--save-disk takes on or off"),
            (["--idle", "--cap"], '"--cap" is not a number of minutes (or off)'),
            (["--idle", "30", "--cap"], "--cap needs a value"),
        ]:
            self.fails(["defaults", *words], text, cli=self.nokey)


if __name__ == "__main__":
    unittest.main()
