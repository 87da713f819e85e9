"""Routes that change one rental or the account's stop defaults: stop, the
settings PATCH (name, note, tags, automatic stops) and stop-defaults.

The PATCH accepts only the members a client may change, each of its own
kind, and answers 422 otherwise, as the control plane does; the state then
holds what a later GET /v1/me/instances shows.
"""

import datetime
import re

from support.sandbox import error

_ALIVE = ("requested", "matched", "starting", "running")
_TAG = re.compile(r"^[a-z0-9][a-z0-9._-]{0,31}$")


def _find(state, rental_id):
    return next((i for i in state["instances"] if i["id"] == rental_id), None)


def _is_money(v):
    if not isinstance(v, str):
        return False
    try:
        return float(v) > 0
    except ValueError:
        return False


def _is_time(v):
    if not isinstance(v, str):
        return False
    try:
        datetime.datetime.fromisoformat(v.replace("Z", "+00:00"))
        return True
    except ValueError:
        return False


# Member -> check of a non-null value.
_SETTINGS = {
    "name": lambda v: isinstance(v, str) and 0 < len(v) <= 64,
    "note": lambda v: isinstance(v, str) and 0 < len(v) <= 2000,
    "tags": lambda v: isinstance(v, list) and len(v) <= 8 and all(isinstance(t, str) and _TAG.match(t) for t in v),
    "stop_at": _is_time,
    "idle_stop_minutes": lambda v: isinstance(v, int) and not isinstance(v, bool) and 5 <= v <= 1440,
    "spend_cap": _is_money,
    "auto_stop_snapshot": lambda v: isinstance(v, bool),
}

_DEFAULTS = ("idle_stop_minutes", "spend_cap", "auto_stop_snapshot")


def _check(body, allowed):
    if not isinstance(body, dict) or not body:
        return "the body must be an object with at least one setting"
    for key, value in body.items():
        if key not in allowed:
            return f"{key} cannot be changed here"
        if value is None:
            if key in ("tags", "auto_stop_snapshot"):
                return f"{key} cannot be null"
            continue
        if not _SETTINGS[key](value):
            return f"{key} is not valid"
    return None


def register(router):
    @router.post("/v1/me/instances/{id}/stop")
    def stop(req, state):
        inst = _find(state, req.params["id"])
        if inst is None:
            return error(404, "not found")
        if inst["state"] not in _ALIVE and inst["state"] != "stopping":
            return error(409, f"rental is {inst['state']}")
        inst["state"] = "stopping"
        return 200, inst

    @router.patch("/v1/me/instances/{id}")
    def change(req, state):
        inst = _find(state, req.params["id"])
        if inst is None:
            return error(404, "not found")
        problem = _check(req.json, _SETTINGS)
        if problem:
            return error(422, problem)
        for key, value in req.json.items():
            inst[key] = value
        return 200, inst

    @router.get("/v1/me/stop-defaults")
    def defaults(req, state):
        return 200, state["stop_defaults"]

    @router.put("/v1/me/stop-defaults")
    def set_defaults(req, state):
        problem = _check(req.json, _DEFAULTS)
        if problem:
            return error(422, problem)
        state["stop_defaults"].update(req.json)
        return 200, state["stop_defaults"]
