"""The sandbox control plane itself: scripted queues, default routes, the
request log, chunked bodies held and released, HTTPS with its test CA."""

import http.client
import json
import ssl
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

from support.cli import SandboxCase
from support.routes.seed import DEFAULT_KEY
from support.sandbox import Sandbox


def fetch(url, method="GET", body=None, headers=None, context=None):
    """(status, body bytes) of one request; failures with a status too."""
    req = urllib.request.Request(url, data=body, method=method, headers=headers or {})
    try:
        with urllib.request.urlopen(req, timeout=30, context=context) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


class SandboxTest(SandboxCase):
    def auth(self):
        return {"Authorization": "Bearer " + DEFAULT_KEY}

    def test_scripted_queue_is_first_in_first_out_then_default(self):
        self.sb.script("GET", "/v1/me/instances", status=503, json={"detail": "busy"}, times=2)
        self.sb.script("GET", "/v1/me/instances", status=200, json=[{"id": "only"}])
        got = [fetch(self.sb.url + "/v1/me/instances") for _ in range(4)]
        self.assertEqual([s for s, _ in got], [503, 503, 200, 401])
        self.assertEqual(json.loads(got[0][1]), {"detail": "busy"})
        self.assertEqual(json.loads(got[2][1]), [{"id": "only"}])
        self.assertEqual(self.sb.pending(), [])

    def test_query_matching(self):
        self.sb.script("GET", "/v1/me/spend/by-rental?limit=5", status=418)
        self.sb.script("GET", "/v1/me/spend/by-rental", status=409, times=-1)
        cases = [("?limit=500", 409), ("?limit=5", 418), ("?limit=5", 409), ("", 409)]
        for query, want in cases:
            with self.subTest(query=query):
                status, _ = fetch(self.sb.url + "/v1/me/spend/by-rental" + query)
                self.assertEqual(status, want)

    def test_request_log(self):
        body = json.dumps({"name": "a<b"}).encode()
        fetch(self.sb.url + "/v1/me/instances/abc?x=1&y=%20", method="PATCH", body=body,
              headers={"Content-Type": "application/json", "X-Odd-Case": "v", **self.auth()})
        fetch(self.sb.url + "/v1/me", headers=self.auth())
        log = self.sb.requests()
        self.assertEqual([(r["method"], r["path"]) for r in log],
                         [("PATCH", "/v1/me/instances/abc?x=1&y=%20"), ("GET", "/v1/me")])
        self.assertEqual(log[0]["headers"]["X-Odd-Case"], "v")
        self.assertEqual(log[0]["headers"]["Authorization"], "Bearer " + DEFAULT_KEY)
        self.assertEqual(log[0]["body"], body.decode())
        self.assertEqual(log[0]["json"], {"name": "a<b"})
        self.assertIsNone(log[1]["json"])
        with open(self.sb.log_path) as f:
            lines = [json.loads(line) for line in f]
        self.assertEqual(lines[-2:], log)
        self.sb.clear()
        self.assertEqual(self.sb.requests(), [])

    def test_default_routes_of_the_seeded_account(self):
        self.assertEqual(fetch(self.sb.url + "/v1/me")[0], 401)
        self.assertEqual(fetch(self.sb.url + "/v1/me", headers={"Authorization": "Bearer zorvan_wrong"})[0], 401)
        status, body = fetch(self.sb.url + "/v1/me", headers=self.auth())
        self.assertEqual(status, 200)
        me = json.loads(body)
        self.assertTrue(me["name"] and me["account_id"] and me["balance"])
        status, body = fetch(self.sb.url + "/v1/me/instances", headers=self.auth())
        instances = json.loads(body)
        self.assertEqual(len({i["state"] for i in instances}), len(instances))
        status, body = fetch(self.sb.url + "/v1/me/spend/by-rental?limit=500", headers=self.auth())
        rentals = json.loads(body)["rentals"]
        ids = {i["id"] for i in instances}
        self.assertTrue(all(r["instance_id"] in ids for r in rentals))
        amounts = [r["amount"] for r in rentals]
        self.assertTrue(any(a.startswith("-") for a in amounts), amounts)
        self.assertTrue(any(a.startswith("0.00") for a in amounts), amounts)
        self.assertEqual(len(json.loads(fetch(self.sb.url + "/v1/me/spend/by-rental?limit=1",
                                              headers=self.auth())[1])["rentals"]), 1)
        self.assertEqual(fetch(self.sb.url + "/v1/me/nothing-here", headers=self.auth())[0], 404)

    def test_state_changes_and_reseed(self):
        self.sb.update_state(instances=[])
        self.assertEqual(json.loads(fetch(self.sb.url + "/v1/me/instances", headers=self.auth())[1]), [])
        self.sb.reseed("empty")
        self.assertEqual(self.sb.state()["instances"], [])
        self.sb.reseed("default")
        self.assertTrue(self.sb.state()["instances"])

    def test_delay_drop_and_break_off(self):
        self.sb.script("GET", "/slow", status=204, delay=0.4)
        start = time.monotonic()
        self.assertEqual(fetch(self.sb.url + "/slow")[0], 204)
        self.assertGreaterEqual(time.monotonic() - start, 0.4)

        self.sb.script("GET", "/drop", drop=True)
        with self.assertRaises((urllib.error.URLError, http.client.HTTPException, ConnectionError)):
            fetch(self.sb.url + "/drop")

        self.sb.script("GET", "/cut", body=b"{\"partial\":")
        self.sb.script("GET", "/cut", body=b"{\"partial\":", break_off=True)
        self.assertEqual(fetch(self.sb.url + "/cut")[1], b"{\"partial\":")
        with self.assertRaises(http.client.IncompleteRead):
            fetch(self.sb.url + "/cut")

    def test_chunked_body_held_until_released(self):
        self.sb.script("GET", "/stream", headers={"Content-Type": "text/csv"},
                       chunks=["a,b\n", ("1,2\n", 0.05), "3,4\n"], hold="last")
        host, port = urllib.parse.urlsplit(self.sb.url).netloc.split(":")
        conn = http.client.HTTPConnection(host, int(port), timeout=30)
        conn.request("GET", "/stream")
        resp = conn.getresponse()
        self.assertEqual(resp.getheader("Transfer-Encoding"), "chunked")
        self.assertEqual(resp.read1(), b"a,b\n")
        self.assertEqual(resp.read1(), b"1,2\n")
        got = []
        reader = threading.Thread(target=lambda: got.append(resp.read()))
        reader.start()
        reader.join(0.5)
        self.assertTrue(reader.is_alive(), "the last chunk came before its release")
        self.sb.release("last")
        reader.join(10)
        self.assertEqual(got, [b"3,4\n"])
        conn.close()


class SandboxHTTPSTest(unittest.TestCase):
    def test_https_with_the_test_ca(self):
        with Sandbox(seed="empty", https=True) as sb:
            self.assertTrue(sb.url.startswith("https://127.0.0.1:"))
            ctx = ssl.create_default_context(cafile=sb.ca_file)
            status, body = fetch(sb.url + "/v1/me/instances", context=ctx,
                                 headers={"Authorization": "Bearer " + DEFAULT_KEY})
            self.assertEqual((status, json.loads(body)), (200, []))
            with self.assertRaises(urllib.error.URLError):
                fetch(sb.url + "/v1/me", context=ssl.create_default_context())


if __name__ == "__main__":
    unittest.main()
