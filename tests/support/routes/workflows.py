"""Workflows and their runs: the list of workflows, starting a run, the list
of runs, one run with its steps, approving a waiting step, stopping a run and
resuming a stopped or failed one.

State members this module keeps (each created empty when the seed has none):
  workflows       list of workflow lines as the control plane sends them
                  (`last_run` is refreshed from `runs` on every answer)
  workflow_steps  {workflow id: [step, ...]}: the steps a new run starts with
  runs            list of full runs (a run line plus `steps`), newest first
  next_run        the counter behind the ids of new runs (deterministic, so
                  tests can compare whole outputs)

A started run waits at its first approval step, or runs its first step. A
stopped run's running and pending steps become "cancelled"; resuming makes a
new run in which the steps that had succeeded are marked `reused`.
"""

import copy
import datetime

from support.sandbox import error

NIGHTLY_ID = "a1b2c3d4-0e1f-4a5b-8c6d-7e8f90a1b2c3"
EVAL_ID = "a1f7e2d9-3c4b-4d5e-9f60-718293a4b5c6"
GREEK_ID = "c0d1e2f3-a4b5-4c6d-8e7f-8091a2b3c4d5"

WAITING_RUN = "5e1a9f03-7c2b-4d8e-a6f1-29b3c4d5e6f7"
FAILED_RUN = "5e7b2c18-9d3a-4e6f-b1c2-3d4e5f6a7b8c"
DONE_RUN = "9c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f"

_LINE_KEYS = ("id", "workflow_id", "workflow_name", "state", "failure", "spend_cap", "spent",
              "created_at", "ended_at")


def _step(key, name, kind, card, shards, state, spent="0", failure=None, shard_states=None, reused=False):
    shard_states = shard_states or []
    return {
        "key": key, "name": name, "kind": kind, "shard_count": shards, "card": card, "state": state,
        "reused": reused, "failure": failure, "spent": spent,
        "shards": [{"shard_index": i, "state": s, "spent": "0"} for i, s in enumerate(shard_states)],
    }


def _nightly_steps():
    return [
        _step("prep", "Prepare the data", "machine", "l4", 1, "pending"),
        _step("gate", None, "approval", None, 1, "pending"),
        _step("train", "Train", "machine", "h100", 4, "pending"),
    ]


WORKFLOWS = [
    {"id": NIGHTLY_ID, "name": "nightly build", "steps": 3, "updated_at": "2026-12-10T08:00:00Z"},
    {"id": EVAL_ID, "name": "eval sweep", "steps": 2, "updated_at": "2026-12-11T08:00:00Z"},
    {"id": GREEK_ID, "name": "\u039f\u0394\u03a5\u03a3\u03a3\u0395\u03a5\u03a3", "steps": 1,
     "updated_at": "2026-12-12T08:00:00Z"},
]

WORKFLOW_STEPS = {
    NIGHTLY_ID: _nightly_steps(),
    EVAL_ID: [
        _step("sweep", "Sweep", "machine", "a100", 3, "pending"),
        _step("report", "Report", "machine", "l4", 1, "pending"),
    ],
    GREEK_ID: [_step("voyage", None, "machine", "h100", 2, "pending")],
}

RUNS = [
    {
        "id": WAITING_RUN, "workflow_id": NIGHTLY_ID, "workflow_name": "nightly build",
        "state": "waiting", "failure": None, "spend_cap": "10", "spent": "1.2345",
        "created_at": "2026-12-16T07:30:00Z", "ended_at": None,
        "steps": [
            _step("prep", "Prepare the data", "machine", "l4", 1, "succeeded", spent="1.2345",
                  shard_states=["succeeded"]),
            _step("gate", None, "approval", None, 1, "awaiting_approval"),
            _step("train", "Train", "machine", "h100", 4, "pending"),
        ],
    },
    {
        "id": FAILED_RUN, "workflow_id": EVAL_ID, "workflow_name": "eval sweep",
        "state": "failed", "failure": "Sweep, shard 2", "spend_cap": None, "spent": "7.5",
        "created_at": "2026-12-15T21:05:00Z", "ended_at": "2026-12-15T23:00:00Z",
        "steps": [
            _step("sweep", "Sweep", "machine", "a100", 3, "failed", spent="7.5",
                  failure="out of memory", shard_states=["succeeded", "failed", "succeeded"]),
            _step("report", "Report", "machine", "l4", 1, "skipped"),
        ],
    },
    {
        "id": DONE_RUN, "workflow_id": NIGHTLY_ID, "workflow_name": "nightly build",
        "state": "succeeded", "failure": None, "spend_cap": "25", "spent": "4.2",
        "created_at": "2026-12-14T02:00:00Z", "ended_at": "2026-12-14T03:10:00Z",
        "steps": [
            _step("prep", "Prepare the data", "machine", "l4", 1, "succeeded", spent="0.7",
                  shard_states=["succeeded"]),
            _step("gate", None, "approval", None, 1, "succeeded"),
            _step("train", "Train", "machine", "h100", 4, "succeeded", spent="3.5",
                  shard_states=["succeeded"] * 4),
        ],
    },
]


def seed(state, name):
    state.setdefault("workflows", [])
    state.setdefault("workflow_steps", {})
    state.setdefault("runs", [])
    state.setdefault("next_run", 1)
    if name == "empty" or state["workflows"]:
        return
    state["workflows"] = copy.deepcopy(WORKFLOWS)
    state["workflow_steps"] = copy.deepcopy(WORKFLOW_STEPS)
    state["runs"] = copy.deepcopy(RUNS)


def _now():
    return datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0).strftime("%Y-%m-%dT%H:%M:%SZ")


def _line(run):
    return {k: run.get(k) for k in _LINE_KEYS}


def _find_run(state, run_id):
    return next((r for r in state["runs"] if r["id"] == run_id), None)


def _new_id(state):
    n = state["next_run"]
    state["next_run"] = n + 1
    return f"0a{n:06x}-1b2c-4d3e-8f40-{n:012x}"


def _advance(run):
    """Starts the first pending step, or waits at it when it is an approval."""
    for step in run["steps"]:
        if step["state"] in ("succeeded",) or step["reused"]:
            continue
        if step["state"] == "pending":
            if step["kind"] == "approval":
                step["state"] = "awaiting_approval"
                run["state"] = "waiting"
            else:
                step["state"] = "running"
                step["shards"] = [{"shard_index": i, "state": "running", "spent": "0"}
                                  for i in range(step["shard_count"])]
                run["state"] = "running"
        return
    run["state"] = "succeeded"


def _start(state, workflow, steps, cap):
    run = {
        "id": _new_id(state), "workflow_id": workflow["id"], "workflow_name": workflow["name"],
        "state": "running", "failure": None, "spend_cap": cap, "spent": "0",
        "created_at": _now(), "ended_at": None, "steps": steps,
    }
    _advance(run)
    state["runs"].insert(0, run)
    return run


def register(router):
    @router.get("/v1/me/workflows")
    def workflows(req, state):
        out = []
        for w in state["workflows"]:
            line = dict(w)
            last = next((r for r in state["runs"] if r.get("workflow_id") == w["id"]), None)
            line["last_run"] = _line(last) if last else None
            out.append(line)
        return 200, out

    @router.post("/v1/me/workflows/{id}/runs")
    def start(req, state):
        workflow = next((w for w in state["workflows"] if w["id"] == req.params["id"]), None)
        if workflow is None:
            return error(404, "no such workflow")
        body = req.json
        if not isinstance(body, dict) or set(body) - {"spend_cap"}:
            return error(422, "the body may only hold spend_cap")
        cap = body.get("spend_cap")
        if cap is not None:
            try:
                if not isinstance(cap, str) or float(cap) <= 0:
                    raise ValueError
            except ValueError:
                return error(422, "spend_cap must be a positive amount as text")
        steps = copy.deepcopy(state["workflow_steps"].get(workflow["id"], []))
        return 200, _start(state, workflow, steps, cap)

    @router.get("/v1/me/workflow-runs")
    def runs(req, state):
        return 200, [_line(r) for r in state["runs"]]

    def on_run(method, suffix, states=None):
        """A route on one run: 404 for a run the account does not have, 409
        when the run's state is not one of `states`."""
        def wrap(fn):
            def handler(req, state):
                run = _find_run(state, req.params["id"])
                if run is None:
                    return error(404, "no such run")
                if states is not None and run["state"] not in states:
                    return error(409, f"the run is {run['state']}")
                return fn(req, state, run)

            router.add(method, "/v1/me/workflow-runs/{id}" + suffix, handler)
            return fn

        return wrap

    @on_run("GET", "")
    def one(req, state, run):
        return 200, run

    @on_run("POST", "/steps/{key}/approve")
    def approve(req, state, run):
        step = next((s for s in run["steps"] if s["key"] == req.params["key"]), None)
        if step is None:
            return error(404, "no such step")
        if step["state"] != "awaiting_approval":
            return error(409, "the step is not waiting for approval")
        step["state"] = "succeeded"
        _advance(run)
        return 200, run

    @on_run("POST", "/cancel", states=("running", "waiting"))
    def cancel(req, state, run):
        for step in run["steps"]:
            if step["state"] in ("running", "pending", "awaiting_approval"):
                step["state"] = "cancelled"
        run["state"] = "cancelled"
        run["ended_at"] = _now()
        return 200, run

    @on_run("POST", "/resume", states=("cancelled", "failed"))
    def resume(req, state, run):
        steps = []
        for step in run["steps"]:
            again = copy.deepcopy(step)
            if step["state"] == "succeeded":
                again["reused"] = True
            else:
                again.update(state="pending", failure=None, spent="0", shards=[])
            steps.append(again)
        workflow = {"id": run["workflow_id"], "name": run["workflow_name"]}
        return 200, _start(state, workflow, steps, run["spend_cap"])
