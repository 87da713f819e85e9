"""The seeded account and the routes that read it: profile, rentals, spend.

Seeds:
- "default": a signed-in account with four rentals in different states:
  one running with a normal cost, one ended that cost under a cent, one
  failed that was refunded (a credit), and one starting whose price, name,
  image and cost are all missing.
- "empty": the same account with no rentals and no spend.

Every request to a route registered with auth (the default) must carry
"Authorization: Bearer <key>" with a key of state["api_keys"], else 401.
"""

import copy
import datetime

from support.sandbox import error

# The key that tests and scripts/try sign in with.
DEFAULT_KEY = "zorvan_sbx_4f9d2c7a1e8b6035"

PROFILE = {
    "account_id": "acct_5c1e9a0d7b",
    "name": "Mira Okafor",
    "email": "mira.okafor@example.com",
    "balance": "42.17",
}

RUNNING_ID = "3f2a9c1e-7b4d-4e8a-9c61-0d5e2f8a7b10"
ENDED_ID = "b81c4d27-5e3f-4a19-8d02-6c7e9f1a2b34"
FAILED_ID = "e4d09a6b-2c18-47f5-a3b9-8e1d5c6f7a02"
STARTING_ID = "71c5e8f2-9a3b-4d06-b7e1-2f4a6c8d0e95"

INSTANCES = [
    {
        "id": RUNNING_ID,
        "state": "running",
        "image": "zorvan/instance-base:latest",
        "host_id": "host-7d31",
        "agreed_price_per_hour": "2.49",
        "created_at": "2026-12-16T08:02:11.512Z",
        "started_at": "2026-12-16T08:03:40Z",
        "ended_at": None,
        "error_message": None,
        "idle_stop_minutes": 30,
        "stop_at": "2026-12-16T20:00:00Z",
        "spend_cap": "50",
        "auto_stop_snapshot": True,
        "name": "train-llm",
        "tags": ["research"],
        "note": "fine-tune run, batch 64",
    },
    {
        "id": ENDED_ID,
        "state": "ended",
        "image": "pytorch/pytorch:2.3.0-cuda12.1-cudnn8-runtime",
        "host_id": "host-a210",
        "agreed_price_per_hour": "0.39",
        "created_at": "2026-12-15T15:20:05Z",
        "started_at": "2026-12-15T16:21:00+01:00",
        "ended_at": "2026-12-15T15:21:38Z",
        "error_message": None,
        "idle_stop_minutes": None,
        "stop_at": None,
        "spend_cap": None,
        "auto_stop_snapshot": False,
        "name": "",
        "tags": [],
        "note": None,
    },
    {
        "id": FAILED_ID,
        "state": "failed",
        "image": "nvcr.io/nvidia/cuda:12.4.1-runtime-ubuntu22.04",
        "host_id": "host-0b9e",
        "agreed_price_per_hour": "1.10",
        "created_at": "2026-12-14T09:00:00Z",
        "started_at": "2026-12-14T09:01:12Z",
        "ended_at": "2026-12-14T09:05:47Z",
        "error_message": "container exited with status 1 during start-up",
        "idle_stop_minutes": None,
        "stop_at": None,
        "spend_cap": None,
        "auto_stop_snapshot": False,
        "name": "eval-sweep",
        "tags": ["research", "eval"],
        "note": None,
    },
    {
        # A rental that has not started yet: its price, image and name are
        # missing, and it has no spend.
        "id": STARTING_ID,
        "state": "starting",
        "host_id": "",
        "created_at": "2026-12-16T09:58:30Z",
        "auto_stop_snapshot": False,
    },
]

SPEND = [
    {"instance_id": RUNNING_ID, "amount": "12.4517"},
    {"instance_id": ENDED_ID, "amount": "0.0042"},
    {"instance_id": FAILED_ID, "amount": "-0.50"},
]

SNAPSHOTS = [
    {
        "id": "snap_2b7e41c9",
        "instance_id": ENDED_ID,
        "state": "ready",
        "size_bytes": 21474836480,
        "created_at": "2026-12-15T15:21:40Z",
    },
]

STOP_DEFAULTS = {
    "idle_stop_minutes": None,
    "spend_cap": None,
    "auto_stop_snapshot": False,
    "low_credit_warn_minutes": 120,
}


def base_state(name):
    """A fresh account state for the seed `name`."""
    if name not in ("default", "empty"):
        raise ValueError(f"unknown seed {name!r}")
    full = name == "default"
    return copy.deepcopy({
        "seed": name,
        "api_keys": [DEFAULT_KEY],
        "profile": PROFILE,
        "instances": INSTANCES if full else [],
        "spend": SPEND if full else [],
        "snapshots": SNAPSHOTS if full else [],
        "presets": [],
        "scheduled": [],
        "ssh_keys": [],
        "stop_defaults": STOP_DEFAULTS,
    })


def _parse_time(text):
    try:
        return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except (AttributeError, ValueError):
        return None


def register(router):
    @router.get("/v1/me")
    def me(req, state):
        return 200, state["profile"]

    @router.get("/v1/me/instances")
    def instances(req, state):
        return 200, state["instances"]

    @router.get("/v1/me/spend/by-rental")
    def spend_by_rental(req, state):
        try:
            limit = int(req.arg("limit", "100"))
        except ValueError:
            return error(400, "limit must be a number")
        since_text = req.arg("since")
        rows = state["spend"]
        if since_text is not None:
            since = _parse_time(since_text)
            if since is None:
                return error(400, "since must be an RFC 3339 time")
            # Only rentals that were alive at or after `since` cost anything.
            alive = set()
            for inst in state["instances"]:
                end = _parse_time(inst.get("ended_at") or "")
                if end is None or end >= since:
                    alive.add(inst["id"])
            rows = [r for r in rows if r["instance_id"] in alive]
        return 200, {"rentals": rows[: max(limit, 0)], "since": since_text}
