"""How the control-plane client reads answers: the 4 MiB limit, compressed
answers, error texts, bad bodies, redirects, HTTPS against the system trust
store, and the streamed ledger."""

import gzip
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from support.api_driver import Driver, error_text
from support.cli import SandboxCase
from support.routes.seed import DEFAULT_KEY
from support.sandbox import Sandbox

MiB = 1 << 20
LIMIT = 4 * MiB
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
ROLLING = "Zorvan's servers do not have this yet: it needs an update that is still rolling out"


def json_string_of(size):
    """A JSON text of exactly `size` bytes: one string."""
    return b'"' + b"a" * (size - 2) + b'"'


def headers_of(req):
    return {k.lower(): v for k, v in req["headers"].items()}


class AnswerTest(SandboxCase):
    def setUp(self):
        super().setUp()
        self.d = Driver(self, self.sb.url)

    def test_four_mib_limit(self):
        over = b"[" + b"1," * ((LIMIT + MiB) // 2) + b"1]"
        # (driver method, answer body, headers, ok, what is printed or the error text)
        cases = [
            ("get", json_string_of(LIMIT), {}, True, str(LIMIT)),
            ("get", json_string_of(LIMIT + 1), {}, False, "unexpected end of JSON input"),
            ("get", over, {}, False, "unexpected end of JSON input"),
            ("get-none", over + b"x" * (6 * MiB), {}, True, ""),
            # The limit counts unpacked bytes.
            ("get", gzip.compress(over), {"Content-Encoding": "gzip"}, False, "unexpected end of JSON input"),
            ("get", gzip.compress(b'{"detail": 1}'), {"Content-Encoding": "gzip"}, True, "13"),
        ]
        for method, body, headers, ok, want in cases:
            with self.subTest(method=method, size=len(body), headers=headers):
                self.sb.script("GET", "/v1/me/big", body=body, headers=dict(headers, **{"Content-Type": "application/json"}))
                rc, out, err = self.d.run(method, "/v1/me/big")
                if ok:
                    self.assertEqual(rc, 0, err)
                    self.assertEqual(out.decode().strip(), want)
                else:
                    self.assertEqual(rc, 1)
                    self.assertEqual(error_text(err), want)
                    self.assertNotIn("reach:", err)
        # Compressed answers were asked for.
        self.assertIn("gzip", headers_of(self.sb.requests()[0]).get("accept-encoding", ""))

    def test_failed_and_bad_answers(self):
        # (driver arguments, status, body, headers, error text, reach error)
        cases = [
            (["Me"], 401, b'{"detail":"expired"}', {}, "not signed in, or the API key is invalid — run `zorvan login`", False),
            (["Me"], 403, b"", {}, "this API key lacks the required scope ()", False),
            (["Me"], 404, b"<html><body>Not Found</body></html>", {"Content-Type": "text/html"}, ROLLING, False),
            (["Me"], 404, b'{"detail":"not found"}', {}, "not found", False),
            (["Me"], 500, b"<html>oops</html>", {"Content-Type": "text/html"}, "control plane returned 500", False),
            (["Me"], 422, b'{"detail": [{"loc": ["body"], "msg": "bad"}]}', {},
             '[{"loc": ["body"], "msg": "bad"}]', False),
            (["Me"], 200, b"<html>hi</html>", {}, "invalid character '<' looking for beginning of value", False),
            (["Me"], 200, b'{"name": 42}', {}, "json: cannot unmarshal number 42 into field name of type string", False),
            (["Me"], 204, None, {}, "unexpected end of JSON input", False),
            (["Instances"], 200, b'[{"id":"a","idle_stop_minutes":"30"}]', {},
             "json: cannot unmarshal string into field idle_stop_minutes of type int64", False),
        ]
        for args, status, body, headers, text, reach in cases:
            with self.subTest(args=args, status=status, body=body):
                path = "/v1/me" if args[0] == "Me" else "/v1/me/instances"
                self.sb.script("GET", path, status=status, body=body or b"", headers=headers)
                rc, out, err = self.d.run(*args)
                self.assertEqual(rc, 1)
                self.assertEqual(error_text(err), text)
                self.assertEqual(out, b"")
                self.assertEqual("reach: yes" in err, reach)
                if status >= 400:
                    self.assertIn(f"status: {status}", err)
        # A 204 without a destination succeeds.
        self.sb.script("DELETE", "/v1/me/tag-budgets/t", status=204)
        rc, out, err = self.d.run("RemoveTagBudget", "t")
        self.assertEqual(rc, 0, err)

    def test_body_that_breaks_off_is_a_reach_error(self):
        for kind in ("length", "chunked"):
            with self.subTest(kind=kind):
                if kind == "length":
                    self.sb.script("GET", "/v1/me", body=b'{"name":"', break_off=True)
                else:
                    self.sb.script("GET", "/v1/me", chunks=[b'{"name":', b'"x'], break_off=True)
                rc, out, err = self.d.run("Me")
                self.assertEqual(rc, 1)
                self.assertTrue(error_text(err).startswith(f"cannot reach {self.sb.url}: "), err)
                self.assertIn("reach: yes", err)

    def test_overall_time_out(self):
        d = Driver(self, self.sb.url, API_DRIVER_TIMEOUT_MS="700")
        # No head within the time-out; a body that is still arriving when it strikes.
        for script in ({"delay": 3, "json": {"name": "late"}},
                       {"chunks": [b'{"name":', (b'"x"}', 3)]}):
            with self.subTest(script=list(script)):
                self.sb.script("GET", "/v1/me", **script)
                start = time.monotonic()
                rc, out, err = d.run("Me")
                self.assertLess(time.monotonic() - start, 2.5)
                self.assertEqual(rc, 1)
                self.assertTrue(error_text(err).startswith(f"cannot reach {self.sb.url}: "), err)
                self.assertIn("timed out", err)
                self.assertIn("reach: yes", err)
        # The ledger keeps what had arrived when the time-out struck.
        self.sb.script("GET", "/v1/me/ledger.csv", chunks=[b"a,b\n", (b"c,d\n", 3)])
        rc, out, err = d.run("LedgerCSV", "2026-09", "spend", "daily")
        self.assertEqual(rc, 1)
        self.assertEqual(out, b"a,b\n")
        self.assertIn("timed out", error_text(err))

    def test_unreachable_host(self):
        with socket_closed_port() as port:
            rc, out, err = Driver(self, f"http://127.0.0.1:{port}").run("Me")
        self.assertEqual(rc, 1)
        self.assertTrue(error_text(err).startswith(f"cannot reach http://127.0.0.1:{port}: "), err)
        self.assertIn("reach: yes", err)


class socket_closed_port:
    """A loopback port that nothing listens on."""

    def __enter__(self):
        import socket
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        return self.port

    def __exit__(self, *exc):
        pass


class RedirectTest(SandboxCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.port = cls.sb.url.rsplit(":", 1)[1]

    def test_followed_redirects_and_the_authorization_header(self):
        p = self.port
        # (base host, method, driver arguments, status, Location, followed method,
        #  followed path, Authorization kept)
        cases = [
            ("localhost", "GET", ["get", "/v1/me/a"], 302, "/v1/me/b", "GET", "/v1/me/b", True),
            ("localhost", "GET", ["get", "/v1/me/a"], 301, f"http://api.localhost:{p}/v1/me/b", "GET", "/v1/me/b", True),
            ("api.localhost", "GET", ["get", "/v1/me/a"], 303, f"http://localhost:{p}/v1/me/b", "GET", "/v1/me/b",
             False),
            ("localhost", "GET", ["get", "/v1/me/a"], 302, f"http://127.0.0.1:{p}/v1/me/b", "GET", "/v1/me/b", False),
            ("localhost", "POST", ["send", "POST", "/v1/me/a", '{"x":1}'], 307, "/v1/me/b", "POST", "/v1/me/b", True),
            ("localhost", "PUT", ["send", "PUT", "/v1/me/a", '{"x":1}'], 308, f"http://127.0.0.1:{p}/v1/me/b", "PUT",
             "/v1/me/b", False),
            ("localhost", "DELETE", ["send", "DELETE", "/v1/me/a", "-"], 307, f"http://x.api.localhost:{p}/v1/me/b",
             "DELETE", "/v1/me/b", True),
        ]
        for host, method, args, status, location, method2, path2, kept in cases:
            with self.subTest(host=host, method=method, status=status, location=location):
                self.sb.clear()
                self.sb.script(method, "/v1/me/a", status=status, headers={"Location": location},
                               body=b"moved")
                self.sb.script(method2, path2, json={"ok": True})
                rc, out, err = Driver(self, f"http://{host}:{p}").run(*args)
                self.assertEqual(rc, 0, err)
                first, second = self.sb.requests()
                self.assertEqual((second["method"], second["path"]), (method2, path2))
                self.assertEqual(headers_of(first).get("authorization"), "Bearer " + DEFAULT_KEY)
                self.assertEqual(headers_of(second).get("authorization"),
                                 "Bearer " + DEFAULT_KEY if kept else None)
                if method2 != "GET":
                    self.assertEqual(second["body"], first["body"])
                    self.assertEqual(headers_of(second).get("content-type"), "application/json")

    def test_refused_redirects(self):
        url = self.sb.url
        # (driver arguments, method, status, Location, error text, requests, reach error)
        cases = [
            (["send", "DELETE", "/v1/me/a", "-"], "DELETE", 302, "/v1/me/b", "control plane returned 302", 1, False),
            (["Launch", '{"image":"i"}'], "POST", 303, "/v1/me/b", "control plane returned 303", 1, False),
            (["send", "PATCH", "/v1/me/a", "{}"], "PATCH", 301, "/v1/me/b", "control plane returned 301", 1, False),
            (["get", "/v1/me/a"], "GET", 302, "/v1/me/a", f"cannot reach {url}: stopped after 10 redirects", 11, True),
            (["get", "/v1/me/a"], "GET", 302, "ftp://127.0.0.1/x", None, 1, True),
        ]
        for args, method, status, location, text, count, reach in cases:
            with self.subTest(args=args, status=status, location=location):
                self.sb.unscript()
                self.sb.clear()
                path = "/v1/me/instances" if args[0] == "Launch" else "/v1/me/a"
                self.sb.script(method, path, status=status, headers={"Location": location}, times=-1)
                rc, out, err = Driver(self, url).run(*args)
                self.assertEqual(rc, 1)
                if text is not None:
                    self.assertEqual(error_text(err), text)
                else:
                    self.assertTrue(error_text(err).startswith(f"cannot reach {url}: "), err)
                self.assertEqual(len(self.sb.requests()), count)
                self.assertEqual("reach: yes" in err, reach)


def run_trusting(driver, bundle, *args):
    """Runs the driver in a private mount namespace whose system trust store is `bundle`."""
    script = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'
    return driver.run(*args, prefix=["unshare", "--mount", "--propagation", "private", "sh", "-c", script, "sh",
                                     bundle, SYSTEM_BUNDLE])


class HTTPSTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise RuntimeError("the HTTPS tests need root for a private mount namespace")
        cls.sb = Sandbox(seed="default", https=True).start()
        cls.plain = Sandbox(seed="default").start()
        cls.dir = tempfile.mkdtemp(prefix="zorvan-api-tls-")
        cls.bundle = os.path.join(cls.dir, "bundle.pem")
        with open(cls.bundle, "wb") as out:
            with open(SYSTEM_BUNDLE, "rb") as f:
                out.write(f.read())
            with open(cls.sb.ca_file, "rb") as f:
                out.write(b"\n" + f.read())

    @classmethod
    def tearDownClass(cls):
        cls.sb.stop()
        cls.plain.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        for sb in (self.sb, self.plain):
            sb.unscript()
            sb.clear()

    def test_untrusted_certificate_is_refused(self):
        self.sb.script("GET", "/v1/me", json={"name": "x"})
        # Environment switches that some TLS stacks honour change nothing.
        d = Driver(self, self.sb.url, SSL_CERT_FILE=self.bundle, CURL_CA_BUNDLE=self.bundle,
                   SSL_CERT_DIR=self.dir)
        rc, out, err = d.run("Me")
        self.assertEqual(rc, 1)
        self.assertTrue(error_text(err).startswith(f"cannot reach {self.sb.url}: "), err)
        self.assertIn("certificate", err)
        self.assertIn("reach: yes", err)
        self.assertEqual(self.sb.requests(), [])

    def test_certificate_from_the_trust_store_is_accepted(self):
        self.sb.script("GET", "/v1/me", json={"name": "over tls"})
        rc, out, err = run_trusting(Driver(self, self.sb.url), self.bundle, "Me")
        self.assertEqual(rc, 0, err)
        self.assertEqual(json.loads(out)["name"], "over tls")

    def test_https_to_http_redirect_drops_authorization(self):
        self.sb.script("POST", "/v1/me/a", status=307, headers={"Location": self.plain.url + "/v1/me/b"})
        self.plain.script("POST", "/v1/me/b", json={"ok": True})
        rc, out, err = run_trusting(Driver(self, self.sb.url), self.bundle, "send", "POST", "/v1/me/a", "{}")
        self.assertEqual(rc, 0, err)
        self.assertEqual(headers_of(self.sb.requests()[0]).get("authorization"), "Bearer " + DEFAULT_KEY)
        second = self.plain.requests()[0]
        self.assertEqual(second["body"], "{}")
        self.assertNotIn("authorization", headers_of(second))


class LedgerTest(SandboxCase):
    def setUp(self):
        super().setUp()
        self.d = Driver(self, self.sb.url)
        self.dir = tempfile.mkdtemp(prefix="zorvan-api-ledger-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def test_ten_mib_streamed_as_it_arrives(self):
        data = os.urandom(10 * MiB)
        pieces = [data[i:i + MiB] for i in range(0, len(data), MiB)]
        self.sb.script("GET", "/v1/me/ledger.csv", chunks=pieces, hold="last", headers={"Content-Type": "text/csv"})
        out_path = os.path.join(self.dir, "out.csv")
        with open(out_path, "wb") as out:
            proc = self.d.start("LedgerCSV", "2026-09", "spend", "daily", stdout=out)
            # Bytes reach standard output while the server still holds the last piece.
            deadline = time.monotonic() + 20
            while os.path.getsize(out_path) < 9 * MiB and time.monotonic() < deadline and proc.poll() is None:
                time.sleep(0.02)
            self.assertIsNone(proc.poll())
            self.assertEqual(os.path.getsize(out_path), 9 * MiB)
            self.sb.release("last")
            proc.wait(timeout=30)
        self.assertEqual(proc.returncode, 0, proc.stderr.read())
        want = os.path.join(self.dir, "want.csv")
        with open(want, "wb") as f:
            f.write(data)
        self.assertEqual(subprocess.run(["cmp", want, out_path]).returncode, 0)

    def test_failed_download_reads_64_kib_of_its_error(self):
        filler = b" " * (100 * 1024)
        cases = [
            (403, b'{"detail":"ledger:read"}' + filler, "this API key lacks the required scope (ledger:read)"),
            (403, b'{"detail":"ledger:read"' + filler + b"}", "this API key lacks the required scope ()"),
            (500, b'{' + filler + b'"detail":"late"}', "control plane returned 500"),
            (409, b'{"detail":"month not closed"}', "month not closed"),
        ]
        for status, body, text in cases:
            with self.subTest(status=status, size=len(body)):
                self.sb.script("GET", "/v1/me/ledger.csv", status=status, body=body)
                rc, out, err = self.d.run("LedgerCSV", "2026-09", "spend", "daily")
                self.assertEqual(rc, 1)
                self.assertEqual(out, b"")
                self.assertEqual(error_text(err), text)
                self.assertIn(f"status: {status}", err)

    def test_unreachable_and_interrupted_downloads(self):
        with socket_closed_port() as port:
            rc, out, err = Driver(self, f"http://127.0.0.1:{port}").run("LedgerCSV", "2026-09", "spend", "daily")
        self.assertEqual(rc, 1)
        self.assertTrue(error_text(err).startswith(f"cannot reach http://127.0.0.1:{port}: "), err)
        self.assertNotIn("reach: yes", err)  # the same text, but not a reach error: never retried

        # Interrupted before any answer: "cannot reach"; once streaming: the copy's error.
        for started in (False, True):
            with self.subTest(started=started):
                self.sb.unscript()
                if started:
                    self.sb.script("GET", "/v1/me/ledger.csv", chunks=[b"a,b\n", b"c,d\n"], hold="never")
                else:
                    self.sb.script("GET", "/v1/me/ledger.csv", delay=20, body=b"x")
                proc = self.d.start("LedgerCSV", "2026-09", "spend", "daily")
                deadline = time.monotonic() + 10
                while not self.sb.requests() and time.monotonic() < deadline:
                    time.sleep(0.02)
                if started:
                    self.assertEqual(proc.stdout.read(4), b"a,b\n")
                sent = time.monotonic()
                proc.send_signal(signal.SIGINT)
                proc.wait(timeout=10)
                self.assertLess(time.monotonic() - sent, 1.0)
                err = proc.stderr.read().decode()
                self.assertEqual(proc.returncode, 1)
                if started:
                    self.assertEqual(error_text(err), "context canceled")
                else:
                    self.assertEqual(error_text(err), f"cannot reach {self.sb.url}: context canceled")
                self.assertNotIn("reach: yes", err)
                self.sb.clear()


if __name__ == "__main__":
    unittest.main()
