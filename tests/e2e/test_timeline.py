"""`timeline <rental>`: one rental's story in local time (Europe/Berlin here),
from the rental, its audit entries, saved disks, utilisation readings and
spend; each of the last four may fail and takes only its own lines along.
The wall clock is fixed with libfaketime where "now" matters."""

import copy
import re
import unittest

from support import faketime
from support.cli import CLI, SandboxCase

STORY_ID = "d5e6f7a8-1b2c-4d3e-9f40-5a6b7c8d9e0f"
OPEN_ID = "e9f0a1b2-3c4d-4e5f-8a6b-7c8d9e0f1a2b"
TZ = "Europe/Berlin"

AUDIT_PATH = f"/v1/me/audit?limit=100&target={STORY_ID}"
TELEMETRY_PATH = f"/v1/me/instances/{STORY_ID}/telemetry?limit=1000"

STORY = {
    "id": STORY_ID, "state": "ended", "image": "myorg/trainer:1", "host_id": "host-7d31",
    "created_at": "2026-12-10T08:00:00Z", "started_at": "2026-12-10T08:04:30Z",
    "ended_at": "2026-12-10T11:30:00Z", "error_message": "stopped: idle for 30 minutes",
    "name": "story", "auto_stop_snapshot": True,
}


def audit_entry(n, action, at, target=STORY_ID, meta=None, **who):
    return {"id": n, "action": action, "target": target, "meta": meta or {}, "created_at": at,
            "actor_id": who.get("actor_id"), "actor_email": who.get("actor_email"),
            "is_you": who.get("is_you", False)}


AUDIT = [  # newest first, as the control plane answers
    audit_entry(3, "rental.auto_stopped", "2026-12-10T11:29:30Z", meta={"reason": "stopped: idle for 30 minutes"}),
    audit_entry(2, "rental.changed", "2026-12-10T09:15:00Z", meta={"fields": ["name", "tags", 5]}, is_you=True),
    audit_entry(1, "rental.launched", "2026-12-10T08:00:00Z", is_you=True, actor_id="usr_me"),
]


def readings():
    # One card, a sample a minute: busy 10:50-10:54, idle 10:55-11:28 (UTC).
    out = []
    for n in range(50, 50 + 39):
        hour, minute = 10 + n // 60, n % 60
        out.append({"sampled_at": f"2026-12-10T{hour:02d}:{minute:02d}:00Z", "device_index": 0,
                    "gpu_util": "0.8" if n < 55 else "0"})
    return out


SNAPSHOT = {"id": "snap_story", "instance_id": STORY_ID, "state": "ready", "size_bytes": 1,
            "created_at": "2026-12-10T11:30:20Z"}
# Two entries for the rental: the last one counts, rounded to the nearest cent.
SPEND = [{"instance_id": STORY_ID, "amount": "9.99"}, {"instance_id": STORY_ID, "amount": "12.345"}]

GOLDEN = (
    "story, times in your local time (CET)\n"
    "Thu 10 Dec 09:00  Launched           by you\n"
    "Thu 10 Dec 09:04  Running            after 4m of setup\n"
    "Thu 10 Dec 10:15  Changed            You changed the name, the tags and 5\n"
    "Thu 10 Dec 11:55  Idle 33m           every card at 0%\n"
    "Thu 10 Dec 12:29  Stopped by Zorvan  idle for 30 minutes\n"
    "Thu 10 Dec 12:30  Ended              idle for 30 minutes \u00b7 $12.35 charged in all\n"
    "Thu 10 Dec 12:30  Disk saved         \n"
)


def cells(text):
    """The rows of a timeline as lists of cells (the heading left out)."""
    return [re.split(" {2,}", line.rstrip()) for line in text.splitlines()[1:]]


class TimelineTest(SandboxCase):
    def setUp(self):
        super().setUp()
        state = self.sb.state()
        self.sb.update_state(
            instances=state["instances"] + [copy.deepcopy(STORY)],
            audit=copy.deepcopy(AUDIT) + state["audit"],
            snapshots=state["snapshots"] + [copy.deepcopy(SNAPSHOT)],
            telemetry={**state["telemetry"], STORY_ID: readings()},
            spend=state["spend"] + copy.deepcopy(SPEND),
        )
        self.sb.clear()
        self.cli = CLI(self, sandbox=self.sb, TZ=TZ, **faketime.clock("2026-12-16 11:00:00"))

    def timeline(self, *words, env=None):
        rc, out, err = self.cli.run(["timeline", *words], env=env)
        self.assertEqual((rc, err), (0, b""), err.decode())
        return out.decode()

    def test_story(self):
        self.assertEqual(self.timeline("story"), GOLDEN)
        self.assertEqual(self.calls(), [
            ("GET", "/v1/me/instances"),  # resolving the name
            ("GET", "/v1/me/instances"),
            ("GET", AUDIT_PATH),
            ("GET", "/v1/me/snapshots"),
            ("GET", TELEMETRY_PATH),
            ("GET", "/v1/me/spend/by-rental?limit=500"),
        ])
        # A full id needs no resolving request.
        self.sb.clear()
        self.assertEqual(self.timeline(STORY_ID), GOLDEN)
        self.assertEqual(self.calls()[0:2], [("GET", "/v1/me/instances"), ("GET", AUDIT_PATH)])

    def test_heading_names_the_zone_of_now(self):
        # In summer the heading says CEST; the December story keeps its CET times.
        out = self.timeline("story", env=faketime.clock("2026-07-01 12:00:00"))
        self.assertEqual(out, GOLDEN.replace("(CET)", "(CEST)"))

    def test_each_enrichment_can_fail_alone(self):
        full = cells(GOLDEN)
        launched, running, changed, idle, auto, ended, disk = range(7)

        def without(*rows, **changes):
            want = [row for i, row in enumerate(full) if i not in rows]
            for i, row in changes.get("replace", {}).items():
                want[want.index(full[i])] = row
            return want

        cases = [
            ("GET", AUDIT_PATH,
             without(changed, auto, replace={launched: ["Thu 10 Dec 09:00", "Launched"]})),
            ("GET", "/v1/me/snapshots", without(disk)),
            ("GET", TELEMETRY_PATH, without(idle)),
            ("GET", "/v1/me/spend/by-rental",
             without(replace={ended: ["Thu 10 Dec 12:30", "Ended", "idle for 30 minutes"]})),
        ]
        for method, path, want in cases:
            for status in (500, 404):
                with self.subTest(path=path, status=status):
                    self.sb.unscript()
                    self.sb.clear()
                    self.sb.script(method, path, status=status, json={"detail": "down for maintenance"})
                    out = self.timeline("story")
                    self.assertTrue(out.startswith("story, times in your local time (CET)\n"), out)
                    self.assertEqual(cells(out), want)
                    self.assertEqual(len(self.calls()), 6)

        # An answer that is not what was asked for counts as a failure too.
        self.sb.unscript()
        self.sb.script("GET", TELEMETRY_PATH, json={"not": "a list"})
        self.assertEqual(cells(self.timeline("story")), without(idle))

    def test_field_phrases_in_the_program(self):
        fields = ["name", "tags", "note", "idle_stop_minutes", "stop_at", "spend_cap", "auto_stop_snapshot",
                  "gpu_count", 2.5]
        change = audit_entry(9, "rental.changed", "2026-12-10T09:20:00Z", meta={"fields": fields},
                             actor_id="usr_2d41")
        instances = self.sb.state()["instances"]
        instances[-1]["name"] = "st\x1b]0;ory"
        self.sb.update_state(audit=[change], instances=instances)
        out = self.timeline(STORY_ID)
        self.assertEqual(out.splitlines()[0], "st\ufffd]0;ory, times in your local time (CET)")
        self.assertIn(["Thu 10 Dec 10:20", "Changed",
                       "A teammate changed the name, the tags, the note, the idle stop, the stop time, "
                       "the spend cap, save-the-disk, gpu count and 2.5"], cells(out))

    def test_a_rental_still_going(self):
        # Now is 10:00 UTC. No last line; entries up to a minute after now count.
        rental = {"id": OPEN_ID, "state": "running", "created_at": "2026-12-16T09:00:00Z",
                  "started_at": "2026-12-16T09:00:59.6Z", "name": "", "auto_stop_snapshot": False}
        entries = [
            audit_entry(12, "rental.stopped", "2026-12-16T10:01:30Z", target=OPEN_ID, actor_email="kim@example.com"),
            audit_entry(11, "rental.stopped", "2026-12-16T10:00:50Z", target=OPEN_ID, actor_email="kim@example.com"),
            audit_entry(10, "rental.launched", "2026-12-16T08:58:00Z", target=OPEN_ID, actor_id="usr_2d41"),
        ]
        disk = {"id": "snap_open", "instance_id": OPEN_ID, "state": "saving", "created_at": "2026-12-16T10:00:40Z"}
        state = self.sb.state()
        self.sb.update_state(instances=state["instances"] + [rental], audit=state["audit"] + entries,
                             snapshots=state["snapshots"] + [disk],
                             spend=state["spend"] + [{"instance_id": OPEN_ID, "amount": "3"}])
        self.assertEqual(self.timeline("e9f0"),
                         "e9f0a1b2, times in your local time (CET)\n"
                         "Wed 16 Dec 10:00  Launched        by a teammate\n"
                         "Wed 16 Dec 10:00  Running         after 1m of setup\n"
                         "Wed 16 Dec 11:00  Disk saving     \n"
                         "Wed 16 Dec 11:00  Stop asked for  by kim@example.com\n")

    def test_refusals(self):
        cli = CLI(self, sandbox=self.sb, key=None)
        for words in ([], ["story", "again"]):
            with self.subTest(words=words):
                rc, out, err = cli.run(["timeline", *words])
                self.assertEqual((rc, out, err), (1, b"", b"error: usage: zorvan timeline <rental>\n"))
        self.assertEqual(self.calls(), [])

        # A full id in other letters passes resolve untouched but is not in the list.
        rc, out, err = self.cli.run(["timeline", STORY_ID.upper()])
        self.assertEqual((rc, out), (1, b""))
        self.assertEqual(err.decode(), f'error: no rental "{STORY_ID.upper()}": see zorvan ls\n')
        self.assertEqual(self.calls(), [("GET", "/v1/me/instances")])

        rc, out, err = self.cli.run(["timeline", "nothing-like-it"])
        self.assertEqual((rc, out), (1, b""))
        self.assertEqual(err, b'error: no rental matching "nothing-like-it" \xe2\x80\x94 `zorvan ls` shows yours\n')

        # The rental list is no enrichment: its failure ends the command.
        self.sb.clear()
        self.sb.script("GET", "/v1/me/instances", status=503, json={"detail": "try later"})
        rc, out, err = self.cli.run(["timeline", STORY_ID])
        self.assertEqual((rc, out, err), (1, b"", b"error: try later\n"))
        self.assertEqual(len(self.calls()), 1)


if __name__ == "__main__":
    unittest.main()
