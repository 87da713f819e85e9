"""The account's money and the public status page: spend by tag, by member
and by day, tag budgets, the monthly statement, the ledger CSV and /status.

Spend by tag and by member is worked out from the seeded rentals and their
spend (state["spend"]), as the control plane does: a rental counts under
each of its tags, and under the member who launched it (state
["rental_members"]); what nobody launched is unattributed. Only rentals
alive at or after `since` count. The signed-in key's role (state
["key_role"]) decides whether spend by member is shown: owners and admins
only, else 403.

Tag budgets are kept in state["tag_budgets"] ({tag, monthly_limit}); each
answer adds spent_this_period from the tag's spend. The statement of a month
comes from state["statements"] (an empty month otherwise); the daily spend
from state["spend_daily"]; the status page from state["status"], answered
without a key.

Amounts are decimal dollar texts, summed exactly.
"""

import datetime
import decimal
import re

from support.sandbox import NO_BODY, error

_TAG = re.compile(r"^[a-z0-9][a-z0-9._-]{0,31}$")
_MONTH = re.compile(r"^\d{4}-(0[1-9]|1[0-2])$")
_AMOUNT = re.compile(r"^-?\d+(\.\d+)?$")

# Members of the seeded account. The signed-in key is Mira's.
MIRA_ID = "0c7e4b1a-93d2-4f6e-8a15-2b9d3c4e5f60"
TEO_ID = "9a4f2e7c-1b3d-4c5e-86f7-a8b9c0d1e2f3"

MEMBERS = [
    {"user_id": MIRA_ID, "email": "mira.okafor@example.com", "role": "owner", "is_you": True},
    {"user_id": TEO_ID, "email": "teo@example.com", "role": "member", "is_you": False},
]

# The last 14 UTC days of the seeded account, oldest first.
SPEND_DAILY = [
    {"date": f"2026-12-{d:02d}", "spent": spent, "seconds": seconds}
    for d, spent, seconds in [
        (3, "0", 0), (4, "0", 0), (5, "1.2", 1740), (6, "0", 0), (7, "4.98", 7200),
        (8, "0", 0), (9, "0", 0), (10, "2.49", 3600), (11, "0", 0), (12, "0", 0),
        (13, "0", 0), (14, "-0.50", 275), (15, "0.0042", 38), (16, "9.9717", 14430),
    ]
]

NOVEMBER = {
    "month": "2026-11",
    "opening_balance": "30.00",
    "closing_balance": "57.75",
    "by_kind": {"charge": "-20.25", "topup": "50", "refund": "0", "hold": "-5", "adjustment": "-2.0000001"},
    "by_rental": [
        {"instance_id": "3f2a9c1e-7b4d-4e8a-9c61-0d5e2f8a7b10", "name": "train-llm", "amount": "19.75"},
        {"instance_id": "b81c4d27-5e3f-4a19-8d02-6c7e9f1a2b34", "name": None, "amount": "0.5"},
    ],
}

STATUS = {
    "window_days": 30,
    "collecting_since": "2026-10-01T00:00:00Z",
    "components": [
        {"key": "api", "label": "API Gateway",
         "current": {"ok": True, "checked_at": "2026-12-16T09:59:00Z", "detail": None, "fresh": True},
         "days": [{"date": "2026-12-16", "checks": 1440, "ok": 1438, "expected": 1440}]},
        {"key": "launches", "label": "Launches",
         "current": {"ok": False, "checked_at": "2026-12-16T09:58:00Z", "detail": "no capacity", "fresh": True},
         "days": [{"date": "2026-12-15", "checks": 3, "ok": 1, "expected": 3},
                  {"date": "2026-12-16", "checks": 0, "ok": 0, "expected": 0}]},
        {"key": "settlement", "label": "Settlement",
         "current": {"ok": True, "checked_at": "2026-12-16T06:00:00Z", "detail": None, "fresh": False},
         "days": [{"date": "2026-12-16", "checks": 23, "ok": 23, "expected": 24}]},
        {"key": "tunnels", "label": "Tunnels", "current": None, "days": []},
    ],
}


def seed(state, name):
    full = name == "default"
    state["members"] = [dict(m) for m in MEMBERS]
    state["rental_members"] = (
        {"3f2a9c1e-7b4d-4e8a-9c61-0d5e2f8a7b10": MIRA_ID, "e4d09a6b-2c18-47f5-a3b9-8e1d5c6f7a02": TEO_ID}
        if full else {})
    state["key_role"] = "owner"
    state["tag_budgets"] = [{"tag": "research", "monthly_limit": "20"}] if full else []
    state["spend_daily"] = [dict(d) for d in SPEND_DAILY] if full else []
    state["statements"] = {"2026-11": NOVEMBER} if full else {}
    state["status"] = STATUS


def _money(text):
    try:
        return decimal.Decimal(text)
    except (decimal.InvalidOperation, TypeError):
        return decimal.Decimal(0)


def _text(amount):
    """An exact sum as decimal text without an exponent: 11.9559, 0."""
    return format(amount.normalize(), "f") if amount else "0"


def _time(text):
    try:
        return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    except (AttributeError, ValueError):
        return None


def _spend_since(state, since_text=None):
    """(instance, amount) for each rental that cost something since
    `since_text` (every rental without it); None when it is no time."""
    since = _time(since_text) if since_text is not None else None
    if since_text is not None and since is None:
        return None
    rentals = {i["id"]: i for i in state["instances"]}
    rows = []
    for row in state["spend"]:
        inst = rentals.get(row["instance_id"], {"id": row["instance_id"]})
        ended = _time(inst.get("ended_at") or "")
        if since is None or ended is None or ended >= since:
            rows.append((inst, _money(row["amount"])))
    return rows


def _by_tag(rows):
    tags, untagged = {}, decimal.Decimal(0)
    for inst, amount in rows:
        if not inst.get("tags"):
            untagged += amount
        for tag in inst.get("tags") or []:
            spent, count = tags.get(tag, (decimal.Decimal(0), 0))
            tags[tag] = (spent + amount, count + 1)
    return tags, untagged


def _total(rows):
    return _text(sum((a for _, a in rows), decimal.Decimal(0)))


def _budget(state, b):
    tags, _ = _by_tag(_spend_since(state))
    spent = tags.get(b["tag"], (decimal.Decimal(0), 0))[0]
    return {"tag": b["tag"], "monthly_limit": b["monthly_limit"], "spent_this_period": _text(spent)}


_BAD_SINCE = error(400, "since must be an RFC 3339 time")


def register(router):
    @router.get("/v1/me/spend/by-tag")
    def by_tag(req, state):
        rows = _spend_since(state, req.arg("since"))
        if rows is None:
            return _BAD_SINCE
        tags, untagged = _by_tag(rows)
        ordered = sorted(tags.items(), key=lambda kv: (-kv[1][0], kv[0]))
        return 200, {
            "tags": [{"tag": t, "amount": _text(a), "rentals": n} for t, (a, n) in ordered],
            "total": _total(rows),
            "untagged": _text(untagged),
        }

    @router.get("/v1/me/spend/by-member")
    def by_member(req, state):
        if state["key_role"] not in ("owner", "admin"):
            return error(403, "owner or admin role required")
        rows = _spend_since(state, req.arg("since"))
        if rows is None:
            return _BAD_SINCE
        spent, unattributed = {}, decimal.Decimal(0)
        for inst, amount in rows:
            who = state["rental_members"].get(inst["id"])
            if who is None:
                unattributed += amount
                continue
            total, count = spent.get(who, (decimal.Decimal(0), 0))
            spent[who] = (total + amount, count + 1)
        members = []
        for m in state["members"]:
            if m["user_id"] in spent:
                amount, count = spent[m["user_id"]]
                members.append({**m, "amount": _text(amount), "rentals": count})
        return 200, {
            "members": members,
            "total": _total(rows),
            "unattributed": _text(unattributed),
        }

    @router.get("/v1/me/spend/daily")
    def daily(req, state):
        try:
            days = int(req.arg("days", "14"))
        except ValueError:
            return error(400, "days must be a number")
        if not 1 <= days <= 90:
            return error(400, "days must be 1 to 90")
        shown = state["spend_daily"][-days:]
        return 200, {"days": shown, "total": _text(sum((_money(d["spent"]) for d in shown), decimal.Decimal(0)))}

    @router.get("/v1/me/tag-budgets")
    def budgets(req, state):
        return 200, [_budget(state, b) for b in state["tag_budgets"]]

    @router.put("/v1/me/tag-budgets/{tag}")
    def set_budget(req, state):
        tag = req.params["tag"]
        if not _TAG.match(tag):
            return error(422, "tag is not valid")
        body = req.json if isinstance(req.json, dict) else {}
        limit = body.get("monthly_limit")
        if not isinstance(limit, str) or not _AMOUNT.match(limit) or _money(limit) <= 0:
            return error(422, "monthly_limit must be an amount above zero")
        found = next((b for b in state["tag_budgets"] if b["tag"] == tag), None)
        if found is None:
            found = {"tag": tag}
            state["tag_budgets"].append(found)
        found["monthly_limit"] = limit
        return 200, _budget(state, found)

    @router.delete("/v1/me/tag-budgets/{tag}")
    def remove_budget(req, state):
        tag = req.params["tag"]
        kept = [b for b in state["tag_budgets"] if b["tag"] != tag]
        if len(kept) == len(state["tag_budgets"]):
            return error(404, f"no budget on {tag}")
        state["tag_budgets"] = kept
        return 204, NO_BODY

    @router.get("/v1/me/statement")
    def statement(req, state):
        month = req.arg("month", "")
        if not _MONTH.match(month):
            return error(400, "month must look like 2026-09")
        empty = {"month": month, "opening_balance": state["profile"]["balance"],
                 "closing_balance": state["profile"]["balance"], "by_kind": {}, "by_rental": []}
        return 200, state["statements"].get(month, empty)

    @router.get("/v1/me/ledger.csv")
    def ledger(req, state):
        month, side, detail = req.arg("month", ""), req.arg("side", ""), req.arg("detail", "")
        if not _MONTH.match(month) or side not in ("spend", "earn") or detail not in ("daily", "entries"):
            return error(400, "month, side (spend or earn) and detail (daily or entries) are required")
        if side == "earn":
            lines = ["date,host_id,kind,amount"]
        elif detail == "daily":
            lines = ["date,instance_id,name,amount"]
            rentals = {i["id"]: i for i in state["instances"]}
            for row in state["spend"]:
                name = rentals.get(row["instance_id"], {}).get("name") or ""
                lines.append(f"{month}-01,{row['instance_id']},{name},{row['amount']}")
        else:
            lines = ["time,kind,instance_id,amount"]
            for row in state["spend"]:
                lines.append(f"{month}-01T00:00:00Z,charge,{row['instance_id']},{row['amount']}")
        return 200, ("\r\n".join(lines) + "\r\n").encode(), {"Content-Type": "text/csv; charset=utf-8"}

    @router.get("/status", auth=False)
    def status(req, state):
        return 200, state["status"]
