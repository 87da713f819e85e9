"""A desktop notification server for tests, on a session bus of the test's own.

Imported, `NotificationBus` starts a private session bus with dbus-run-session
and, on request, this file as a program (with Debian's /usr/bin/python3, whose
python3-gi gives it GLib and Gio) that owns org.freedesktop.Notifications on
that bus and records every notification it is sent:

    from support.notify_server import NotificationBus

    with NotificationBus() as bus:
        bus.start_server()                  # returns once the name is owned
        env = {**env, **bus.env}            # DBUS_SESSION_BUS_ADDRESS
        ...                                 # run notify-send with env
        bus.received()                      # [{"app", "summary", "body", ...}]

Without start_server() the bus has no notification service, so a notifier
fails at once (no such service). start_server(stuck=True) starts a service
that records each notification but never answers it, as a hung desktop
would: notify-send then waits for its answer until D-Bus gives up (25 s).

Run as a program: notify_server.py RECORD_FILE [--stuck]. It appends one JSON
line per Notify call (app, replaces_id, icon, summary, body, actions,
expire_timeout) and prints "ready" on standard output once it owns the name.
"""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DEBIAN_PYTHON = "/usr/bin/python3"
NAME = "org.freedesktop.Notifications"
PATH = "/org/freedesktop/Notifications"

INTROSPECTION = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" name="app_name" direction="in"/>
      <arg type="u" name="replaces_id" direction="in"/>
      <arg type="s" name="app_icon" direction="in"/>
      <arg type="s" name="summary" direction="in"/>
      <arg type="s" name="body" direction="in"/>
      <arg type="as" name="actions" direction="in"/>
      <arg type="a{sv}" name="hints" direction="in"/>
      <arg type="i" name="expire_timeout" direction="in"/>
      <arg type="u" name="id" direction="out"/>
    </method>
    <method name="GetCapabilities">
      <arg type="as" name="capabilities" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" name="name" direction="out"/>
      <arg type="s" name="vendor" direction="out"/>
      <arg type="s" name="version" direction="out"/>
      <arg type="s" name="spec_version" direction="out"/>
    </method>
    <method name="CloseNotification">
      <arg type="u" name="id" direction="in"/>
    </method>
    <signal name="NotificationClosed">
      <arg type="u" name="id"/>
      <arg type="u" name="reason"/>
    </signal>
    <signal name="ActionInvoked">
      <arg type="u" name="id"/>
      <arg type="s" name="action_key"/>
    </signal>
  </interface>
</node>
"""


def serve(record_path, stuck=False):
    """Owns the notification name on the session bus until SIGTERM. When
    stuck, Notify calls are recorded and never answered."""
    import gi

    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib

    node = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION)
    loop = GLib.MainLoop()
    next_id = [0]
    unanswered = []  # kept so that no answer is ever sent for them

    def on_call(conn, sender, path, iface, method, params, invocation):
        if method == "Notify":
            app, replaces, icon, summary, body, actions, _hints, expire = params.unpack()
            with open(record_path, "a", encoding="utf-8") as f:
                f.write(json.dumps({"app": app, "replaces_id": replaces, "icon": icon, "summary": summary,
                                    "body": body, "actions": actions, "expire_timeout": expire}) + "\n")
            if stuck:
                unanswered.append(invocation)
                return
            next_id[0] += 1
            invocation.return_value(GLib.Variant("(u)", (next_id[0],)))
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("test-notifications", "tests", "1", "1.2")))
        elif method == "CloseNotification":
            invocation.return_value(None)
        else:
            invocation.return_dbus_error("org.freedesktop.DBus.Error.UnknownMethod", method)

    def on_bus(conn, name):
        conn.register_object(PATH, node.interfaces[0], on_call, None, None)

    def on_name(conn, name):
        print("ready", flush=True)

    def on_lost(conn, name):
        print("could not own " + name, file=sys.stderr, flush=True)
        loop.quit()

    Gio.bus_own_name(Gio.BusType.SESSION, NAME, Gio.BusNameOwnerFlags.NONE, on_bus, on_name, on_lost)
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, loop.quit)
    loop.run()


class NotificationBus:
    """A private session bus (dbus-run-session) and, once started, the
    recording notification server on it."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="notify-bus-")
        self.record = os.path.join(self.dir, "received.jsonl")
        self.server = None
        self.holder_pid = None
        self.session = None
        self.env = {}

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        info = os.path.join(self.dir, "bus")
        # The session lives as long as its child, a sleep that tells its pid
        # and the bus address; ending the sleep ends the bus.
        self.session = subprocess.Popen(
            ["dbus-run-session", "--", "sh", "-c",
             'echo "$$ $DBUS_SESSION_BUS_ADDRESS" > "$0.tmp" && mv "$0.tmp" "$0" && exec sleep 600', info],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        end = time.monotonic() + 15
        while not os.path.exists(info):
            if self.session.poll() is not None or time.monotonic() > end:
                err = self.session.stderr.read().decode(errors="replace") if self.session.poll() is not None else ""
                self.stop()
                raise RuntimeError("dbus-run-session did not start a session bus: " + err)
            time.sleep(0.02)
        with open(info, encoding="utf-8") as f:
            pid, address = f.read().strip().split(" ", 1)
        self.holder_pid = int(pid)
        self.env = {"DBUS_SESSION_BUS_ADDRESS": address}
        return self

    def start_server(self, stuck=False):
        """Starts the recording server and waits until it owns the name; a
        stuck one never answers a notification."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
        env.update(self.env)
        self.server = subprocess.Popen([DEBIAN_PYTHON, os.path.abspath(__file__), self.record,
                                        *(["--stuck"] if stuck else [])], env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.server.stdout.readline()
        if line.strip() != b"ready":
            err = self.server.stderr.read() if self.server.poll() is not None else b""
            raise RuntimeError("the notification server did not start: " + (line + err).decode(errors="replace"))
        return self

    def received(self):
        """Every notification recorded so far, oldest first."""
        try:
            with open(self.record, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def stop(self):
        if self.server is not None and self.server.poll() is None:
            self.server.terminate()
            try:
                self.server.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
        if self.holder_pid is not None:
            try:
                os.kill(self.holder_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            self.holder_pid = None
        if self.session is not None:
            try:
                self.session.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.session.kill()
                self.session.wait()
            self.session.stderr.close()
        if self.server is not None:
            self.server.stdout.close()
            self.server.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)


if __name__ == "__main__":
    serve(sys.argv[1], stuck=sys.argv[2:] == ["--stuck"])
