"""The keychain commands against a real Secret Service: gnome-keyring, unlocked,
on a session bus of the test's own (dbus-run-session runs the desktop). No
page is granted these commands: the test reaches their handlers through the
test build's hook, past the access checker, and shows a page being refused
them. secret-tool, another program on the same bus, stores and inspects
items beside the desktop."""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from support import desktop_harness as h

SITE = "zorvan.example"
KEYCHAIN_COMMANDS = ["set_secret", "get_secret", "delete_secret"]

# Runs under dbus-run-session: notes the bus's address for the test, starts
# gnome-keyring with its login collection unlocked, then runs the desktop.
UNLOCK_AND_RUN = """
bus_file=$1; shift
printf '%s' "$DBUS_SESSION_BUS_ADDRESS" > "$bus_file.tmp" && mv "$bus_file.tmp" "$bus_file"
eval "$(printf pw | gnome-keyring-daemon --unlock --components=secrets | sed 's/^/export /')"
exec "$@"
"""


def refusal(command):
    return "Command " + command + " not allowed by ACL"


class KeychainTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for program in ("dbus-run-session", "gnome-keyring-daemon", "secret-tool", "dbus-send"):
            h.require(program)
        cls.tmp = tempfile.mkdtemp(prefix="zorvan-keychain-")
        cls.home = os.path.join(cls.tmp, "home")
        os.makedirs(cls.home)
        bus_file = os.path.join(cls.tmp, "bus")
        cls.x, cls.d = h.start_desktop(home=cls.home, wrapper=[
            "dbus-run-session", "--", "sh", "-c", UNLOCK_AND_RUN, "sh", bus_file])
        with open(bus_file) as f:
            cls.bus = f.read()
        cls.d.load_html("<!doctype html><title>console</title>", f"https://{SITE}/app")

    @classmethod
    def tearDownClass(cls):
        cls.d.close()
        cls.x.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def tool(self, *args, stdin=b""):
        env = dict(os.environ, HOME=self.home, DBUS_SESSION_BUS_ADDRESS=self.bus)
        return subprocess.run(["secret-tool", *args], input=stdin, env=env,
                              capture_output=True, timeout=30)

    def stored(self, service, name):
        """The bytes secret-tool reads under (service, name); None when nothing."""
        p = self.tool("lookup", "service", service, "account", name)
        return p.stdout if p.returncode == 0 else None

    def item_count(self, service, name):
        p = self.tool("search", "--all", "service", service, "account", name)
        return sum(1 for line in p.stdout.decode(errors="replace").splitlines()
                   if line.startswith("[/"))

    def call(self, command, **args):
        return self.d.native(command, args)

    def test_page_is_refused_and_the_keychain_untouched(self):
        for command in KEYCHAIN_COMMANDS:
            self.assertEqual(self.d.invoke(command, {"service": "from-page", "name": "api",
                                                     "value": "v"}),
                             (False, refusal(command)))
        self.assertEqual(self.item_count("from-page", "api"), 0)
        # Past the access checker the same call works: the refusal was the page's.
        self.assertEqual(self.call("set_secret", service="from-page", name="api", value="v"),
                         (True, None))
        self.assertEqual(self.stored("from-page", "api"), b"v")

    def test_values_round_trip_byte_for_byte(self):
        for i, value in enumerate(["  blanks around\t", "h\u00e9llo \u00fcn\u00efc\u00f8de "
                                   "\U0001f642", "a\u0000b\u0000", ""]):
            with self.subTest(value=value):
                service = f"round-trip-{i}"
                self.assertEqual(self.call("set_secret", service=service, name="api",
                                           value=value), (True, None))
                self.assertEqual(self.call("get_secret", service=service, name="api"),
                                 (True, value))
                # Stored as the value's UTF-8 bytes, a NUL inside kept.
                self.assertEqual(self.stored(service, "api"), value.encode())

    def test_overwrite_keeps_one_item(self):
        for value in ["first", "second"]:
            self.assertEqual(self.call("set_secret", service="over", name="api", value=value),
                             (True, None))
        self.assertEqual(self.item_count("over", "api"), 1)
        self.assertEqual(self.call("get_secret", service="over", name="api"), (True, "second"))

    def test_items_of_another_program(self):
        # Stored with only the two attributes (and secret-tool's own schema).
        p = self.tool("store", "--label=other", "service", "tool", "account", "api",
                      stdin=b"from the tool")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.call("get_secret", service="tool", name="api"),
                         (True, "from the tool"))
        self.assertEqual(self.call("set_secret", service="tool", name="api", value="mine"),
                         (True, None))
        self.assertEqual(self.item_count("tool", "api"), 1)
        self.assertEqual(self.stored("tool", "api"), b"mine")
        # A value that is not UTF-8 is refused, naming the account only.
        p = self.tool("store", "--label=raw", "service", "tool-raw", "account", "api",
                      stdin=b"a\xffb")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(self.call("get_secret", service="tool-raw", name="api"),
                         (False, "could not read api: Data is not UTF-8 encoded"))
        self.assertEqual(self.call("delete_secret", service="tool", name="api"), (True, None))
        self.assertIsNone(self.stored("tool", "api"))

    def test_missing_items_and_separate_services(self):
        self.assertEqual(self.call("get_secret", service="never", name="api"), (True, None))
        self.assertEqual(self.call("delete_secret", service="never", name="api"), (True, None))
        self.assertEqual(self.call("set_secret", service="svc-a", name="api", value="A"),
                         (True, None))
        self.assertEqual(self.call("set_secret", service="svc-b", name="api", value="B"),
                         (True, None))
        self.assertEqual(self.call("delete_secret", service="svc-a", name="api"), (True, None))
        self.assertEqual(self.call("get_secret", service="svc-a", name="api"), (True, None))
        self.assertEqual(self.call("get_secret", service="svc-b", name="api"), (True, "B"))

    def test_names_are_checked_before_the_store(self):
        svc = "keychain unavailable: Attribute service is invalid: "
        user = "keychain unavailable: Attribute user is invalid: "
        for service, name, want in [("", "", svc + "cannot be empty"),
                                    ("", "api", svc + "cannot be empty"),
                                    ("checked", "", user + "cannot be empty"),
                                    ("chec\u0000ked", "api", svc + "contains a NUL character"),
                                    ("checked", "a\u0000pi", user + "contains a NUL character")]:
            for command in KEYCHAIN_COMMANDS:
                with self.subTest(command=command, service=service, name=name):
                    self.assertEqual(self.call(command, service=service, name=name, value="v"),
                                     (False, want))
        self.assertEqual(self.item_count("checked", "api"), 0)
        # Decoding comes first, in order: a wrong `name` is named, `value` not looked at.
        ok, text = self.call("set_secret", service="s", name=7)
        self.assertFalse(ok)
        self.assertIn("`name`", text)

    def test_a_waiting_store_leaves_the_window_free(self):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.bus)
        out = subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.GetConnectionUnixProcessID",
             "string:org.freedesktop.secrets"],
            env=env, capture_output=True, text=True, timeout=30, check=True).stdout
        keyring = int(out.split()[-1])
        self.assertEqual(self.call("set_secret", service="slow", name="api", value="v"),
                         (True, None))
        os.kill(keyring, signal.SIGSTOP)
        try:
            rid = self.d.send("native", command="get_secret",
                              args={"service": "slow", "name": "api"})
            # The page and the window's loop go on while the store is silent.
            for _ in range(3):
                self.assertEqual(self.d.invoke("plugin:window|title"), (True, "Zorvan"))
                time.sleep(0.3)
            self.assertFalse(self.d.answered(rid),
                             "the call answered only after the store came back: it held the loop")
        finally:
            os.kill(keyring, signal.SIGCONT)
        self.assertEqual(self.d.answer(rid, timeout=60), {"ok": True, "value": "v"})


class UnreachableStoreTest(unittest.TestCase):
    def check_unreachable(self, d):
        """Every command fails with the store out of reach, naming the account only."""
        prefix = "Couldn't access platform secure storage: "
        for command, verb in [("set_secret", "save"), ("get_secret", "read"),
                              ("delete_secret", "delete")]:
            with self.subTest(command=command):
                ok, text = d.native(command, {"service": "the-service", "name": "api",
                                              "value": "v"})
                self.assertFalse(ok)
                self.assertTrue(text.startswith(f"could not {verb} api: {prefix}"), text)
                self.assertGreater(len(text), len(f"could not {verb} api: {prefix}"))
                self.assertNotIn("the-service", text)
        # The window is still there and answering.
        self.assertEqual(d.js("return 6 * 7"), 42)

    def desktop_on_own_bus(self):
        """A session bus of this test's own, started without a display (no
        unlock prompt can be shown on it), gnome-keyring on it unlocked, and a
        desktop that has stored one item there: (bus process, its
        environment, desktop)."""
        for program in ("dbus-daemon", "dbus-send"):
            h.require(program)
        tmp = tempfile.mkdtemp(prefix="zorvan-keychain-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env["HOME"] = home
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                "--print-address=1"], env=env, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
        self.addCleanup(bus.stdout.close)
        self.addCleanup(bus.wait)
        self.addCleanup(bus.terminate)
        env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().decode().strip()
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"],
                       input=b"pw", env=env, capture_output=True, timeout=60, check=True)
        x, d = h.start_desktop(home=home, extra_env={
            "DBUS_SESSION_BUS_ADDRESS": env["DBUS_SESSION_BUS_ADDRESS"]})
        self.addCleanup(x.close)
        self.addCleanup(d.close)
        self.assertEqual(d.native("set_secret", {"service": "the-service", "name": "api",
                                                 "value": "v"}), (True, None))
        return bus, env, d

    def test_bus_that_goes_away(self):
        bus, _, d = self.desktop_on_own_bus()
        bus.terminate()
        bus.wait(30)
        self.check_unreachable(d)
        self.assertIsNone(d.proc.poll(), "the desktop ended with the bus")

    def test_locked_collection_and_no_way_to_unlock_it(self):
        # With no display on the bus the keyring's unlock prompt fails, so
        # the collection stays locked.
        _, env, d = self.desktop_on_own_bus()
        subprocess.run(["dbus-send", "--session", "--print-reply",
                        "--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                        "org.freedesktop.Secret.Service.Lock",
                        "array:objpath:/org/freedesktop/secrets/collection/login"],
                       env=env, capture_output=True, timeout=30, check=True)
        # The item is there but cannot be read, changed or deleted: never
        # reported as missing, nor as deleted.
        self.check_unreachable(d)
        # A name with nothing under it, locked or not, is simply not there.
        self.assertEqual(d.native("get_secret", {"service": "other", "name": "api"}),
                         (True, None))

    def test_no_bus_at_the_address(self):
        tmp = tempfile.mkdtemp(prefix="zorvan-keychain-")
        self.addCleanup(shutil.rmtree, tmp, ignore_errors=True)
        gone = "unix:path=" + os.path.join(tmp, "no-bus-here")
        x, d = h.start_desktop(extra_env={"DBUS_SESSION_BUS_ADDRESS": gone})
        self.addCleanup(x.close)
        self.addCleanup(d.close)
        self.check_unreachable(d)


if __name__ == "__main__":
    unittest.main()
