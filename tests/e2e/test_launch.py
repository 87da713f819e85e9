"""`launch` against the sandbox control plane: the request it sends, the lines
it writes, retries with one idempotency key, --like and --preset, and the
order in which it checks things."""

import datetime
import os
import unittest

from e2e import launch_kit as kit
from support.cli import CLI, SandboxCase
from support.routes.seed import RUNNING_ID

INSTANCES = "/v1/me/instances"
SCHEDULED = "/v1/me/scheduled-launches"


class LaunchTest(SandboxCase):
    def setUp(self):
        super().setUp()
        self.cli = CLI(self, sandbox=self.sb, TZ=kit.TZ)

    def launched_id(self):
        return self.sb.state()["instances"][-1]["id"]

    def test_defaults(self):
        rc, out, err = self.cli.run(["launch"])
        self.assertEqual(rc, 0, err)
        key_path = os.path.join(self.cli.config_dir, "ssh_ed25519")
        self.assertEqual(err.decode(), f"No SSH key in ~/.ssh, so Zorvan made one for its rentals: {key_path}\n")
        short = self.launched_id()[:8]
        self.assertEqual(out.decode(),
                         f"Rented {short} on 1x H100 80GB (us-east) at 2.49 USD/hr\n"
                         f"Billing starts once it is running. Stop it with:  zorvan stop {short}\n")
        sent = kit.posts(self.sb, INSTANCES)
        self.assertEqual(len(sent), 1)
        self.assertEqual(sent[0]["json"], kit.base_request(self.cli))
        self.assertEqual(kit.ordered_keys(sent[0]["body"]),
                         ["image", "gpu_count", "connect_methods", "wg_user_public_key", "ssh_public_key"])
        self.assertTrue(sent[0]["json"]["ssh_public_key"].startswith("ssh-ed25519 "))
        self.assertEqual(len(sent[0]["json"]["wg_user_public_key"]), 44)

        # A second launch reuses both keys and makes nothing new.
        self.sb.clear()
        rc, _, err = self.cli.run(["launch"])
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(kit.posts(self.sb, INSTANCES)[0]["json"], sent[0]["json"])

    def test_own_ssh_key_is_offered(self):
        os.makedirs(os.path.join(self.cli.home, ".ssh"))
        line = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOwnKey mira@laptop"
        with open(os.path.join(self.cli.home, ".ssh", "id_ed25519.pub"), "w") as f:
            f.write("  " + line + "\n")
        rc, _, err = self.cli.run(["launch"])
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(kit.posts(self.sb, INSTANCES)[0]["json"]["ssh_public_key"], line)
        self.assertFalse(os.path.exists(os.path.join(self.cli.config_dir, "ssh_ed25519")))

    def test_private_key_is_never_offered(self):
        secret = os.path.join(self.cli.home, "id_ed25519")
        with open(secret, "w") as f:
            f.write("-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n"
                    "-----END OPENSSH PRIVATE KEY-----\n")
        rc, out, err = self.cli.run(["launch"], env={"ZORVAN_SSH_PUBKEY": secret})
        self.assertEqual((rc, out), (1, b""))
        self.assertTrue(err.startswith(b"error: no SSH public key: ZORVAN_SSH_PUBKEY ("), err)
        self.assertNotIn(b"b3BlbnNzaC1rZXktdjEAAAAA", err)
        self.assertEqual(self.sb.requests(), [])

    def test_retries_keep_one_key_and_show_a_replay(self):
        for replayed in (True, False):
            with self.subTest(replayed=replayed):
                self.sb.unscript()
                self.sb.clear()
                rental = "0badc0de-1111-4222-8333-944445555666"
                self.sb.script("POST", INSTANCES, status=503, json={"detail": "busy"}, times=2)
                self.sb.script("POST", INSTANCES, json={
                    "instance": {"id": rental, "state": "requested"}, "chosen": kit.OFFER, "replayed": replayed})
                rc, out, err = self.cli.run(["launch"])
                self.assertEqual(rc, 0, err)
                sent = kit.posts(self.sb, INSTANCES)
                self.assertEqual(len(sent), 3)
                keys = {r["headers"].get("Idempotency-Key") for r in sent}
                self.assertEqual(len(keys), 1)
                self.assertTrue(next(iter(keys)))
                self.assertEqual(sent[0]["body"], sent[2]["body"])
                first, second = sent[1]["time"] - sent[0]["time"], sent[2]["time"] - sent[1]["time"]
                self.assertTrue(0.8 <= first <= 2.5, first)
                self.assertTrue(2.8 <= second <= 5.0, second)
                lines = [f"Rented 0badc0de on 1x H100 80GB (us-east) at 2.49 USD/hr"]
                if replayed:
                    lines.append("The first try got through and its answer was lost, so this is that rental. "
                                 "Nothing was rented twice.")
                lines.append("Billing starts once it is running. Stop it with:  zorvan stop 0badc0de")
                self.assertEqual(out.decode(), "".join(l + "\n" for l in lines))

    def test_like(self):
        stored_full = {
            "image": "myorg/serve:2", "command": ["python", "serve.py"], "gpu_count": 4, "gpu_model_code": "a100",
            "regions": ["eu-west"], "min_vram_gb": 40, "max_price_per_hour": "3.10",
            "connect_methods": ["ssh", "jupyter"], "wg_user_public_key": "OLDWG", "ssh_public_key": "ssh-ed25519 OLD",
            "restore_snapshot_id": "snap_old", "name": "train-llm", "tags": ["research"],
            "entrypoint": ["/bin/sh", "-c"], "memory_mb": 65536, "disk_gb": 200, "idle_stop_minutes": 30,
            "spend_cap": "50", "auto_stop_snapshot": True}
        image_note = ("note: --image was given without --command. If that image's default entrypoint\n"
                      "      exits straight away the rental ends within seconds, and you are billed\n"
                      "      for it. Add e.g. --command sleep infinity to keep it alive.\n")
        cases = [
            # (stored request, notes, words after --like, first line, want changes, image note)
            (stored_full, ["Its stop time is not repeated.", "Its note is not repeated."],
             ["--gpu", "2", "--tag", "eval", "--name", "off"],
             "Launching like 3f2a9c1e: 4 GPU(s), myorg/serve:2",
             dict({k: v for k, v in stored_full.items()
                   if k not in ("wg_user_public_key", "ssh_public_key", "restore_snapshot_id", "name")},
                  gpu_count=2, tags=["research", "eval"]), False),
            ({"gpu_count": 0}, [], [], f"Launching like 3f2a9c1e: 1 GPU(s), {kit.DEFAULT_IMAGE}", {}, False),
            ({"image": "myorg/bare:1", "gpu_count": 2}, [], [],
             "Launching like 3f2a9c1e: 2 GPU(s), myorg/bare:1", {"image": "myorg/bare:1", "gpu_count": 2}, True),
            ({"image": "myorg/bare:1"}, [], ["--image", kit.DEFAULT_IMAGE],
             "Launching like 3f2a9c1e: 1 GPU(s), myorg/bare:1", {}, False),
        ]
        self.cli.run(["launch"])  # makes the keys, and their note, first
        for stored, notes, words, line, changes, note in cases:
            with self.subTest(line=line, words=words):
                self.sb.update_state(launch_again={RUNNING_ID: {"request": stored, "not_repeated": notes}})
                self.sb.clear()
                rc, out, err = self.cli.run(["launch", "--like", "train-llm", *words])
                self.assertEqual(rc, 0, err)
                self.assertEqual(len(kit.gets(self.sb, f"{INSTANCES}/{RUNNING_ID}/launch-again")), 1)
                self.assertEqual(out.decode().splitlines()[0], line)
                self.assertEqual(err.decode(), "".join(f"note: {n}\n" for n in notes) + (image_note if note else ""))
                body = kit.posts(self.sb, INSTANCES)[0]["json"]
                self.assertEqual(body, kit.base_request(self.cli, **changes))

    def test_preset_and_presets_launch_send_the_same(self):
        bodies, outs = [], []
        for words in (["launch", "--preset", "TRAIN", "--gpu", "2"], ["presets", "launch", "TRAIN", "--gpu", "2"]):
            self.sb.clear()
            rc, out, err = self.cli.run(words)
            self.assertEqual(rc, 0, err)
            short = self.launched_id()[:8]
            outs.append(out.decode().replace(short, "<id>"))
            bodies.append(kit.posts(self.sb, INSTANCES)[0]["json"])
        self.assertEqual(bodies[0], bodies[1])
        self.assertEqual(outs[0], outs[1])
        self.assertEqual(outs[0], "Launching train: 8 GPU(s), myorg/trainer:1\n"
                                  "Rented <id> on 1x H100 80GB (us-east) at 2.49 USD/hr\n"
                                  "Billing starts once it is running. Stop it with:  zorvan stop <id>\n")
        self.assertEqual(bodies[0], kit.base_request(self.cli, image="myorg/trainer:1", gpu_count=2,
                                                     gpu_model_code="h100", command=["python", "train.py"]))

    def test_at(self):
        # Tomorrow at 09:00 in the test's zone: between 9 and 33 hours ahead.
        start = (datetime.datetime.now(kit.EAST) + datetime.timedelta(days=1)).replace(
            hour=9, minute=0, second=0, microsecond=0)
        for words in ([start.strftime("%Y-%m-%dT%H:%M")], [start.strftime("%Y-%m-%d %H:%M")], [kit.zulu(start)]):
            with self.subTest(at=words[0]):
                self.sb.clear()
                rc, out, err = self.cli.run(["launch", "--at", *words, "--card", "H100"])
                self.assertEqual(rc, 0, err)
                sent = kit.posts(self.sb, SCHEDULED)
                self.assertEqual(len(sent), 1)
                self.assertTrue(sent[0]["headers"].get("Idempotency-Key"))
                self.assertEqual(kit.ordered_keys(sent[0]["body"]), ["request", "start_at"])
                self.assertEqual(sent[0]["json"]["start_at"], kit.zulu(start))
                self.assertEqual(sent[0]["json"]["request"], kit.base_request(self.cli, gpu_model_code="h100"))
                sid = self.sb.state()["scheduled"][-1]["id"][:8]
                self.assertEqual(out.decode(),
                                 f"Scheduled {sid} for {kit.shown(start)}. Nothing is held until it starts.\n"
                                 f"See it with:  zorvan scheduled    Cancel it with:  zorvan scheduled cancel {sid}\n")
                self.assertEqual(kit.posts(self.sb, INSTANCES), [])

    def test_at_is_found_after_command(self):
        start = (datetime.datetime.now(kit.EAST) + datetime.timedelta(days=2)).replace(second=0, microsecond=0)
        at = start.strftime("%Y-%m-%dT%H:%M")
        rc, out, err = self.cli.run(["launch", "--command", "sleep", "--at", at])
        self.assertEqual(rc, 0, err)
        sent = kit.posts(self.sb, SCHEDULED)[0]["json"]
        self.assertEqual(sent["request"]["command"], ["sleep", "--at", at])
        self.assertEqual(sent["start_at"], kit.zulu(start))

    def test_when_cheaper(self):
        before = datetime.datetime.now(datetime.timezone.utc)
        rc, out, err = self.cli.run(["launch", "--when-cheaper", "3d", "--max-price", "2.5"])
        after = datetime.datetime.now(datetime.timezone.utc)
        self.assertEqual(rc, 0, err)
        sent = kit.posts(self.sb, SCHEDULED)
        self.assertEqual(len(sent), 1)
        self.assertEqual(kit.ordered_keys(sent[0]["body"]), ["request", "wait_until"])
        until = kit.utc(sent[0]["json"]["wait_until"])
        self.assertRegex(sent[0]["json"]["wait_until"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertTrue(before + datetime.timedelta(days=3, seconds=-1) <= until
                        <= after + datetime.timedelta(days=3), until)
        self.assertEqual(sent[0]["json"]["request"], kit.base_request(self.cli, max_price_per_hour="2.5"))
        sid = self.sb.state()["scheduled"][-1]["id"][:8]
        self.assertEqual(out.decode(),
                         f"Waiting for a card at or under 2.5 USD/hr until {kit.shown(until)}. "
                         "Nothing is held until it starts.\n"
                         f"See it with:  zorvan scheduled    Cancel it with:  zorvan scheduled cancel {sid}\n")

    def test_when_cheaper_takes_a_stored_price(self):
        self.sb.update_state(launch_again={RUNNING_ID: {"request": {"max_price_per_hour": "$3"}}})
        rc, out, err = self.cli.run(["launch", "--like", RUNNING_ID, "--when-cheaper", "24h"])
        self.assertEqual(rc, 0, err)
        self.assertIn("Waiting for a card at or under $3 USD/hr until ", out.decode())
        self.assertEqual(kit.posts(self.sb, SCHEDULED)[0]["json"]["request"]["max_price_per_hour"], "$3")

    def test_checks_come_after_the_keys(self):
        at = (datetime.datetime.now(kit.EAST) + datetime.timedelta(days=1)).strftime("%Y-%m-%dT%H:%M")
        cases = [
            (["--at", at, "--ssh"], "--ssh needs the rental now; leave it off with --at and connect once it starts"),
            (["--when-cheaper", "3d", "--ssh", "--at", at],
             "--ssh needs the rental now; leave it off with --when-cheaper and connect once it starts"),
            (["--when-cheaper", "3d", "--at", at, "--max-price", "2"], "use --at or --when-cheaper, not both"),
            (["--when-cheaper", "3d"], "--when-cheaper needs --max-price: it is the price to wait for"),
            (["--when-cheaper", "3d", "--max-price", ""],
             "--when-cheaper needs --max-price: it is the price to wait for"),
            (["--when-cheaper", "9m", "--max-price", "2"],
             "--when-cheaper needs at least 10m, so there is time to try more than once"),
            (["--at", "2026-10-08"],
             '"2026-10-08" is not a time: use 2026-10-08T09:00 (your time) or 2026-10-08T07:00:00Z'),
            (["--at", "2020-01-01T00:00:00Z"],
             "--at must be at least 2 minutes from now; to start sooner, leave it off"),
        ]
        for words, message in cases:
            with self.subTest(words=words):
                cli = CLI(self, sandbox=self.sb, TZ=kit.TZ)
                self.sb.clear()
                rc, out, err = cli.run(["launch", *words])
                self.assertEqual(rc, 1)
                key_path = os.path.join(cli.config_dir, "ssh_ed25519")
                self.assertEqual(err.decode(), f"No SSH key in ~/.ssh, so Zorvan made one for its rentals: {key_path}\n"
                                               f"error: {message}\n")
                self.assertEqual(out, b"")
                for name in ("wg.key", "ssh_ed25519"):
                    self.assertTrue(os.path.exists(os.path.join(cli.config_dir, name)), name)
                self.assertEqual(self.sb.requests(), [])

    def test_flags_are_checked_before_sign_in(self):
        cli = CLI(self, sandbox=self.sb, key=None, TZ=kit.TZ)
        rc, _, err = cli.run(["launch", "--gpu", "0"])
        self.assertEqual((rc, err), (1, b"error: --gpu is how many cards, at least 1, not 0\n"))
        rc, _, err = cli.run(["launch", "--gpu", "2"])
        self.assertEqual(rc, 1)
        self.assertTrue(err.startswith(b"error: not signed in"), err)
        self.assertFalse(os.path.exists(os.path.join(cli.config_dir, "wg.key")))
        self.assertEqual(self.sb.requests(), [])

    def test_like_and_preset(self):
        rc, out, err = self.cli.run(["launch", "--like", "train-llm", "--preset", "train"])
        self.assertEqual(rc, 1)
        self.assertTrue(err.endswith(b"error: use --like or --preset, not both\n"), err)
        self.assertEqual(len(kit.gets(self.sb, f"{INSTANCES}/{RUNNING_ID}/launch-again")), 1)
        self.assertTrue(out.startswith(b"Launching like 3f2a9c1e: "), out)

        self.sb.clear()
        rc, out, err = self.cli.run(["launch", "--preset", "train", "--like"])
        self.assertEqual((rc, out, err), (1, b"", b"error: use --like or --preset, not both\n"))
        self.assertEqual(self.sb.requests(), [])

    def test_like_needs_a_value(self):
        rc, out, err = self.cli.run(["launch", "--gpu", "2", "--like"])
        self.assertEqual((rc, out, err), (1, b"", b"error: --like needs a value\n"))
        self.assertEqual(self.sb.requests(), [])

        # A flag after --like is taken as the rental, and finding it fails
        # before the flags are checked.
        rc, out, err = self.cli.run(["launch", "--like", "--gpu", "2"])
        self.assertEqual((rc, out), (1, b""))
        self.assertEqual(err.count(b"\n"), 1)
        self.assertTrue(err.startswith(b"error: ") and b"--gpu" in err, err)
        self.assertNotIn(b"needs a value", err)
        self.assertEqual([r for r in self.sb.requests() if r["path"] != INSTANCES or r["method"] != "GET"], [])

    def test_preset_name_errors(self):
        self.sb.update_state(presets=[{"id": "p1", "name": "Llama FT", "request": {}},
                                      {"id": "p2", "name": "llama-ft-2", "request": {}}])
        for name, message in [("llama", '"llama" matches 2 saved launches; use more of the name'),
                              ("mistral", 'no saved launch called "mistral": save one from Launch in the console')]:
            with self.subTest(name=name):
                self.sb.clear()
                rc, out, err = self.cli.run(["launch", "--preset", name])
                self.assertEqual((rc, out, err), (1, b"", f"error: {message}\n".encode()))
                self.assertEqual(kit.posts(self.sb, INSTANCES), [])


if __name__ == "__main__":
    unittest.main()
