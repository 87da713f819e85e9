"""Price alerts: the list, a new alert and its removal.

An alert's `matching` and `cheapest` come from state["market"], the
rentable offers (card, region, price per hour): an offer matches when its
card is the alert's, its region is the alert's (or the alert has none) and
its price is at or under the alert's limit.
"""

import copy
import re
import uuid
from decimal import Decimal, InvalidOperation

from support.sandbox import error

MARKET = [
    {"gpu_model_code": "h100", "region_code": "eu-west", "price_per_hour": "1.65"},
    {"gpu_model_code": "h100", "region_code": "us-east", "price_per_hour": "1.79"},
    {"gpu_model_code": "h100", "region_code": "us-east", "price_per_hour": "2.10"},
    {"gpu_model_code": "a100", "region_code": "eu-west", "price_per_hour": "0.95"},
]

ALERTS = [
    {"id": "5a1e7c20-3b4f-4c8d-9e01-a2b3c4d5e6f7", "gpu_model_code": "h100", "display_name": "H100 80GB",
     "region_code": None, "max_price_per_hour": "1.8", "matched_since": "2026-12-16T06:00:00Z",
     "matching": 2, "cheapest": "1.65"},
    {"id": "5a9f0b31-6d2e-4f7a-8b90-c1d2e3f4a5b6", "gpu_model_code": "a100", "display_name": "A100 40GB",
     "region_code": "us-east", "max_price_per_hour": "0.5", "matched_since": None,
     "matching": 0, "cheapest": None},
    {"id": "c07d4e88-1a2b-4c3d-8e4f-5a6b7c8d9e0f", "gpu_model_code": "l40s", "display_name": "L40S",
     "region_code": "eu-west", "max_price_per_hour": "0.999", "matched_since": None,
     "matching": 3, "cheapest": None},
]

_MONEY = re.compile(r"^\d+(\.\d{1,6})?$")


def _matches(state, alert):
    limit = Decimal(alert["max_price_per_hour"])
    prices = [Decimal(o["price_per_hour"]) for o in state["market"]
              if o["gpu_model_code"] == alert["gpu_model_code"]
              and alert["region_code"] in (None, o["region_code"])
              and Decimal(o["price_per_hour"]) <= limit]
    return len(prices), (str(min(prices)) if prices else None)


def seed(state, name):
    state.setdefault("market", copy.deepcopy(MARKET))
    state.setdefault("price_alerts", [] if name == "empty" else copy.deepcopy(ALERTS))


def register(router):
    @router.get("/v1/me/price-alerts")
    def alerts(req, state):
        return 200, state["price_alerts"]

    @router.post("/v1/me/price-alerts")
    def add(req, state):
        body = req.json
        if not isinstance(body, dict) or set(body) - {"gpu_model_code", "max_price_per_hour", "region_code"}:
            return error(422, "unknown field")
        card, price, region = body.get("gpu_model_code"), body.get("max_price_per_hour"), body.get("region_code")
        if not isinstance(card, str) or not card:
            return error(422, "gpu_model_code is required")
        if not isinstance(price, str) or not _MONEY.match(price):
            return error(422, "max_price_per_hour must be decimal dollars")
        if region is not None and not isinstance(region, str):
            return error(422, "region_code must be text")
        try:
            Decimal(price)
        except InvalidOperation:
            return error(422, "max_price_per_hour must be decimal dollars")
        alert = {"id": str(uuid.uuid4()), "gpu_model_code": card, "display_name": card.upper(),
                 "region_code": region, "max_price_per_hour": price, "matched_since": None}
        alert["matching"], alert["cheapest"] = _matches(state, alert)
        state["price_alerts"].append(alert)
        return 201, alert

    @router.delete("/v1/me/price-alerts/{id}")
    def remove(req, state):
        for i, alert in enumerate(state["price_alerts"]):
            if alert["id"] == req.params["id"]:
                return 200, state["price_alerts"].pop(i)
        return error(404, "no such price alert")
