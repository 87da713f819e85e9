"""Launching: rent now, launch again, saved launches, scheduled launches and
saved disks.

State members this module keeps (each created empty when the seed has none):
  presets    list of {"id", "name", "request"}
  scheduled  list of scheduled launches as the control plane sends them
  snapshots  list of {"id", "instance_id", "state", "created_at", ...}
  launch_again  {instance id: {"request": ..., "not_repeated": [...]}}
  idempotency   {key: the first answer} for both launch requests
  offer      the offer a launch takes: {"name", "region_code", "price_per_hour"}
A launch adds its rental to state["instances"] in the "requested" state.
"""

import copy
import datetime
import uuid

from support.sandbox import NO_BODY, error

DEFAULT_OFFER = {"name": "1x H100 80GB", "region_code": "us-east", "price_per_hour": "2.49"}


def _now():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).strftime("%Y-%m-%dT%H:%M:%SZ")


def seed(state, name):
    state.setdefault("instances", [])
    state.setdefault("presets", [])
    state.setdefault("scheduled", [])
    state.setdefault("snapshots", [])
    state.setdefault("launch_again", {})
    state.setdefault("idempotency", {})
    state.setdefault("offer", dict(DEFAULT_OFFER))
    if name == "empty" or state["presets"]:
        return
    state["presets"] = [
        {"id": "pre-train", "name": "train",
         "request": {"image": "myorg/trainer:1", "gpu_count": 8, "gpu_model_code": "h100",
                     "command": ["python", "train.py"], "connect_methods": ["ssh"],
                     "wg_user_public_key": ""}},
    ]


def _keyed(req, state, make):
    """Answers a repeated Idempotency-Key with the first answer, marked replayed."""
    key = req.header("Idempotency-Key")
    if not key:
        return error(400, "an Idempotency-Key header is required")
    seen = state["idempotency"].get(key)
    if seen is not None:
        again = copy.deepcopy(seen)
        again["replayed"] = True
        return 200, again
    status, body = make()
    if status == 200:
        state["idempotency"][key] = copy.deepcopy(body)
    return status, body


def register(router):
    @router.post("/v1/me/instances")
    def launch(req, state):
        body = req.json
        if not isinstance(body, dict):
            return error(400, "the body must be a launch request")
        if not body.get("wg_user_public_key"):
            return error(400, "wg_user_public_key is required")

        def make():
            iid = str(uuid.uuid4())
            offer = dict(state.get("offer") or DEFAULT_OFFER)
            inst = {"id": iid, "state": "requested", "image": body.get("image", ""),
                    "host_id": "", "agreed_price_per_hour": offer["price_per_hour"],
                    "created_at": _now(), "auto_stop_snapshot": bool(body.get("auto_stop_snapshot"))}
            if body.get("name"):
                inst["name"] = body["name"]
            state["instances"].append(inst)
            stored = copy.deepcopy(body)
            state["launch_again"][iid] = {"request": stored, "not_repeated": []}
            return 200, {"instance": inst, "chosen": offer, "replayed": False}

        return _keyed(req, state, make)

    @router.get("/v1/me/instances/{id}/launch-again")
    def launch_again(req, state):
        iid = req.params["id"]
        found = state["launch_again"].get(iid)
        if found is None:
            # A rental the sandbox did not launch itself: what its record says.
            inst = next((i for i in state["instances"] if i.get("id") == iid), None)
            if inst is None:
                return error(404, "no rental " + iid)
            found = {"request": {"image": inst.get("image", ""), "gpu_count": 1, "connect_methods": ["ssh"],
                                 "wg_user_public_key": ""}, "not_repeated": []}
        return 200, {"instance_id": iid, "request": found.get("request", {}),
                     "not_repeated": found.get("not_repeated", [])}

    @router.get("/v1/me/launch-presets")
    def presets(req, state):
        return 200, state["presets"]

    @router.delete("/v1/me/launch-presets/{id}")
    def remove_preset(req, state):
        pid = req.params["id"]
        kept = [p for p in state["presets"] if p.get("id") != pid]
        if len(kept) == len(state["presets"]):
            return error(404, "no saved launch " + pid)
        state["presets"] = kept
        return 204, NO_BODY

    @router.post("/v1/me/scheduled-launches")
    def schedule(req, state):
        body = req.json
        if not isinstance(body, dict) or not isinstance(body.get("request"), dict):
            return error(400, "the body must hold a launch request")
        if ("start_at" in body) == ("wait_until" in body):
            return error(400, "give start_at or wait_until")

        def make():
            item = {"id": str(uuid.uuid4()), "state": "pending", "request": body["request"], "attempts": 0}
            if "start_at" in body:
                item["start_at"] = body["start_at"]
            else:
                item["start_at"] = _now()
                item["wait_until"] = body["wait_until"]
            state["scheduled"].append(item)
            return 200, item

        return _keyed(req, state, make)

    @router.get("/v1/me/scheduled-launches")
    def scheduled(req, state):
        return 200, state["scheduled"]

    @router.delete("/v1/me/scheduled-launches/{id}")
    def cancel(req, state):
        sid = req.params["id"]
        for item in state["scheduled"]:
            if item.get("id") == sid:
                if item.get("state") != "pending":
                    return error(409, "only a waiting launch can be cancelled")
                item["state"] = "cancelled"
                return 200, item
        return error(404, "no scheduled launch " + sid)

    @router.get("/v1/me/snapshots")
    def snapshots(req, state):
        return 200, state["snapshots"]
