"""`zorvan launch --ssh` to a shell, end to end: the sandbox rents, the rental
comes up, and the shell runs in a network-namespace hub through a real tunnel."""

import unittest

from support.cli import CLI
from support.hubrental import HubRental
from support.sandbox import Sandbox


class LaunchSSHTest(unittest.TestCase):
    def setUp(self):
        self.sb = Sandbox(seed="default").start()
        self.addCleanup(self.sb.stop)
        self.cli = CLI(self, sandbox=self.sb)
        self.hr = HubRental(self.addCleanup, self.sb, self.cli)

    def test_launch_with_ssh_opens_a_shell(self):
        rc, out, err = self.hr.run(["launch", "--ssh"], input="echo hi from the $(echo shell)\nexit\n",
                                   env={"ZORVAN_TEST_READY_POLL_MS": "50"})
        self.assertEqual(rc, 0, err)
        lines = out.decode().splitlines()
        self.assertTrue(lines[0].startswith("Rented "), out)
        self.assertEqual(lines[-1], "hi from the shell")
        new = [i for i in self.sb.state()["instances"] if i["id"][:8] in lines[0]]
        self.assertEqual(len(new), 1)
        self.assertEqual(new[0]["state"], "running")
        self.assertEqual(err.decode(), "Waiting for it to finish provisioning...\nConnecting to %s...\n"
                         % new[0]["id"][:8])
        # It waited through the start-up: the first description said not ready.
        connects = [r for r in self.sb.requests() if r["path"].endswith("/connect")]
        self.assertEqual(connects[-1]["path"], "/v1/me/instances/%s/connect" % new[0]["id"])
        self.assertGreaterEqual(len(connects), 3)


if __name__ == "__main__":
    unittest.main()
