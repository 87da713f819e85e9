"""A loopback HTTPS proxy for desktop tests: it answers CONNECT for any host
itself, ends TLS with a throw-away certificate made for the test, and serves a
page that calls the desktop's bridge and posts the answer to its parent. No
connection ever leaves the machine."""

import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading

from support import desktop_harness as h

FRAME_PAGE = """<!doctype html><html><body><script>
window.__ZORVAN_IPC__.invoke('plugin:window|title', {}).then(
  v => parent.postMessage({ok: true, value: v, href: location.href}, '*'),
  e => parent.postMessage({ok: false, value: e, href: location.href}, '*'));
</script></body></html>"""


class TlsProxy:
    HOSTS = ("other.example", "zorvan.example", "www.zorvan.example")

    def __init__(self):
        openssl = h.require("openssl")
        self.dir = tempfile.mkdtemp(prefix="zorvan-proxy-")
        self.cert = os.path.join(self.dir, "cert.pem")
        self.key = os.path.join(self.dir, "key.pem")
        san = ",".join("DNS:" + n for n in self.HOSTS)
        subprocess.run([openssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                        "-subj", "/CN=zorvan test", "-addext", "subjectAltName=" + san,
                        "-keyout", self.key, "-out", self.cert],
                       check=True, capture_output=True)
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(self.cert, self.key)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.requests = []
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def desktop_env(self):
        return {"ZORVAN_DESKTOP_TEST_PROXY": f"http://127.0.0.1:{self.port}",
                "ZORVAN_DESKTOP_TEST_CERT": self.cert,
                "ZORVAN_DESKTOP_TEST_CERT_HOSTS": ",".join(self.HOSTS)}

    def _accept(self):
        while not self.closed:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def _read_head(f):
        lines = []
        while True:
            line = f.readline(65536)
            if not line or line in (b"\r\n", b"\n"):
                return lines
            lines.append(line.decode("latin-1").rstrip("\r\n"))

    def _serve(self, conn):
        try:
            f = conn.makefile("rb")
            head = self._read_head(f)
            if not head:
                return
            method, target, _ = head[0].split(" ", 2)
            self.requests.append(head[0])
            if method != "CONNECT":
                conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            tls = self.ctx.wrap_socket(conn, server_side=True)
            tf = tls.makefile("rb")
            while True:
                req = self._read_head(tf)
                if not req:
                    return
                self.requests.append(target + " " + req[0])
                body = FRAME_PAGE.encode()
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)
        except (OSError, ValueError, ssl.SSLError):
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def close(self):
        self.closed = True
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)
