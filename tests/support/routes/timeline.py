"""What a rental's story is told from, besides the rental and its spend: the
audit log and the GPU utilisation readings.

State members this module keeps (each created empty when the seed has none):
  audit      list of audit entries, newest first, each with its `target`
             (the rental id it concerns)
  telemetry  {rental id: [reading, ...]} in sample order, each reading
             {"sampled_at", "device_index", "gpu_util"}

GET /v1/me/audit takes `target` (required here) and `limit` (default 50);
GET /v1/me/instances/{id}/telemetry takes `limit` (default 100) and answers
the latest readings, 404 for a rental the account does not have.
"""

import copy

from support.routes import seed as base
from support.sandbox import error


def _entry(n, action, target, at, meta=None, is_you=False, actor_id=None, actor_email=None):
    return {"id": n, "action": action, "target": target, "meta": meta or {}, "created_at": at,
            "actor_id": actor_id, "actor_email": actor_email, "is_you": is_you}


# The running rental: launched by the signed-in user, renamed by a teammate.
AUDIT = [
    _entry(2, "rental.changed", base.RUNNING_ID, "2026-12-16T08:40:00Z", meta={"fields": ["name"]},
           actor_id="usr_2d41", actor_email="dev@example.com"),
    _entry(1, "rental.launched", base.RUNNING_ID, "2026-12-16T08:02:11Z", is_you=True, actor_id="usr_me"),
]


def _readings():
    # Two cards, one sample a minute from 08:10 to 08:29: busy until 08:14,
    # then idle for a quarter of an hour.
    out = []
    for minute in range(10, 30):
        for card in (0, 1):
            util = "0.93" if minute < 15 else "0"
            out.append({"sampled_at": f"2026-12-16T08:{minute:02d}:00Z", "device_index": card,
                        "gpu_util": util})
    return out


def seed(state, name):
    state.setdefault("audit", [])
    state.setdefault("telemetry", {})
    if name == "empty" or state["audit"]:
        return
    state["audit"] = copy.deepcopy(AUDIT)
    state["telemetry"] = {base.RUNNING_ID: _readings()}


def _limit(req, default):
    try:
        return max(int(req.arg("limit", str(default))), 0)
    except ValueError:
        return None


def register(router):
    @router.get("/v1/me/audit")
    def audit(req, state):
        limit = _limit(req, 50)
        if limit is None:
            return error(400, "limit must be a number")
        target = req.arg("target")
        if not target:
            return error(400, "target is required")
        rows = [e for e in state["audit"] if e.get("target") == target]
        return 200, rows[:limit]

    @router.get("/v1/me/instances/{id}/telemetry")
    def telemetry(req, state):
        limit = _limit(req, 100)
        if limit is None:
            return error(400, "limit must be a number")
        rental_id = req.params["id"]
        if not any(i["id"] == rental_id for i in state["instances"]):
            return error(404, "not found")
        rows = state["telemetry"].get(rental_id, [])
        return 200, rows[-limit:] if limit else []
