"""`budgets`: the monthly tag budgets that the sandbox keeps; list, set, rm."""

import unittest

from support.cli import CLI, SandboxCase

BUDGETS = "/v1/me/tag-budgets"
USAGE = b"error: usage: zorvan budgets [set <tag> <dollars> | rm <tag>]\n"
NOT_BUDGET = " is not a budget in dollars a month, e.g. 200 or 49.50"
ONE_TAG = b"error: name one tag, e.g. zorvan budgets set llama-ft 200\n"


class BudgetsTest(SandboxCase):
    def setUp(self):
        super().setUp()
        self.cli = CLI(self, sandbox=self.sb)

    def budgets(self, *words):
        return self.cli.run(["budgets", *words])

    def test_list(self):
        self.sb.update_state(tag_budgets=[{"tag": "research", "monthly_limit": "20"},
                                          {"tag": "eval", "monthly_limit": "0.25"},
                                          {"tag": "llama-ft", "monthly_limit": "200"}])
        self.assertEqual(self.budgets(),
                         (0, b"TAG       BUDGET   SPENT   LEFT\n"
                             b"research  $20.00   $11.95  $8.04\n"
                             b"eval      $0.25    -$0.50  $0.75\n"
                             b"llama-ft  $200.00  $0.00   $200.00\n", b""))
        self.assertEqual(self.calls(), [("GET", BUDGETS)])

    def test_list_edges(self):
        # Spent past the budget leaves nothing; amounts that do not read
        # count as 0; a budget and a credit near the 64-bit limit give an
        # exact difference.
        self.sb.script("GET", BUDGETS, json=[
            {"tag": "over", "monthly_limit": "100", "spent_this_period": "150.5"},
            {"tag": "odd", "monthly_limit": "lots", "spent_this_period": "1e3"},
            {"tag": "huge", "monthly_limit": "9000000000000", "spent_this_period": "-9000000000000"}])
        self.assertEqual(self.budgets(),
                         (0, b"TAG   BUDGET             SPENT               LEFT\n"
                             b"over  $100.00            $150.50             $0.00\n"
                             b"odd   $0.00              $0.00               $0.00\n"
                             b"huge  $9000000000000.00  -$9000000000000.00  $18000000000000.00\n", b""))

        self.sb.update_state(tag_budgets=[])
        self.assertEqual(self.budgets(), (0, b"No budgets. Set one with: zorvan budgets set llama-ft 200\n", b""))

    def test_set_and_remove(self):
        rc, out, err = self.budgets("set", "Llama-FT", "$49.50")
        self.assertEqual((rc, out, err), (0, b"Budget on llama-ft: $49.50 a month, $0.00 spent so far.\n", b""))
        rc, out, err = self.budgets("set", "research,research", " 7 ")
        self.assertEqual((rc, out, err), (0, b"Budget on research: $7.00 a month, $11.95 spent so far.\n", b""))
        self.assertEqual([(r["method"], r["path"], r["json"]) for r in self.sb.requests()],
                         [("PUT", f"{BUDGETS}/llama-ft", {"monthly_limit": "49.50"}),
                          ("PUT", f"{BUDGETS}/research", {"monthly_limit": "7"})])
        self.assertIn(b"llama-ft  $49.50", self.budgets()[1])

        self.sb.clear()
        self.assertEqual(self.budgets("rm", "llama-ft"), (0, b"Removed the budget on llama-ft.\n", b""))
        self.assertEqual(self.calls(), [("DELETE", f"{BUDGETS}/llama-ft")])
        self.assertEqual([b["tag"] for b in self.sb.state()["tag_budgets"]], ["research"])

    def test_set_reply_comes_from_the_answer(self):
        self.sb.script("PUT", f"{BUDGETS}/llama-ft", json={
            "tag": "llama-ft\x1b[2J", "monthly_limit": "200.009", "spent_this_period": "n/a"})
        self.assertEqual(self.budgets("set", "llama-ft", "200"),
                         (0, "Budget on llama-ft\ufffd[2J: $200.00 a month, $0.00 spent so far.\n".encode(), b""))

    def test_rm_sends_the_tag_as_typed(self):
        self.sb.script("DELETE", f"{BUDGETS}/Llama-FT", status=204)
        self.assertEqual(self.budgets("rm", "Llama-FT"), (0, b"Removed the budget on Llama-FT.\n", b""))
        self.sb.script("DELETE", f"{BUDGETS}/a%2Fb%20c%3F", status=204)
        self.assertEqual(self.budgets("rm", "a/b c?"), (0, b"Removed the budget on a/b c?.\n", b""))
        self.assertEqual(self.calls(), [("DELETE", f"{BUDGETS}/Llama-FT"), ("DELETE", f"{BUDGETS}/a%2Fb%20c%3F")])
        self.assertEqual(self.sb.pending(), [])

        # The control plane's refusal, and nothing printed.
        rc, out, err = self.budgets("rm", "nope")
        self.assertEqual((rc, out, err), (1, b"", b"error: no budget on nope\n"))

    def test_refused_before_any_request(self):
        cases = [
            (["set", "llama-ft", "0"], b'error: "0"' + NOT_BUDGET.encode() + b"\n"),
            (["set", "llama-ft", "100001"], b'error: "100001"' + NOT_BUDGET.encode() + b"\n"),
            (["set", "llama-ft", "12.345"], b'error: "12.345"' + NOT_BUDGET.encode() + b"\n"),
            (["set", "llama-ft", "12."], b'error: "12."' + NOT_BUDGET.encode() + b"\n"),
            (["set", "llama-ft", "off"], b'error: "off"' + NOT_BUDGET.encode() + b"\n"),
            (["set", "llama-ft", "9000000000000"], b'error: "9000000000000"' + NOT_BUDGET.encode() + b"\n"),
            (["set", "Bad!", "0"], b'error: "0"' + NOT_BUDGET.encode() + b"\n"),
            (["set", "Bad!", "10"], b'error: "bad!" is not a tag: up to 32 of a-z, 0-9, . _ or -, '
                                    b"starting with a letter or digit\n"),
            (["set", "a,b", "10"], ONE_TAG),
            (["set", "off", "10"], ONE_TAG),
            (["set"], USAGE),
            (["list"], USAGE),
            (["set", "a", "b", "c"], USAGE),
            (["rm"], USAGE),
            (["rm", ""], USAGE),
        ]
        for words, message in cases:
            with self.subTest(words=words):
                self.assertEqual(self.budgets(*words), (1, b"", message))
        self.assertEqual(self.sb.requests(), [])

    def test_sign_in_comes_first(self):
        signed_out = CLI(self, sandbox=self.sb, key=None)
        for words in (["list"], ["set", "x", "0"], []):
            with self.subTest(words=words):
                self.assertEqual(signed_out.run(["budgets", *words]),
                                 (1, b"", "error: not signed in \u2014 run `zorvan login`\n".encode()))


if __name__ == "__main__":
    unittest.main()
