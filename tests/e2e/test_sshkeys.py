"""`zorvan ssh-keys`: list, add and remove the account's saved SSH keys against
the sandbox, with real key files made by ssh-keygen."""

import os
import subprocess
import unittest

from support.cli import CLI, SandboxCase

PRIVATE = "error: that file is a private key; nothing was sent. Use the .pub file beside it\n"
NOT_SIGNED_IN = "error: not signed in \u2014 run `zorvan login`\n"


def keygen(path, kind="ed25519", comment="me@laptop"):
    subprocess.run(["ssh-keygen", "-q", "-t", kind, "-N", "", "-C", comment, "-f", path], check=True)
    with open(path + ".pub") as f:
        return f.read().strip()


def fingerprint(pub):
    out = subprocess.run(["ssh-keygen", "-l", "-E", "sha256", "-f", "-"], input=pub.encode(),
                         capture_output=True, check=True).stdout.decode()
    return out.split()[1]


class SSHKeysTest(SandboxCase):
    def setUp(self):
        super().setUp()
        self.cli = CLI(self, sandbox=self.sb)
        self.ssh = os.path.join(self.cli.home, ".ssh")
        os.mkdir(self.ssh, 0o700)

    def run_ok(self, words):
        rc, out, err = self.cli.run(words)
        self.assertEqual((rc, err), (0, b""), words)
        return out.decode()

    def test_add_list_and_remove(self):
        self.assertEqual(self.run_ok(["ssh-keys"]), "No saved keys. Save one with: zorvan ssh-keys add laptop\n")
        ed = keygen(os.path.join(self.ssh, "id_ed25519"))
        rsa = keygen(os.path.join(self.cli.home, "work"), "rsa")
        self.assertEqual(self.run_ok(["ssh-keys", "add", "laptop"]), "Saved key laptop (%s).\n" % fingerprint(ed))
        self.assertEqual(self.run_ok(["ssh-keys", "add", "work box", "work.pub"]),
                         "Saved key work box (%s).\n" % fingerprint(rsa))
        posts = [r["json"] for r in self.sb.requests() if r["method"] == "POST"]
        self.assertEqual(posts, [{"name": "laptop", "public_key": ed}, {"name": "work box", "public_key": rsa}])
        width = len("work box") + 2
        self.assertEqual(self.run_ok(["ssh-keys"]), "".join([
            "NAME".ljust(width) + "TYPE".ljust(len("ssh-ed25519") + 2) + "FINGERPRINT\n",
            "laptop".ljust(width) + "ssh-ed25519  " + fingerprint(ed) + "\n",
            "work box".ljust(width) + "ssh-rsa      " + fingerprint(rsa) + "\n"]))

        saved = self.sb.state()["ssh_keys"]
        self.assertEqual(self.run_ok(["ssh-keys", "rm", "laptop"]), "Removed key laptop.\n")
        self.assertEqual(self.run_ok(["ssh-keys", "rm", saved[1]["id"][:8]]), "Removed key work box.\n")
        deletes = [r["path"] for r in self.sb.requests() if r["method"] == "DELETE"]
        self.assertEqual(deletes, ["/v1/me/ssh-keys/" + k["id"] for k in saved])
        self.assertEqual(self.sb.state()["ssh_keys"], [])

    def test_default_file_is_ed25519_then_ecdsa_then_rsa(self):
        keygen(os.path.join(self.ssh, "id_rsa"), "rsa")
        ecdsa = keygen(os.path.join(self.ssh, "id_ecdsa"), "ecdsa")
        self.assertEqual(self.run_ok(["ssh-keys", "add", "k"]), "Saved key k (%s).\n" % fingerprint(ecdsa))

    def test_bad_files_are_refused_before_any_request_or_sign_in(self):
        keygen(os.path.join(self.cli.home, "mine"))
        with open(os.path.join(self.cli.home, "two.pub"), "w") as f:
            f.write(open(os.path.join(self.cli.home, "mine.pub")).read() * 2)
        os.mkdir(os.path.join(self.ssh, "id_ed25519.pub"))
        cases = [
            (["ssh-keys", "add", "k", "mine"], PRIVATE),
            (["ssh-keys", "add", "k", "two.pub"], "error: that file holds 2 keys; save them one at a time\n"),
            (["ssh-keys", "add", "k", "missing.pub"],
             "error: open missing.pub: no such file or directory\n"),
            (["ssh-keys", "add", "k"],
             "error: read %s/id_ed25519.pub: is a directory\n" % self.ssh),
        ]
        for key in ("signed in", None):
            for words, want in cases:
                with self.subTest(words=words, key=key):
                    rc, out, err = self.cli.run(words, env={"ZORVAN_API_KEY": None} if key is None else None)
                    self.assertEqual((rc, out, err.decode()), (1, b"", want))
        self.assertEqual(self.sb.requests(), [])
        # A good file, and only then the missing sign-in.
        rc, out, err = self.cli.run(["ssh-keys", "add", "k", "mine.pub"], env={"ZORVAN_API_KEY": None})
        self.assertEqual((rc, out, err.decode()), (1, b"", NOT_SIGNED_IN))

    def test_words(self):
        cases = [
            (["ssh-keys", "list"], 'error: zorvan ssh-keys does not take "list": use add or rm, or nothing to list them\n'),
            (["ssh-keys", "ADD", "x"], 'error: zorvan ssh-keys does not take "ADD": use add or rm, or nothing to list them\n'),
            (["ssh-keys", "rm"], "error: usage: zorvan ssh-keys rm <name>\n"),
            (["ssh-keys", "rm", "a", "b"], "error: usage: zorvan ssh-keys rm <name>\n"),
            (["ssh-keys", "add"], "error: usage: zorvan ssh-keys add <name> [file], e.g. zorvan ssh-keys add laptop "
                                  "~/.ssh/id_ed25519.pub\n"),
            (["ssh-keys", "add", "a", "b", "c"], "error: usage: zorvan ssh-keys add <name> [file], e.g. zorvan "
                                                 "ssh-keys add laptop ~/.ssh/id_ed25519.pub\n"),
            (["ssh-keys", "rm", ""], 'error: no saved key called "": zorvan ssh-keys lists yours\n'),
        ]
        for words, want in cases:
            with self.subTest(words=words):
                rc, out, err = self.cli.run(words)
                self.assertEqual((rc, out, err.decode()), (1, b"", want))

    def test_control_plane_refusal_passes_through(self):
        self.sb.script("POST", "/v1/me/ssh-keys", status=409, json={"detail": "that key is saved already"})
        keygen(os.path.join(self.ssh, "id_ed25519"))
        rc, out, err = self.cli.run(["ssh-keys", "add", "laptop"])
        self.assertEqual((rc, out), (1, b""))
        self.assertIn(b"that key is saved already", err)


if __name__ == "__main__":
    unittest.main()
