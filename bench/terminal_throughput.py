#!/usr/bin/env python3
"""Throughput and keystroke echo of the desktop's terminals.

    sudo PYTHONPATH=tests python3 bench/terminal_throughput.py [--mb N] [--keys K]

The built zorvan-desktop runs under Xvfb inside the client namespace of a
hub (tests/support/hub.py: wireguard-go and sshd), with the HOME whose keys
the hub trusts. A page at the site opens a tunnel with the real `zorvan` and
terminals on it with the system ssh; its channel callbacks only count bytes.

Measured, in one run:
- `cat` of N MB (base64 text, so the terminal changes no byte) in a terminal
  over ssh and the tunnel: MB/s from the first byte to the exit notice;
- meanwhile, the echo time of K keystrokes typed into a second terminal on
  the same rental (median and p95), and of keystrokes typed into the flooding
  terminal itself (their echo waits behind what is already queued);
- the echo time with nothing else running, for comparison;
- where the figure is capped: the same `cat` through ssh and the tunnel
  without the desktop (ssh's output to /dev/null), and the channel fed by a
  local child (`cat` of the file in a terminal, no ssh, no tunnel);
- peak memory (VmHWM) of the desktop process and of its web process.

Goals: at least 50 MB/s through the channel, second-terminal echo p95 under
20 ms, and memory bounded by the channel's queue rather than by the output.
Needs root and a test build (ZORVAN_BIN_DIR, default build/test/bin).
"""

import argparse
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
os.environ.setdefault("ZORVAN_BIN_DIR", os.path.join(HERE, "..", "build", "test", "bin"))
os.environ.setdefault("ZORVAN_BIN", os.path.join(os.environ["ZORVAN_BIN_DIR"], "zorvan"))

from support import desktop_harness as h  # noqa: E402
from support.cli import CLI  # noqa: E402
from support.hubrental import HubRental  # noqa: E402
from support.sandbox import Sandbox  # noqa: E402

SITE_PAGE = "https://zorvan.example/console/bench"

# Beside the copied desktop as `zorvan`: a connect description with "reuse"
# answers ready with that forward at once (a second terminal on the tunnel
# that is already up); any other runs the real zorvan.
ZORVAN_WRAPPER = """#!/usr/bin/python3
import json, os, subprocess, sys, threading
line = sys.stdin.buffer.readline()
connect = json.loads(line)
if isinstance(connect, dict) and "reuse" in connect:
    print(json.dumps({"ready": True, "ssh": connect["reuse"]}), flush=True)
    sys.stdin.buffer.read()
    sys.exit(0)
child = subprocess.Popen([os.environ["BENCH_REAL_ZORVAN"]] + sys.argv[1:], stdin=subprocess.PIPE)
child.stdin.write(line)
child.stdin.flush()
def relay():
    while True:
        data = os.read(0, 65536)
        if not data:
            break
        child.stdin.write(data)
        child.stdin.flush()
    child.stdin.close()
threading.Thread(target=relay, daemon=True).start()
sys.exit(child.wait())
"""

# First on PATH as `ssh`: while the file named by BENCH_LOCAL exists, a new
# terminal runs a local shell instead of ssh.
SSH_WRAPPER = """#!/bin/sh
if [ -e "$BENCH_LOCAL" ]; then exec /bin/sh; fi
exec /usr/bin/ssh "$@"
"""

PAGE = """<!doctype html><html><body><script>
window.T = {};
window.openTerm = (key, id) => {
  const t = {n: 0, exit: undefined, first: 0, last: 0, watch: null};
  T[key] = t;
  const ch = new window.__ZORVAN_IPC__.Channel((m) => {
    const now = performance.now();
    if (m instanceof Uint8Array) {
      if (t.n === 0) t.first = now;
      t.n += m.length;
      t.last = now;
      if (t.watch !== null && m.indexOf(t.watch.code) >= 0) {
        const w = t.watch;
        t.watch = null;
        w.resolve(now);
      }
    } else {
      t.exit = m;
      t.last = now;
      if (t.watch !== null) t.watch.resolve(null);  // ended before the echo came
    }
  });
  return window.__ZORVAN_IPC__.invoke('terminal_open',
      {instanceId: id, cols: 120, rows: 40, onEvent: ch}).then(v => [true, v], e => [false, e]);
};
window.write = (id, data) => window.__ZORVAN_IPC__.invoke('terminal_write', {instanceId: id, data});
// Types `ch` K times into terminal `key`, each time waiting for its echo.
window.echoTimes = async (key, id, ch, k, gap) => {
  const times = [];
  for (let i = 0; i < k; i++) {
    const seen = new Promise((resolve) => { T[key].watch = {code: ch.charCodeAt(0), resolve}; });
    const t0 = performance.now();
    try { await write(id, ch); } catch (e) { break; }  // the terminal ended
    const at = await seen;
    if (at === null) break;
    times.push(at - t0);
    await new Promise((r) => setTimeout(r, gap));
  }
  await write(id, '\\x15').catch(() => null);  // erase the typed line
  return times;
};
</script></body></html>"""


def note(text):
    print(text, file=sys.stderr, flush=True)


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]


def peak_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def web_processes(pid):
    out = subprocess.run(["ps", "-o", "pid=,comm=", "--ppid", str(pid)], capture_output=True,
                         text=True).stdout
    return [int(line.split()[0]) for line in out.splitlines() if "WebProc" in line]


def wait(probe, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = probe()
        if got:
            return got
        time.sleep(0.05)
    raise SystemExit(f"timed out waiting for {what}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mb", type=int, default=100)
    ap.add_argument("--keys", type=int, default=60)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="zorvan-bench-")
    os.chmod(tmp, 0o755)
    cleanups = [lambda: shutil.rmtree(tmp, ignore_errors=True)]
    try:
        blob = os.path.join(tmp, "blob")
        with open(blob, "wb") as f:
            f.write(subprocess.run(["sh", "-c", "head -c %d /dev/urandom | base64 -w0"
                                    % (args.mb * 750000)], capture_output=True,
                                   check=True).stdout)
        size = os.path.getsize(blob)
        app = os.path.join(tmp, "app")
        bin_dir = os.path.join(tmp, "bin")
        os.makedirs(app)
        os.makedirs(bin_dir)
        shutil.copy2(h.desktop_binary(), os.path.join(app, "zorvan-desktop"))
        for path, text in ((os.path.join(app, "zorvan"), ZORVAN_WRAPPER),
                           (os.path.join(bin_dir, "ssh"), SSH_WRAPPER)):
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, stat.S_IRWXU | stat.S_IRGRP | stat.S_IXGRP | stat.S_IROTH | stat.S_IXOTH)
        local = os.path.join(tmp, "local-mode")

        sb = Sandbox(seed="default").start()
        cleanups.append(sb.stop)
        cli = CLI(sandbox=sb)
        cleanups.append(cli.close)
        hr = HubRental(cleanups.append, sb, cli)
        x = h.Xvfb()
        cleanups.append(x.close)
        env = {"PATH": bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
               "BENCH_LOCAL": local, "BENCH_REAL_ZORVAN": os.environ["ZORVAN_BIN"]}
        saved = os.environ["ZORVAN_BIN_DIR"]
        os.environ["ZORVAN_BIN_DIR"] = app
        try:
            d = h.Desktop(x.display, home=cli.home, extra_env=env, wrapper=hr.hub.client_cmd([]))
        finally:
            os.environ["ZORVAN_BIN_DIR"] = saved
        cleanups.append(d.close)
        d.load_html(PAGE, SITE_PAGE)

        ok, answer = d.invoke("tunnel_open", {"instanceId": "flood",
                                              "connect": hr.connect_answer("flood")})
        if not ok:
            raise SystemExit("tunnel_open failed: %s" % answer)
        forward = answer["ssh"]
        ok, answer = d.invoke("tunnel_open", {"instanceId": "echo", "connect": {"reuse": forward}})
        if not ok:
            raise SystemExit("second tunnel failed: %s" % answer)

        def open_term(key, instance):
            r = d.js("return await openTerm(%s, %s);" % (json.dumps(key), json.dumps(instance)))
            if r != [True, None]:
                raise SystemExit("terminal_open failed: %s" % r)

        def prompt(key, instance):
            # Wait until the shell is there: it answers a command.
            d.js("return await write(%s, 'stty -echoctl; echo READY\\r');" % json.dumps(instance))
            wait(lambda: d.js("return T[%s].n;" % json.dumps(key)) > 0, 60, key + " output")
            time.sleep(1.5)

        def echo(key, instance, ch, k):
            return d.js("return await echoTimes(%s, %s, %s, %d, 15);"
                        % (json.dumps(key), json.dumps(instance), json.dumps(ch), k), timeout=600)

        def flood(key, instance, command):
            d.js("T[%s].n = 0; T[%s].first = 0; return await write(%s, %s);"
                 % (json.dumps(key), json.dumps(key), json.dumps(instance),
                    json.dumps(command + "\r")))

        def rate(key):
            t = d.js("const t = T[%s]; return {n: t.n, first: t.first, last: t.last};" % json.dumps(key))
            return t["n"] / ((t["last"] - t["first"]) / 1000) / 1e6, t["n"]

        note('terminals')
        open_term("flood", "flood")
        open_term("echo", "echo")
        prompt("flood", "flood")
        prompt("echo", "echo")

        # The key typed is '.', absent from base64 text; not '~', which ssh
        # holds back as its escape character at the start of a line.
        note('idle echo')
        idle = echo("echo", "echo", ".", args.keys)

        # The flood: cat, then the exit notice marks the end.
        note('flood')
        flood("flood", "flood", "cat %s; exit" % blob)
        wait(lambda: d.js("return T.flood.n;") > 2 * 1024 * 1024, 120, "the flood")
        note('same-terminal echo')
        same = echo("flood", "flood", ".", max(10, args.keys // 4))
        note('second-terminal echo')
        second = echo("echo", "echo", ".", args.keys)
        wait(lambda: d.js("return T.flood.exit !== undefined;"), 600, "the end of the flood")
        mbs, got = rate("flood")

        desktop_kib = peak_kib(d.proc.pid)
        web_kib = max([peak_kib(p) for p in web_processes(d.proc.pid)] or [0])

        # Without the desktop: the same cat through ssh and the tunnel.
        argv = ["ssh", "-tt", "-p", str(forward["port"])]
        if forward.get("identity"):
            argv += ["-i", forward["identity"]]
        argv += ["-o", "UserKnownHostsFile=/dev/null", "-o", "StrictHostKeyChecking=no",
                 "-o", "LogLevel=ERROR", "%s@127.0.0.1" % forward["user"], "cat", blob]
        note('ssh without the desktop')
        t0 = time.monotonic()
        subprocess.run(hr.hub.client_cmd(argv), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, env=dict(os.environ, HOME=cli.home),
                       check=True, timeout=600)
        ssh_mbs = size / (time.monotonic() - t0) / 1e6

        # The channel fed by a local child: no ssh, no tunnel.
        note('local child')
        open(local, "w").close()
        d.invoke("tunnel_open", {"instanceId": "local", "connect": {"reuse": forward}})
        open_term("local", "local")
        os.unlink(local)
        prompt("local", "local")
        flood("local", "local", "cat %s; exit" % blob)
        wait(lambda: d.js("return T.local.exit !== undefined;"), 600, "the local flood")
        local_mbs, _ = rate("local")

        def line(name, times):
            if not times:
                return "%-44s (the flood ended first)" % name
            return "%-44s median %6.2f ms   p95 %6.2f ms   (%d keys)" % (
                name, percentile(times, 50), percentile(times, 95), len(times))

        print("output: %d bytes of base64 text (%d MB asked)" % (size, args.mb))
        print("terminal over ssh and the tunnel:          %7.1f MB/s (%d bytes reached the page)"
              % (mbs, got))
        print("  the same cat through ssh without desktop: %7.1f MB/s" % ssh_mbs)
        print("  the channel fed by a local cat:           %7.1f MB/s" % local_mbs)
        print(line("echo, nothing else running:", idle))
        print(line("echo in a second terminal during the flood:", second))
        print(line("echo in the flooding terminal itself:", same))
        print("peak memory: desktop %.1f MiB, web process %.1f MiB" % (desktop_kib / 1024,
                                                                      web_kib / 1024))
    finally:
        for c in reversed(cleanups):
            try:
                c()
            except Exception:
                pass


if __name__ == "__main__":
    main()
