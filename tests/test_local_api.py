"""The local API of the headless host, driven over HTTP with real clients:
daemon.json, the Host and token checks at the door, the routes with their
path parameters, request bodies and answers, and the API's end when the host
stops."""

import fcntl
import http.client
import json
import os
import re
import shutil
import signal
import socket
import stat
import struct
import subprocess
import tempfile
import termios
import time
import unittest
import uuid

import harness

PING = '{{"ok":true,"pid":{},"version":"0.1.1"}}'


def send_queue(sock):
    """The bytes `sock` sent that its peer's kernel has not acknowledged."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0" * 4))[0]


def error(message):
    return json.dumps({"error": message}, separators=(",", ":"), ensure_ascii=False)


class ApiHostCase(harness.HostTestCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_host()
        cls.host.wait_for_api()

    def api(self, *args, **kwargs):
        return self.host.api(*args, **kwargs)

    def assertAnswer(self, r, status, body):
        self.assertEqual((r.status, r.body.decode()), (status, body))

    def assertError(self, r, status, message):
        self.assertEqual(r.header("content-type"), "application/json")
        self.assertAnswer(r, status, error(message))


class Door(ApiHostCase):
    """Everything a request meets before its route."""

    def test_daemon_json_is_private_and_names_this_host(self):
        info = self.host.api_info
        self.assertEqual(stat.S_IMODE(os.stat(self.host.daemon_json).st_mode), 0o600)
        self.assertEqual(list(info), ["port", "token", "pid", "version", "started_at", "host"])
        self.assertRegex(info["token"], r"^[0-9a-f]{64}$")
        self.assertEqual((info["pid"], info["version"], info["host"]), (self.host.proc.pid, "0.1.1", "daemon"))
        with open(self.host.daemon_json) as f:
            self.assertTrue(f.read().startswith('{\n  "port": '))
        self.assertIn(f"INFO bramblecot_core::api: local API on 127.0.0.1:{info['port']}\n", self.host.log())
        # The state operation reports the same record, as the last member.
        r = self.api("GET", "/v1/state")
        self.assertEqual(r.status, 200)
        self.assertTrue(r.body.decode().endswith(
            ',"daemon":' + json.dumps(info, separators=(",", ":")) + "}"), r.body)

    def test_ping_needs_no_token(self):
        want = PING.format(self.host.proc.pid)
        for path in ("/v1/ping", "/v1/ping?x=1"):
            with self.subTest(path):
                r = self.api("GET", path, token=False)
                self.assertAnswer(r, 200, want)
                self.assertEqual(r.header("content-type"), "application/json")
        # Only the exact path: the others need the token, then reach the ping.
        for path in ("/v1/ping/", "//v1/ping"):
            with self.subTest(path):
                self.assertError(self.api("GET", path, token=False), 401, "missing or invalid token")
                self.assertAnswer(self.api("GET", path), 200, want)
        # Let through without a token, and no route takes it.
        self.assertError(self.api("POST", "/v1/ping", token=False), 404, "not found")

    def test_authorization_header_table(self):
        t = self.host.api_info["token"]
        cases = [
            ([], 401),
            ([("Authorization", "Bearer " + t)], 200),
            ([("Authorization", "bearer " + t)], 401),
            ([("Authorization", "BEARER " + t)], 401),
            ([("Authorization", "Bearer   " + t + "  ")], 200),
            ([("Authorization", "Bearer \t" + t + "\t")], 200),
            ([("Authorization", "Bearer\t" + t)], 401),
            ([("Authorization", "Bearer " + t + "0")], 401),
            ([("Authorization", "Bearer " + t[:-1])], 401),
            ([("Authorization", "Bearer ")], 401),
            ([("Authorization", "Bearer")], 401),
            ([("Authorization", t)], 401),
            ([("Authorization", b"Bearer " + t.encode() + b"\xff")], 401),
            ([("Authorization", b"Bearer \xc3\xa9" + t.encode())], 401),
            ([("Authorization", "Bearer " + t), ("Authorization", "Bearer wrong")], 200),
            ([("Authorization", "Bearer wrong"), ("Authorization", "Bearer " + t)], 401),
        ]
        for headers, status in cases:
            with self.subTest(headers=headers):
                r = self.api("GET", "/v1/settings", token=False, headers=headers)
                self.assertEqual(r.status, status, r.body)
                if status == 401:
                    self.assertError(r, 401, "missing or invalid token")

    def test_host_header_must_name_this_port_on_loopback(self):
        port = self.host.api_info["port"]
        cases = [
            (f"127.0.0.1:{port}", 200),
            (f"localhost:{port}", 200),
            (f"LocalHost:{port}", 200),
            ("evil.test", 403),
            (f"evil.test:{port}", 403),
            ("127.0.0.1", 403),
            ("localhost", 403),
            (f"127.0.0.1:{port + 1}", 403),
            (f"[::1]:{port}", 403),
            (f"127.0.0.1.evil.test:{port}", 403),
        ]
        for host, status in cases:
            for path, token in (("/v1/settings", True), ("/v1/ping", False)):
                with self.subTest(host=host, path=path):
                    r = self.api("GET", path, token=token, host=host)
                    self.assertEqual(r.status, status, r.body)
                    if status == 403:
                        self.assertError(r, 403, "forbidden host")
        # No Host at all (HTTP/1.0 allows it).
        out = harness.raw_exchange(port, b"GET /v1/ping HTTP/1.0\r\n\r\n")
        self.assertTrue(out.startswith(b"HTTP/1.0 403 Forbidden\r\n"), out)

    def test_refused_request_is_never_routed(self):
        # A body sent without the token reaches nothing and creates nothing.
        before = self.api("GET", "/v1/domains").body
        r = self.api("POST", "/v1/domains", {"host": "nope.test", "target": "3000"}, token="Bearer x")
        self.assertError(r, 401, "missing or invalid token")
        r = self.api("POST", "/v1/domains", {"host": "nope.test", "target": "3000"}, host="evil.test")
        self.assertEqual(r.status, 403)
        self.assertEqual(self.api("GET", "/v1/domains").body, before)

    def test_keep_alive_serves_requests_in_order_and_survives_errors(self):
        port = self.host.api_info["port"]
        t = self.host.api_info["token"]
        head = f"Host: 127.0.0.1:{port}\r\nAuthorization: Bearer {t}\r\n"
        raw = (f"GET /v1/nothing HTTP/1.1\r\n{head}\r\n"
               f"POST /v1/projects HTTP/1.1\r\n{head}Content-Length: 3\r\n\r\n{{x}}"
               f"HEAD /v1/state HTTP/1.1\r\n{head}\r\n"
               f"HEAD /v1/state HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n"
               f"GET /v1/ping HTTP/1.1\r\n{head}Connection: close\r\n\r\n").encode()
        out = harness.raw_exchange(port, raw)
        statuses = re.findall(rb"HTTP/1.1 (\d{3}) ", out)
        self.assertEqual(statuses, [b"404", b"400", b"404", b"401", b"200"], out)
        self.assertIn(b"date: ", out)
        # The answers to HEAD are heads alone (their length still named):
        # the next answer follows each blank line directly.
        heads = out.split(b"HTTP/1.1 ")[3:5]
        self.assertEqual([h.split(b"\r\n")[0] for h in heads], [b"404 Not Found", b"401 Unauthorized"], out)
        for h in heads:
            self.assertTrue(h.endswith(b"\r\n\r\n"), out)
            self.assertRegex(h, rb"content-length: [1-9]")

    def test_bodies_nobody_asked_for_are_never_read(self):
        # An attacker who knows only the port announces a huge body: the
        # answer comes from the head alone, before any of the body is sent,
        # says the connection ends, and what is sent after it is dropped
        # without the host holding it.
        info = self.host.api_info
        port = info["port"]
        bearer = "Authorization: Bearer " + info["token"] + "\r\n"
        cases = [
            ("no token", "POST", "/v1/domains", "", 401, error("missing or invalid token")),
            ("foreign host", "POST", "/v1/domains", bearer, 403, error("forbidden host")),
            ("open path, no route", "POST", "/v1/ping", "", 404, error("not found")),
            ("open route", "GET", "/v1/ping", "", 200, PING.format(self.host.proc.pid)),
            ("no route", "POST", "/v1/nothing", bearer, 404, error("not found")),
            ("route without a body", "GET", "/v1/links", bearer, 200, "[]"),
        ]
        framings = [("length", "Content-Length: 1500000000\r\n"), ("chunked", "Transfer-Encoding: chunked\r\n")]
        before = self.host.rss_kib()
        chunk = b"x" * (1 << 20)
        for name, method, path, auth, status, body in cases:
            for framing, field in framings:
                with self.subTest(name, framing=framing):
                    host = "evil.test" if name == "foreign host" else f"127.0.0.1:{port}"
                    head = f"{method} {path} HTTP/1.1\r\nHost: {host}\r\n{auth}{field}\r\n"
                    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
                        s.sendall(head.encode())
                        reader = harness.RawReader(s)
                        answer = reader.head()
                        self.assertIsNotNone(answer)
                        self.assertTrue(answer.startswith(b"HTTP/1.1 %d " % status), answer)
                        self.assertEqual(harness.header_fields(answer).get("connection"), "close", answer)
                        self.assertEqual(reader.body(answer).decode(), body)
                        try:
                            for _ in range(64):
                                s.sendall(b"%x\r\n%s\r\n" % (len(chunk), chunk) if framing == "chunked" else chunk)
                        except OSError:
                            pass  # closed while the body was still coming
                        self.assertTrue(reader.until_closed(timeout=10))
        self.assertLess(self.host.rss_kib() - before, 32 * 1024)
        self.assertEqual(self.api("GET", "/v1/domains").body, b"[]")

    def api_end_of(self, client):
        """The host's end of `client`'s connection to the API, while the
        host holds it; None once it let go."""
        port = client.getsockname()[1]
        for s in harness.process_tcp_sockets(self.host.proc.pid):
            if s.local_port == self.host.api_info["port"] and s.remote_port == port:
                return s
        return None

    def early_answer(self, client, auth):
        """Sends a POST announcing a huge body to a path with no route
        (with the token, or without it) and reads the answer, which says
        the connection ends."""
        port = self.host.api_info["port"]
        client.sendall(f"POST /v1/nothing HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{auth}"
                       "Content-Length: 1500000000\r\n\r\n".encode())
        reader = harness.RawReader(client)
        answer = reader.head()
        self.assertIsNotNone(answer)
        self.assertEqual(harness.header_fields(answer).get("connection"), "close", answer)
        reader.body(answer)
        return int(answer.split(b" ", 2)[1])

    def test_what_follows_an_unread_body_is_read_and_discarded_until_the_client_stops(self):
        # What the client still sends after an answer to a request whose
        # body is not read is read and discarded, however much it is (the
        # connection ends in a lingering close, never in a reset that
        # could take the answer with it), until the client stops sending:
        # 5 s after the last of it, the connection closes. Sent piece by
        # piece, each once the host has read the one before (the client's
        # queue and the host's both empty), so that only what the host read
        # counts, not what the kernels hold.
        token = "Authorization: Bearer " + self.host.api_info["token"] + "\r\n"
        piece = b"x" * (64 << 10)
        pieces = 64  # 4 MiB, four times the bound of a drop that keeps a connection
        for name, auth, status in (("no token", "", 401), ("no route", token, 404)):
            with self.subTest(name), socket.create_connection(("127.0.0.1", self.host.api_info["port"]),
                                                              timeout=10) as client:
                self.assertEqual(self.early_answer(client, auth), status)
                read = 0
                while read < pieces * len(piece):
                    try:
                        client.sendall(piece)
                    except OSError:
                        break  # closed
                    deadline = time.monotonic() + 10
                    while (end := self.api_end_of(client)) and (end.receive_queue or send_queue(client)):
                        self.assertLess(time.monotonic(), deadline, "the host neither read on nor let go")
                        time.sleep(0.001)
                    if end is None:
                        break
                    read += len(piece)
                last_read = time.monotonic()
                self.assertEqual(read, pieces * len(piece), "the host let go while the client was still sending")
                harness.wait_until(lambda: self.api_end_of(client) is None, "the host to let go of the connection",
                                   timeout=20)
                # Not before the 5 s the client has to send more (less what
                # the poll above may have taken to see the last read).
                self.assertGreater(time.monotonic() - last_read, 4.5)

    def test_an_early_answer_reaches_a_client_still_sending_its_body(self):
        # A client that sends its whole body before it reads, as most do
        # (curl among them), gets the early answer, whatever the body's
        # size: past the drop bound the connection is not reset under the
        # client's writes.
        info = self.host.api_info
        port = info["port"]
        token = ("Authorization", "Bearer " + info["token"])
        cases = [
            ("no token", f"127.0.0.1:{port}", "/v1/domains", (), 401),
            ("foreign host", "evil.test", "/v1/domains", (token,), 403),
            ("no route", f"127.0.0.1:{port}", "/v1/nothing", (token,), 404),
        ]
        folder = tempfile.mkdtemp(prefix="bc-bodies-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        for size in (4 << 20, 64 << 20):
            body = os.path.join(folder, f"{size >> 20}-mib")
            with open(body, "wb") as f:
                f.truncate(size)
            for name, host, path, headers, status in cases:
                with self.subTest(name, mib=size >> 20, client="curl"):
                    args = [a for k, v in headers for a in ("-H", f"{k}: {v}")]
                    got = []
                    for _ in range(3):
                        r = harness.curl("--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                         f"Host: {host}", "-H", "Expect:", *args, "--data-binary", "@" + body,
                                         f"http://127.0.0.1:{port}{path}")
                        got.append(r.stdout.decode() + (f" ({r.stderr.decode().strip()})" if r.returncode else ""))
                    self.assertEqual(got, [str(status)] * 3)
                with self.subTest(name, mib=size >> 20, client="one that reads once its body went"):
                    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                        fields = "".join(f"{k}: {v}\r\n" for k, v in headers)
                        s.sendall(f"POST {path} HTTP/1.1\r\nHost: {host}\r\n{fields}"
                                  f"Content-Length: {size}\r\n\r\n".encode())
                        piece = b"u" * (1 << 20)
                        for _ in range(size // len(piece)):
                            s.sendall(piece)
                        answer = harness.RawReader(s).head()
                        self.assertIsNotNone(answer)
                        self.assertTrue(answer.startswith(b"HTTP/1.1 %d " % status), answer)

    def test_the_answer_to_a_body_that_breaks_its_framing_reaches_a_client_still_sending(self):
        # The body's framing breaks at once; the client sends on, 64 MiB,
        # before it reads: it gets the answer, not a reset.
        port = self.host.api_info["port"]
        with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
            s.sendall(f"POST /v1/projects HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
                      f"Authorization: Bearer {self.host.api_info['token']}\r\n"
                      "Transfer-Encoding: chunked\r\n\r\nzz\r\n".encode())
            piece = b"u" * (1 << 20)
            for _ in range(64):
                s.sendall(piece)
            reader = harness.RawReader(s)
            answer = reader.head()
            self.assertIsNotNone(answer)
            self.assertTrue(answer.startswith(b"HTTP/1.1 400 "), answer)
            self.assertEqual(reader.body(answer), b'{"error":"body: bad chunk"}')
        self.assertEqual(self.api("GET", "/v1/projects").body, b"[]")

    def test_a_client_that_stops_sending_a_body_that_is_not_read_is_let_go(self):
        token = "Authorization: Bearer " + self.host.api_info["token"] + "\r\n"
        for name, auth, status in (("no token", "", 401), ("no route", token, 404)):
            with self.subTest(name), socket.create_connection(("127.0.0.1", self.host.api_info["port"]),
                                                              timeout=10) as client:
                self.assertEqual(self.early_answer(client, auth), status)
                answered = time.monotonic()
                client.sendall(b"x" * 1000)
                harness.wait_until(lambda: self.api_end_of(client) is None, "the host to let go of the connection")
                # Not before the 2 s that the client has to send the rest
                # (less what passed between the host's answer and this
                # client's reading it).
                self.assertGreater(time.monotonic() - answered, 1.5)

    def test_a_body_that_cannot_be_read(self):
        port = self.host.api_info["port"]
        head = f"Host: 127.0.0.1:{port}\r\nAuthorization: Bearer {self.host.api_info['token']}\r\n"
        raw = f"POST /v1/projects HTTP/1.1\r\n{head}Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n".encode()
        out = harness.raw_exchange(port, raw)
        self.assertTrue(out.startswith(b"HTTP/1.1 400 Bad Request\r\n"), out)
        self.assertTrue(out.endswith(b'\r\n\r\n{"error":"body: bad chunk"}'), out)
        self.assertEqual(self.api("GET", "/v1/projects").body, b"[]")

    def test_malformed_and_oversized_heads_end_the_connection_silently(self):
        port = self.host.api_info["port"]
        for raw in (b"NOT HTTP AT ALL\r\n\r\n",
                    b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
                    b"GET /v1/ping HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 500000 + b"\r\n\r\n"):
            with self.subTest(raw=raw[:20]):
                try:
                    self.assertEqual(harness.raw_exchange(port, raw), b"")
                except ConnectionResetError:
                    pass  # closed with the rest of the head unread
        # The server goes on.
        self.assertEqual(self.api("GET", "/v1/ping").status, 200)

    def test_expect_continue_is_answered(self):
        info = self.host.api_info
        body = json.dumps({"name": "x" * 2000})
        r = harness.curl("-o", "/dev/null", "-w", "%{http_code} %{time_total}", "-H",
                         "Authorization: Bearer " + info["token"], "-H", "Expect: 100-continue", "-X", "PUT",
                         "--data-binary", body, f"http://127.0.0.1:{info['port']}/v1/projects/absent")
        code, took = r.stdout.decode().split()
        self.assertEqual(code, "400")
        self.assertLess(float(took), 0.9)  # curl waits a second for a 100 that never comes


class Routes(ApiHostCase):
    def test_unmatched_routes_answer_not_found(self):
        for method, path in [("GET", "/v1//tunnels"), ("GET", "/V1/tunnels"), ("GET", "/v2/state"),
                             ("GET", "/v1"), ("GET", "/"), ("GET", "/v1/a/b/c/d"), ("GET", "/v1/nothing"),
                             ("OPTIONS", "/v1/state"), ("PATCH", "/v1/settings"), ("POST", "/v1/state"),
                             ("DELETE", "/v1/requests/5"), ("GET", "/v1/tunnels/x/y")]:
            with self.subTest(method=method, path=path):
                self.assertError(self.api(method, path), 404, "not found")
        r = self.api("HEAD", "/v1/state")
        self.assertEqual(r.status, 404)

    def test_trailing_slash_and_query_route_as_without(self):
        self.assertAnswer(self.api("GET", "/v1/tunnels/"), 200, "[]")
        a = self.api("GET", "/v1/settings?x=1&y")
        self.assertEqual((a.status, a.body), (200, self.api("GET", "/v1/settings").body))

    def test_request_ids(self):
        cases = [("-1", 400, "invalid request id"), ("18446744073709551616", 400, "invalid request id"),
                 ("+", 400, "invalid request id"), ("1a", 400, "invalid request id"), ("0x1", 400, "invalid request id"),
                 ("%31", 400, "invalid request id"), ("18446744073709551615", 404, "not found"),
                 ("+99", 404, "not found"), ("007", 404, "not found")]
        for n, status, message in cases:
            with self.subTest(n):
                self.assertError(self.api("GET", "/v1/requests/" + n), status, message)
                if status == 400:
                    self.assertError(self.api("POST", f"/v1/requests/{n}/replay"), status, message)

    def test_id_forms(self):
        r = self.api("POST", "/v1/domains", {"host": "ids.test", "target": "3000"})
        self.assertEqual(r.status, 201, r.body)
        d = r.json()
        u = uuid.UUID(d["id"])
        for form in (str(u).upper(), "{" + str(u) + "}", u.hex, u.hex.upper(), "urn:uuid:" + str(u)):
            with self.subTest(form):
                self.assertAnswer(self.api("PUT", "/v1/domains/" + form, d), 200, '{"ok":true}')
        for bad in ("nope", str(u)[:-1], "{" + str(u), str(u) + "0", "urn:uuid:" + u.hex + "x"):
            with self.subTest(bad):
                # The id is parsed before the (malformed) body is read.
                self.assertError(self.api("PUT", "/v1/domains/" + bad, "{oops"), 400, "invalid id")
                self.assertError(self.api("DELETE", "/v1/tunnels/" + bad), 400, "invalid id")
                self.assertError(self.api("POST", f"/v1/tunnels/{bad}/start"), 400, "invalid id")
        other = dict(d, id=str(uuid.uuid4()))
        self.assertError(self.api("PUT", "/v1/domains/" + d["id"], other), 400, "id mismatch")
        self.assertAnswer(self.api("DELETE", "/v1/domains/{" + d["id"].upper() + "}"), 200, '{"ok":true}')
        self.assertNotIn(d["id"], self.api("GET", "/v1/domains").body.decode())
        # Unknown ids: removal is no error; the core's own failure otherwise.
        self.assertAnswer(self.api("DELETE", "/v1/domains/" + str(uuid.uuid4())), 200, '{"ok":true}')
        self.assertError(self.api("POST", f"/v1/tunnels/{uuid.uuid4()}/start"), 400, "tunnel not found")

    def test_project_names_travel_escaped(self):
        # Each segment is percent-decoded exactly once; one that is not valid
        # percent-encoding is the name as it stands.
        for name, segment in (("a/b", "a%2Fb"), ("c/d", "c%2fd"), ("x%2Fy", "x%252Fy"), ("q?#", "q%3F%23"),
                              ("sp ace", "sp%20ace"), ("sp%20ace", "sp%2520ace"), ("café", "caf%C3%A9"),
                              ("100%", "100%")):
            with self.subTest(name):
                self.assertAnswer(self.api("POST", "/v1/projects", {"name": name}), 200, '{"ok":true}')
                names = [p["name"] for p in self.api("GET", "/v1/projects").json()]
                self.assertIn(name, names)
                self.assertAnswer(self.api("PUT", f"/v1/projects/{segment}/defaults", {"basic_auth": ["u:p"]}),
                                  200, '{"ok":true}')
                self.assertAnswer(self.api("PUT", "/v1/projects/" + segment, ["renamed"]), 200, '{"ok":true}')
                self.assertAnswer(self.api("DELETE", "/v1/projects/renamed"), 200, '{"ok":true}')
        self.assertError(self.api("DELETE", "/v1/projects/absent"), 400, "no project called `absent`")

    def test_body_table(self):
        cases = [
            ("POST", "/v1/tunnels", "", "invalid JSON: EOF while parsing a value at line 1 column 0"),
            ("POST", "/v1/domains", "", "invalid JSON: EOF while parsing a value at line 1 column 0"),
            ("POST", "/v1/urls", '{"name":"api"}', "invalid JSON: missing field `port` at line 1 column 14"),
            ("POST", "/v1/urls", "{}", "invalid JSON: missing field `name` at line 1 column 2"),
            ("POST", "/v1/urls", "[]",
             "invalid JSON: invalid length 0, expected struct NewPersistentUrl with 4 elements at line 1 column 2"),
            ("POST", "/v1/urls", '["api",8080,true,false,1]', "invalid JSON: trailing characters at line 1 column 24"),
            ("POST", "/v1/urls", '{"name":"a","port":70000}',
             "invalid JSON: invalid value: integer `70000`, expected u16 at line 1 column 24"),
            ("POST", "/v1/urls", '{"name":"a","name":"b","port":1}',
             "invalid JSON: duplicate field `name` at line 1 column 19"),
            ("POST", "/v1/tunnels", "[]", "invalid JSON: invalid type: sequence, expected struct NewTunnel"),
            ("POST", "/v1/tunnels", '{"name":"a","port":1}', "invalid JSON: missing field `kind` at line 1 column 21"),
            ("POST", "/v1/tunnels", '{"port":1,"kind":"quick"}', "invalid JSON: missing field `name`"),
            ("POST", "/v1/tunnels", '{"name":"a","port":1,"kind":"odd"}', "invalid JSON: unknown variant `odd`"),
            ("POST", "/v1/tunnels", '{"name":"a","port":1,"kind":"named","token":"t"}',
             "invalid JSON: missing field `hostname`"),
            ("POST", "/v1/domains", '{"host":"a"}', "invalid JSON: missing field `target` at line 1 column 12"),
            ("POST", "/v1/domains", '["a"]',
             "invalid JSON: invalid length 1, expected struct NewDomain with 2 elements at line 1 column 5"),
            ("POST", "/v1/domains", '{"host":5,"target":"1"}', "invalid JSON: invalid type: integer `5`, expected a string"),
            ("POST", "/v1/projects", "[]", "invalid JSON: invalid length 0, expected struct Body with 1 element"),
            ("POST", "/v1/projects", '{"name":"a"} x', "invalid JSON: trailing characters at line 1 column 14"),
            ("POST", "/v1/projects", '{"name":"a",}', "invalid JSON: trailing comma at line 1 column 13"),
            ("POST", "/v1/projects", "\ufeff{}", "invalid JSON: expected value at line 1 column 1"),
            ("POST", "/v1/projects", "[" * 128 + "]" * 128, "invalid JSON: recursion limit exceeded at line 1 column 128"),
            ("POST", "/v1/snapshots", '{"ids":null}', "invalid JSON: invalid type: null, expected a sequence"),
            ("POST", "/v1/snapshots", '{"redact":1}', "invalid JSON: invalid type: integer `1`, expected a boolean"),
            ("PUT", "/v1/settings", '{"http_port":"80"}', 'invalid JSON: invalid type: string `"80"`, expected u16'),
            ("PUT", "/v1/settings", "[80,443,true,null,false,false,1]", "invalid JSON: trailing characters"),
            ("POST", "/v1/account/signup", '{"email":5}', "email is required"),
            ("POST", "/v1/account/signup", '"a@b.test"', "email is required"),
            ("POST", "/v1/account/signup", "[]", "email is required"),
            ("POST", "/v1/account/signup", "nope", "invalid JSON: expected ident at line 1 column 2"),
            ("POST", "/v1/account/login", '{"key":"k"}', "account_key is required"),
            ("POST", "/v1/links", '{"path":5}', "path is required"),
            ("DELETE", "/v1/links", "{}", "path is required"),
            ("PUT", "/v1/account/api-base", "", "invalid JSON: EOF while parsing a value at line 1 column 0"),
        ]
        for method, path, body, message in cases:
            with self.subTest(method=method, path=path, body=body):
                r = self.api(method, path, body)
                self.assertEqual(r.status, 400, r.body)
                self.assertEqual(r.header("content-type"), "application/json")
                got = r.json()["error"]
                if " at line " in message or message.endswith("required"):
                    self.assertEqual(got, message)
                else:
                    self.assertTrue(got.startswith(message), got)
        # Nothing of it was stored.
        self.assertEqual(self.api("GET", "/v1/tunnels").body, b"[]")

    def test_bodies_that_reach_their_operation(self):
        # Unknown members, repeated or not, change nothing; no content-type needed.
        r = self.api("POST", "/v1/domains", '{"colour":1,"host":"colour.test","colour":2,"target":"3000"}')
        self.assertEqual(r.status, 201, r.body)
        self.assertEqual(r.header("content-type"), "application/json")
        d = r.json()
        self.assertEqual((d["host"], d["port"]), ("colour.test", 3000))
        self.assertEqual(self.api("GET", "/v1/domains").json(), [d])
        r = self.api("POST", "/v1/domains", ["array.test", "localhost:3001"])
        self.assertEqual(r.status, 201, r.body)
        # A tunnel's kind sits beside its members; a via_proxy member here is ignored.
        r = self.api("POST", "/v1/tunnels", {"kind": "quick", "name": "web", "port": 8000, "via_proxy": False})
        self.assertEqual(r.status, 201, r.body)
        t = r.json()
        self.assertEqual((t["name"], t["port"], t["kind"], t["via_proxy"], t["autostart"]),
                         ("web", 8000, "quick", True, False))
        t["port"] = 8001
        self.assertAnswer(self.api("PUT", "/v1/tunnels/{" + t["id"] + "}", t), 200, '{"ok":true}')
        self.assertEqual(self.api("GET", "/v1/tunnels").json()[0]["config"]["port"], 8001)
        # No tunnel client anywhere on this host; the tunnel says so
        # afterwards too.
        not_found = ("cloudflared not found. Bundle it as a sidecar, install it (sudo apt install cloudflared / "
                     "brew install cloudflared) or set its path in settings")
        self.assertError(self.api("POST", f"/v1/tunnels/{t['id']}/start"), 400, not_found)
        status = self.api("GET", "/v1/tunnels").json()[0]["status"]
        self.assertEqual((status["state"], status.get("message")), ("error", not_found))
        self.assertAnswer(self.api("POST", f"/v1/tunnels/{t['id']}/stop"), 200, '{"ok":true}')
        self.assertAnswer(self.api("DELETE", "/v1/tunnels/" + t["id"]), 200, '{"ok":true}')
        # A core operation's failure: 400 with the whole chain.
        self.assertError(self.api("POST", "/v1/domains", {"host": "colour.test", "target": "1"}), 400,
                         "`colour.test` is already configured")
        # Value bodies: the string member as sent; anything else clears the base.
        for body in ({}, {"base": None}, {"base": 1}, [1], '"x"'):
            with self.subTest(body=body):
                self.assertAnswer(self.api("PUT", "/v1/account/api-base", body), 200, '{"ok":true}')
        self.assertAnswer(self.api("PUT", "/v1/account/api-base", {"base": "http://127.0.0.1:9/"}), 200,
                          '{"ok":true}')
        self.assertEqual(self.api("GET", "/v1/account").json()["api_base"], "http://127.0.0.1:9")
        self.assertAnswer(self.api("PUT", "/v1/account/api-base", {"base": None}), 200, '{"ok":true}')
        # Snapshots: {} is read with every default and reaches the operation.
        r = self.api("POST", "/v1/snapshots", {})
        self.assertEqual(r.status, 400)
        self.assertFalse(r.json()["error"].startswith("invalid JSON"), r.body)

    def test_header_rules_the_proxy_would_pass_over_are_refused(self):
        # A rule naming a header that frames the request or belongs to one
        # connection is refused by every write that takes rules, with the
        # header's name; a rule the proxy applies is taken.
        d = self.api("POST", "/v1/domains", {"host": "framing.test", "target": "3000"}).json()
        t = self.api("POST", "/v1/tunnels", {"kind": "quick", "name": "framing", "port": 8000}).json()
        self.assertAnswer(self.api("POST", "/v1/projects", {"name": "framing"}), 200, '{"ok":true}')
        self.addCleanup(self.api, "DELETE", "/v1/domains/" + d["id"])
        self.addCleanup(self.api, "DELETE", "/v1/tunnels/" + t["id"])
        self.addCleanup(self.api, "DELETE", "/v1/projects/framing")

        def writes(rules):
            return [("PUT", "/v1/domains/" + d["id"], dict(d, headers=rules)),
                    ("PUT", "/v1/tunnels/" + t["id"], dict(t, headers=rules)),
                    ("PUT", "/v1/projects/framing/defaults", {"headers": rules})]

        for name, mode in (("Transfer-Encoding", "set"), ("content-length", "append"), ("Connection", "remove"),
                           ("Keep-Alive", "set")):
            rules = [{"name": "X-Ok", "value": "1", "mode": "set"}, {"name": name, "value": "9", "mode": mode}]
            for method, path, body in writes(rules):
                with self.subTest(path=path, header=name):
                    self.assertError(self.api(method, path, body), 400,
                                     f"header `{name}` frames the request, which the proxy does alone: a header "
                                     f"rule cannot change it")
        # Nothing of it was stored.
        self.assertIn(d, self.api("GET", "/v1/domains").json())
        self.assertIn(t, [v["config"] for v in self.api("GET", "/v1/tunnels").json()])
        project = [p for p in self.api("GET", "/v1/projects").json() if p["name"] == "framing"]
        self.assertEqual(project[0]["defaults"].get("headers", []), [])

        for method, path, body in writes([{"name": "X-Ok", "value": "1", "mode": "set"}]):
            with self.subTest(path=path, header="X-Ok"):
                self.assertAnswer(self.api(method, path, body), 200, '{"ok":true}')

    # Access rules no write may take, each with the words every write refuses
    # it with; a basic-auth entry is never echoed back.
    BAD_ACCESS = [
        ({"allow_ips": ["999.1.1.1"]}, "`999.1.1.1` is not an IP or a CIDR block"),
        ({"allow_ips": ["300.1.1.1"]}, "`300.1.1.1` is not an IP or a CIDR block"),
        ({"deny_ips": ["10.0.0.0/40"]}, "`10.0.0.0/40` is not an IP or a CIDR block"),
        ({"deny_ips": ["10.0.0.1", "10.0.0.0/33"]}, "`10.0.0.0/33` is not an IP or a CIDR block"),
        ({"allow_ips": ["10.0.0.0/"]}, "`10.0.0.0/` is not an IP or a CIDR block"),
        ({"allow_ips": ["10.0.0.0/-8"]}, "`10.0.0.0/-8` is not an IP or a CIDR block"),
        ({"allow_ips": ["10.1"]}, "`10.1` is not an IP or a CIDR block"),
        ({"allow_ips": ["::1/129"]}, "`::1/129` is not an IP or a CIDR block"),
        ({"deny_ips": ["fe80::zz"]}, "`fe80::zz` is not an IP or a CIDR block"),
        ({"deny_ips": ["1:2:3:4:5:6:7:8:9"]}, "`1:2:3:4:5:6:7:8:9` is not an IP or a CIDR block"),
        ({"allow_ips": ["example"]}, "`example` is not an IP or a CIDR block"),
        ({"allow_ips": ["  "]}, "`  ` is not an IP or a CIDR block"),
        ({"basic_auth": ["u:p", "hunter2"]}, "`\u2022\u2022\u2022\u2022\u2022`: passwords are written `user:password`"),
        ({"secret_link": " \t "}, "the secret of a secret link cannot be empty"),
        # The first problem wins, in the same order everywhere.
        ({"secret_link": "", "deny_ips": ["x"], "basic_auth": ["y"]},
         "`\u2022\u2022\u2022\u2022\u2022`: passwords are written `user:password`"),
    ]

    def test_access_rules_are_checked_alike_by_every_write(self):
        # A project's defaults are held to the rules a domain's and a
        # tunnel's own are, and a refusal leaves the stored configuration
        # as it was.
        d = self.api("POST", "/v1/domains", {"host": "rules.test", "target": "3000"}).json()
        t = self.api("POST", "/v1/tunnels", {"kind": "quick", "name": "rules", "port": 8000}).json()
        self.assertAnswer(self.api("POST", "/v1/projects", {"name": "rules"}), 200, '{"ok":true}')
        self.addCleanup(self.api, "DELETE", "/v1/domains/" + d["id"])
        self.addCleanup(self.api, "DELETE", "/v1/tunnels/" + t["id"])
        self.addCleanup(self.api, "DELETE", "/v1/projects/rules")
        kept = {"deny_ips": ["192.0.2.1"]}
        self.assertAnswer(self.api("PUT", "/v1/projects/rules/defaults", kept), 200, '{"ok":true}')
        config_json = os.path.join(self.host.data_dir, "config.json")
        with open(config_json, "rb") as f:
            stored = f.read()

        def writes(rules):
            return [("PUT", "/v1/domains/" + d["id"], dict(d, **rules)),
                    ("PUT", "/v1/tunnels/" + t["id"], dict(t, **rules)),
                    ("PUT", "/v1/projects/rules/defaults", rules)]

        for rules, message in self.BAD_ACCESS:
            for method, path, body in writes(rules):
                with self.subTest(path=path, rules=rules):
                    self.assertError(self.api(method, path, body), 400, message)
        with open(config_json, "rb") as f:
            self.assertEqual(f.read(), stored)
        project = [p for p in self.api("GET", "/v1/projects").json() if p["name"] == "rules"]
        self.assertEqual(project[0]["defaults"], kept)

        good = {"allow_ips": [" 10.0.0.0/8 ", "[::1]", "::ffff:10.0.0.0/104"], "deny_ips": ["10.9.9.9/32"],
                "basic_auth": ["u:p"], "secret_link": " s "}
        for method, path, body in writes(good):
            with self.subTest(path=path, rules=good):
                self.assertAnswer(self.api(method, path, body), 200, '{"ok":true}')
        project = [p for p in self.api("GET", "/v1/projects").json() if p["name"] == "rules"]
        self.assertEqual(project[0]["defaults"], good)

    def test_a_project_file_lists_its_defaults_bad_access_rules(self):
        # The file's entries keep serving with the rules as written, which
        # the proxy would pass over: the reload names the first bad one.
        projects = os.path.join(self.host.data_dir, "projects")
        os.makedirs(projects, exist_ok=True)
        path = os.path.join(projects, "filerules.yml")
        closed = harness.free_port()

        def proxied_status():
            conn = http.client.HTTPConnection("127.0.0.1", self.host.http_port, timeout=10)
            try:
                conn.request("GET", "/", headers={"Host": "filerules.test"})
                return conn.getresponse().status
            finally:
                conn.close()

        def cleanup():
            os.remove(path)
            self.api("POST", "/v1/reload")

        for rules, message in self.BAD_ACCESS:
            with self.subTest(rules=rules):
                with open(path, "w") as f:
                    json.dump({"name": "filerules", "defaults": rules,
                               "services": {"web": {"target": closed, "endpoints": [{"url": "filerules.test"}]}}}, f)
                if rules is self.BAD_ACCESS[0][0]:
                    self.addCleanup(cleanup)
                self.assertAnswer(self.api("POST", "/v1/reload"), 200, json.dumps(
                    {"files": 1, "domains": 1, "tunnels": 0, "errors": ["`projects/filerules.yml`: defaults: " + message]},
                    separators=(",", ":"), ensure_ascii=False))
                # An allow list of nothing readable lets nobody in, a password
                # that cannot match is asked for, and the rest pass on to
                # the (closed) target.
                want = 403 if "allow_ips" in rules else 401 if "basic_auth" in rules else 502
                self.assertEqual(proxied_status(), want)

    def test_answers_of_each_kind(self):
        cases = [("GET", "/v1/settings", "application/json"), ("GET", "/v1/proxy", "application/json"),
                 ("GET", "/v1/system", "application/json"), ("GET", "/v1/ca", "application/json"),
                 ("GET", "/v1/cloudflared", "application/json"), ("GET", "/v1/ports", "application/json"),
                 ("GET", "/v1/links", "application/json"), ("GET", "/v1/requests", "application/json"),
                 ("GET", "/v1/requests/summary", "application/json"), ("GET", "/v1/account", "application/json"),
                 ("POST", "/v1/reload", "application/json"), ("GET", "/v1/hosts", "application/json"),
                 ("POST", "/v1/proxy/restart", "application/json")]
        for method, path, kind in cases:
            with self.subTest(path):
                r = self.api(method, path)
                self.assertEqual((r.status, r.header("content-type")), (200, kind), r.body)
                compact = json.dumps(r.json(), separators=(",", ":"), ensure_ascii=False).encode()
                self.assertEqual(r.body, compact)
        self.assertEqual(self.api("GET", "/v1/hosts").body, b'{"in_sync":true}')
        self.assertEqual(self.api("GET", "/v1/links").body, b"[]")
        self.assertEqual(self.api("POST", "/v1/reload").body, b'{"files":0,"domains":0,"tunnels":0,"errors":[]}')
        self.assertEqual(self.api("GET", "/v1/settings").json()["https_port"], self.host.requested_https)
        # Texts: the operation's message as a plain body, or its failure.
        r = self.api("POST", "/v1/ports/enable")
        self.assertEqual(r.status, 400)
        r = self.api("POST", "/v1/hosts/sync")
        self.assertEqual((r.status, r.header("content-type")), (200, "text/plain; charset=utf-8"), r.body)


class EndToEnd(ApiHostCase):
    @classmethod
    def setUpClass(cls):
        cls.echo = cls.closing(harness.EchoUpstream())
        super().setUpClass()

    def test_domain_capture_replay_and_hosts_file(self):
        r = self.api("POST", "/v1/domains", {"host": "shop.test", "target": str(self.echo.port)})
        self.assertEqual(r.status, 201, r.body)
        domain = r.json()
        self.assertEqual(domain["target_host"], "localhost")
        self.assertEqual(self.api("GET", "/v1/state").json()["domains"], [domain])
        self.assertEqual(self.api("GET", "/v1/hosts").body, b'{"in_sync":false}')

        # The proxy answers the new name (the routes follow the change).
        def served():
            return harness.curl_at(self.host.http_port, "shop.test", "/hello").stdout.startswith(b"{")
        harness.wait_until(served, "the new route")
        for i in range(6):
            self.assertEqual(harness.curl_at(self.host.http_port, "shop.test", f"/n{i}").returncode, 0)
        summaries = self.api("GET", "/v1/requests/summary").json()
        self.assertGreaterEqual(len(summaries), 7)
        last = summaries[0] if summaries[0]["id"] > summaries[-1]["id"] else summaries[-1]
        r = self.api("GET", f"/v1/requests/+{last['id']}")
        self.assertEqual(r.status, 200, r.body)
        captured = r.json()
        self.assertEqual((captured["id"], captured["host"], captured["path"]), (last["id"], "shop.test", "/n5"))
        self.assertEqual(self.api("GET", f"/v1/requests/{last['id']}").body, r.body)

        hits = self.echo.hits
        r = self.api("POST", f"/v1/requests/{last['id']}/replay")
        self.assertEqual(r.status, 200, r.body)
        self.assertEqual(r.body.decode(), '{"id":%d}' % (last["id"] + 1))
        self.assertEqual(self.echo.hits, hits + 1)
        self.assertEqual(self.api("GET", f"/v1/requests/{last['id'] + 1}").json()["path"], "/n5")

        self.assertAnswer(self.api("DELETE", "/v1/requests"), 200, '{"ok":true}')
        self.assertError(self.api("GET", f"/v1/requests/{last['id']}"), 404, "not found")

        r = self.api("POST", "/v1/hosts/sync")
        self.assertEqual((r.status, r.header("content-type")), (200, "text/plain; charset=utf-8"))
        with open(self.host.hosts_file) as f:
            text = f.read()
        self.assertIn("127.0.0.1 shop.test\n", text)
        self.assertEqual(r.body.decode(), r.body.decode().strip())
        self.assertEqual(self.api("GET", "/v1/hosts").body, b'{"in_sync":true}')


class Ending(unittest.TestCase):
    def assertApiGone(self, host, info):
        self.assertFalse(os.path.exists(host.daemon_json))
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", info["port"]), timeout=5).close()

    def test_signals_release_the_api(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(sig.name):
                with harness.Host() as host:
                    host.start()
                    info = host.wait_for_api()
                    self.assertEqual(host.stop(sig), 0, host.log())
                    self.assertApiGone(host, info)

    def test_shutdown_route_answers_then_the_host_exits(self):
        with harness.Host() as host:
            host.start()
            info = host.wait_for_api()
            self.assertEqual(host.api("POST", "/v1/shutdown").body, b'{"ok":true}')
            self.assertEqual(host.proc.wait(harness.STOP_TIMEOUT), 0, host.log())
            self.assertApiGone(host, info)

    def test_a_file_that_cannot_be_written_leaves_the_proxy_serving(self):
        with harness.EchoUpstream() as echo, harness.Host(domains=[harness.domain("rw.test", echo.port)]) as host:
            host.write_config()
            # A directory where daemon.json belongs: refused even to root.
            os.makedirs(host.daemon_json)
            host.start(write_config=False)
            harness.wait_until(lambda: "local API not started" in host.log(), "the warning")
            line = next(l for l in host.log().splitlines() if "local API not started" in l)
            self.assertIn(f" WARN bramblecotd: local API not started: cannot write {host.daemon_json}: ", line)
            self.assertNotIn("local API on", host.log())
            self.assertEqual(harness.curl_at(host.http_port, "rw.test", "/").returncode, 0)
            self.assertEqual(host.stop(), 0)
            self.assertTrue(os.path.isdir(host.daemon_json))


if __name__ == "__main__":
    unittest.main()
