"""`zorvan keys`: the public keys that the desktop application asks for.

Real peers check the files: `wg pubkey` derives the WireGuard public key from
the key file, `ssh-keygen -y` reads the managed SSH key, and `ssh-keygen`
makes the user's own keys.
"""

import json
import os
import pty
import select
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

from support.cli import CLI, zorvan_bin


def wg_pubkey(key_file):
    with open(key_file, "rb") as f:
        out = subprocess.run(["wg", "pubkey"], stdin=f, capture_output=True, check=True)
    return out.stdout.decode().strip()


def ssh_public(private_file):
    """Key type and base64 of what ssh-keygen reads from a private key."""
    out = subprocess.run(["ssh-keygen", "-y", "-f", private_file], capture_output=True, check=True)
    return " ".join(out.stdout.decode().split()[:2])


def drain(fd):
    """What is left to read on a terminal whose other side has closed."""
    rest = b""
    while select.select([fd], [], [], 1)[0]:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        rest += chunk
    return rest


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


class KeysTest(unittest.TestCase):
    def setUp(self):
        self.cli = CLI(self, key=None)
        self.cfg = self.cli.config_dir
        self.tmp = tempfile.mkdtemp(prefix="zorvan-keys-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def keys(self, *words, env=None, cwd=None, umask=None):
        if umask is None:
            return self.cli.run(["keys", *words], env=env, cwd=cwd)
        e = dict(self.cli.env)
        e.update({k: v for k, v in (env or {}).items() if v is not None})
        p = subprocess.run([zorvan_bin(), "keys", *words], env=e, cwd=cwd or self.cli.home,
                           stdin=subprocess.DEVNULL, capture_output=True, umask=umask, timeout=30)
        return p.returncode, p.stdout, p.stderr

    def user_key(self, comment):
        os.makedirs(os.path.join(self.cli.home, ".ssh"), exist_ok=True)
        path = os.path.join(self.cli.home, ".ssh", "id_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f", path],
                       check=True)
        with open(path + ".pub") as f:
            return f.read().strip()

    # --- the JSON answer, byte for byte -----------------------------------

    def test_json_with_the_users_key(self):
        line = self.user_key("me<&>é@host")
        rc, out, err = self.keys("--json")
        self.assertEqual((rc, err), (0, b""))
        wg = wg_pubkey(os.path.join(self.cfg, "wg.key"))
        escaped = line.replace("<", "\\u003c").replace("&", "\\u0026").replace(">", "\\u003e")
        self.assertIn("me\\u003c\\u0026\\u003eé@host", escaped)
        self.assertEqual(out, ('{"wg_public_key":"%s","ssh_public_key":"%s"}\n' % (wg, escaped)).encode())
        # The managed key is made only for users without a key of their own.
        self.assertEqual(sorted(os.listdir(self.cfg)), ["wg.key"])

    def test_json_when_the_managed_key_is_made(self):
        rc, out, err = self.keys("--json")
        self.assertEqual((rc, err), (0, b""))
        key = os.path.join(self.cfg, "ssh_ed25519")
        wg = wg_pubkey(os.path.join(self.cfg, "wg.key"))
        with open(key + ".pub") as f:
            pub = f.read()
        self.assertTrue(pub.endswith(" zorvan\n"), pub)
        self.assertEqual(" ".join(pub.split()[:2]), ssh_public(key))
        self.assertEqual(out, ('{"wg_public_key":"%s","ssh_public_key":"%s","ssh_key_created":"%s"}\n'
                               % (wg, pub.strip(), key)).encode())
        # The next run finds the key and no longer says it made it.
        rc, again, err = self.keys("--json")
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(again, ('{"wg_public_key":"%s","ssh_public_key":"%s"}\n' % (wg, pub.strip())).encode())

    def test_json_when_the_ssh_part_fails(self):
        tmp = self.tmp.encode()
        cases = [
            # (file name, how the answer shows it)
            ("a<b&c>é.pub".encode(), "a\\u003cb\\u0026c\\u003eé.pub".encode()),
            (b'q"b\\\n\t\x01\xff\xe2\x80\xa8.pub', b'q\\"b\\\\\\n\\t\\u0001\\ufffd\\u2028.pub'),
        ]
        for name, shown in cases:
            with self.subTest(name=name):
                missing = os.fsdecode(tmp + b"/" + name)
                rc, out, err = self.keys("--json", env={"ZORVAN_SSH_PUBKEY": missing})
                self.assertEqual((rc, err), (0, b""))
                wg = wg_pubkey(os.path.join(self.cfg, "wg.key")).encode()
                self.assertEqual(out, b'{"wg_public_key":"' + wg + b'","ssh_public_key":null,'
                                      b'"ssh_error":"open ' + tmp + b"/" + shown +
                                      b': no such file or directory"}\n')
                json.loads(out)  # and it is JSON
        self.assertEqual(sorted(os.listdir(self.cfg)), ["wg.key"])

    def test_private_key_offered_as_public(self):
        key = os.path.join(self.tmp, "id")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        rc, out, err = self.keys("--json", env={"ZORVAN_SSH_PUBKEY": key})
        self.assertEqual((rc, err), (0, b""))
        answer = json.loads(out)
        self.assertIsNone(answer["ssh_public_key"])
        self.assertEqual(answer["ssh_error"],
                         "ZORVAN_SSH_PUBKEY (%s) holds a private key; point it at the .pub file beside it" % key)
        self.assertNotIn(b"PRIVATE", out)

    # --- the text form -----------------------------------------------------

    def test_text_form(self):
        key = os.path.join(self.cfg, "ssh_ed25519")
        rc, out, err = self.keys("--other", "--json")
        self.assertEqual((rc, err), (0, b""))
        wg = wg_pubkey(os.path.join(self.cfg, "wg.key"))
        with open(key + ".pub") as f:
            pub = f.read().strip()
        self.assertEqual(out.decode(), "WireGuard  %s\nSSH        %s\n           made just now, at %s\n"
                         % (wg, pub, key))
        for words in [(), ("json",), ("--JSON",)]:
            rc, out, err = self.keys(*words)
            self.assertEqual((rc, out.decode(), err), (0, "WireGuard  %s\nSSH        %s\n" % (wg, pub), b""))
        rc, out, err = self.keys(env={"ZORVAN_SSH_PUBKEY": os.path.join(self.tmp, "none.pub")})
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.decode(), "WireGuard  %s\nSSH        none: open %s/none.pub: no such file or directory\n"
                         % (wg, self.tmp))

    # --- failures of the WireGuard key -------------------------------------

    def test_no_wireguard_key_no_answer(self):
        regular = os.path.join(self.tmp, "file")
        junk = os.path.join(self.tmp, "junk.key")
        with open(regular, "w") as f:
            f.write("x")
        with open(junk, "w") as f:
            f.write("not a key\n")
        cases = [
            ({"HOME": None}, "$HOME is not defined"),
            ({"HOME": ""}, "$HOME is not defined"),
            ({"ZORVAN_WG_KEY": regular + "/wg.key"}, "open %s/wg.key: not a directory" % regular),
            ({"ZORVAN_WG_KEY": junk}, "%s does not contain a usable key: private key is not valid "
                                      "base64: illegal base64 data at input byte 3" % junk),
        ]
        for env, text in cases:
            for words in (["--json"], []):
                with self.subTest(env=env, words=words):
                    rc, out, err = self.keys(*words, env=env)
                    self.assertEqual((rc, out, err.decode()), (1, b"", "error: %s\n" % text))
        with open(junk) as f:
            self.assertEqual(f.read(), "not a key\n")
        # The SSH part never ran.
        self.assertFalse(os.path.exists(self.cfg))

    def test_encrypted_key_fails_without_prompting(self):
        """Under a controlling terminal, an encrypted ZORVAN_SSH_KEY gives an
        error at once and nothing is asked on the terminal."""
        forms = {"openssh": ["-t", "ed25519"], "pem": ["-t", "rsa", "-b", "2048", "-m", "PEM"]}
        for name, extra in forms.items():
            with self.subTest(form=name):
                key = os.path.join(self.tmp, "locked-" + name)
                subprocess.run(["ssh-keygen", "-q", *extra, "-N", "secret", "-f", key],
                               check=True)
                env = dict(self.cli.env, ZORVAN_SSH_KEY=key)
                pid, fd = pty.fork()
                if pid == 0:
                    try:
                        os.chdir(self.cli.home)
                        os.execve(zorvan_bin(), [zorvan_bin(), "keys", "--json"], env)
                    finally:
                        os._exit(127)
                seen = b""
                deadline = time.monotonic() + 20
                status = None
                # Read until the terminal closes (the program's last descriptor
                # on it goes away as it exits), then reap it. The end of the
                # output comes a moment before the exit status, so both are
                # awaited until the deadline.
                eof = False
                while status is None and time.monotonic() < deadline:
                    if not eof:
                        ready, _, _ = select.select([fd], [], [], 0.2)
                        if ready:
                            try:
                                chunk = os.read(fd, 4096)
                            except OSError:
                                chunk = b""
                            seen += chunk
                            eof = not chunk
                    else:
                        time.sleep(0.02)
                    done, st = os.waitpid(pid, os.WNOHANG)
                    if done:
                        status = st
                if status is None:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
                    os.close(fd)
                    self.fail("zorvan keys waited on the terminal: %r" % seen)
                if not eof:
                    seen += drain(fd)
                os.close(fd)
                self.assertEqual(os.waitstatus_to_exitcode(status), 0)
                answer = json.loads(seen.replace(b"\r\n", b"\n").strip())
                self.assertEqual(answer["ssh_error"], "%s does not contain a usable key: "
                                 "the private key is protected by a passphrase" % key)
                self.assertNotIn(b"pass phrase", seen.lower())
                self.assertNotIn(b"Enter", seen)

    # --- files and modes ---------------------------------------------------

    def test_modes_under_masks(self):
        for mask in (0o000, 0o077):
            with self.subTest(umask=oct(mask)):
                shutil.rmtree(os.path.join(self.cli.home, ".config"), ignore_errors=True)
                rc, out, err = self.keys("--json", umask=mask)
                self.assertEqual((rc, err), (0, b""))
                self.assertEqual(mode(self.cfg), 0o700)
                self.assertEqual(mode(os.path.join(self.cfg, "wg.key")), 0o600)
                self.assertEqual(mode(os.path.join(self.cfg, "ssh_ed25519")), 0o600)
                self.assertEqual(mode(os.path.join(self.cfg, "ssh_ed25519.pub")), 0o644 & ~mask)
                self.assertEqual(os.path.getsize(os.path.join(self.cfg, "wg.key")), 45)

    def test_relative_key_paths(self):
        rc, out, err = self.keys("--json", cwd=self.tmp,
                                 env={"ZORVAN_WG_KEY": "keys/wg.key", "ZORVAN_SSH_KEY": "keys/ssh/id"},
                                 umask=0)
        self.assertEqual((rc, err), (0, b""))
        answer = json.loads(out)
        self.assertEqual(answer["ssh_key_created"], "keys/ssh/id")
        self.assertEqual(answer["wg_public_key"], wg_pubkey(os.path.join(self.tmp, "keys/wg.key")))
        self.assertEqual(answer["ssh_public_key"].rsplit(" ", 1)[0],
                         ssh_public(os.path.join(self.tmp, "keys/ssh/id")))
        self.assertEqual(mode(os.path.join(self.tmp, "keys")), 0o700)
        self.assertEqual(mode(os.path.join(self.tmp, "keys/ssh")), 0o700)
        self.assertEqual(mode(os.path.join(self.tmp, "keys/wg.key")), 0o600)
        self.assertFalse(os.path.exists(self.cfg))

    def test_sixteen_at_once(self):
        """Sixteen runs released together by one barrier on a machine without
        keys: one key of each kind, the same answer everywhere, exactly one run
        that made the SSH key, and no temporary file left."""
        n = 16
        r, w = os.pipe()
        kids = []
        for i in range(n):
            out_path = os.path.join(self.tmp, "out%d" % i)
            pid = os.fork()
            if pid == 0:
                try:
                    os.close(w)
                    os.read(r, 1)  # the barrier: returns when the parent closes its end
                    fd = os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                    os.dup2(fd, 1)
                    os.chdir(self.cli.home)
                    os.execve(zorvan_bin(), [zorvan_bin(), "keys", "--json"], self.cli.env)
                finally:
                    os._exit(127)
            kids.append((pid, out_path))
        os.close(r)
        os.close(w)
        answers = []
        for pid, out_path in kids:
            _, status = os.waitpid(pid, 0)
            self.assertEqual(os.waitstatus_to_exitcode(status), 0)
            with open(out_path, "rb") as f:
                data = f.read()
            self.assertTrue(data.endswith(b"}\n") and data.count(b"\n") == 1, data)
            answers.append(json.loads(data))
        key = os.path.join(self.cfg, "ssh_ed25519")
        self.assertEqual(sorted(os.listdir(self.cfg)), ["ssh_ed25519", "ssh_ed25519.pub", "wg.key"])
        wg = wg_pubkey(os.path.join(self.cfg, "wg.key"))
        ssh = ssh_public(key)
        for a in answers:
            self.assertEqual(a["wg_public_key"], wg)
            self.assertEqual(a["ssh_public_key"], ssh + " zorvan")
        self.assertEqual([a.get("ssh_key_created") for a in answers].count(key), 1)
        self.assertEqual(sum("ssh_key_created" in a for a in answers), 1)


if __name__ == "__main__":
    unittest.main()
