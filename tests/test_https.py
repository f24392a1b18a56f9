"""The HTTPS listener of the built host: certificates per server name from
the local authority, ALPN, verified requests with curl, HTTPS targets with
their own self-signed certificates, how each way a connection ends reads to
the client, and an authority that survives restarts."""

import os
import socket
import ssl
import unittest
import urllib.parse

import harness
from harness import domain


def s_client(port, *args):
    """The handshake with every certificate the listener sent."""
    return harness.s_client(port, "-showcerts", *args)


def x509_text(pem):
    return harness.openssl("x509", "-noout", "-text", data=pem.encode(), check=True).stdout.decode()


def https_curl(host, name, path="/", *args):
    """curl over HTTPS to `name` on the host's listener, verified against its authority."""
    return harness.curl_at(host.https_port, name, path, *args, scheme="https", cafile=host.ca_cert)


def strict_context(cafile):
    """A verifying client context that reports an end without close_notify
    as an error (Python lets it pass as a plain end by default)."""
    ctx = ssl.create_default_context(cafile=cafile)
    ctx.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
    return ctx


def tls_until_end(port, name, cafile, data=b"", before_end=None):
    """Sends `data` over a verified TLS connection, then reads until the
    server ends the connection. Answers what was read and how the end read:
    "close_notify", or "truncated" for an end without one (what a body that
    breaks off must look like). `before_end(sock)` may exchange more first."""
    ctx = strict_context(cafile)
    raw = socket.create_connection(("127.0.0.1", port), timeout=20)
    with ctx.wrap_socket(raw, server_hostname=name, suppress_ragged_eofs=False) as s:
        if before_end:
            before_end(s)
        s.sendall(data)
        out = b""
        try:
            while True:
                piece = s.recv(65536)
                if not piece:
                    return out, "close_notify"
                out += piece
        except (ssl.SSLEOFError, ssl.SSLError) as e:
            if "UNEXPECTED_EOF" not in str(e) and not isinstance(e, ssl.SSLEOFError):
                raise
            return out, "truncated"


def raw_answers(conn, head, reader):
    """A target answering by path: /until-close ends its body with the
    connection, /cut breaks off a body of announced length, /switch agrees
    to an upgrade and says one thing before it closes."""
    path = head.split(b" ")[1]
    if path == b"/until-close":
        conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n\r\nthe body ends with the connection")
        return False
    if path == b"/cut":
        conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\nonly ten b")
        return False
    if path == b"/switch":
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nconnection: upgrade\r\nupgrade: test\r\n\r\nhello")
        return False
    return harness.RawTarget.echo(conn, head, reader)


class Https(harness.HostTestCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.echo = cls.closing(harness.EchoUpstream())
        cls.tls_echo = cls.closing(harness.EchoUpstream(tls=True))
        cls.ws = cls.closing(harness.WebSocketEcho())
        cls.raw = cls.closing(harness.RawTarget(raw_answers))
        cls.start_host(domains=[
            domain("app.test", cls.echo.port),
            domain("raw.test", cls.raw.port),
            domain("ws.test", cls.ws.port),
            domain("secure.test", cls.tls_echo.port, target_tls=True),
        ])
        cls.cafile = cls.host.ca_cert

    def curl(self, name, path="/", *args):
        return https_curl(self.host, name, path, *args)

    def test_certificate_per_server_name_and_alpn(self):
        r = s_client(self.host.https_port, "-servername", "app.test", "-alpn", "h2,http/1.1")
        self.assertIn("ALPN protocol: http/1.1", r.text)
        self.assertEqual(len(r.certs), 1, r.text)
        text = x509_text(r.certs[0])
        self.assertIn("DNS:app.test", text)
        self.assertRegex(text, r"Issuer:.*CN ?= ?Bramblecot Local CA")
        # The leaf verifies against the authority's file.
        verify = harness.openssl("verify", "-CAfile", self.cafile, data=r.certs[0].encode())
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)

    def test_a_client_offering_only_http10_is_served(self):
        r = s_client(self.host.https_port, "-servername", "app.test", "-alpn", "http/1.0")
        self.assertIn("ALPN protocol: http/1.0", r.text)

        ctx = ssl.create_default_context(cafile=self.cafile)
        ctx.set_alpn_protocols(["http/1.0"])
        raw = socket.create_connection(("127.0.0.1", self.host.https_port), timeout=20)
        with ctx.wrap_socket(raw, server_hostname="app.test") as s:
            self.assertEqual(s.selected_alpn_protocol(), "http/1.0")
            s.sendall(b"GET /python HTTP/1.0\r\nHost: app.test\r\n\r\n")
            answer = b""
            while piece := s.recv(65536):
                answer += piece
        self.assertTrue(answer.startswith(b"HTTP/1.0 200 "), answer[:100])
        self.assertIn(b'"path": "/python"', answer)

        r = self.curl("app.test", "/curl", "--http1.0", "-v")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"ALPN: server accepted http/1.0", r.stderr)
        self.assertEqual(harness.json.loads(r.stdout)["path"], "/curl")

    def test_every_way_the_proxy_ends_a_connection_sends_close_notify(self):
        def get(path, version="1.1", host="app.test", extra=""):
            return f"GET {path} HTTP/{version}\r\nHost: {host}\r\n{extra}\r\n".encode()

        def keep_alive_first(s):
            s.sendall(get("/first"))
            first = b""
            while not first.endswith(b"}"):  # the echo's JSON body
                first += s.recv(65536)
        cases = [
            # (name, name for the handshake, bytes sent, exchange before, start of the answer, how it ends)
            ("HTTP/1.0", "app.test", get("/", "1.0"), None, b"HTTP/1.0 200 ", "close_notify"),
            ("HTTP/1.0 body ending with the connection", "raw.test", get("/until-close", "1.0", "raw.test"), None,
             b"HTTP/1.0 200 ", "close_notify"),
            ("connection: close", "app.test", get("/", extra="Connection: close\r\n"), None, b"HTTP/1.1 200 ",
             "close_notify"),
            ("error page for a head it refuses", "app.test", b"GET / HTTP/1.1\r\nHost: app.test\r\nno colon\r\n\r\n",
             None, b"HTTP/1.1 400 ", "close_notify"),
            ("error page before an unread body", "app.test",
             b"POST / HTTP/1.1\r\nHost: nobody.test\r\nContent-Length: 100000\r\n\r\nsome", None,
             b"HTTP/1.1 404 ", "close_notify"),
            ("a switched connection that the target ends", "raw.test",
             get("/switch", host="raw.test", extra="Connection: upgrade\r\nUpgrade: test\r\n"), None,
             b"HTTP/1.1 101 ", "close_notify"),
            ("kept alive, then connection: close", "app.test", get("/", extra="Connection: close\r\n"),
             keep_alive_first, b"HTTP/1.1 200 ", "close_notify"),
            # A body that breaks off must read as cut short, not as ended.
            ("a body cut short", "raw.test", get("/cut", host="raw.test"), None, b"HTTP/1.1 200 ", "truncated"),
        ]
        for name, sni, data, before, start, end in cases:
            with self.subTest(name):
                out, how = tls_until_end(self.host.https_port, sni, self.cafile, data, before)
                self.assertTrue(out.startswith(start), out[:200])
                self.assertEqual(how, end, out[-200:])

    def test_the_clients_close_notify_is_answered(self):
        ctx = strict_context(self.cafile)
        raw = socket.create_connection(("127.0.0.1", self.host.https_port), timeout=20)
        s = ctx.wrap_socket(raw, server_hostname="app.test", suppress_ragged_eofs=False)
        s.sendall(b"GET / HTTP/1.1\r\nHost: app.test\r\n\r\n")
        answer = b""
        while not answer.endswith(b"}"):  # the echo's JSON body
            answer += s.recv(65536)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 "))
        # unwrap sends ours and returns once the proxy's close_notify came.
        plain = s.unwrap()
        plain.close()

    def test_real_clients_see_a_clean_end(self):
        # curl reports "unexpected eof" for a body that ends with a connection
        # that had no close_notify; openssl s_client likewise.
        r = self.curl("raw.test", "/until-close", "--http1.0")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"the body ends with the connection")
        r = self.curl("raw.test", "/cut")
        self.assertNotEqual(r.returncode, 0)
        s = harness.openssl("s_client", "-connect", f"127.0.0.1:{self.host.https_port}", "-servername", "app.test",
                            "-ign_eof", data=b"GET / HTTP/1.0\r\nHost: app.test\r\n\r\n")
        self.assertIn(b"HTTP/1.0 200 ", s.stdout)
        self.assertNotIn(b"unexpected eof", s.stdout + s.stderr)
        self.assertEqual(s.returncode, 0, s.stderr)

    def test_no_server_name_gets_localhost(self):
        r = s_client(self.host.https_port, "-noservername")
        self.assertEqual(len(r.certs), 1, r.text)
        self.assertIn("DNS:localhost", x509_text(r.certs[0]))

    def test_curl_verifies_and_reaches_the_target(self):
        r = self.curl("app.test", "/hello")
        self.assertEqual(r.returncode, 0, r.stderr)
        seen = harness.json.loads(r.stdout)
        self.assertEqual(seen["path"], "/hello")
        headers = [(k.lower(), v) for k, v in seen["headers"]]
        self.assertIn(("x-forwarded-proto", "https"), headers)
        self.assertIn(("x-forwarded-host", "app.test"), headers)
        self.assertIn(("host", f"localhost:{self.echo.port}"), headers)

    def test_curl_is_refused_http2(self):
        r = self.curl("app.test", "/", "-o", "/dev/null", "-w", "%{http_version}", "--http2")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"1.1")

    def test_location_points_back_at_the_https_listener(self):
        to = urllib.parse.quote(f"http://localhost:{self.echo.port}/login", safe="")
        r = self.curl("app.test", f"/location?to={to}", "-o", "/dev/null", "-w", "%{redirect_url}")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.decode(), f"https://app.test:{self.host.https_port}/login")

    def test_https_target_with_a_self_signed_certificate(self):
        for url in (f"http://127.0.0.1:{self.host.http_port}/tls", None):
            with self.subTest(url or "over https"):
                if url:
                    r = harness.curl("--max-time", "20", "-H", "Host: secure.test", url)
                else:
                    r = self.curl("secure.test", "/tls")
                self.assertEqual(r.returncode, 0, r.stderr)
                seen = harness.json.loads(r.stdout)
                self.assertEqual(seen["path"], "/tls")
                self.assertIn(["host", f"localhost:{self.tls_echo.port}"],
                              [[k.lower(), v] for k, v in seen["headers"]])

    def test_websocket_over_tls(self):
        import asyncio
        import socket
        import ssl
        import websockets

        async def run():
            ctx = ssl.create_default_context(cafile=self.cafile)
            sock = socket.create_connection(("127.0.0.1", self.host.https_port))
            ws = await websockets.connect(f"wss://ws.test:{self.host.https_port}/", ssl=ctx, sock=sock,
                                          server_hostname="ws.test", open_timeout=10)
            await ws.send("over tls")
            self.assertEqual(await asyncio.wait_for(ws.recv(), 10), "over tls")
            await asyncio.wait_for(ws.close(), 10)
            self.assertEqual(ws.close_code, 1000)
        asyncio.run(run())

    def test_plain_http_on_the_tls_port_is_dropped(self):
        raw = harness.raw_exchange(self.host.https_port, b"GET / HTTP/1.1\r\nHost: app.test\r\n\r\n", timeout=5)
        self.assertFalse(raw.startswith(b"HTTP/1.1 200"), raw[:100])
        self.assertEqual(self.curl("app.test", "/after").returncode, 0)


class AuthorityAcrossRestarts(unittest.TestCase):
    def test_restart_keeps_the_authority_files(self):
        with harness.EchoUpstream() as echo, harness.Host(domains=[domain("app.test", echo.port)]) as host:
            host.start()
            before = harness.read_files(host.ca_dir)
            self.assertIn("bramblecot-ca.crt", before)
            self.assertIn("bramblecot-ca.key", before)
            self.assertEqual(os.stat(host.ca_key).st_mode & 0o077, 0)
            self.assertEqual(host.stop(), 0)

            host.start(write_config=False)
            self.assertEqual(harness.read_files(host.ca_dir), before)
            r = https_curl(host, "app.test", "/again")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    unittest.main()
