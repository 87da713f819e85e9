"""What the money-report tests share: a wall clock set to a chosen instant."""

import datetime
import glob
import time

UTC = datetime.timezone.utc


def _library():
    found = sorted(glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1"))
    if not found:
        raise RuntimeError("libfaketime is missing: run scripts/bootstrap (package faketime)")
    return found[0]


def clock_at(when):
    """Environment changes that start zorvan's wall clock at the aware
    datetime `when` (by an offset from now, so the process's TZ does not
    change what instant it is). Timers keep the real monotonic clock."""
    offset = when.timestamp() - time.time()
    return {"LD_PRELOAD": _library(), "FAKETIME": f"{offset:+.3f}", "DONT_FAKE_MONOTONIC": "1"}


def utc(*fields):
    return datetime.datetime(*fields, tzinfo=UTC)
