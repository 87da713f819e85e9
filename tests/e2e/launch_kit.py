"""What the launch, presets, resume and scheduled tests share."""

import datetime
import json
import os
import subprocess

# Every run of zorvan in these tests is two hours east of UTC, no daylight saving.
TZ = "XST-2"
EAST = datetime.timezone(datetime.timedelta(hours=2))

DAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]

DEFAULT_IMAGE = "zorvan/instance-base:latest"
OFFER = {"name": "1x H100 80GB", "region_code": "us-east", "price_per_hour": "2.49"}


def shown(when):
    """A time as the scheduled list and the launch lines show it: Thu 8 Oct 09:00."""
    t = when.astimezone(EAST)
    return f"{DAYS[t.weekday()]} {t.day} {MONTHS[t.month - 1]} {t.hour:02d}:{t.minute:02d}"


def utc(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def zulu(when):
    return when.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def wg_public(key_file):
    """The public half of a WireGuard key file, by wireguard-tools."""
    with open(key_file, "rb") as f:
        out = subprocess.run(["wg", "pubkey"], stdin=f, capture_output=True, check=True)
    return out.stdout.decode().strip()


def managed_line(cli):
    """The managed SSH key's public line, as its .pub file holds it."""
    with open(os.path.join(cli.config_dir, "ssh_ed25519.pub")) as f:
        return f.read().strip()


def posts(sb, path):
    return [r for r in sb.requests() if r["method"] == "POST" and r["path"] == path]


def gets(sb, path):
    return [r for r in sb.requests() if r["method"] == "GET" and r["path"] == path]


def base_request(cli, **changes):
    """The request of a plain launch from this HOME, with `changes` on top."""
    req = {"image": DEFAULT_IMAGE, "gpu_count": 1, "connect_methods": ["ssh"],
           "wg_user_public_key": wg_public(os.path.join(cli.config_dir, "wg.key")),
           "ssh_public_key": managed_line(cli)}
    req.update(changes)
    return req


def ordered_keys(text):
    """The member names of a JSON object text, in the order written."""
    return [k for k, _ in json.loads(text, object_pairs_hook=lambda pairs: pairs)]
