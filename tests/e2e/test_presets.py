"""`presets`: the list of saved launches, forgetting one, and the words it takes."""

import unittest

from e2e import launch_kit as kit
from support.cli import CLI, SandboxCase

PRESETS = "/v1/me/launch-presets"
USAGE = b"error: usage: zorvan presets [launch <name> [flags] | rm <name>]\n"


def preset(pid, name, **request):
    return {"id": pid, "name": name, "request": request}


class PresetsTest(SandboxCase):
    def setUp(self):
        super().setUp()
        self.cli = CLI(self, sandbox=self.sb, TZ=kit.TZ)

    def test_list(self):
        self.sb.update_state(presets=[
            preset("p1", "train", gpu_count=8, gpu_model_code="h100", image="myorg/trainer:1"),
            preset("p2", "tiny\tone", gpu_count=0, image="img"),
            preset("p3", "no image", gpu_count=2, gpu_model_code="rtx4090")])
        rc, out, err = self.cli.run(["presets"])
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out.decode(),
                         "NAME      LAUNCHES\n"
                         "train     8 \u00d7 H100, myorg/trainer:1\n"
                         "tiny\ufffdone  1 \u00d7 any card, img\n"
                         "no image  2 \u00d7 RTX4090, \n")
        self.assertEqual(self.calls(), [("GET", PRESETS)])

    def test_empty_list(self):
        self.sb.update_state(presets=[])
        rc, out, err = self.cli.run(["presets"])
        self.assertEqual((rc, err), (0, b""))
        self.assertEqual(out, b"No saved launches. Save one from Launch in the console, then start it with: "
                              b"zorvan presets launch <name>\n")

    def test_rm(self):
        self.sb.update_state(presets=[preset("p1", "Llama FT"), preset("p2", "llama-ft-2"),
                                      preset("p3", "gpu-big"), preset("p4", "gpu")])
        cases = [
            ("LLAMA FT ", 'Forgot "Llama FT". Rentals started from it keep running.\n', "p1"),
            ("llama-ft", 'Forgot "llama-ft-2". Rentals started from it keep running.\n', "p2"),
            ("gpu", 'Forgot "gpu". Rentals started from it keep running.\n', "p4"),
        ]
        for name, line, pid in cases:
            with self.subTest(name=name):
                self.sb.clear()
                rc, out, err = self.cli.run(["presets", "rm", name])
                self.assertEqual((rc, out.decode(), err), (0, line, b""))
                self.assertEqual(self.calls(), [("GET", PRESETS), ("DELETE", f"{PRESETS}/{pid}")])
        self.assertEqual([p["name"] for p in self.sb.state()["presets"]], ["gpu-big"])

    def test_rm_refused(self):
        self.sb.update_state(presets=[preset("p1", "Llama FT"), preset("p2", "llama-ft-2")])
        cases = [
            ("llama", b'error: "llama" matches 2 saved launches; use more of the name\n'),
            ("mistral", b'error: no saved launch called "mistral": save one from Launch in the console\n'),
        ]
        for name, message in cases:
            with self.subTest(name=name):
                self.sb.clear()
                rc, out, err = self.cli.run(["presets", "rm", name])
                self.assertEqual((rc, out, err), (1, b"", message))
                self.assertEqual([r["method"] for r in self.sb.requests()], ["GET"])

        # The control plane refusing the deletion: its own text, nothing on stdout.
        self.sb.script("DELETE", f"{PRESETS}/p1", status=404, json={"detail": "saved launch not found"})
        rc, out, err = self.cli.run(["presets", "rm", "llama ft"])
        self.assertEqual((rc, out), (1, b""))
        self.assertIn(b"saved launch not found", err)

    def test_words_it_does_not_take(self):
        for words in (["launch"], ["rm"], ["rm", "a", "b"], ["list"]):
            with self.subTest(words=words):
                self.sb.clear()
                rc, out, err = self.cli.run(["presets", *words])
                self.assertEqual((rc, out, err), (1, b"", USAGE))
                self.assertEqual(self.calls(), [("GET", PRESETS)])

    def test_sign_in_comes_first(self):
        cli = CLI(self, sandbox=self.sb, key=None, TZ=kit.TZ)
        rc, out, err = cli.run(["presets", "list"])
        self.assertEqual((rc, out), (1, b""))
        self.assertTrue(err.startswith(b"error: not signed in"), err)
        self.assertEqual(self.sb.requests(), [])


if __name__ == "__main__":
    unittest.main()
