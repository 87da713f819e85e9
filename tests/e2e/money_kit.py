"""What the money-report tests share: a wall clock set to a chosen instant."""

import datetime

from support import faketime

UTC = datetime.timezone.utc


def clock_at(when):
    """Environment changes that start zorvan's wall clock at the aware
    datetime `when`, whatever the process's TZ. Timers keep the real
    monotonic clock."""
    return faketime.clock(when)


def utc(*fields):
    return datetime.datetime(*fields, tzinfo=UTC)
