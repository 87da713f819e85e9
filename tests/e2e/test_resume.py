"""`resume`: rent again from the newest ready disk of a stopped rental."""

import unittest

from e2e import launch_kit as kit
from support.cli import CLI, SandboxCase
from support.routes.seed import ENDED_ID, RUNNING_ID

INSTANCES = "/v1/me/instances"


def snap(sid, state, created, instance=ENDED_ID):
    return {"id": sid, "instance_id": instance, "state": state, "created_at": created}


class ResumeTest(SandboxCase):
    def setUp(self):
        super().setUp()
        self.cli = CLI(self, sandbox=self.sb, TZ=kit.TZ)
        self.cli.run(["launch"])  # makes the keys, so no note below
        self.sb.clear()

    def test_newest_ready_disk_and_the_old_image(self):
        # The ended rental ran a custom image. Its newest snapshot is still
        # saving; of the ready ones the newest is the one written with an
        # offset (11:05 UTC), although its text sorts below 10:00Z, and a
        # time that does not read as one comes last.
        self.sb.update_state(snapshots=[
            snap("snap_older_0001", "ready", "2026-10-01T10:00:00Z"),
            snap("snap_ready_0002", "ready", "2026-10-01T08:05:00-03:00"),
            snap("snap_saving_003", "pending", "2026-10-02T08:00:00Z"),
            snap("snap_other_0004", "ready", "2026-10-03T08:00:00Z", instance=RUNNING_ID),
            snap("snap_text_00005", "ready", "not a time"),
        ])
        image = "pytorch/pytorch:2.3.0-cuda12.1-cudnn8-runtime"
        rc, out, err = self.cli.run(["resume", ENDED_ID[:6], "--gpu", "2"])
        self.assertEqual(rc, 0, err)
        lines = out.decode().splitlines()
        self.assertEqual(lines[0], "Starting from the disk b81c4d27 saved at 2026-10-01T13:05 (snapshot snap_rea).")
        self.assertTrue(lines[1].startswith("Rented "), lines)
        self.assertEqual(err.decode(),
                         "note: --image was given without --command. If that image's default entrypoint\n"
                         "      exits straight away the rental ends within seconds, and you are billed\n"
                         "      for it. Add e.g. --command sleep infinity to keep it alive.\n")
        body = kit.posts(self.sb, INSTANCES)[0]["json"]
        self.assertEqual(body, kit.base_request(self.cli, image=image, gpu_count=2,
                                                restore_snapshot_id="snap_ready_0002"))
        self.assertEqual([r["path"] for r in self.sb.requests() if r["method"] == "GET"][-2:],
                         ["/v1/me/snapshots", INSTANCES])

    def test_image_word_skips_the_rental_list(self):
        self.sb.update_state(snapshots=[snap("snap_ready_0001", "READY", "2026-10-01T09:00:00Z")])
        rc, out, err = self.cli.run(["resume", ENDED_ID, "--command", "run", "--image", "mine:1"])
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.decode().splitlines()[0],
                         "Starting from the disk b81c4d27 saved at 2026-10-01T11:00 (snapshot snap_rea).")
        body = kit.posts(self.sb, INSTANCES)[0]["json"]
        self.assertEqual(body["image"], kit.DEFAULT_IMAGE)  # the word belongs to the command
        self.assertEqual(body["command"], ["run", "--image", "mine:1"])
        self.assertEqual(body["restore_snapshot_id"], "snap_ready_0001")
        self.assertEqual([r["path"] for r in self.sb.requests() if r["method"] == "GET"], ["/v1/me/snapshots"])

    def test_preset_keeps_the_snapshot_and_takes_the_old_image(self):
        self.sb.update_state(snapshots=[snap("snap_ready_0001", "ready", "2026-10-01T09:00:00Z")])
        rc, out, err = self.cli.run(["resume", ENDED_ID, "--preset", "train"])
        self.assertEqual(rc, 0, err)
        body = kit.posts(self.sb, INSTANCES)[0]["json"]
        self.assertEqual(body["image"], "pytorch/pytorch:2.3.0-cuda12.1-cudnn8-runtime")
        self.assertEqual(body["gpu_count"], 8)
        self.assertEqual(body["restore_snapshot_id"], "snap_ready_0001")

    def test_nothing_to_resume(self):
        missing = "00000000-0000-4000-8000-000000000000"
        saving = "b81c4d27 is still saving its disk; try again in a minute"
        none = ("saved no disk, so there is nothing to start again from. Next time add --save-disk to its "
                "stops, or stop it with a snapshot")
        cases = [
            ([snap("s1", "pending", "2026-10-01T09:00:00Z")], ENDED_ID, saving),
            ([snap("s1", "pending", "2026-10-01T09:00:00Z"), snap("s2", "failed", "2026-10-02T09:00:00Z")],
             ENDED_ID, f"b81c4d27 {none}"),
            ([], ENDED_ID, f"b81c4d27 {none}"),
            ([snap("s1", "deleting", "2026-10-01T09:00:00Z")], ENDED_ID, f"b81c4d27 {none}"),
            ([snap("s1", "ready", "2026-10-01T09:00:00Z")], missing, f"00000000 {none}"),
        ]
        for snaps, ref, message in cases:
            with self.subTest(message=message, snaps=snaps):
                self.sb.update_state(snapshots=snaps)
                self.sb.clear()
                rc, out, err = self.cli.run(["resume", ref])
                self.assertEqual((rc, out, err), (1, b"", f"error: {message}\n".encode()))
                self.assertEqual([r["method"] for r in self.sb.requests() if r["method"] != "GET"], [])

    def test_usage(self):
        rc, out, err = self.cli.run(["resume"])
        self.assertEqual((rc, out, err), (1, b"", b"error: usage: zorvan resume <instance> [launch flags]\n"))
        self.assertEqual(self.sb.requests(), [])


if __name__ == "__main__":
    unittest.main()
