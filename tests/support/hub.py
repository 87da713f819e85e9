"""A WireGuard hub in network namespaces made for one test run.

    with Hub(client_public_key=pub, authorized_key=ssh_pub) as hub:
        subprocess.run(hub.client_cmd([driver, ...]))   # runs in the client namespace
        s = hub.connect_client("127.0.0.1", port)       # a socket opened in the client namespace

Two namespaces joined by a veth pair on a private /30 that exists only inside
them: the hub side runs wireguard-go (a fresh key, listen port 51820, one peer
for the client's key and tunnel addresses), sshd on the hub's tunnel address
with only the test's authorized key, and the services of hub_services.py
(echo 7, sink 9, source 19). The tunnel carries IPv4 and IPv6: the hub and
the client each have an inner address of both families (a unique-local /64
that exists only inside the namespaces), and the services listen on both of
the hub's (sshd on the IPv4 one only). The client side holds nothing but the veth end
and loopback; the program under test runs there through `ip netns exec`, and
reaches the hub at `hub.endpoint`. Every name is unique per run, and
everything is torn down on every way out (exit of the block, an exception in
set-up, SIGTERM, interpreter exit).
"""

import atexit
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

from support import netns
from support.netns import sh

HUB_VETH_ADDR = "192.168.77.1"
CLIENT_VETH_ADDR = "192.168.77.2"
WG_PORT = 51820
HUB_TUNNEL_ADDR = "10.77.0.1"
CLIENT_TUNNEL_ADDR = "10.77.0.2"
HUB_TUNNEL_ADDR6 = "fd77::1"
CLIENT_TUNNEL_ADDR6 = "fd77::2"
SSH_PORT, ECHO_PORT, SINK_PORT, SOURCE_PORT = 22, 7, 9, 19

_HERE = os.path.dirname(os.path.abspath(__file__))
_live = set()


def _cleanup_all():
    for h in list(_live):
        h.close()


atexit.register(_cleanup_all)


def _install_sigterm():
    # CTest ends a test that runs too long with SIGTERM; turn it into an exception
    # so that every `with Hub()` unwinds and tears down.
    try:
        if signal.getsignal(signal.SIGTERM) is signal.SIG_DFL:
            def raise_exit(signum, frame):
                raise SystemExit(128 + signum)
            signal.signal(signal.SIGTERM, raise_exit)
    except ValueError:  # not the main thread
        pass


def gen_keypair():
    """A WireGuard key pair as (private, public) base64 texts."""
    priv = sh("wg", "genkey").strip()
    pub = sh("wg", "pubkey", input=(priv + "\n").encode()).strip()
    return priv, pub


def wait_for(cond, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > deadline:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.02)


class WgInterface:
    """A wireguard-go interface inside a namespace, configured with `wg set`."""

    def __init__(self, ns, ifname, tmp, private_key, address, listen_port=None, mtu=1420, address6=None):
        self.ns, self.ifname, self.tmp = ns, ifname, tmp
        self.private_key, self.address, self.listen_port, self.mtu = private_key, address, listen_port, mtu
        self.address6 = address6
        self.peers = []  # (public key, allowed ips, endpoint or None, keepalive or None)
        self.proc = None
        self.public_key = sh("wg", "pubkey", input=(private_key + "\n").encode()).strip()

    @property
    def sock(self):
        return "/var/run/wireguard/%s.sock" % self.ifname

    def add_peer(self, public_key, allowed_ips, endpoint=None, keepalive=None):
        self.peers.append((public_key, allowed_ips, endpoint, keepalive))
        if self.proc is not None:
            self._set_peer(*self.peers[-1])

    def _set_peer(self, public_key, allowed_ips, endpoint, keepalive):
        args = ["ip", "netns", "exec", self.ns, "wg", "set", self.ifname,
                "peer", public_key, "allowed-ips", allowed_ips]
        if endpoint:
            args += ["endpoint", endpoint]
        if keepalive:
            args += ["persistent-keepalive", str(keepalive)]
        sh(*args)

    def start(self):
        log = open(os.path.join(self.tmp, self.ifname + ".log"), "ab")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", self.ns, "wireguard-go", "-f", self.ifname],
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            start_new_session=True)
        log.close()
        wait_for(lambda: os.path.exists(self.sock) or self.proc.poll() is not None, 10,
                 "wireguard-go " + self.ifname)
        if self.proc.poll() is not None:
            raise RuntimeError("wireguard-go %s exited with %d" % (self.ifname, self.proc.returncode))
        keyfile = os.path.join(self.tmp, self.ifname + ".key")
        fd = os.open(keyfile, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(self.private_key + "\n")
        args = ["ip", "netns", "exec", self.ns, "wg", "set", self.ifname, "private-key", keyfile]
        if self.listen_port:
            args += ["listen-port", str(self.listen_port)]
        sh(*args)
        for p in self.peers:
            self._set_peer(*p)
        sh("ip", "-n", self.ns, "link", "set", self.ifname, "mtu", str(self.mtu))
        sh("ip", "-n", self.ns, "addr", "add", self.address, "dev", self.ifname)
        if self.address6:
            # No duplicate detection: the address is usable at once.
            sh("ip", "-n", self.ns, "addr", "add", self.address6, "dev", self.ifname, "nodad")
        sh("ip", "-n", self.ns, "link", "set", self.ifname, "up")

    def stop(self):
        if self.proc is None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait()
        self.proc = None
        try:
            os.unlink(self.sock)
        except FileNotFoundError:
            pass

    def latest_handshakes(self):
        """{public key: unix time of its latest handshake (0 = none)}."""
        out = sh("ip", "netns", "exec", self.ns, "wg", "show", self.ifname, "latest-handshakes")
        res = {}
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 2:
                res[parts[0]] = int(parts[1])
        return res

    def transfer(self):
        """{public key: (received bytes, sent bytes)}."""
        out = sh("ip", "netns", "exec", self.ns, "wg", "show", self.ifname, "transfer")
        res = {}
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 3:
                res[parts[0]] = (int(parts[1]), int(parts[2]))
        return res


class Hub:
    def __init__(self, client_public_key, client_address=CLIENT_TUNNEL_ADDR, authorized_key=None):
        netns.require_root()
        self.client_public_key = client_public_key
        self.client_address = client_address
        self.client_address6 = CLIENT_TUNNEL_ADDR6
        self.authorized_key = authorized_key
        tag = os.urandom(3).hex()
        self.hub_ns = "zhub" + tag
        self.client_ns = "zcli" + tag
        self._veth_hub = "zvh" + tag
        self._veth_cli = "zvc" + tag
        self.wg_if = "zwg" + tag
        self.hub_address = HUB_TUNNEL_ADDR
        self.hub_address6 = HUB_TUNNEL_ADDR6
        self.endpoint = "%s:%d" % (HUB_VETH_ADDR, WG_PORT)
        self.ssh_port, self.echo_port, self.sink_port, self.source_port = SSH_PORT, ECHO_PORT, SINK_PORT, SOURCE_PORT
        self.tmp = None
        self.wg = None
        self._procs = []
        self._extra = []  # other WgInterfaces (clients for comparison)
        self._wans = []
        self._made_ns = []
        self._closed = False
        priv, self.public_key = gen_keypair()
        self._private_key = priv

    # ---- life cycle
    def __enter__(self):
        _install_sigterm()
        _live.add(self)
        try:
            self._setup()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _setup(self):
        self.tmp = tempfile.mkdtemp(prefix="zhub-")
        os.chmod(self.tmp, 0o700)
        self.events_path = os.path.join(self.tmp, "events.jsonl")
        open(self.events_path, "w").close()
        for ns in (self.hub_ns, self.client_ns):
            sh("ip", "netns", "add", ns)
            self._made_ns.append(ns)
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        sh("ip", "link", "add", self._veth_hub, "netns", self.hub_ns, "type", "veth",
           "peer", "name", self._veth_cli, "netns", self.client_ns)
        sh("ip", "-n", self.hub_ns, "addr", "add", HUB_VETH_ADDR + "/30", "dev", self._veth_hub)
        sh("ip", "-n", self.client_ns, "addr", "add", CLIENT_VETH_ADDR + "/30", "dev", self._veth_cli)
        sh("ip", "-n", self.hub_ns, "link", "set", self._veth_hub, "up")
        sh("ip", "-n", self.client_ns, "link", "set", self._veth_cli, "up")

        self.wg = WgInterface(self.hub_ns, self.wg_if, self.tmp, self._private_key,
                              self.hub_address + "/24", listen_port=WG_PORT,
                              address6=self.hub_address6 + "/64")
        self.wg.add_peer(self.client_public_key,
                         "%s/32,%s/128" % (self.client_address, self.client_address6))
        self.wg.start()
        self._start_sshd()
        self._start_services()

    def close(self):
        if self._closed:
            return
        self._closed = True
        _live.discard(self)
        for w in self._wans:
            w.close()
        for w in self._extra:
            w.stop()
        if self.wg is not None:
            self.wg.stop()
        for p in self._procs:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                pass
            if p.stdout:
                p.stdout.close()
        for ns in self._made_ns:
            # Anything still running in the namespace goes first (a client the
            # test forgot), so that deleting it frees the veth pair at once.
            pids = sh("ip", "netns", "pids", ns, check=False).split()
            for pid in pids:
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
            sh("ip", "netns", "del", ns, check=False)
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)

    def _spawn(self, args, logname):
        log = open(os.path.join(self.tmp, logname), "ab")
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=log, stdin=subprocess.DEVNULL,
                             start_new_session=True)
        log.close()
        self._procs.append(p)
        return p

    def _start_sshd(self):
        os.makedirs("/run/sshd", exist_ok=True)
        hostkey = os.path.join(self.tmp, "ssh_host_ed25519_key")
        sh("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", hostkey)
        with open(hostkey + ".pub") as f:
            self.ssh_host_public_key = f.read().strip()
        auth = os.path.join(self.tmp, "authorized_keys")
        with open(auth, "w") as f:
            if self.authorized_key:
                f.write(self.authorized_key.strip() + "\n")
        os.chmod(auth, 0o600)
        p = self._spawn(["ip", "netns", "exec", self.hub_ns, "/usr/sbin/sshd", "-D", "-e",
                         "-f", "/dev/null",
                         "-o", "ListenAddress=%s:%d" % (self.hub_address, SSH_PORT),
                         "-o", "HostKey=" + hostkey,
                         "-o", "AuthorizedKeysFile=" + auth,
                         "-o", "StrictModes=no",
                         "-o", "PasswordAuthentication=no",
                         "-o", "KbdInteractiveAuthentication=no",
                         "-o", "PermitRootLogin=prohibit-password",
                         "-o", "UsePAM=no",
                         "-o", "PidFile=" + os.path.join(self.tmp, "sshd.pid")],
                        "sshd.log")
        wait_for(lambda: self._listening(SSH_PORT) or p.poll() is not None, 10, "sshd")
        if p.poll() is not None:
            raise RuntimeError("sshd exited: " + self.log("sshd.log"))

    def _start_services(self):
        p = self._spawn(["ip", "netns", "exec", self.hub_ns, "python3",
                         os.path.join(_HERE, "hub_services.py"),
                         "%s,%s" % (self.hub_address, self.hub_address6), self.events_path],
                        "services.log")
        line = p.stdout.readline()
        if line.strip() != b"ready":
            raise RuntimeError("hub services did not start: " + self.log("services.log"))

    def _listening(self, port):
        out = sh("ip", "netns", "exec", self.hub_ns, "ss", "-Htln", "sport", "= :%d" % port, check=False)
        return bool(out.strip())

    # ---- what tests use
    def client_cmd(self, args):
        """The command line that runs args inside the client namespace."""
        return ["ip", "netns", "exec", self.client_ns] + list(args)

    def connect_client(self, host, port, timeout=10.0):
        """A TCP connection opened from inside the client namespace (e.g. to a forward's port)."""
        return netns.connect_in(self.client_ns, host, port, timeout)

    def connect_hub(self, host, port, timeout=10.0):
        """A TCP connection opened from inside the hub namespace."""
        return netns.connect_in(self.hub_ns, host, port, timeout)

    def log(self, name):
        try:
            with open(os.path.join(self.tmp, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def events(self, service=None):
        """The services' connection events, oldest first."""
        out = []
        with open(self.events_path) as f:
            for line in f:
                if line.strip():
                    e = json.loads(line)
                    if service is None or e["service"] == service:
                        out.append(e)
        return out

    def open_connections(self, service):
        opened, closed = set(), set()
        for e in self.events(service):
            (opened if e["event"] == "open" else closed).add(e["id"])
        return opened - closed

    def latest_handshake(self, public_key=None):
        """Unix time of the latest handshake with the client (0 = none yet)."""
        return self.wg.latest_handshakes().get(public_key or self.client_public_key, 0)

    def restart_wireguard(self):
        """Stops the hub's wireguard-go and starts it again with the same key and peers.

        The hub forgets every session, as after a reboot of the hub; sshd and the
        services keep their listening sockets."""
        self.wg.stop()
        self.wg.start()

    def set_link_mtu(self, mtu):
        """Sets the MTU of both ends of the link between the namespaces."""
        sh("ip", "-n", self.hub_ns, "link", "set", self._veth_hub, "mtu", str(mtu))
        sh("ip", "-n", self.client_ns, "link", "set", self._veth_cli, "mtu", str(mtu))

    def client_counter(self, name):
        """A counter of the client namespace's IP stack (nstat's name, e.g. IpFragCreates)."""
        out = sh("ip", "netns", "exec", self.client_ns, "nstat", "-az", name)
        for line in out.splitlines():
            f = line.split()
            if len(f) >= 2 and f[0] == name:
                return int(f[1])
        raise RuntimeError("no counter %s in: %s" % (name, out))

    def set_loss(self, percent):
        """Drops about percent % of the hub's WireGuard packets in each direction (0 removes the rule)."""
        sh("ip", "netns", "exec", self.hub_ns, "nft", "delete", "table", "inet", "zloss", check=False)
        if percent <= 0:
            return
        rules = """
table inet zloss {
  chain in { type filter hook input priority 0; policy accept;
    udp dport %(port)d numgen random mod 100 < %(pct)d counter drop
  }
  chain out { type filter hook output priority 0; policy accept;
    udp sport %(port)d numgen random mod 100 < %(pct)d counter drop
  }
}
""" % {"port": WG_PORT, "pct": int(percent)}
        sh("ip", "netns", "exec", self.hub_ns, "nft", "-f", "-", input=rules.encode())

    def dropped_packets(self):
        """How many packets the loss rule has dropped so far (both directions)."""
        out = sh("ip", "netns", "exec", self.hub_ns, "nft", "list", "table", "inet", "zloss", check=False)
        return sum(int(n) for n in re.findall(r"counter packets (\d+)", out))

    def count_syns(self, port):
        """Starts counting the TCP connection attempts (SYNs) that reach the hub
        for port; returns a function that gives the count so far."""
        table = "zsyn%d" % port
        rules = """
table inet %(t)s {
  chain in { type filter hook input priority -10; policy accept;
    tcp dport %(port)d tcp flags & (syn | ack) == syn counter
  }
}
""" % {"t": table, "port": port}
        sh("ip", "netns", "exec", self.hub_ns, "nft", "-f", "-", input=rules.encode())

        def count():
            out = sh("ip", "netns", "exec", self.hub_ns, "nft", "list", "table", "inet", table)
            return sum(int(n) for n in re.findall(r"counter packets (\d+)", out))
        return count

    def add_wg_client(self, address="10.77.0.3", endpoint=None):
        """A wireguard-go client in the client namespace (kernel TCP over it), as a
        point of comparison for the program under test; it reaches the hub at
        endpoint (default: the hub's own). Returns its WgInterface."""
        priv, pub = gen_keypair()
        ifname = "zwc" + self.wg_if[3:]
        w = WgInterface(self.client_ns, ifname, self.tmp, priv, address + "/24")
        self._extra.append(w)
        w.add_peer(self.public_key, self.hub_address + "/32", endpoint=endpoint or self.endpoint, keepalive=25)
        self.wg.add_peer(pub, address + "/32")
        w.start()
        return w

    def start_wan(self, seed=1, **path):
        """The WAN emulator (support.wan) in the hub's namespace, in front of its
        WireGuard port: clients given its endpoint reach the hub across the
        path (rtt_ms, loss_pct, jitter_ms, rate_mbit, queue_bytes). It ends with
        the hub."""
        from support.wan import WAN_PORT, Wan
        w = Wan("%s:%d" % (HUB_VETH_ADDR, WAN_PORT + len(self._wans)), self.endpoint, netns=self.hub_ns,
                seed=seed, log_path=os.path.join(self.tmp, "wan.log"), **path)
        self._wans.append(w)
        return w
