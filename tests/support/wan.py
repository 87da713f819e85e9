"""The WAN emulator (wan_emulator, built from tests/support/wan) in front of a
hub's WireGuard port.

    with Hub(pub) as hub:
        wan = hub.start_wan(rtt_ms=60, loss_pct=0.5)       # closed with the hub
        hub.add_wg_client(endpoint=wan.endpoint)           # the kernel client, through it
        Driver(hub, priv, endpoint=wan.endpoint, ...)      # our tunnel, through it
        wan.set(rtt_ms=150)                                # new conditions, same relay
        wan.stats()                                        # {"up_in": ..., "down_queue_drops": ...}

The relay runs in the hub's namespace and listens on the hub's link address
(port WAN_PORT); every client address gets its own socket toward the hub's
WireGuard port, so two clients stay apart. Each direction delays half the
round trip, loses loss_pct % on its own draws, and has a bottleneck of
rate_mbit (0: none) with a drop-tail queue of one rate x round trip.
"""

import os
import signal
import subprocess

from support.tunneldrv import built_program

WAN_PORT = 51900


def emulator_path():
    return built_program("wan_emulator")


def _options(rtt_ms=None, loss_pct=None, jitter_ms=None, rate_mbit=None, queue_bytes=None):
    out = []
    for name, v in (("--rtt-ms", rtt_ms), ("--loss-pct", loss_pct), ("--jitter-ms", jitter_ms),
                    ("--rate-mbit", rate_mbit), ("--queue-bytes", queue_bytes)):
        if v is not None:
            out += [name, str(v)]
    return out


def parse_stats(line):
    """The counters of a "stats k=v ..." line as a dict of ints."""
    words = line.split()
    if not words or words[0] != "stats":
        raise RuntimeError("not a stats line: %r" % line)
    return {k: int(v) for k, v in (w.split("=", 1) for w in words[1:])}


class Wan:
    def __init__(self, listen, upstream, netns=None, seed=1, log_path=None, **path):
        """Starts the relay on listen (HOST:PORT; port 0 picks one) toward
        upstream, inside netns when given. path: rtt_ms, loss_pct, jitter_ms,
        rate_mbit, queue_bytes."""
        args = [emulator_path(), "--listen", listen, "--upstream", upstream, "--seed", str(seed)]
        args += _options(**path)
        if netns:
            args = ["ip", "netns", "exec", netns] + args
        err = open(log_path, "ab") if log_path else subprocess.DEVNULL
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=err,
                                     start_new_session=True)
        if log_path:
            err.close()
        line = self.proc.stdout.readline().decode().strip()
        if not line.startswith("listening "):
            self.close()
            raise RuntimeError("wan_emulator did not start: %r" % line)
        self.endpoint = line.split()[1]
        self.final_stats = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _command(self, line):
        self.proc.stdin.write((line + "\n").encode())
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline().decode().strip()
        if not answer or answer.startswith("error:"):
            raise RuntimeError("wan_emulator: %s -> %r" % (line, answer))
        return answer

    def set(self, **path):
        """New conditions for the datagrams from now on (rtt_ms=..., loss_pct=..., ...)."""
        self._command(" ".join(["set"] + _options(**path)))

    def stats(self, reset_peaks=False):
        """The relay's counters since it started; with reset_peaks the peaks
        (max_late_us, max_backlog) start again from 0 after this reading."""
        return parse_stats(self._command("stats reset" if reset_peaks else "stats"))

    def close(self):
        """Ends the relay; its last counters stay in final_stats."""
        if self.proc is None:
            return
        p, self.proc = self.proc, None
        try:
            p.stdin.close()
            line = p.stdout.readline().decode().strip()
            if line.startswith("stats"):
                self.final_stats = parse_stats(line)
            p.wait(5)
        except (OSError, subprocess.TimeoutExpired):
            pass
        if p.poll() is None:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait()
        p.stdout.close()
