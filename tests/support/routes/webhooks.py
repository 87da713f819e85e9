"""Webhooks: the list and the deliveries of one webhook (state["deliveries"]
maps a webhook id to its deliveries, newest first)."""

import copy

from support.sandbox import error

HOOK_OK = "9f3c2b1a-4d5e-4f60-8a7b-1c2d3e4f5a6b"
HOOK_FAILING = "9f8e7d6c-5b4a-4938-8271-605f4e3d2c1b"
HOOK_OFF = "2b4d6f80-1a3c-4e5f-9071-8293a4b5c6d7"

WEBHOOKS = [
    {"id": HOOK_OK, "url": "https://hooks.example.com/zorvan", "events": ["rental.started", "rental.stopped",
                                                                          "spend.limit"],
     "active": True, "last_success_at": "2026-10-08T07:00:00Z", "last_failure_at": "2026-10-07T07:00:00Z",
     "last_error": "timeout", "created_at": "2026-09-01T10:00:00Z"},
    {"id": HOOK_FAILING, "url": "https://ci.example.org/hook", "events": ["run.finished"],
     "active": True, "last_success_at": None, "last_failure_at": "2026-10-08T06:30:00Z",
     "last_error": "connection refused", "created_at": "2026-09-02T10:00:00Z"},
    {"id": HOOK_OFF, "url": "http://old.example.net/in", "events": [],
     "active": False, "last_success_at": "2026-10-01T07:00:00Z", "last_failure_at": None,
     "last_error": None, "created_at": "2026-09-03T10:00:00Z"},
]

DELIVERIES = {
    HOOK_OK: [
        {"id": 412, "event_type": "rental.stopped", "attempts": 1, "created_at": "2026-10-08T07:00:00Z",
         "delivered_at": "2026-10-08T07:00:01Z", "failed_at": None, "next_attempt_at": None,
         "last_status": 204, "last_error": None},
        {"id": 411, "event_type": "spend.limit", "attempts": 2, "created_at": "2026-10-07T23:10:00Z",
         "delivered_at": None, "failed_at": None, "next_attempt_at": "2026-10-08T07:15:00Z",
         "last_status": None, "last_error": "timeout"},
        {"id": 410, "event_type": "rental.started", "attempts": 0, "created_at": "2026-10-07T07:00:00.25Z",
         "delivered_at": None, "failed_at": None, "next_attempt_at": "2026-10-07T07:00:05Z",
         "last_status": None, "last_error": None},
        {"id": 409, "event_type": "rental.started", "attempts": 8, "created_at": "2026-10-06T07:00:00Z",
         "delivered_at": None, "failed_at": "2026-10-07T07:00:00Z", "next_attempt_at": None,
         "last_status": 500, "last_error": ""},
    ],
    HOOK_FAILING: [],
}


def seed(state, name):
    state.setdefault("webhooks", [] if name == "empty" else copy.deepcopy(WEBHOOKS))
    state.setdefault("deliveries", {} if name == "empty" else copy.deepcopy(DELIVERIES))


def register(router):
    @router.get("/v1/me/webhooks")
    def webhooks(req, state):
        return 200, state["webhooks"]

    @router.get("/v1/me/webhooks/{id}/deliveries")
    def deliveries(req, state):
        if not any(w["id"] == req.params["id"] for w in state["webhooks"]):
            return error(404, "no such webhook")
        return 200, state["deliveries"].get(req.params["id"], [])
