"""The proxy over plain HTTP, driven through the built host: forwarding of
headers and `location`, the proxy's own pages, WebSocket upgrades, IPv6
and IPv4 alike, fallback ports, HTTP/2 refusal and request targets that
name another host."""

import asyncio
import hashlib
import http.client
import json
import socket
import ssl
import time
import unittest

import harness
from harness import domain, request, upstream_headers

OFFLINE_MESSAGE = "We are <moving> servers\nback soon\n\n  \n\nThanks & bye\n"


class Forwarding(harness.HostTestCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.echo = cls.closing(harness.EchoUpstream())
        cls.evil = cls.closing(harness.EchoUpstream())
        p = cls.echo.port
        rules = [
            {"name": "X-Both", "value": "{{original_host}}|{{target_host}}|{{original_host}}|{{target_host}}",
             "mode": "set"},
            {"name": "X-Multi", "value": "c", "mode": "append"},
            {"name": "X-Drop", "value": "", "mode": "remove"},
            {"name": "x-forwarded-proto", "value": "https", "mode": "set"},
            {"name": "Bad Name", "value": "x", "mode": "set"},
            {"name": "X-Broken", "value": "a\nb", "mode": "set"},
            {"name": "X-Later", "value": "first", "mode": "set"},
            {"name": "X-Later", "value": "second", "mode": "append"},
        ]
        cls.start_host(domains=[
            domain("plain.test", p),
            domain("keep.test", p, preserve_host=True),
            domain("rules.test", p, headers=rules),
        ])

    def seen(self, host, path="/", headers=(), method="GET", body=None):
        r = request(self.host.http_port, host, path, method=method, headers=headers, body=body)
        self.assertEqual(r.status, 200, r.body)
        return upstream_headers(r)

    def test_forwarding_table(self):
        p = self.echo.port
        target = f"localhost:{p}"
        cases = [
            # (name, host header, client headers, expected upstream values by name, names that must be absent)
            ("host becomes the target", "plain.test:1234", [],
             {"host": [target], "x-forwarded-host": ["plain.test"], "x-forwarded-proto": ["http"],
              "x-forwarded-for": ["127.0.0.1"]}, []),
            ("preserve_host keeps the name without port", "keep.test:1234", [],
             {"host": ["keep.test"], "x-forwarded-host": ["keep.test"]}, []),
            ("x-forwarded-for after the client's own", "plain.test", [("X-Forwarded-For", "10.0.0.5")],
             {"x-forwarded-for": ["10.0.0.5, 127.0.0.1"]}, []),
            ("client's forwarded headers replaced", "plain.test",
             [("X-Forwarded-Host", "evil"), ("X-Forwarded-Proto", "gopher")],
             {"x-forwarded-host": ["plain.test"], "x-forwarded-proto": ["http"]}, []),
            ("hop-by-hop headers removed", "plain.test",
             [("Connection", "keep-alive, X-Custom"), ("Keep-Alive", "timeout=5"), ("TE", "trailers"),
              ("Proxy-Connection", "keep-alive"), ("Proxy-Authorization", "Basic eDp5"), ("Trailer", "X-T"),
              ("Upgrade-Insecure-Requests", "1"), ("X-Custom", "kept")],
             {"x-custom": ["kept"], "upgrade-insecure-requests": ["1"]},
             ["connection", "keep-alive", "te", "proxy-connection", "proxy-authorization", "trailer"]),
            ("header rules with both placeholders", "rules.test:9999",
             [("X-Multi", "a"), ("X-Multi", "b"), ("X-Drop", "gone")],
             {"x-both": [f"rules.test|{target}|rules.test|{target}"], "x-multi": ["a", "b", "c"],
              "x-forwarded-proto": ["https"], "x-later": ["first", "second"], "host": [target]},
             ["x-drop", "bad name", "x-broken"]),
            ("cookies and authorization pass on a route without basic auth", "plain.test",
             [("Cookie", "a=1"), ("Authorization", "Bearer t")],
             {"cookie": ["a=1"], "authorization": ["Bearer t"]}, []),
        ]
        for name, host, client, expected, absent in cases:
            with self.subTest(name):
                got = self.seen(host, headers=client)
                for key, values in expected.items():
                    self.assertEqual([v for k, v in got if k == key], values, f"{key} in {got}")
                for key in absent:
                    self.assertNotIn(key, [k for k, _ in got], got)

    def test_header_order_and_body_are_kept(self):
        body = bytes(range(256)) * 40
        r = request(self.host.http_port, "plain.test", "/up?x=1&y=%20", method="POST", body=body,
                    headers=[("X-A", "1"), ("X-B", "2"), ("X-A", "3")])
        self.assertEqual(r.status, 200)
        seen = r.json()
        self.assertEqual(seen["method"], "POST")
        self.assertEqual(seen["path"], "/up?x=1&y=%20")
        self.assertEqual(seen["body_len"], len(body))
        names = [k.lower() for k, _ in seen["headers"]]
        self.assertLess(names.index("x-a"), names.index("x-b"))
        self.assertEqual([v for k, v in upstream_headers(r) if k == "x-a"], ["1", "3"])
        self.assertEqual([v for k, v in upstream_headers(r) if k == "content-length"], [str(len(body))])

    def test_hop_by_hop_headers_of_the_target_are_removed(self):
        r = request(self.host.http_port, "plain.test", "/hop")
        self.assertEqual(r.status, 200)
        self.assertEqual(r.header("x-kept"), "1")
        self.assertIsNone(r.header("keep-alive"))
        self.assertIsNone(r.header("proxy-connection"))

    def test_location_rewrites(self):
        p = self.echo.port
        port = self.host.http_port
        cases = [
            (f"http://localhost:{p}/login", f"http://plain.test:{port}/login"),
            (f"http://127.0.0.1:{p}?x=1", f"http://plain.test:{port}?x=1"),
            (f"http://[::1]:{p}#top", f"http://plain.test:{port}#top"),
            (f"http://localhost:{p}", f"http://plain.test:{port}"),
            (f"http://localhost:{p}1/", f"http://localhost:{p}1/"),
            (f"http://localhost:{p}abc", f"http://localhost:{p}abc"),
            (f"https://localhost:{p}/x", f"https://localhost:{p}/x"),
            ("/login", "/login"),
            ("http://other.example/", "http://other.example/"),
        ]
        for sent, expected in cases:
            with self.subTest(sent):
                path = "/location?to=" + harness.urllib.parse.quote(sent, safe="")
                r = request(port, "plain.test", path)
                self.assertEqual(r.status, 302)
                self.assertEqual(r.all("location"), [expected])

    def test_request_target_naming_another_host_never_leaves(self):
        before = self.evil.hits
        evil = f"127.0.0.1:{self.evil.port}"
        for target in ["@evil.example/", f"@{evil}/", f"@{evil}", "evil.example/x", f"//{evil}/"]:
            with self.subTest(target):
                raw = harness.raw_exchange(self.host.http_port,
                                           f"GET {target} HTTP/1.1\r\nHost: plain.test\r\nConnection: close\r\n\r\n"
                                           .encode(), timeout=5)
                head = raw.split(b"\r\n", 1)[0]
                if not target.startswith("/"):
                    # Neither origin-form nor absolute-form: refused.
                    self.assertTrue(head.startswith(b"HTTP/1.1 400"), raw[:200])
                if head.startswith(b"HTTP/1.1 200"):
                    # Forwarded at all: then only to the route's own target.
                    body = raw.split(b"\r\n\r\n", 1)[1]
                    self.assertIn(f'"localhost:{self.echo.port}"'.encode(), body)
                self.assertNotIn(b"evil.example", raw.split(b"\r\n\r\n", 1)[0])
        # An absolute-form request with userinfo is routed by its host part
        # and sent to the route's target, never to the userinfo's host.
        raw = harness.raw_exchange(self.host.http_port,
                                   f"GET http://{evil}@plain.test/abs HTTP/1.1\r\nConnection: close\r\n\r\n".encode(),
                                   timeout=5)
        self.assertTrue(raw.startswith(b"HTTP/1.1 200"), raw[:200])
        self.assertIn(b'"path": "/abs"', raw)
        self.assertEqual(self.evil.hits, before)

    def test_http2_prior_knowledge_is_refused(self):
        r = harness.curl("--http2-prior-knowledge", "-o", "/dev/null", "--max-time", "10", "-H", "Host: plain.test",
                         f"http://127.0.0.1:{self.host.http_port}/")
        self.assertNotEqual(r.returncode, 0, r.stdout + r.stderr)
        # The listener is still fine afterwards.
        self.assertEqual(request(self.host.http_port, "plain.test").status, 200)

    def test_keep_alive_serves_many_requests_on_one_connection(self):
        import http.client
        conn = http.client.HTTPConnection("127.0.0.1", self.host.http_port, timeout=10)
        try:
            for i in range(20):
                conn.request("GET", f"/n{i}", headers={"Host": "plain.test"})
                r = conn.getresponse()
                self.assertEqual(r.status, 200)
                self.assertIn(f'"/n{i}"'.encode(), r.read())
        finally:
            conn.close()


def read_answer(f):
    """One answer with a content-length body from the file `f`: (status, body)."""
    status = int(f.readline().split()[1])
    length = 0
    while (line := f.readline()) not in (b"\r\n", b""):
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    return status, f.read(length)


class Pipelining(harness.HostTestCase, unittest.TestCase):
    """Requests sent before the answers to earlier ones, over both listeners,
    recorded or not: bytes already read past a message are the next request,
    however they came (one write, split heads, bodies, pauses between
    requests)."""

    @classmethod
    def setUpClass(cls):
        cls.echo = cls.closing(harness.EchoUpstream())
        # The same target recorded and not: a body that nobody records
        # takes a way of its own through the proxy.
        cls.start_host(domains=[domain("pipe.test", cls.echo.port),
                                domain("direct.test", cls.echo.port, inspect=False)])

    def connect(self, tls, name):
        sock = socket.create_connection(("127.0.0.1", self.host.https_port if tls else self.host.http_port), timeout=10)
        if tls:
            ctx = ssl.create_default_context(cafile=self.host.ca_cert)
            sock = ctx.wrap_socket(sock, server_hostname=name)
        return sock

    def test_pipelined_requests_are_answered_in_order(self):
        for name in ("pipe.test", "direct.test"):
            self.pipelined(name)

    def pipelined(self, name):
        def get(path):
            return f"GET {path} HTTP/1.1\r\nHost: {name}\r\n\r\n".encode()

        def post(path, body):
            return (f"POST {path} HTTP/1.1\r\nHost: {name}\r\nContent-Length: {len(body)}\r\n\r\n".encode()
                    + body)

        three = get("/a") + get("/b") + get("/c")
        # A body long enough to go past the proxy's first piece, with bytes
        # that are not all alike, so that any byte lost, doubled or moved
        # shows in its digest.
        big = hashlib.sha256(b"seed").digest() * 12000 + b"end"
        big_post = post("/big", big)
        big_head = len(big_post) - len(big)
        cases = [
            # (name, pieces sent in turn (a number: seconds to wait first), expected paths and bodies)
            ("three in one write", [three], [("/a", 0), ("/b", 0), ("/c", 0)]),
            ("a body then a get in one write", [post("/p", b"x" * 3000) + get("/g")], [("/p", 3000), ("/g", 0)]),
            ("the second head split, with pauses", [get("/a") + get("/b")[:7], 0.3, get("/b")[7:20], 0.3,
                                                    get("/b")[20:] + get("/c")], [("/a", 0), ("/b", 0), ("/c", 0)]),
            ("idle, then two at once", [get("/a"), 0.5, get("/b") + get("/c")], [("/a", 0), ("/b", 0), ("/c", 0)]),
            ("one byte at a time", [bytes([b]) for b in get("/slow")], [("/slow", 0)]),
            ("a large body then a get in one write", [big_post + get("/g")], [("/big", big), ("/g", 0)]),
            ("a large body, its first bytes with the head, the rest and a get after a pause",
             [big_post[:big_head + 1000], 0.3, big_post[big_head + 1000:] + get("/g")], [("/big", big), ("/g", 0)]),
            ("a large body in pieces with pauses, then two more",
             [big_post[:big_head], 0.2, big_post[big_head:big_head + 100000], 0.2, big_post[big_head + 100000:],
              0.2, big_post + get("/g")], [("/big", big), ("/big", big), ("/g", 0)]),
        ]
        for tls in (False, True):
            for case, pieces, expected in cases:
                with self.subTest(host=name, tls=tls, case=case):
                    with self.connect(tls, name) as sock:
                        for piece in pieces:
                            if isinstance(piece, float):
                                time.sleep(piece)
                            else:
                                sock.sendall(piece)
                        f = sock.makefile("rb")
                        for path, sent in expected:
                            status, body = read_answer(f)
                            self.assertEqual(status, 200, body)
                            seen = json.loads(body)
                            if isinstance(sent, bytes):
                                self.assertEqual((seen["path"], seen["body_len"], seen["body_sha256"]),
                                                 (path, len(sent), hashlib.sha256(sent).hexdigest()))
                            else:
                                self.assertEqual((seen["path"], seen["body_len"]), (path, sent))


class Pages(harness.HostTestCase, unittest.TestCase):
    """The unknown-domain, offline and nothing-listening pages, byte for byte."""

    @classmethod
    def setUpClass(cls):
        cls.dead = harness.free_port()
        cls.start_host(domains=[
            domain("app.test", cls.dead),
            domain("offline.test", cls.dead, offline={"title": "   ", "message": OFFLINE_MESSAGE}),
        ])

    def fill(self, golden):
        return (golden.replace(b"{PORT}", str(self.host.http_port).encode())
                .replace(b"{HTTPS}", str(self.host.https_port).encode())
                .replace(b"{DEAD}", str(self.dead).encode()))

    def test_unknown_domain(self):
        r = request(self.host.http_port, "nope.test")
        self.assertEqual(r.status, 404)
        self.assertEqual(r.header("content-type"), "text/html; charset=utf-8")
        self.assertEqual(r.header("cache-control"), "no-store")
        self.assertEqual(r.body, self.fill(harness.read_golden("unknown_domain_host.html", own=True)))

    def test_nothing_listening(self):
        r = request(self.host.http_port, "app.test")
        self.assertEqual(r.status, 502)
        self.assertEqual(r.header("cache-control"), "no-store")
        self.assertEqual(r.body, self.fill(harness.read_golden("nothing_listening.html")))

    def test_offline(self):
        r = request(self.host.http_port, "offline.test")
        self.assertEqual(r.status, 503)
        self.assertEqual(r.header("retry-after"), "60")
        self.assertEqual(r.body, harness.read_golden("offline.html"))

    def test_no_host_header(self):
        raw = harness.raw_exchange(self.host.http_port, b"GET / HTTP/1.0\r\n\r\n", timeout=5)
        self.assertTrue(raw.startswith(b"HTTP/1.0 404") or raw.startswith(b"HTTP/1.1 404"), raw[:100])
        self.assertIn(b"<p>No local domain matches <code>(no host header)</code>.</p>", raw)


class WebSocket(harness.HostTestCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ws = cls.closing(harness.WebSocketEcho())
        cls.start_host(domains=[domain("ws.test", cls.ws.port)])

    async def connect(self):
        import websockets
        sock = socket.create_connection(("127.0.0.1", self.host.http_port))
        return await websockets.connect(f"ws://ws.test:{self.host.http_port}/chat", sock=sock, open_timeout=10)

    def test_echo_both_ways_closed_by_client(self):
        async def run():
            ws = await self.connect()
            await ws.send("hello")
            self.assertEqual(await asyncio.wait_for(ws.recv(), 10), "hello")
            await ws.send(b"\x00\x01binary")
            self.assertEqual(await asyncio.wait_for(ws.recv(), 10), b"\x00\x01binary")
            await ws.send("push")
            self.assertEqual(await asyncio.wait_for(ws.recv(), 10), "push")
            self.assertEqual(await asyncio.wait_for(ws.recv(), 10), "pushed by server")
            big = "x" * 300000
            await ws.send(big)
            self.assertEqual(await asyncio.wait_for(ws.recv(), 10), big)
            await asyncio.wait_for(ws.close(1000, "client done"), 10)
            self.assertEqual(ws.close_code, 1000)
        asyncio.run(run())

    def test_closed_by_server(self):
        import websockets

        async def run():
            ws = await self.connect()
            await ws.send("close-me")
            with self.assertRaises(websockets.exceptions.ConnectionClosed) as caught:
                await asyncio.wait_for(ws.recv(), 10)
            self.assertEqual(caught.exception.rcvd.code, 4001)
            self.assertEqual(caught.exception.rcvd.reason, "server says bye")
        asyncio.run(run())


def request_at(address, port, host, path="/", tls_name=None):
    """One GET to address:port (IPv4 or IPv6), over TLS for `tls_name`
    (nothing verified); answers the status and the body."""
    if tls_name:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        conn = http.client.HTTPSConnection(address, port, timeout=30, context=ctx)
    else:
        conn = http.client.HTTPConnection(address, port, timeout=30)
    try:
        conn.putrequest("GET", path, skip_host=True, skip_accept_encoding=True)
        conn.putheader("Host", host)
        conn.endheaders()
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


class BothFamilies(harness.HostTestCase, unittest.TestCase):
    """The hosts file points names at ::1 as well as 127.0.0.1: both reach the
    same listeners with the same answers."""

    @classmethod
    def setUpClass(cls):
        cls.echo = cls.closing(harness.EchoUpstream())
        cls.start_host(domains=[domain("app.test", cls.echo.port)])

    def test_ipv6_loopback_gets_the_same_answers(self):
        for scheme in ("http", "https"):
            port = self.host.http_port if scheme == "http" else self.host.https_port
            for name in ("app.test", "nobody.test"):
                with self.subTest(scheme=scheme, name=name):
                    tls = name if scheme == "https" else None
                    v4 = request_at("127.0.0.1", port, name, "/same", tls)
                    v6 = request_at("::1", port, name, "/same", tls)
                    self.assertEqual(v6[0], v4[0])
                    if name == "app.test":
                        # The target hears of each client as it is, IPv4
                        # clients without an IPv6 form.
                        forwarded = {a: [v for k, v in harness.json.loads(body)["headers"]
                                         if k.lower() == "x-forwarded-for"]
                                     for a, body in (("v4", v4[1]), ("v6", v6[1]))}
                        self.assertEqual(forwarded, {"v4": ["127.0.0.1"], "v6": ["::1"]})
                    else:
                        self.assertEqual(v6[1], v4[1])


class FallbackPorts(unittest.TestCase):
    def test_a_port_taken_in_one_family_moves_both(self):
        for family, address in ((socket.AF_INET6, "::1"), (socket.AF_INET, "127.0.0.1")):
            with self.subTest(address), socket.socket(family) as holder:
                holder.bind((address, 0))
                holder.listen()
                asked = holder.getsockname()[1]
                with harness.Host(http_port=asked) as host:
                    host.start()
                    self.assertIn(host.http_port, (8080, 8880, 18080), host.log())
                    self.assertEqual(host.errors, "[]")
                    for to in ("127.0.0.1", "::1"):
                        status, body = request_at(to, host.http_port, "nope.test")
                        self.assertEqual(status, 404)
                        self.assertIn(b"Unknown domain", body)
                    self.assertEqual(host.stop(), 0)

    def test_occupied_ports_move_to_the_fallback(self):
        with socket.socket() as http_holder, socket.socket() as https_holder:
            for holder in (http_holder, https_holder):
                holder.bind(("0.0.0.0", 0))
                holder.listen()
            asked_http = http_holder.getsockname()[1]
            asked_https = https_holder.getsockname()[1]
            with harness.Host(http_port=asked_http, https_port=asked_https) as host:
                host.start()
                self.assertIn(host.http_port, (8080, 8880, 18080), host.log())
                self.assertIn(host.https_port, (8443, 8444, 18443), host.log())
                self.assertEqual(host.errors, "[]")
                self.assertIn(f"(asked for {asked_http}/{asked_https})", host.log())
                # The fallback listeners serve the proxy.
                r = request(host.http_port, "nope.test")
                self.assertEqual(r.status, 404)
                self.assertIn(b"Unknown domain", r.body)
                out = harness.s_client(host.https_port, "-servername", "nope.test")
                self.assertIn(b"Bramblecot Local CA", out.stdout)
                self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    unittest.main()
