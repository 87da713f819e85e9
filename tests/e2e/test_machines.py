"""`machines` and `pause`: the lent machines' table and pausing one, with
the wall clock fixed by libfaketime and the zone fixed to Europe/Berlin."""

import copy
import unittest

from support import faketime
from support.cli import CLI, SandboxCase
from support.routes import hosts as seeded

HOSTS = "/v1/me/hosts"
TZ = "Europe/Berlin"
PAUSE_USAGE = "usage: zorvan pause <machine> <1h | 18:00 | tomorrow | monday | off>"
TAIL = " (or tomorrow, monday)"


def clock(local):
    """Environment that starts zorvan's wall clock at `local`, a date and time
    in TZ ("2026-03-28 23:30:00"), on the whole second whenever the process
    starts; the monotonic clock stays real."""
    return faketime.clock(local)


class MachinesTest(SandboxCase):
    def setUp(self):
        super().setUp()
        self.cli = CLI(self, sandbox=self.sb, TZ=TZ)

    def pause_bodies(self):
        return [r["body"] for r in self.sb.requests() if r["method"] == "PUT"]

    def test_table(self):
        hosts = copy.deepcopy(seeded.HOSTS)
        # On both sides of the one clock reading, 2026-12-16 11:00:00 local.
        hosts[0]["listing"]["paused_until"] = "2026-12-16T09:59:59Z"
        hosts[1]["listing"]["paused_until"] = "2026-12-16T10:00:30.5Z"
        hosts[2]["listing"]["paused_until"] = "2030-01-01T08:00:00Z"
        hosts.append(dict(copy.deepcopy(hosts[1]), name="late", host_id="h-x",
                          listing={"active": True, "floor_price_per_hour": "0.75",
                                   "paused_until": "2030-01-01T08:00:00Z"}))
        self.sb.update_state(hosts=hosts)
        rc, out, err = self.cli.run(["machines"], env=clock("2026-12-16 11:00:00"))
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.decode(),
                         "MACHINE   STATUS   PRICE     LENDING                 EARNED\n"
                         "rig-01    rented   $1.50/hr  listed                  $1234.50\n"
                         "rig-02    online   $2.00/hr  paused-until-Wed-11:00  $0.00\n"
                         "basement  offline  -         unlisted                n/a\n"
                         "new-box   pending  -         unpriced                $0.00\n"
                         "late      online   $0.75/hr  paused-until-Tue-09:00  $0.00\n")

    def test_no_machines_and_usage(self):
        self.sb.update_state(hosts=[])
        self.assertEqual(self.cli.run(["machines"]),
                         (0, b"No machines yet. Register one at zorvan.example/app/machines.\n", b""))
        self.sb.clear()
        rc, out, err = CLI(self, sandbox=self.sb, key=None).run(["machines", "list"])
        self.assertEqual((rc, out, err), (1, b"", b"error: usage: zorvan machines\n"))
        self.assertEqual(self.calls(), [])

    def test_pause_until(self):
        # Saturday 28 March 2026, 23:30 in Berlin; the clocks go forward that night.
        cases = [
            ("1h", "2026-03-28T23:30:00Z", "Sun-00:30"),
            ("tomorrow", "2026-03-29T07:00:00Z", "Sun-09:00"),
            ("Monday", "2026-03-30T07:00:00Z", "Mon-09:00"),
            ("12:00", "2026-03-29T10:00:00Z", "Sun-12:00"),
        ]
        for when, until, shown in cases:
            with self.subTest(when=when):
                self.sb.clear()
                rc, out, err = self.cli.run(["pause", "rig-02", when], env=clock("2026-03-28 23:30:00"))
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(out.decode(), f"rig-02 takes no new rentals until {shown}. Running rentals carry on.\n")
                self.assertEqual(self.calls(), [("GET", HOSTS), ("PUT", f"{HOSTS}/h-4c7f1d20-88aa/pause")])
                self.assertEqual(self.pause_bodies(), ['{"until":"%s"}' % until])
                self.assertEqual(self.sb.state()["hosts"][1]["listing"]["paused_until"], until)

        # On a Monday, "monday" is a week on.
        self.sb.clear()
        rc, out, err = self.cli.run(["pause", "rig-02", "monday"], env=clock("2026-03-30 08:00:00"))
        self.assertEqual(self.pause_bodies(), ['{"until":"2026-04-06T07:00:00Z"}'])

    def test_lend_again(self):
        rc, out, err = self.cli.run(["pause", "h-4c7", " off "])
        self.assertEqual((rc, out, err), (0, b"rig-02 is lending again.\n", b""))
        self.assertEqual(self.pause_bodies(), ['{"until":null}'])
        self.assertIsNone(self.sb.state()["hosts"][1]["listing"]["paused_until"])
        rc, out, _ = self.cli.run(["machines"])
        self.assertIn(b"rig-02    online   $2.00/hr  listed ", out)

    def test_bad_words_before_any_request_or_key(self):
        cli = CLI(self, sandbox=self.sb, key=None, TZ=TZ)
        not_time = " is not a time: use 2h, 90m, 18:00, 2026-10-01T18:00:00Z, or off" + TAIL
        cases = [
            (["rig-01"], PAUSE_USAGE),
            (["rig-01", "1h", "x"], PAUSE_USAGE),
            (["rig-01", "OFF"], '"OFF"' + not_time),
            (["rig-01", "3d"], '"3d"' + not_time),
            (["rig-01", "a stop"], '"a stop"' + not_time),
            (["rig-01", "1m"], "a pause has to be at least two minutes from now" + TAIL),
            (["rig-01", "800h"], "a pause can be at most 31 days ahead" + TAIL),
        ]
        for words, message in cases:
            with self.subTest(words=words):
                rc, out, err = cli.run(["pause", *words])
                self.assertEqual((rc, out, err.decode()), (1, b"", f"error: {message}\n"))
        self.assertEqual(self.calls(), [])

    def test_which_machine(self):
        hosts = copy.deepcopy(seeded.HOSTS)
        hosts[3]["name"] = "h-4c"  # a name that is also a prefix of two other ids
        hosts.append(dict(copy.deepcopy(hosts[2]), host_id="h-dup-2"))  # a second "basement"
        self.sb.update_state(hosts=hosts)
        ok = [("h-4c", "h-4c"), ("h-4c2", "rig-01"), ("h-dup", "basement")]
        for ref, name in ok:
            with self.subTest(ref=ref):
                self.assertEqual(self.cli.run(["pause", ref, "off"]), (0, f"{name} is lending again.\n".encode(), b""))
        refused = [
            ("basement", b'error: "basement" matches more than one machine; use more of its id\n'),
            ("h-", b'error: "h-" matches more than one machine; use more of its id\n'),
            ("", b'error: no machine called "": zorvan machines lists yours\n'),
            ("RIG-01", b'error: no machine called "RIG-01": zorvan machines lists yours\n'),
        ]
        for ref, message in refused:
            with self.subTest(ref=ref):
                self.sb.clear()
                self.assertEqual(self.cli.run(["pause", ref, "off"]), (1, b"", message))
                self.assertEqual(self.calls(), [("GET", HOSTS)])

    def test_control_plane_errors_pass_through(self):
        self.sb.script("PUT", f"{HOSTS}/h-4c7f1d20-88aa/pause", status=409, json={"detail": "machine is draining"})
        self.assertEqual(self.cli.run(["pause", "rig-02", "2h"]), (1, b"", b"error: machine is draining\n"))
        self.sb.script("GET", HOSTS, status=502, json={"detail": None})
        self.assertEqual(self.cli.run(["machines"]), (1, b"", b"error: control plane returned 502\n"))


if __name__ == "__main__":
    unittest.main()
