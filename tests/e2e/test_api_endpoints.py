"""Every endpoint method of the control-plane client against the sandbox:
the request it makes (method, path, query, headers, body) and the answer it
decodes."""

import datetime
import json
import re
import tempfile
import unittest

from support.api_driver import Driver, error_text
from support.cli import SandboxCase
from support.routes.seed import DEFAULT_KEY

RID = "3f2a9c1e-7b4d-4e8a-9c61-0d5e2f8a7b10"
KEY_RE = re.compile(r"^cli-[0-9a-f]{32}$")


def unix(*args):
    return int(datetime.datetime(*args, tzinfo=datetime.timezone.utc).timestamp())


INSTANCE = {"id": RID, "state": "running", "image": "img", "host_id": "h1", "created_at": "2026-12-16T08:02:11Z",
            "agreed_price_per_hour": "2.49", "stop_at": None, "name": None, "auto_stop_snapshot": True}
REQUEST = {"image": "img", "gpu_count": 1, "gpu_model_code": "h100", "connect_methods": ["ssh"],
           "wg_user_public_key": "wgpub=", "ssh_public_key": "ssh-ed25519 AAAA x", "name": "a<b>&c"}
REQUEST_OUT = ('{"image":"img","gpu_count":1,"gpu_model_code":"h100","connect_methods":["ssh"],'
               '"wg_user_public_key":"wgpub=","ssh_public_key":"ssh-ed25519 AAAA x","name":"a\\u003cb\\u003e\\u0026c"}')
SCHEDULED = {"id": "sch/1", "start_at": "2026-10-08T09:00:00Z", "state": "pending",
             "request": {"name": "job", "gpu_count": 2}, "attempts": 0}
RUN = {"id": "run:1", "workflow_name": "wf", "state": "waiting", "spent": "1.20", "created_at": "2026-12-01T00:00:00Z",
       "steps": [{"key": "step/a", "kind": "approval", "state": "awaiting_approval", "spent": "0", "shards": []}]}
STOP_DEFAULTS = {"idle_stop_minutes": 30, "spend_cap": None, "auto_stop_snapshot": True, "low_credit_warn_minutes": 90}
SSH_KEY = {"id": "k1", "name": "laptop", "public_key": "ssh-ed25519 AAAA x", "fingerprint": "SHA256:x", "key_type": "ssh-ed25519"}
ALERT = {"id": "al1", "gpu_model_code": "h100", "display_name": "H100", "region_code": None,
         "max_price_per_hour": "2.00", "matching": 3, "cheapest": "1.80"}
BUDGET = {"tag": "team a/b", "monthly_limit": "100.00", "spent_this_period": "12.00"}

# name, driver arguments, method, path with query, body sent (None: no body),
# keyed, the answer, what the decoded result must hold (a subset; for a list
# the subset of its first element), or None when the method prints nothing.
CASES = [
    ("Me", [], "GET", "/v1/me", None, False,
     {"account_id": "a1", "name": "Mira", "balance": "42.17", "email": "x"}, {"name": "Mira", "balance": "42.17"}),
    ("Instances", [], "GET", "/v1/me/instances", None, False, [INSTANCE],
     {"id": RID, "name": None, "stop_at": None, "auto_stop_snapshot": True}),
    ("Stop", [RID], "POST", f"/v1/me/instances/{RID}/stop", "{}", False, dict(INSTANCE, state="stopping"),
     {"state": "stopping"}),
    ("SetStops", [RID, '{"tags":[],"name":null,"idle_stop_minutes":45,"note":"a&b"}'], "PATCH",
     f"/v1/me/instances/{RID}", '{"idle_stop_minutes":45,"name":null,"note":"a\\u0026b","tags":[]}', False,
     dict(INSTANCE, idle_stop_minutes=45), {"idle_stop_minutes": 45}),
    ("Connect", [RID], "GET", f"/v1/me/instances/{RID}/connect", None, False,
     {"instance_id": RID, "state": "running", "ready": True,
      "tunnel": {"renter_address": "10.8.0.2/32", "server_public_key": "k=", "endpoint": "198.51.100.1:51820",
                 "allowed_ips": "10.8.0.0/24", "keepalive_seconds": 25},
      "ssh": {"host": "10.8.0.1", "port": 22, "user": "ubuntu"}, "detail": None},
     {"ready": True, "ssh": {"host": "10.8.0.1", "port": 22, "user": "ubuntu"}, "detail": None}),
    ("Telemetry", [RID, 1000], "GET", f"/v1/me/instances/{RID}/telemetry?limit=1000", None, False,
     [{"sampled_at": "2026-12-16T08:00:00Z", "device_index": 0, "gpu_util": "0.05"}], {"gpu_util": "0.05"}),
    ("Snapshots", [], "GET", "/v1/me/snapshots", None, False,
     [{"id": "s1", "state": "ready", "size_bytes": 1024, "created_at": "2026-12-01T00:00:00Z"}],
     {"id": "s1", "size_bytes": 1024, "instance_id": None}),
    ("Launch", [json.dumps(REQUEST)], "POST", "/v1/me/instances", REQUEST_OUT, True,
     {"instance": INSTANCE, "chosen": {"name": "offer", "region_code": "eu", "price_per_hour": "2.49"}, "replayed": False},
     {"chosen": {"name": "offer", "region_code": "eu", "price_per_hour": "2.49"}, "replayed": False}),
    ("LaunchAgain", [RID], "GET", f"/v1/me/instances/{RID}/launch-again", None, False,
     {"instance_id": RID, "request": dict(REQUEST, entrypoint=["/e"], memory_mb=512, disk_gb=20),
      "not_repeated": ["the disk"]},
     {"not_repeated": ["the disk"], "request": dict(REQUEST, entrypoint=["/e"], memory_mb=512, disk_gb=20)}),
    ("ScheduleLaunch", ["2026-10-08T09:00:00Z", json.dumps(REQUEST)], "POST", "/v1/me/scheduled-launches",
     '{"request":' + REQUEST_OUT + ',"start_at":"2026-10-08T09:00:00Z"}', True, SCHEDULED,
     {"id": "sch/1", "request": {"name": "job", "gpu_count": 2}}),
    ("WaitForPrice", ["2026-10-09T00:00:00Z", json.dumps(REQUEST)], "POST", "/v1/me/scheduled-launches",
     '{"request":' + REQUEST_OUT + ',"wait_until":"2026-10-09T00:00:00Z"}', True,
     dict(SCHEDULED, wait_until="2026-10-09T00:00:00Z"), {"wait_until": "2026-10-09T00:00:00Z"}),
    ("ScheduledLaunches", [], "GET", "/v1/me/scheduled-launches", None, False, [SCHEDULED], {"state": "pending"}),
    ("CancelScheduledLaunch", ["sch/1"], "DELETE", "/v1/me/scheduled-launches/sch%2F1", "null", False,
     dict(SCHEDULED, state="cancelled"), {"state": "cancelled"}),
    ("LaunchPresets", [], "GET", "/v1/me/launch-presets", None, False,
     [{"id": "p1", "name": "big", "request": REQUEST}], {"id": "p1", "name": "big"}),
    ("RemoveLaunchPreset", ["p1"], "DELETE", "/v1/me/launch-presets/p1", "null", False, "anything", None),
    ("StopDefaults", [], "GET", "/v1/me/stop-defaults", None, False, STOP_DEFAULTS,
     {"idle_stop_minutes": 30, "spend_cap": None, "low_credit_warn_minutes": 90}),
    ("SetStopDefaults", ['{"spend_cap":null,"idle_stop_minutes":60}'], "PUT", "/v1/me/stop-defaults",
     '{"idle_stop_minutes":60,"spend_cap":null}', False, dict(STOP_DEFAULTS, idle_stop_minutes=60),
     {"idle_stop_minutes": 60}),
    ("SSHKeys", [], "GET", "/v1/me/ssh-keys", None, False, [SSH_KEY], {"fingerprint": "SHA256:x"}),
    ("AddSSHKey", ["laptop", "ssh-ed25519 AAAA x"], "POST", "/v1/me/ssh-keys",
     '{"name":"laptop","public_key":"ssh-ed25519 AAAA x"}', False, SSH_KEY, {"id": "k1"}),
    ("RemoveSSHKey", ["k1"], "DELETE", "/v1/me/ssh-keys/k1", "null", False, SSH_KEY, {"id": "k1"}),
    ("SpendLimit", [], "GET", "/v1/me/spend-limit", None, False,
     {"limit": None, "period_spent": "3.00", "period": "month", "period_start": "2026-12-01T00:00:00Z"},
     {"limit": None, "period_spent": "3.00"}),
    ("SpendByRental", [], "GET", "/v1/me/spend/by-rental?limit=500", None, False,
     {"rentals": [{"instance_id": RID, "amount": "1.25"}], "total": "1.25"}, {"instance_id": RID, "amount": "1.25"}),
    ("SpendByRentalSince", [unix(2026, 12, 1)], "GET",
     "/v1/me/spend/by-rental?limit=500&since=2026-12-01T00%3A00%3A00Z", None, False,
     {"rentals": [{"instance_id": RID, "amount": "1.25"}]}, {"amount": "1.25"}),
    ("SpendByTag", [unix(2026, 8, 31, 22)], "GET", "/v1/me/spend/by-tag?since=2026-08-31T22%3A00%3A00Z", None, False,
     {"tags": [{"tag": "a", "amount": "1.00", "rentals": 2}], "total": "3.00", "untagged": "2.00"},
     {"total": "3.00", "untagged": "2.00", "tags": [{"tag": "a", "amount": "1.00", "rentals": 2}]}),
    ("SpendByMember", [unix(2026, 12, 1)], "GET", "/v1/me/spend/by-member?since=2026-12-01T00%3A00%3A00Z", None,
     False, {"members": [{"user_id": "u1", "amount": "1.00", "rentals": 1, "is_you": True}], "total": "1.00",
             "unattributed": "0.00"}, {"unattributed": "0.00"}),
    ("SpendDaily", [14], "GET", "/v1/me/spend/daily?days=14", None, False,
     {"days": [{"date": "2026-12-01", "spent": "1.00", "seconds": 3600}], "total": "1.00"}, {"total": "1.00"}),
    ("Statement", ["2026-11"], "GET", "/v1/me/statement?month=2026-11", None, False,
     {"month": "2026-11", "opening_balance": "10.00", "closing_balance": "5.00",
      "by_kind": {"charge": "-5.00"}, "by_rental": [{"instance_id": RID, "amount": "-5.00"}]},
     {"by_kind": {"charge": "-5.00"}, "by_rental": [{"instance_id": RID, "name": None, "amount": "-5.00"}]}),
    ("TagBudgets", [], "GET", "/v1/me/tag-budgets", None, False, [BUDGET], {"tag": "team a/b"}),
    ("SetTagBudget", ["team a/b", "100.00"], "PUT", "/v1/me/tag-budgets/team%20a%2Fb",
     '{"monthly_limit":"100.00"}', False, BUDGET, {"monthly_limit": "100.00"}),
    ("RemoveTagBudget", ["team a/b"], "DELETE", "/v1/me/tag-budgets/team%20a%2Fb", "null", False, None, None),
    ("PriceAlerts", [], "GET", "/v1/me/price-alerts", None, False, [ALERT], {"matching": 3, "region_code": None}),
    ("AddPriceAlert", ['{"max_price_per_hour":"2.00","gpu_model_code":"h100","region_code":"eu"}'], "POST",
     "/v1/me/price-alerts", '{"gpu_model_code":"h100","max_price_per_hour":"2.00","region_code":"eu"}', False,
     ALERT, {"id": "al1"}),
    ("RemovePriceAlert", ["al1"], "DELETE", "/v1/me/price-alerts/al1", "null", False, ALERT, {"id": "al1"}),
    ("Hosts", [], "GET", "/v1/me/hosts", None, False,
     [{"host_id": "m1", "name": "rig", "status": "online", "live_instances": 1, "earned": "9.00",
       "listing": {"active": None, "floor_price_per_hour": "1.00"}}],
     {"status": "online", "listing": {"active": None, "floor_price_per_hour": "1.00", "paused_until": None}}),
    ("PauseHost", ["m1"], "PUT", "/v1/me/hosts/m1/pause", '{"until":null}', False,
     {"active": True, "paused_until": None}, {"active": True, "paused_until": None}),
    ("PauseHostUntil", ["m1", unix(2026, 12, 24, 18)], "PUT", "/v1/me/hosts/m1/pause",
     '{"until":"2026-12-24T18:00:00Z"}', False, {"active": False, "paused_until": "2026-12-24T18:00:00Z"},
     {"active": False, "paused_until": "2026-12-24T18:00:00Z"}),
    ("Workflows", [], "GET", "/v1/me/workflows", None, False,
     [{"id": "wf 1", "name": "train", "steps": 3, "updated_at": "2026-12-01T00:00:00Z", "last_run": None}],
     {"steps": 3, "last_run": None}),
    ("StartRun", ["wf 1", ""], "POST", "/v1/me/workflows/wf%201/runs", "{}", False, RUN, {"id": "run:1"}),
    ("StartRun", ["wf 1", "25"], "POST", "/v1/me/workflows/wf%201/runs", '{"spend_cap":"25"}', False, RUN,
     {"spent": "1.20"}),
    ("WorkflowRuns", [], "GET", "/v1/me/workflow-runs", None, False,
     [{k: v for k, v in RUN.items() if k != "steps"}], {"workflow_name": "wf"}),
    ("WorkflowRun", ["run:1"], "GET", "/v1/me/workflow-runs/run:1", None, False, RUN,
     {"id": "run:1", "steps": [{"key": "step/a", "name": None, "kind": "approval", "shard_count": 0, "card": None,
                                "state": "awaiting_approval", "reused": False, "failure": None, "spent": "0",
                                "shards": None}]}),
    ("ApproveRunStep", ["run:1", "step/a"], "POST", "/v1/me/workflow-runs/run:1/steps/step%2Fa/approve", "{}", False,
     RUN, {"state": "waiting"}),
    ("StopRun", ["run:1"], "POST", "/v1/me/workflow-runs/run:1/cancel", "{}", False, dict(RUN, state="cancelled"),
     {"state": "cancelled"}),
    ("ResumeRun", ["run:1"], "POST", "/v1/me/workflow-runs/run:1/resume", "{}", False, RUN, {"state": "waiting"}),
    ("Webhooks", [], "GET", "/v1/me/webhooks", None, False,
     [{"id": "wh1", "url": "https://hooks.example/x", "events": ["rental.stopped"], "active": True}],
     {"events": ["rental.stopped"], "last_error": None}),
    ("WebhookDeliveries", ["wh1"], "GET", "/v1/me/webhooks/wh1/deliveries", None, False,
     [{"id": 7, "event_type": "rental.stopped", "attempts": 2, "created_at": "2026-12-01T00:00:00Z", "last_status": 500}],
     {"id": 7, "last_status": 500}),
    ("AuditFor", [RID], "GET", f"/v1/me/audit?limit=100&target={RID}", None, False,
     [{"id": 1, "action": "rental.changed", "target": RID, "meta": {"name": "x", "idle_stop_minutes": 30},
       "created_at": "2026-12-01T00:00:00Z", "is_you": True}],
     {"action": "rental.changed", "meta": {"idle_stop_minutes": 30, "name": "x"}}),
]


def subset(test, got, want, where):
    if isinstance(want, dict):
        test.assertIsInstance(got, dict, where)
        for k, v in want.items():
            test.assertIn(k, got, where)
            subset(test, got[k], v, f"{where}.{k}")
    elif isinstance(want, list) and want and isinstance(want[0], dict):
        test.assertEqual(len(got), len(want), where)
        for i, (g, w) in enumerate(zip(got, want)):
            subset(test, g, w, f"{where}[{i}]")
    else:
        test.assertEqual(got, want, where)


class EndpointTest(SandboxCase):
    def test_every_endpoint(self):
        d = Driver(self, self.sb.url)
        for name, args, method, target, body, keyed, answer, want in CASES:
            with self.subTest(method=name, args=args):
                self.sb.clear()
                if answer is None:
                    self.sb.script(method, target, status=204)
                elif isinstance(answer, str):
                    self.sb.script(method, target, status=200, body=answer)
                else:
                    self.sb.script(method, target, status=200, json=answer)
                rc, out, err = d.run(name, *args)
                self.assertEqual(rc, 0, err)
                reqs = self.sb.requests()
                self.assertEqual(len(reqs), 1)
                r = reqs[0]
                self.assertEqual(r["method"], method)
                self.assertEqual(r["path"], target)
                headers = {k.lower(): v for k, v in r["headers"].items()}
                self.assertEqual(headers.get("authorization"), "Bearer " + DEFAULT_KEY)
                self.assertNotIn("accept", headers)
                self.assertNotIn("expect", headers)
                if body is None:
                    self.assertEqual(r["body"], "")
                    self.assertNotIn("content-type", headers)
                else:
                    self.assertEqual(r["body"], body)
                    self.assertEqual(headers.get("content-type"), "application/json")
                if keyed:
                    self.assertRegex(headers.get("idempotency-key", ""), KEY_RE)
                else:
                    self.assertNotIn("idempotency-key", headers)
                if want is None:
                    self.assertEqual(out, b"")
                else:
                    got = json.loads(out)
                    subset(self, got[0] if isinstance(got, list) else got, want, name)

    def test_ledger_query_order_and_headers(self):
        d = Driver(self, self.sb.url)
        csv = b"date,kind,amount\n2026-09-01,charge,-1.00\n"
        self.sb.script("GET", "/v1/me/ledger.csv", status=200, body=csv, headers={"Content-Type": "text/csv"})
        rc, out, err = d.run("LedgerCSV", "2026-09", "earn", "entries")
        self.assertEqual(rc, 0, err)
        self.assertEqual(out, csv)
        r = self.sb.requests()[0]
        self.assertEqual(r["path"], "/v1/me/ledger.csv?detail=entries&month=2026-09&side=earn")
        headers = {k.lower() for k in r["headers"]}
        self.assertNotIn("content-type", headers)
        self.assertNotIn("idempotency-key", headers)
        # Every key is written, also with an empty value; values are query-escaped.
        self.sb.clear()
        self.sb.script("GET", "/v1/me/ledger.csv", status=200, body=b"")
        rc, out, err = d.run("LedgerCSV", "", "a b&c", "")
        self.assertEqual(rc, 0, err)
        self.assertEqual(self.sb.requests()[0]["path"], "/v1/me/ledger.csv?detail=&month=&side=a+b%26c")

    def test_base_url_prefix_slashes_and_empty_key(self):
        cases = [("/api/", "/api/v1/me"), ("/api//", "/api/v1/me"), ("", "/v1/me"), ("/", "/v1/me"),
                 ("//", "/v1/me")]
        for suffix, path in cases:
            with self.subTest(suffix=suffix):
                self.sb.clear()
                self.sb.script("GET", path, json={"name": "n"})
                rc, out, err = Driver(self, self.sb.url + suffix).run("Me")
                self.assertEqual(rc, 0, err)
                self.assertEqual(self.sb.requests()[0]["path"], path)
        # Without a key no Authorization header at all; the status request works so.
        for key in (None, ""):
            with self.subTest(key=key):
                self.sb.clear()
                self.sb.script("GET", "/status", json={"components": [], "window_days": 30})
                rc, out, err = Driver(self, self.sb.url, key=key).run("Status")
                self.assertEqual(rc, 0, err)
                self.assertEqual(json.loads(out)["window_days"], 30)
                r = self.sb.requests()[0]
                self.assertEqual(r["path"], "/status")
                self.assertNotIn("authorization", {k.lower() for k in r["headers"]})

    def test_large_body_goes_without_expect(self):
        # libcurl would announce a body this large with Expect: 100-continue.
        req = dict(REQUEST, command=["x" * 1024] * 2048)
        self.sb.script("POST", "/v1/me/instances", json={"replayed": True})
        with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
            json.dump(req, f)
            f.flush()
            rc, out, err = Driver(self, self.sb.url).run("Launch", "@" + f.name)
        self.assertEqual(rc, 0, err)
        r = self.sb.requests()[0]
        self.assertNotIn("expect", {k.lower() for k in r["headers"]})
        self.assertEqual(r["json"]["command"], req["command"])
        self.assertTrue(json.loads(out)["replayed"])

    def test_default_routes_answer_the_seeded_account(self):
        # The sandbox's own stateful routes, through the client.
        rc, out, err = Driver(self, self.sb.url).run("Me")
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out)["account_id"], "acct_5c1e9a0d7b")
        rc, out, err = Driver(self, self.sb.url, key="zorvan_wrong").run("Instances")
        self.assertEqual(rc, 1)
        self.assertEqual(error_text(err), "not signed in, or the API key is invalid — run `zorvan login`")
        self.assertIn("status: 401", err)


if __name__ == "__main__":
    unittest.main()
