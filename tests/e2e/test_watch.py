"""`watch`: polls against the sandbox control plane with scripted answers,
events as time-stamped lines, desktop notifications through the real
notify-send to a notification server on a private session bus, and how the
loop meets failures and interrupts."""

import json
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from support import faketime
from support.cli import CLI, SandboxCase, wait_for, zorvan_bin
from support.notify_server import NotificationBus
from support.routes.seed import RUNNING_ID, STARTING_ID

INSTANCES = "/v1/me/instances"
SPEND = "/v1/me/spend/by-rental"
LIMIT = "/v1/me/spend-limit"
ME = "/v1/me"
DEFAULTS = "/v1/me/stop-defaults"
ALERTS = "/v1/me/price-alerts"
HOSTS = "/v1/me/hosts"


def telemetry(rental_id):
    return f"{INSTANCES}/{rental_id}/telemetry"


def rental(rental_id, state, name=None, price=None, **more):
    r = {"id": rental_id, "state": state, "name": name, "agreed_price_per_hour": price,
         "created_at": "2026-10-08T06:00:00Z"}
    r.update(more)
    return r


TRAIN = "train-llm"
FAILED_ID = "e4d09a6b-2c18-47f5-a3b9-8e1d5c6f7a02"


def script_poll(sb, instances, spend=(), samples=None, limit=None, me=None, defaults=None, alerts=(), hosts=(),
                times=1):
    """Scripts one poll's answers; `samples` maps a rental id to its telemetry.
    /v1/me and its stop defaults are scripted only when given. With times=-1
    every later poll gets the same answers, so nothing changes any more."""
    sb.script("GET", INSTANCES, json=instances, times=times)
    sb.script("GET", SPEND, json={"rentals": list(spend)}, times=times)
    for rid, points in (samples or {}).items():
        sb.script("GET", telemetry(rid), json=points, times=times)
    sb.script("GET", LIMIT, json=limit or {"limit": None, "period_spent": "0"}, times=times)
    if me is not None:
        sb.script("GET", ME, json=me, times=times)
    if defaults is not None:
        sb.script("GET", DEFAULTS, json=defaults, times=times)
    sb.script("GET", ALERTS, json=list(alerts), times=times)
    sb.script("GET", HOSTS, json=list(hosts), times=times)


class Lines:
    """Collects a stream's lines as they arrive, on a thread of its own."""

    def __init__(self, stream):
        self.lines = []
        self.thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self.thread.start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def wait(self, count, timeout=20):
        return wait_for(lambda: len(self.lines) >= count, timeout)


def faketime_env(start):
    """Environment for a wall clock that starts at `start` (UTC, "2026-10-08
    09:00:00") and runs on; waits keep the real monotonic clock."""
    return {**faketime.clock(start, no_cache=True), "TZ": "UTC"}


class Notifier:
    """A notify-send on PATH in front of the real one: it records each start
    (its pid, arguments, the variables it was given, its blocked and ignored
    signals) and then runs the real one, in the same process, or `then` (a
    shell script's tail) in its place."""

    def __init__(self, test, real=True, then=None):
        self.dir = tempfile.mkdtemp(prefix="watch-notifier-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        test.addCleanup(self.kill)
        self.log = os.path.join(self.dir, "starts.jsonl")
        record = ("import json,os,sys,time; sh=open('/proc/%d/status' % os.getppid()).read(); "
                  "sig=lambda k: sh.split(k + ':')[1].split()[0]; "
                  "open(sys.argv[1],'a').write(json.dumps({'pid': os.getppid(), 'time': time.monotonic(), "
                  "'argv': sys.argv[2:], "
                  "'title': os.environ.get('ZORVAN_TITLE'), 'body': os.environ.get('ZORVAN_BODY'), "
                  "'key': os.environ.get('ZORVAN_API_KEY'), 'blocked': sig('SigBlk'), "
                  "'ignored': sig('SigIgn')}) + '\\n')")
        if then is None:
            then = 'exec /usr/bin/notify-send "$@"\n' if real else "exit 0\n"
        path = os.path.join(self.dir, "notify-send")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n")
            f.write(f"/usr/bin/python3 -c \"{record}\" '{self.log}' \"$@\"\n")
            f.write(then)
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
        self.path = self.dir + ":" + os.environ.get("PATH", "/usr/bin:/bin")

    def starts(self):
        try:
            with open(self.log) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def kill(self):
        """Ends stand-ins that a failing test left running."""
        for start in self.starts():
            if running(start["pid"]):
                os.kill(start["pid"], signal.SIGKILL)


def running(pid):
    """Whether the process exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


class WatchTest(SandboxCase):
    def setUp(self):
        super().setUp()
        self.cli = CLI(self, sandbox=self.sb)

    def start(self, words, env=None, merge_stderr=False):
        """Starts `zorvan watch WORDS`; gives the process and its line collectors."""
        p = self.cli.start(["watch", *words], env=env, stdin=subprocess.DEVNULL,
                           stderr=subprocess.STDOUT if merge_stderr else subprocess.PIPE)
        out = Lines(p.stdout)
        err = None if merge_stderr else Lines(p.stderr)
        return p, out, err

    def interrupt(self, p, sig=signal.SIGINT, timeout=30):
        """SIGINT (or `sig`); the exit status and how long the exit took."""
        t = time.monotonic()
        p.send_signal(sig)
        rc = p.wait(timeout=timeout)
        return rc, time.monotonic() - t

    def poll_paths(self):
        """The logged requests, each poll a list of its own."""
        polls = []
        for r in self.sb.requests():
            if r["path"] == INSTANCES:
                polls.append([])
            polls[-1].append(r["path"])
        return polls

    # -- two polls at the real 15-second interval --------------------------

    def test_two_polls_at_fifteen_seconds(self):
        notifier = Notifier(self)
        env = faketime_env("2026-10-08 09:00:00")
        env["PATH"] = notifier.path
        first = [
            rental(RUNNING_ID, "running", TRAIN, "2.49", started_at="2026-10-08T06:55:00Z",
                   stop_at="2026-10-08T20:00:00Z", spend_cap="50"),
            rental(STARTING_ID, "starting"),
            rental(FAILED_ID, "failed", "eval-sweep", "1.10", error_message="no card"),
        ]
        second = [
            rental(RUNNING_ID, "ended", TRAIN, "2.49", started_at="2026-10-08T06:55:00Z",
                   ended_at="2026-10-08T09:00:10Z", error_message="stopped: spend cap reached; idle 30 min"),
            rental(STARTING_ID, "running", stop_at="2026-10-08T09:05:00Z"),
            rental(FAILED_ID, "failed", "eval-sweep", "1.10", error_message="no card"),
        ]
        spend = [{"instance_id": RUNNING_ID, "amount": "12.4517"}]
        samples = [{"sampled_at": "2026-10-08T08:59:30Z", "device_index": 0, "gpu_util": "0.93"}]
        script_poll(self.sb, first, spend, {RUNNING_ID: samples}, {"limit": "100", "period_spent": "79"},
                    me={"balance": "40.00"}, defaults={"low_credit_warn_minutes": 60})
        script_poll(self.sb, second, spend, {STARTING_ID: samples}, {"limit": "100", "period_spent": "85"},
                    times=-1)

        p, out, err = self.start(["--interval", "15s", "--no-notify"], env=env)
        self.assertTrue(out.wait(1, timeout=20), err.lines)
        self.assertEqual(out.lines, ["Watching 1 running rental(s). Ctrl-C to stop."])
        self.assertTrue(out.wait(4, timeout=60), (out.lines, err.lines))
        self.assertEqual(out.lines[1:], [
            "09:00  Rental train-llm stopped. Zorvan stopped it: spend cap reached, idle 30 min. "
            "Billing has stopped. It ran 2h5m and cost $12.45.",
            "09:00  Rental 71c5e8f2 stops in 5m. Need longer? zorvan stop-at 71c5e8f2 +1h",
            "09:00  Spend limit at 85%. $85.00 of $100.00 this month.",
        ])

        polls = self.poll_paths()
        self.assertEqual(polls, [
            # Telemetry for the running rental only; its price brings /v1/me.
            [INSTANCES, SPEND + "?limit=500", telemetry(RUNNING_ID) + "?limit=1000", LIMIT, ME, DEFAULTS,
             ALERTS, HOSTS],
            # The running rental has no price: no /v1/me.
            [INSTANCES, SPEND + "?limit=500", telemetry(STARTING_ID) + "?limit=1000", LIMIT, ALERTS, HOSTS],
        ])
        log = self.sb.requests()
        gap = log[len(polls[0])]["time"] - log[len(polls[0]) - 1]["time"]
        self.assertGreaterEqual(gap, 14.5)
        self.assertLess(gap, 45)

        # An interrupt during the wait ends it at once, with nothing more.
        rc, took = self.interrupt(p)
        self.assertEqual(rc, 0)
        self.assertLess(took, 2)
        out.thread.join(5)
        self.assertEqual(len(out.lines), 4)
        self.assertEqual(err.lines, [])
        self.assertEqual(notifier.starts(), [], "--no-notify started the notifier")

    # -- notifications ------------------------------------------------------

    def test_notifications_reach_the_server_as_sent(self):
        bus = NotificationBus().start()
        self.addCleanup(bus.stop)
        bus.start_server()
        notifier = Notifier(self)
        name = 'say "hi" \\ back'
        message = "disk \x1b[31mfull\x1b[0m\r\nat C:\\temp\\new; \"q\" \\\\n"
        script_poll(self.sb, [rental(RUNNING_ID, "running", name)])
        script_poll(self.sb, [rental(RUNNING_ID, "failed", name, error_message=message)], times=-1)
        env = {"PATH": notifier.path, "ZORVAN_TEST_WATCH_WAIT_MS": "100", "ZORVAN_TITLE": "inherited",
               "ZORVAN_BODY": "inherited", **bus.env}

        p, out, err = self.start(["--interval", "15s"], env=env)
        self.assertTrue(out.wait(2), (out.lines, err.lines))
        self.assertTrue(wait_for(lambda: len(bus.received()) >= 1))
        rc, _ = self.interrupt(p)
        self.assertEqual(rc, 0)

        title = f"Rental {name} failed"
        # The terminal: control characters replaced.
        self.assertRegex(out.lines[1], r"^\d\d:\d\d  ")
        self.assertEqual(out.lines[1][7:],
                         f"Rental {name} failed. disk \ufffd[31mfull\ufffd[0m\ufffd\ufffdat C:\\temp\\new; "
                         "\"q\" \\\\n")
        # The notification: as the control plane sent it.
        got = bus.received()
        self.assertEqual([(n["summary"], n["body"]) for n in got], [(title, message)])
        starts = notifier.starts()
        self.assertEqual(len(starts), 1)
        self.assertEqual(starts[0]["argv"][:2], ["--", title])
        self.assertEqual((starts[0]["title"], starts[0]["body"], starts[0]["key"]), (title, message, None))
        # Nothing that zorvan blocks or ignores reaches the notifier.
        self.assertEqual((starts[0]["blocked"], starts[0]["ignored"]), ("0" * 16, "0" * 16))
        self.assertEqual(err.lines, [])

    def test_notify_send_gets_texts_unchanged(self):
        bus = NotificationBus().start()
        self.addCleanup(bus.stop)
        bus.start_server()
        driver = os.path.join(os.path.dirname(zorvan_bin()), "notify_driver")
        cases = [
            ("-u critical", "a body"),
            ("--help", "-x"),
            ('say "hi" \'there\'', 'quoted "body" \'too\''),
            ("two\nlines", "three\nlines\nhere"),
            ("C:\\temp\\new", "C:\\temp\\new \\\\ \\n \\x41 \\101 \\"),
            ("\u00e9t\u00e9 \u2014 ok", ""),
        ]
        env = {**os.environ, **bus.env}
        for title, body in cases:
            r = subprocess.run([driver, title, body], env=env, capture_output=True, timeout=60)
            self.assertEqual((r.returncode, r.stderr), (0, b""), title)
        self.assertEqual([(n["summary"], n["body"]) for n in bus.received()], cases)

    def test_failed_notification_prints_one_note_and_goes_on(self):
        bus = NotificationBus().start()  # no server on it
        self.addCleanup(bus.stop)
        notifier = Notifier(self)
        empty = tempfile.mkdtemp(prefix="watch-nopath-")
        self.addCleanup(shutil.rmtree, empty, True)
        silent = Notifier(self, then="exit 1\n")
        # Its reason's first line, with control characters that must not
        # reach the terminal as they are.
        reason = Notifier(self, then="printf 'cannot \\033]0;x\\007show\\tit\\r\\nsecond line\\n' >&2; exit 1\n")
        # A first line, then more than a pipe holds: read while it runs, so
        # it ends at once rather than waiting on a full pipe until its time.
        flood = Notifier(self, then="echo first >&2; head -c 1048576 /dev/zero >&2; exit 3\n")
        cases = [
            ("no server", notifier, {"PATH": notifier.path, **bus.env},
             "exit status 1: GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name "
             "org.freedesktop.Notifications was not provided by any .service files", 1),
            ("no notify-send", notifier, {"PATH": empty}, "exec: notify-send: No such file or directory", 0),
            ("fails without a word", silent, {"PATH": silent.path}, "exit status 1", 1),
            ("fails with a reason", reason, {"PATH": reason.path},
             "exit status 1: cannot \ufffd]0;x\ufffdshow\ufffdit", 1),
            ("fails after much talk", flood, {"PATH": flood.path}, "exit status 3: first", 1),
        ]
        for name, notifier, env, why, starts in cases:
            with self.subTest(name):
                self.sb.unscript()
                self.sb.clear()
                ids = [f"0000000{i}-0000-4000-8000-000000000000" for i in range(3)]
                script_poll(self.sb, [rental(i, "running", f"r{n}") for n, i in enumerate(ids)])
                script_poll(self.sb, [rental(i, "ended", f"r{n}") for n, i in enumerate(ids[:2])] +
                            [rental(ids[2], "running", "r2")])
                script_poll(self.sb, [rental(ids[2], "ended", "r2")], times=-1)
                before = len(notifier.starts())
                p, out, _ = self.start(["--interval", "15s"], merge_stderr=True,
                                       env={"ZORVAN_TEST_WATCH_WAIT_MS": "100", **env})
                self.assertTrue(out.wait(5), out.lines)
                self.interrupt(p)
                lines = [re.sub(r"^\d\d:\d\d  ", "", line) for line in out.lines]
                self.assertEqual(lines[:5], [
                    "Watching 3 running rental(s). Ctrl-C to stop.",
                    "Rental r0 ended. Billing has stopped.",
                    f"note: no system notification ({why}); printing only.",
                    "Rental r1 ended. Billing has stopped.",
                    "Rental r2 ended. Billing has stopped.",
                ])
                self.assertEqual(len(notifier.starts()) - before, starts)

    # -- a notifier that takes too long -------------------------------------

    def two_rentals_end(self):
        """Scripts a poll with two running rentals, then one where both
        ended: two events in one cycle."""
        ids = [RUNNING_ID, STARTING_ID]
        script_poll(self.sb, [rental(i, "running", f"r{n}") for n, i in enumerate(ids)])
        script_poll(self.sb, [rental(i, "ended", f"r{n}") for n, i in enumerate(ids)], times=-1)

    def test_interrupt_while_the_notifier_hangs(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                self.sb.unscript()
                self.sb.clear()
                self.two_rentals_end()
                notifier = Notifier(self, then="exec sleep 600\n")
                p, out, err = self.start([], env={"PATH": notifier.path, "ZORVAN_TEST_WATCH_WAIT_MS": "100"})
                self.assertTrue(wait_for(lambda: notifier.starts(), timeout=20), (out.lines, err.lines))
                pid = notifier.starts()[0]["pid"]
                time.sleep(0.3)
                self.assertTrue(running(pid))
                self.assertIsNone(p.poll())

                rc, took = self.interrupt(p, sig, timeout=5)
                self.assertEqual(rc, 0)
                # Within a second, with room for a loaded machine and the
                # sanitizer build's exit.
                self.assertLess(took, 2)
                # Ended and collected: not even a zombie is left.
                self.assertFalse(os.path.exists(f"/proc/{pid}"))
                out.thread.join(5)
                err.thread.join(5)
                # The cycle's second event is printed, but no notifier starts
                # for it, and an interrupt is no failed notification.
                self.assertEqual([re.sub(r"^\d\d:\d\d  ", "", line) for line in out.lines], [
                    "Watching 2 running rental(s). Ctrl-C to stop.",
                    "Rental r0 ended. Billing has stopped.",
                    "Rental r1 ended. Billing has stopped.",
                ])
                self.assertEqual(len(notifier.starts()), 1)
                self.assertEqual(err.lines, [])

    def test_stuck_notification_service(self):
        # The real notify-send waits 25 s for a service that never answers;
        # watch ends it after 10 s and prints alone from then on.
        bus = NotificationBus().start()
        self.addCleanup(bus.stop)
        bus.start_server(stuck=True)
        notifier = Notifier(self)
        self.two_rentals_end()
        env = {"PATH": notifier.path, "ZORVAN_TEST_WATCH_WAIT_MS": "100", **bus.env}
        p, out, _ = self.start([], env=env, merge_stderr=True)
        note = "note: no system notification (notify-send did not finish within 10s); printing only."
        self.assertTrue(out.wait(4, timeout=40), out.lines)
        noted = time.monotonic()
        starts = notifier.starts()
        self.assertEqual(len(starts), 1)
        # Timed from the stand-in's record, a moment after the start: the
        # real notify-send would have waited 25 s.
        self.assertGreater(noted - starts[0]["time"], 8)
        self.assertLess(noted - starts[0]["time"], 20)
        self.assertEqual(len(bus.received()), 1, "notify-send did not reach the service")
        # The notifier was ended and collected while watch goes on.
        self.assertFalse(os.path.exists(f"/proc/{starts[0]['pid']}"))
        self.assertIsNone(p.poll())
        self.assertEqual([re.sub(r"^\d\d:\d\d  ", "", line) for line in out.lines], [
            "Watching 2 running rental(s). Ctrl-C to stop.",
            "Rental r0 ended. Billing has stopped.",
            note,
            "Rental r1 ended. Billing has stopped.",
        ])
        rc, _ = self.interrupt(p)
        self.assertEqual(rc, 0)
        self.assertEqual(len(notifier.starts()), 1)

    def test_talkative_notifier_is_no_failure(self):
        # 1 MiB on its standard error, then success: more than a pipe holds,
        # so it is read while the notifier runs.
        notifier = Notifier(self, then="head -c 1048576 /dev/zero >&2; exit 0\n")
        self.two_rentals_end()
        p, out, err = self.start([], env={"PATH": notifier.path, "ZORVAN_TEST_WATCH_WAIT_MS": "100"})
        self.assertTrue(wait_for(lambda: len(notifier.starts()) == 2, timeout=20), (out.lines, err.lines))
        time.sleep(0.5)
        rc, _ = self.interrupt(p)
        self.assertEqual(rc, 0)
        self.assertEqual(len(out.lines), 3, out.lines)
        self.assertEqual(err.lines, [])

    # -- failures and interrupts -------------------------------------------

    def test_control_plane_down(self):
        with self.subTest("an error answer"):
            self.sb.script("GET", INSTANCES, status=500, json={"detail": "\x1b]0;pwned\x07db down\nnow"}, times=2)
            script_poll(self.sb, [rental(RUNNING_ID, "running", TRAIN)], times=-1)
            p, out, err = self.start(["--no-notify"], env={"ZORVAN_TEST_WATCH_WAIT_MS": "100"})
            self.assertTrue(out.wait(1), err.lines)
            self.interrupt(p)
            self.assertEqual(len(err.lines), 2, err.lines)
            for line in err.lines:
                self.assertRegex(line, r"^\d\d:\d\d  could not reach Zorvan: \ufffd\]0;pwned\ufffddb down\ufffdnow$")
            self.assertEqual(out.lines[0], "Watching 1 running rental(s). Ctrl-C to stop.")

        with self.subTest("nothing listening"):
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                port = s.getsockname()[1]
            base = f"http://127.0.0.1:{port}"
            p, out, err = self.start(["--no-notify"], env={"ZORVAN_API": base, "ZORVAN_TEST_WATCH_WAIT_MS": "50"})
            self.assertTrue(err.wait(3), err.lines)
            self.assertIsNone(p.poll(), "polling stopped")
            rc, _ = self.interrupt(p)
            self.assertEqual(rc, 0)
            for line in err.lines:
                self.assertRegex(line, r"^\d\d:\d\d  could not reach Zorvan: cannot reach " + re.escape(base) + ": ")
            self.assertEqual(out.lines, [])

    def test_interrupt_during_the_list_request(self):
        self.sb.script("GET", INSTANCES, delay=30, json=[])
        p, out, err = self.start(["--no-notify"])
        self.assertTrue(wait_for(lambda: len(self.sb.requests()) == 1))
        rc, took = self.interrupt(p)
        self.assertEqual(rc, 0)
        self.assertLess(took, 1.0)
        err.thread.join(5)
        self.assertEqual(len(err.lines), 1, err.lines)
        self.assertRegex(err.lines[0], r"^\d\d:\d\d  could not reach Zorvan: .*context canceled$")
        self.assertEqual(out.lines, [])

    def test_interrupt_after_the_list_arrived(self):
        notifier = Notifier(self, real=False)
        script_poll(self.sb, [rental(RUNNING_ID, "running", TRAIN)])
        self.sb.script("GET", INSTANCES, json=[rental(RUNNING_ID, "ended", TRAIN)])
        self.sb.script("GET", SPEND, delay=30, json={"rentals": []})
        p, out, err = self.start([], env={"PATH": notifier.path, "ZORVAN_TEST_WATCH_WAIT_MS": "100"})
        self.assertTrue(wait_for(lambda: [r["path"] for r in self.sb.requests()][-1:] == [SPEND + "?limit=500"]
                                 and len(self.sb.requests()) > 3))
        rc, took = self.interrupt(p)
        self.assertEqual(rc, 0)
        self.assertLess(took, 2)
        out.thread.join(5)
        # The rest of the poll failed at once, without a request; its event
        # was still printed, but no notifier starts once watch is stopping.
        self.assertEqual(self.poll_paths()[-1], [INSTANCES, SPEND + "?limit=500"])
        self.assertEqual([re.sub(r"^\d\d:\d\d  ", "", line) for line in out.lines],
                         ["Watching 1 running rental(s). Ctrl-C to stop.",
                          "Rental train-llm ended. Billing has stopped."])
        self.assertEqual(notifier.starts(), [])
        self.assertEqual(err.lines, [])

    def test_bad_arguments_before_any_request(self):
        cli = CLI(self, sandbox=self.sb, key=None)
        cases = [
            (["--interval"], "--interval needs a duration, e.g. 30s"),
            (["--no-notify", "--interval"], "--interval needs a duration, e.g. 30s"),
            (["--interval", "14s"], "--interval is a duration of at least 15s"),
            (["--interval", "0"], "--interval is a duration of at least 15s"),
            (["--interval", "-1h"], "--interval is a duration of at least 15s"),
            (["--interval", "soon"], "--interval is a duration of at least 15s"),
            (["--interval=30s"], 'unknown flag "--interval=30s" for watch'),
            (["-n"], 'unknown flag "-n" for watch'),
            (["train-llm"], 'unknown flag "train-llm" for watch'),
            (["--interval", "30s"], "not signed in \u2014 run `zorvan login`"),
        ]
        for words, message in cases:
            with self.subTest(words=words):
                rc, out, err = cli.run(["watch", *words], timeout=10)
                self.assertEqual((rc, out, err.decode()), (1, b"", f"error: {message}\n"))
        self.assertEqual(self.sb.requests(), [])

    def test_huge_interval_waits(self):
        p, out, err = self.start(["--interval", "2562047h47m", "--no-notify"])
        self.assertTrue(out.wait(1), err.lines)
        time.sleep(3)
        self.assertIsNone(p.poll())
        self.assertEqual([path for _, path in self.calls()].count(INSTANCES), 1)
        rc, took = self.interrupt(p)
        self.assertEqual(rc, 0)
        self.assertLess(took, 2)


if __name__ == "__main__":
    unittest.main()
