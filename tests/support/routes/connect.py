"""Reaching rentals: connect descriptions and the account's SSH keys.

State members this module keeps (each created when the seed has none):
  connect  {instance id: connect description}: answers given as they are
  hub      None, or {"tunnel": {...}, "ssh": {...}}: where running rentals
           are reached (tests/support/hubrental.py points it at a real hub)
  ssh_keys list of saved keys {"id", "name", "public_key", "fingerprint", "key_type"}

A rental without an entry in `connect` is described from state["instances"]:
a requested rental is starting at its first connect request and running at
the next (as a launch sees it come up); a running one is ready, reached
through `hub` (or through a peer on loopback that nothing answers when no hub
is set); a failed or ended one is not ready, its error message the detail.
"""

import base64
import binascii
import hashlib
import uuid

from support.sandbox import error

# A running rental without a hub points here: loopback, where nothing answers.
NO_HUB = {
    "tunnel": {
        "renter_address": "10.77.0.2",
        "server_public_key": "Wm9ydmFuU2FuZGJveEh1YlB1YmxpY0tleTMyYnl0ZXM=",
        "endpoint": "127.0.0.1:51820",
        "allowed_ips": "10.77.0.1/32",
        "keepalive_seconds": 25,
    },
    "ssh": {"host": "10.77.0.1", "port": 22, "user": "root"},
}

KEY_TYPES = ("ssh-", "ecdsa-", "sk-")


def seed(state, name):
    state.setdefault("connect", {})
    state.setdefault("hub", None)
    state.setdefault("ssh_keys", [])


def describe(inst, hub):
    iid, st = inst["id"], inst.get("state", "")
    if st == "requested":
        inst["state"] = "starting"
        return {"instance_id": iid, "state": "starting", "ready": False, "detail": "provisioning"}
    if st == "starting":
        inst["state"] = st = "running"
    out = {"instance_id": iid, "state": st, "ready": st == "running"}
    if st == "running":
        out.update(hub or NO_HUB)
    elif inst.get("error_message") is not None:
        out["detail"] = inst["error_message"]
    return out


def fingerprint(line):
    """OpenSSH's SHA256 fingerprint of a public key line, or None when it holds no key."""
    parts = line.split()
    if len(parts) < 2 or not parts[0].startswith(KEY_TYPES):
        return None
    try:
        blob = base64.b64decode(parts[1], validate=True)
    except (binascii.Error, ValueError):
        return None
    return "SHA256:" + base64.b64encode(hashlib.sha256(blob).digest()).decode().rstrip("=")


def register(router):
    @router.get("/v1/me/instances/{id}/connect")
    def connect(req, state):
        iid = req.params["id"]
        if iid in state["connect"]:
            return 200, state["connect"][iid]
        inst = next((i for i in state["instances"] if i.get("id") == iid), None)
        if inst is None:
            return error(404, "no such instance")
        return 200, describe(inst, state["hub"])

    @router.get("/v1/me/ssh-keys")
    def ssh_keys(req, state):
        return 200, state["ssh_keys"]

    @router.post("/v1/me/ssh-keys")
    def add_ssh_key(req, state):
        body = req.json if isinstance(req.json, dict) else {}
        name, line = body.get("name"), body.get("public_key")
        if not isinstance(name, str) or not name.strip():
            return error(400, "name is required")
        fp = fingerprint(line) if isinstance(line, str) else None
        if fp is None:
            return error(400, "public_key is not an SSH public key")
        if any(k["fingerprint"] == fp for k in state["ssh_keys"]):
            return error(409, "that key is saved already")
        key = {"id": str(uuid.uuid4()), "name": name, "public_key": line,
               "fingerprint": fp, "key_type": line.split()[0]}
        state["ssh_keys"].append(key)
        return 200, key

    @router.delete("/v1/me/ssh-keys/{id}")
    def remove_ssh_key(req, state):
        key = next((k for k in state["ssh_keys"] if k["id"] == req.params["id"]), None)
        if key is None:
            return error(404, "no such key")
        state["ssh_keys"].remove(key)
        return 200, key
