"""A wall clock set for a program through libfaketime (package faketime).

`clock(start)` gives the environment variables to add to a program's
environment. The wall clock starts at `start` and runs on from there; the
monotonic clock stays real, so waits and time-outs take real time.

`start` is either an aware datetime (the clock starts at that instant,
whatever the program's TZ: the offset from now is passed) or a text
"2026-03-28 23:30:00", read in the program's own TZ, on the whole second
whenever the program starts.
"""

import datetime
import glob
import time


def library():
    """The multi-threaded build: zorvan reads the clock on more than one
    thread."""
    found = sorted(glob.glob("/usr/lib/*/faketime/libfaketimeMT.so.1"))
    if not found:
        raise RuntimeError("libfaketime is missing: run scripts/bootstrap (package faketime)")
    return found[0]


def clock(start, no_cache=False):
    """Environment for a wall clock from `start`; `no_cache` makes every read
    ask libfaketime afresh (for a clock read many times over a long run)."""
    if isinstance(start, datetime.datetime):
        if start.tzinfo is None:
            raise ValueError("an instant needs a time zone")
        setting = f"{start.timestamp() - time.time():+.3f}"
    else:
        setting = "@" + start
    env = {"LD_PRELOAD": library(), "FAKETIME": setting, "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
    if no_cache:
        env["FAKETIME_NO_CACHE"] = "1"
    return env
