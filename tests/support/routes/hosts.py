"""Lent machines: the list and the pause of one machine.

PUT /v1/me/hosts/{id}/pause takes {"until": RFC 3339 time in UTC with whole
seconds, or null} and answers the machine's listing as it then stands.
"""

import copy
import re

from support.sandbox import error

HOSTS = [
    {"host_id": "h-4c2e9a71-0b3d", "name": "rig-01", "status": "ONLINE", "last_heartbeat_at": "2026-12-16T09:59:30Z",
     "rented_since": "2026-12-16T07:00:00Z", "rented_price_per_hour": "1.95", "live_instances": 2,
     "earned": "1234.5",
     "listing": {"active": True, "floor_price_per_hour": "1.5", "paused_until": None}},
    {"host_id": "h-4c7f1d20-88aa", "name": "rig-02", "status": "Online", "last_heartbeat_at": "2026-12-16T09:59:41Z",
     "rented_since": None, "rented_price_per_hour": None, "live_instances": 0, "earned": "0",
     "listing": {"active": True, "floor_price_per_hour": "2", "paused_until": "2030-01-01T08:00:00Z"}},
    {"host_id": "h-91ab55e0-7c1f", "name": "basement", "status": "offline", "last_heartbeat_at": None,
     "rented_since": None, "rented_price_per_hour": None, "live_instances": 0, "earned": "n/a",
     "listing": {"active": False, "floor_price_per_hour": None, "paused_until": None}},
    {"host_id": "h-e03b6f42-19d4", "name": "new-box", "status": "pending", "last_heartbeat_at": None,
     "rented_since": None, "rented_price_per_hour": None, "live_instances": 0, "earned": "0.004",
     "listing": {"active": None, "floor_price_per_hour": None, "paused_until": None}},
]

_UTC_SECONDS = re.compile(r"^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z$")


def seed(state, name):
    state.setdefault("hosts", [] if name == "empty" else copy.deepcopy(HOSTS))


def register(router):
    @router.get("/v1/me/hosts")
    def hosts(req, state):
        return 200, state["hosts"]

    @router.put("/v1/me/hosts/{id}/pause")
    def pause(req, state):
        host = next((h for h in state["hosts"] if h["host_id"] == req.params["id"]), None)
        if host is None:
            return error(404, "no such machine")
        body = req.json
        if not isinstance(body, dict) or set(body) != {"until"}:
            return error(422, "the body must be {\"until\": time or null}")
        until = body["until"]
        if until is not None and not (isinstance(until, str) and _UTC_SECONDS.match(until)):
            return error(422, "until must be a UTC time with whole seconds")
        host["listing"]["paused_until"] = until
        return 200, host["listing"]
