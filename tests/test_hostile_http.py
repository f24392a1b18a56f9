"""Hostile HTTP through the built host: request heads that frame a message
ambiguously or break the grammar are refused with the proxy's page (or, for
the HTTP/2 preface, a closed connection) on the HTTP and HTTPS listeners
alike, before anything reaches the target; a body that breaks its framing
mid-way ends both connections; a target's answer with ambiguous framing
never reaches the client as something else; and connections held open by
the thousand leave the local API and the other names answering."""

import os
import resource
import socket
import ssl
import subprocess
import time
import unittest

import harness
from harness import domain

NAME = "hostile.test"
LIMIT = 417792


def head(method="POST", version="HTTP/1.1", fields=(), close=True):
    lines = [f"{method} / {version}".encode(), b"Host: " + NAME.encode()]
    lines += [f.encode() if isinstance(f, str) else f for f in fields]
    if close:
        lines.append(b"Connection: close")
    return b"\r\n".join(lines) + b"\r\n\r\n"


def padded_head(total):
    """A GET head of exactly `total` bytes, padded by one long field."""
    start = f"GET / HTTP/1.1\r\nHost: {NAME}\r\nConnection: close\r\nX-Pad: ".encode()
    return start + b"p" * (total - len(start) - 4) + b"\r\n\r\n"


CHUNKED = "Transfer-Encoding: chunked"

# (name, bytes sent, status expected (None: the connection ends without an
# answer), whether the target may see the request)
REQUESTS = [
    ("coding that only looks like chunked", head(fields=["Transfer-Encoding: xchunked"]) + b"5\r\nhello\r\n0\r\n\r\n",
     400, False),
    ("chunked not the final coding", head(fields=["Transfer-Encoding: chunked, identity"]) + b"0\r\n\r\n", 400,
     False),
    ("chunked twice", head(fields=["Transfer-Encoding: chunked", "Transfer-Encoding: chunked"]) + b"0\r\n\r\n", 400,
     False),
    ("a coding before chunked", head(fields=["Transfer-Encoding: gzip, chunked"]) + b"0\r\n\r\n", 501, False),
    ("transfer-encoding in HTTP/1.0", head(version="HTTP/1.0", fields=[CHUNKED]) + b"0\r\n\r\n", 400, False),
    ("transfer-encoding then content-length", head(fields=[CHUNKED, "Content-Length: 5"]) + b"0\r\n\r\n", 400, False),
    ("content-length then transfer-encoding", head(fields=["Content-Length: 5", CHUNKED]) + b"0\r\n\r\n", 400, False),
    ("unknown coding then content-length", head(fields=["Transfer-Encoding: x", "Content-Length: 5"]) + b"hello",
     400, False),
    ("differing content-lengths", head(fields=["Content-Length: 5", "Content-Length: 6"]) + b"hello!", 400, False),
    ("differing content-length list", head(fields=["Content-Length: 5, 6"]) + b"hello!", 400, False),
    ("content-length not a number", head(fields=["Content-Length: abc"]), 400, False),
    ("negative content-length", head(fields=["Content-Length: -5"]), 400, False),
    ("equal content-lengths", head(fields=["Content-Length: 5", "Content-Length: 5"]) + b"hello", 200, True),
    ("two host headers", head(method="GET", fields=["Host: other.test"]), 400, False),
    ("white space before a colon", head(method="GET", fields=["X-A : 1"]), 400, False),
    ("folded line", head(method="GET", fields=["X-A: 1", " folded"]), 400, False),
    ("line ending in a bare LF", b"GET / HTTP/1.1\nHost: " + NAME.encode() + b"\nConnection: close\n\n", 400, False),
    ("bare CR in a value", head(method="GET", fields=[b"X-A: 1\r2"]), 400, False),
    ("NUL in a value", head(method="GET", fields=[b"X-A: 1\x002"]), 400, False),
    ("invalid field name", head(method="GET", fields=["X(a): 1"]), 400, False),
    ("space in the target", b"GET /a b HTTP/1.1\r\nHost: " + NAME.encode() + b"\r\n\r\n", 400, False),
    ("invalid method", b"G@T / HTTP/1.1\r\nHost: " + NAME.encode() + b"\r\n\r\n", 400, False),
    ("HTTP/2.0 request line", head(method="GET", version="HTTP/2.0"), 505, False),
    ("HTTP/2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", None, False),
    ("empty lines before the request line", b"\r\n\r\n" + head(method="GET"), 200, True),
    ("head one byte over the limit", padded_head(LIMIT + 1), 431, False),
    ("head at the limit", padded_head(LIMIT), 200, True),
    ("one long value", head(method="GET", fields=["X-Long: " + "v" * 100000]), 200, True),
    ("invalid chunk size", head(fields=[CHUNKED]) + b"zz\r\nhello\r\n0\r\n\r\n", None, True),
    ("chunk size past 64 bits", head(fields=[CHUNKED]) + b"1" + b"0" * 16 + b"\r\nhello\r\n0\r\n\r\n", None, True),
    ("chunk without its line end", head(fields=[CHUNKED]) + b"5\r\nhelloXX5\r\nhello\r\n0\r\n\r\n", None, True),
]

REQUESTS_BY_NAME = {name: data for name, data, _, _ in REQUESTS}


def status_of(answer):
    line = answer.split(b"\r\n", 1)[0]
    return int(line.split()[1]) if line.startswith(b"HTTP/1.") else None


class HostileRequests(harness.HostTestCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.target = cls.closing(harness.RawTarget())
        cls.start_host(domains=[domain(NAME, cls.target.port)],
                       extra_env={"BRAMBLECOT_LOG": "info,bramblecot_core::proxy=debug"})

    def run_table(self, port, tls):
        for name, data, status, may_reach in REQUESTS:
            with self.subTest(name, tls=tls):
                opened, closed = self.target.counts()
                seen = len(self.target.heads)
                answer = harness.raw_exchange(port, data, timeout=10, tls_name=NAME if tls else None)
                self.assertEqual(status_of(answer), status, answer[:300])
                if status is not None and status != 200:
                    self.assertIn(b"<title>", answer)
                    self.assertIn(b"cache-control: no-store", answer.lower())
                if not may_reach:
                    self.assertEqual(len(self.target.heads), seen, "the target saw the request")
                if status == 200:
                    self.assertIn(b"\r\n\r\n" + data.split(b"\r\n", 1)[0].lstrip(b"\r\n").split(b" ")[0], answer)
                if may_reach and status is None:
                    # The body broke its framing after the head went on: the
                    # target's connection ends too, never kept for reuse.
                    harness.wait_until(lambda: self.target.counts()[1] > closed, "the target connection to end")

    def test_refusals_over_http(self):
        self.run_table(self.host.http_port, tls=False)

    def test_refusals_over_https(self):
        self.run_table(self.host.https_port, tls=True)

    def test_refused_connections_are_logged_with_their_peer(self):
        # A refused head, an oversize head and the HTTP/2 preface each end
        # their connection with one DEBUG line naming the client's address.
        cases = [("folded line", REQUESTS_BY_NAME["folded line"]),
                 ("oversize head", padded_head(LIMIT + 1)),
                 ("HTTP/2 preface", REQUESTS_BY_NAME["HTTP/2 preface"])]
        for tls in (False, True):
            port = self.host.https_port if tls else self.host.http_port
            for name, data in cases:
                with self.subTest(name, tls=tls):
                    s = harness.tls_client(port, NAME) if tls else socket.create_connection(("127.0.0.1", port),
                                                                                            timeout=10)
                    with s:
                        peer = "127.0.0.1:%d" % s.getsockname()[1]
                        s.sendall(data)
                        try:
                            while s.recv(65536):
                                pass
                        except (socket.timeout, ConnectionResetError, ssl.SSLError):
                            pass
                    line = f"DEBUG bramblecot_core::proxy: connection {peer}: "
                    harness.wait_until(lambda: line in self.host.log(), "the connection's DEBUG line")

    def test_long_value_reaches_the_target_whole(self):
        value = "v" * 100000
        r = harness.raw_exchange(self.host.http_port, head(method="GET", fields=["X-Long: " + value]))
        self.assertEqual(status_of(r), 200)
        self.assertIn(f"X-Long: {value}\r\n".encode(), r)

    def test_requests_after_a_long_head_are_served_on_the_same_connection(self):
        # The buffer a long head made grow is made small again between
        # requests; a request already sent behind it is kept, and later ones
        # are read as before.
        long_head = padded_head(300000).replace(b"Connection: close\r\n", b"")
        short = head(method="GET", close=False)
        for tls in (False, True):
            with self.subTest(tls=tls):
                port = self.host.https_port if tls else self.host.http_port
                answer = harness.raw_exchange(port, long_head + short + long_head + head(method="GET"),
                                              tls_name=NAME if tls else None)
                self.assertEqual(answer.count(b"HTTP/1.1 200 "), 4, answer[:300])

    def test_forwarded_framing_is_the_proxys_own(self):
        # Equal duplicated lengths and a chunked body reach the target with
        # one length of the proxy's writing, or its own chunks.
        r = harness.raw_exchange(self.host.http_port,
                                 head(fields=["Content-Length: 5", "content-length: 5"]) + b"hello")
        self.assertEqual(status_of(r), 200)
        seen = r.split(b"\r\n\r\n", 1)[1]
        self.assertEqual(seen.lower().count(b"content-length:"), 1, seen)
        self.assertIn(b"Content-Length: 5\r\n", seen)
        r = harness.raw_exchange(self.host.http_port, head(fields=["Transfer-Encoding:  CHUNKED "]) +
                                 b"5;ext=1\r\nhello\r\n0\r\nx-trailer: t\r\n\r\n")
        self.assertEqual(status_of(r), 200)
        seen = r.split(b"\r\n\r\n", 1)[1]
        self.assertIn(b"Transfer-Encoding: chunked\r\n", seen)


# Raw answers of a target, by path.
RESPONSES = {
    "/both": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
    "/identity": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\n\r\nhello",
    "/gzip": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
    "/lengths": b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
    "/bare-lf": b"HTTP/1.1 200 OK\nContent-Length: 5\n\nhello",
    "/folded": b"HTTP/1.1 200 OK\r\nX-A: 1\r\n 2\r\nContent-Length: 5\r\n\r\nhello",
    "/long": b"HTTP/1.1 200 OK\r\nX-Long: " + b"w" * 100000 + b"\r\nContent-Length: 5\r\n\r\nhello",
    "/bad-chunk": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n",
}


def answer_by_path(conn, head_bytes, reader):
    path = head_bytes.split(b" ", 2)[1].decode()
    if path == "/reset":
        # Half an answer, then a reset.
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"r" * 1000)
        time.sleep(0.1)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        return False
    if path in RESPONSES:
        conn.sendall(RESPONSES[path])
        if path == "/bad-chunk":
            time.sleep(0.2)
        return False
    return harness.RawTarget.echo(conn, head_bytes, reader)


class HostileTargets(harness.HostTestCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.target = cls.closing(harness.RawTarget(answer_by_path))
        cls.start_host(domains=[domain(NAME, cls.target.port)])

    def get(self, path, keep=True):
        data = f"GET {path} HTTP/1.1\r\nHost: {NAME}\r\n".encode()
        return data + (b"\r\n" if keep else b"Connection: close\r\n\r\n")

    def test_ambiguous_framing_is_a_forwarding_error(self):
        for path in ["/both", "/identity", "/gzip", "/lengths", "/bare-lf", "/folded"]:
            with self.subTest(path):
                answer = harness.raw_exchange(self.host.http_port, self.get(path, keep=False))
                self.assertEqual(status_of(answer), 502, answer[:300])
                self.assertIn(b"<title>Nothing is listening</title>", answer)
                self.assertIn(b"invalid response: ", answer)
                self.assertNotIn(b"hello", answer)

    def test_long_response_value_is_passed_on(self):
        answer = harness.raw_exchange(self.host.http_port, self.get("/long", keep=False))
        self.assertEqual(status_of(answer), 200)
        self.assertIn(b"X-Long: " + b"w" * 100000 + b"\r\n", answer)

    def test_broken_answers_end_the_client_connection_and_leave_no_pooled_connection(self):
        for path in ["/bad-chunk", "/reset"]:
            with self.subTest(path):
                with socket.create_connection(("127.0.0.1", self.host.http_port), timeout=10) as s:
                    s.sendall(self.get(path))
                    started = time.monotonic()
                    got = harness.recv_all(s)
                    # The connection ends, it does not hang.
                    self.assertLess(time.monotonic() - started, 5)
                    self.assertTrue(got.startswith(b"HTTP/1.1 200"), got[:200])
                # The next requests get whole answers: nothing broken was
                # kept in the pool.
                for _ in range(3):
                    answer = harness.raw_exchange(self.host.http_port, self.get("/fine", keep=False))
                    self.assertEqual(status_of(answer), 200)
                    self.assertTrue(answer.endswith(b"\r\n\r\n"), answer[-100:])


class LimitedHost(harness.Host):
    """The host started under `prlimit --nofile=SOFT:HARD` (HARD empty: the
    hard limit as it is)."""

    def __init__(self, nofile, **kwargs):
        super().__init__(**kwargs)
        self.nofile = nofile

    def spawn(self, write_config=True):
        if write_config:
            self.write_config()
        self._log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(["prlimit", "--nofile=" + self.nofile, "--", harness.BRAMBLECOTD],
                                     env=self.env(), stdin=subprocess.DEVNULL, stdout=self._log,
                                     stderr=subprocess.STDOUT, cwd=self.root)

    def soft_limit(self):
        with open(f"/proc/{self.proc.pid}/limits") as f:
            for line in f:
                if line.startswith("Max open files"):
                    return int(line.split()[3])
        return None


HELD = 1100


class HeldConnections(unittest.TestCase):
    """Anyone who can reach the proxy may open connections and keep them;
    with the common soft limit of 1024 at launch, 1,100 of them must not take
    the descriptors that the local API and the other names need."""

    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < HELD + 200:
            self.skipTest(f"this test program may open only {hard} descriptors")
        if soft < HELD + 200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (HELD + 200, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        self.target = harness.RawTarget()
        self.addCleanup(self.target.close)

    def hold(self, port):
        """HELD connections to the port, each having sent one byte."""
        held = []
        self.addCleanup(lambda: [c.close() for c in held])
        for _ in range(HELD):
            c = socket.create_connection(("127.0.0.1", port), timeout=10)
            held.append(c)
            try:
                c.sendall(b"G")
            except OSError:
                pass  # one the host let go at once
        return held

    def api_answers(self, host):
        return host.api("GET", "/v1/proxy").status == 200

    def accept_lines(self, host):
        return [line for line in host.log().splitlines() if " accept: " in line]

    def test_a_soft_limit_of_1024_is_raised_and_everything_keeps_answering(self):
        with LimitedHost("1024:", domains=[domain("a.test", self.target.port),
                                           domain("b.test", self.target.port)]) as host:
            host.start()
            host.wait_for_api()
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            self.assertEqual(host.soft_limit(), hard)
            self.hold(host.http_port)
            self.assertTrue(self.api_answers(host))
            self.assertEqual(harness.request(host.http_port, "b.test", "/other").status, 200)
            r = harness.curl_at(host.https_port, "b.test", "/over-tls", "-k", scheme="https")
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(self.accept_lines(host), [])
            self.assertEqual(host.stop(), 0)

    def test_with_a_hard_limit_of_1024_the_api_keeps_answering_and_the_log_stays_short(self):
        with LimitedHost("1024:1024", domains=[domain("a.test", self.target.port)]) as host:
            host.start()
            host.wait_for_api()
            started = time.monotonic()
            held = self.hold(host.http_port)
            # Past what the host may hold, connections are let go at once.
            harness.wait_until(lambda: any(" accept: " in line for line in self.accept_lines(host)),
                               "the host to let connections go")
            self.assertTrue(self.api_answers(host))
            self.assertIsNone(host.proc.poll())
            lines = self.accept_lines(host)
            seconds = time.monotonic() - started
            # At most one line a second per listener.
            self.assertLessEqual(len(lines), 2 * (int(seconds) + 2), "\n".join(lines))
            for c in held:
                c.close()
            # Once they are gone, the proxy serves again.
            def serves():
                try:
                    return harness.request(host.http_port, "a.test", "/again").status == 200
                except OSError:
                    return False
            harness.wait_until(serves, "the proxy to serve again", timeout=30)
            self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    unittest.main()
