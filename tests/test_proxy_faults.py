"""The proxy under faults, through the built host: clients that leave in the
middle of an exchange (their target connection ends at once and the host's
descriptors come back), targets that cannot form a URL (the 400 page),
switched-protocol answers nobody asked for, upgrades whose client has gone,
and thousands of connections opened and abandoned."""

import json
import select
import socket
import threading
import time
import unittest

import harness
from harness import domain

NAME = "faults.test"
DIRECT = "direct-faults.test"  # the same target, not recorded
PROMPT = 3  # seconds within which a departure must have reached the target
EARLY_AFTER = 200000  # body bytes the target of /early reads before it answers


class Departures:
    """What the target saw of connections whose client leaves: per path,
    the monotonic times at which the proxy ended the target connection."""

    def __init__(self):
        self.lock = threading.Lock()
        self.ended = {}

    def note(self, path):
        with self.lock:
            self.ended.setdefault(path, []).append(time.monotonic())

    def count(self, path):
        with self.lock:
            return len(self.ended.get(path, []))

    def handler(self, conn, head, reader):
        path = head.split(b" ", 2)[1].decode()
        if path in ("/upload", "/slow"):
            # Never answers: waits for the proxy to give up the connection.
            reader.until_closed(timeout=60)
            self.note(path)
            return False
        if path == "/early":
            # Answers after part of a large body and closes without reading
            # the rest.
            reader.take(EARLY_AFTER)
            conn.sendall(b"HTTP/1.1 413 Payload Too Large\r\ncontent-length: 4\r\nconnection: close\r\n\r\nbig!")
            return False
        if path == "/events":
            conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\n"
                         b"transfer-encoding: chunked\r\n\r\n10\r\ndata: first\r\n\r\n\r\n")
            reader.until_closed(timeout=60)
            self.note(path)
            return False
        if path == "/switch":
            reader.body(head)
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: custom\r\nConnection: Upgrade\r\n"
                         b"X-Kept: 1\r\n\r\n")
            reader.until_closed(timeout=10)
            return False
        if path == "/ws-late":
            # Answers the upgrade only once the client has been gone a while.
            time.sleep(0.5)
            try:
                conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n")
            except OSError:
                pass
            reader.until_closed(timeout=10)
            return False
        return harness.RawTarget.echo(conn, head, reader)


def reset(s):
    """Closes with a reset instead of an orderly end."""
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    s.close()


class ClientsThatLeave(harness.HostTestCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.departures = Departures()
        cls.target = cls.closing(harness.RawTarget(cls.departures.handler))
        cls.start_host(domains=[domain(NAME, cls.target.port), domain(DIRECT, cls.target.port, inspect=False)],
                       extra_env={"BRAMBLECOT_LOG": "info,bramblecot_core::proxy=debug"})

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.host.http_port), timeout=10)

    def settled_fds(self):
        return harness.settled_fds(self.host, NAME)

    def test_aborted_uploads_end_their_target_connections_and_descriptors_come_back(self):
        before = self.settled_fds()
        start = self.departures.count("/upload")
        head = f"POST /upload HTTP/1.1\r\nHost: {NAME}\r\nContent-Length: 1000000\r\n\r\n".encode()
        clients = []
        for i in range(100):
            s = self.connect()
            s.sendall(head + b"u" * 1000)
            clients.append(s)
        # Every target connection is open before the clients go.
        harness.wait_until(lambda: len(self.target.heads) >= 101 + start, "the uploads to reach the target")
        gone = time.monotonic()
        for i, s in enumerate(clients):
            if i % 2:
                reset(s)
            else:
                s.close()
        harness.wait_until(lambda: self.departures.count("/upload") == start + 100, "every target connection to end",
                           timeout=PROMPT)
        self.assertLess(max(self.departures.ended["/upload"]) - gone, PROMPT)
        harness.wait_until(lambda: harness.open_fds(self.host.proc.pid) <= before, "the descriptors to come back")

    def quick_exchange(self, s, path):
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {NAME}\r\n\r\n".encode())
        got = b""
        while b"\r\n\r\n" not in got:
            got += s.recv(65536)
        self.assertTrue(got.startswith(b"HTTP/1.1 200 "), got[:100])
        head, _, body = got.partition(b"\r\n\r\n")
        length = int(harness.header_fields(head + b"\r\n\r\n").get("content-length", "0"))
        while len(body) < length:
            body += s.recv(65536)

    def test_client_that_leaves_while_waiting_for_the_answer(self):
        # After quick exchanges on the same connection the slow one begins
        # while the connection's watch is still waiting to begin for an
        # earlier one.
        for quick in (0, 20):
            for how in ("close", "reset"):
                with self.subTest(how=how, quick=quick):
                    start = self.departures.count("/slow")
                    s = self.connect()
                    for i in range(quick):
                        self.quick_exchange(s, f"/quick{i}")
                    seen = len(self.target.heads)
                    s.sendall(f"GET /slow HTTP/1.1\r\nHost: {NAME}\r\n\r\n".encode())
                    harness.wait_until(lambda: len(self.target.heads) > seen, "the request to reach the target")
                    gone = time.monotonic()
                    reset(s) if how == "reset" else s.close()
                    harness.wait_until(lambda: self.departures.count("/slow") > start, "the target connection to end",
                                       timeout=PROMPT)
                    self.assertLess(self.departures.ended["/slow"][-1] - gone, PROMPT)

    def test_client_that_half_closes_in_the_middle_of_a_body_is_closed_at_once(self):
        # A short body, and one long enough to go on past the proxy's first
        # piece, cut off after bytes that came with the head and after more
        # that came later; recorded and not.
        for name, length, sent in [(name, length, sent) for name in (NAME, DIRECT)
                                   for length, sent in ((5000, [100]), (1000000, [100]), (1000000, [100, 300000]))]:
            with self.subTest(host=name, length=length, sent=sent):
                start = self.departures.count("/upload")
                seen = len(self.target.heads)
                s = self.connect()
                head = f"POST /upload HTTP/1.1\r\nHost: {name}\r\nContent-Length: {length}\r\n\r\n".encode()
                s.sendall(head + b"u" * sent[0])
                harness.wait_until(lambda: len(self.target.heads) > seen, "the request to reach the target")
                for n in sent[1:]:
                    s.sendall(b"v" * n)
                s.shutdown(socket.SHUT_WR)
                s.settimeout(PROMPT)
                self.assertEqual(s.recv(1000), b"")  # no answer: the connection just ends
                s.close()
                harness.wait_until(lambda: self.departures.count("/upload") > start, "the target connection to end",
                                   timeout=PROMPT)

    def test_target_that_answers_early_and_goes_in_the_middle_of_a_large_body(self):
        # The client is still sending when the target has answered and
        # closed: the client gets the answer whole, and the host goes on
        # serving. Recorded and not.
        for name in (NAME, DIRECT):
            with self.subTest(host=name):
                self.early_answer(name)

    def early_answer(self, name):
        length = 4000000
        s = self.connect()
        s.sendall(f"POST /early HTTP/1.1\r\nHost: {name}\r\nContent-Length: {length}\r\n\r\n".encode())

        def send_body():
            try:
                for _ in range(length // 100000):
                    s.sendall(b"e" * 100000)
            except OSError:
                pass  # the proxy stopped reading and closed

        sender = threading.Thread(target=send_body, daemon=True)
        sender.start()
        s.settimeout(10)
        reader = harness.RawReader(s)
        head = reader.head()
        self.assertIsNotNone(head)
        self.assertTrue(head.startswith(b"HTTP/1.1 413 "), head)
        self.assertEqual(reader.body(head), b"big!")
        sender.join(10)
        self.assertFalse(sender.is_alive())
        # Then the connection ends where the proxy could not pass the whole
        # body on (the target's reset came first). Where the target's
        # socket took all of it before its reset, the request was whole and
        # the connection serves the next one; nothing else may happen.
        try:
            s.sendall(f"GET /after HTTP/1.1\r\nHost: {name}\r\n\r\n".encode())
            after = reader.head()
        except (BrokenPipeError, ConnectionResetError):
            after = None
        self.assertTrue(after is None or after.startswith(b"HTTP/1.1 200 "), after)
        # An answer after which the connection ends says so.
        if after is None:
            self.assertEqual(harness.header_fields(head).get("connection"), "close", head)
        s.close()
        self.assertEqual(harness.request(self.host.http_port, name, "/after").status, 200)

    def test_client_that_leaves_a_streaming_answer(self):
        start = self.departures.count("/events")
        s = self.connect()
        s.sendall(f"GET /events HTTP/1.1\r\nHost: {NAME}\r\n\r\n".encode())
        got = b""
        while b"data: first" not in got:
            got += s.recv(1000)
        s.close()
        harness.wait_until(lambda: self.departures.count("/events") > start, "the target connection to end",
                           timeout=PROMPT)

    def test_switch_nobody_asked_for_is_passed_on_with_its_headers(self):
        r = harness.raw_exchange(self.host.http_port, f"GET /switch HTTP/1.1\r\nHost: {NAME}\r\n\r\n".encode())
        head = r.split(b"\r\n\r\n", 1)[0]
        self.assertTrue(head.startswith(b"HTTP/1.1 101 "), r[:200])
        fields = harness.header_fields(head + b"\r\n\r\n")
        self.assertEqual(fields.get("upgrade"), "custom")
        self.assertEqual(fields.get("connection"), "Upgrade")
        self.assertEqual(fields.get("x-kept"), "1")
        self.assertEqual(r.split(b"\r\n\r\n", 1)[1], b"")  # no relay, the connection ends

    def test_upgrade_without_the_connection_option_is_an_ordinary_request(self):
        # `upgrade` asks the next hop for a switch only with the `upgrade`
        # option in `connection`; without it the request is forwarded as
        # any other, without either field, and the connection goes on.
        with self.connect() as s:
            reader = harness.RawReader(s)
            for connection in ("", "Connection: keep-alive\r\n", "Connection: close-not, upgraded\r\n"):
                with self.subTest(connection=connection):
                    s.sendall(f"GET /plain HTTP/1.1\r\nHost: {NAME}\r\n{connection}Upgrade: websocket\r\n\r\n"
                              .encode())
                    head = reader.head(time.monotonic() + 10)
                    self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
                    seen = harness.header_fields(reader.body(head, time.monotonic() + 10))
                    self.assertNotIn("upgrade", seen)
                    self.assertNotIn("connection", seen)
        # With the option, the same request asks for the switch.
        with self.connect() as s:
            s.sendall(f"GET /switch HTTP/1.1\r\nHost: {NAME}\r\nConnection: keep-alive, Upgrade\r\n"
                      f"Upgrade: custom\r\n\r\n".encode())
            head = harness.RawReader(s).head(time.monotonic() + 10)
            self.assertTrue(head.startswith(b"HTTP/1.1 101 "), head)
        self.assertEqual(self.target.heads[-1].split(b"\r\n")[0], b"GET /switch HTTP/1.1")
        self.assertIn("upgrade", harness.header_fields(self.target.heads[-1]))

    def test_upgrade_whose_client_has_gone_is_logged(self):
        seen = len(self.target.heads)
        s = self.connect()
        s.sendall(f"GET /ws-late HTTP/1.1\r\nHost: {NAME}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"
                  .encode())
        harness.wait_until(lambda: len(self.target.heads) > seen, "the request to reach the target")
        s.close()
        harness.wait_until(lambda: "DEBUG bramblecot_core::proxy: upgrade failed: Some(" in self.host.log(),
                           "the upgrade failure line")
        line = next(l for l in self.host.log().splitlines() if "upgrade failed: " in l)
        self.assertTrue(line.endswith(") / None"), line)


class InFlight:
    """A target for exchanges that are all under way when the host stops:
    /unread takes the head and never reads the body, /slow never answers,
    /flood streams an answer that never ends, and /switch switches
    protocols and holds the connection. Counts the heads it has taken."""

    def __init__(self):
        self.lock = threading.Lock()
        self.heads = 0

    def handler(self, conn, head, reader):
        with self.lock:
            self.heads += 1
        path = head.split(b" ", 2)[1]
        try:
            if path == b"/flood":
                conn.sendall(b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n")
                chunk = b"%x\r\n%s\r\n" % (65536, b"f" * 65536)
                while True:
                    conn.sendall(chunk)
            if path == b"/switch":
                conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: custom\r\nConnection: Upgrade\r\n\r\n")
            if path in (b"/unread", b"/switch"):
                poller = select.poll()
                poller.register(conn, select.POLLRDHUP)
                poller.poll(60_000)
            else:
                reader.until_closed(timeout=60)
        except OSError:
            pass
        return False


class StopsWithExchangesInFlight(unittest.TestCase):
    """The host stops cleanly (exit code 0, and under the sanitizers without
    a report) while every kind of exchange is under way, recorded and not:
    request bodies pumped to a target that never reads them, answers that
    never come, answers streamed to clients that do not read, and relays of
    switched connections. Its tasks reach into each other's state, and the
    stop ends them in no set order. Connections in a lingering close (their
    clients still sending a body that was answered unread, to the proxy and
    to the local API) do not hold the stop back: it comes long before their
    30 s are up."""

    UPLOAD = 4 << 20
    EACH = 4  # exchanges of each kind on each name
    STOPS_WITHIN = 15  # seconds; a lingering close lasts up to 30

    def test_a_stop_with_every_kind_of_exchange_in_flight_is_clean(self):
        for build, program in harness.host_builds():
            with self.subTest(build=build):
                self.stop_in_flight(program)

    def stop_in_flight(self, program):
        in_flight = InFlight()
        target = harness.RawTarget(in_flight.handler)
        self.addCleanup(target.close)
        host = harness.Host(domains=[domain(NAME, target.port), domain(DIRECT, target.port, inspect=False)],
                            program=program)
        self.addCleanup(host.cleanup)
        host.start()
        clients = []
        sent = []
        lock = threading.Lock()

        def upload(s, i):
            piece = b"u" * 65536
            try:
                for _ in range(self.UPLOAD // len(piece)):
                    s.sendall(piece)
                    with lock:
                        sent[i] += len(piece)
            except OSError:
                pass  # the host stopped

        for name in (NAME, DIRECT):
            for path in ("/unread", "/slow", "/flood", "/switch"):
                for _ in range(self.EACH):
                    s = socket.create_connection(("127.0.0.1", host.http_port))
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                    clients.append(s)
                    self.addCleanup(s.close)
                    if path == "/unread":
                        s.sendall(f"POST /unread HTTP/1.1\r\nHost: {name}\r\nContent-Length: {self.UPLOAD}\r\n\r\n"
                                  .encode())
                        sent.append(0)
                        threading.Thread(target=upload, args=(s, len(sent) - 1), daemon=True).start()
                    elif path == "/switch":
                        s.sendall(f"GET /switch HTTP/1.1\r\nHost: {name}\r\nConnection: Upgrade\r\n"
                                  f"Upgrade: custom\r\n\r\n".encode())
                    else:
                        s.sendall(f"GET {path} HTTP/1.1\r\nHost: {name}\r\n\r\n".encode())
        total = len(clients)
        # Answered unread and streaming on, without end and without a pause
        # as long as the quiet bound: each connection lingers until the stop.
        host.wait_for_api()
        lingering = []
        for port, name in [(host.http_port, "nobody.test")] * self.EACH + \
                          [(host.api_info["port"], f"127.0.0.1:{host.api_info['port']}")] * self.EACH:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            self.addCleanup(s.close)
            s.sendall(f"POST /v1/domains HTTP/1.1\r\nHost: {name}\r\nContent-Length: {1 << 40}\r\n\r\n".encode())
            lingering.append(s)
            threading.Thread(target=stream_slowly, args=(s,), daemon=True).start()
        for s in lingering:
            head = harness.RawReader(s).head()
            self.assertIsNotNone(head)
            self.assertIn(int(head.split(b" ", 2)[1]), (401, 404), head)
        harness.wait_until(lambda: in_flight.heads == total, "every exchange to reach the target",
                           detail=lambda: f"{in_flight.heads} of {total}")
        # Bodies are on their way, and stuck: the target reads none of them.
        harness.wait_until(lambda: all(n >= 1 << 20 for n in sent), "every upload to be under way",
                           detail=lambda: f"sent {sent}")
        held = {t.remote_port for t in harness.process_tcp_sockets(host.proc.pid)}
        self.assertTrue(all(s.getsockname()[1] in held for s in lingering), "a lingering connection had ended")
        stopping = time.monotonic()
        code = host.stop()
        self.assertEqual(code, 0, host.log())
        self.assertLess(time.monotonic() - stopping, self.STOPS_WITHIN)


def stream_slowly(s):
    """Sends a piece every 50 ms on `s` until the connection ends."""
    try:
        while True:
            s.sendall(b"l" * 4096)
            time.sleep(0.05)
    except OSError:
        pass


class StreamingTarget:
    """The first /stream answers with one chunk naming the body it got and
    holds the rest until released; every later one (the replay) answers at
    once with the body and the content-length it got."""

    def __init__(self):
        self.release = threading.Event()
        self.held = False

    def handler(self, conn, head, reader):
        body = reader.body(head)
        length = harness.header_fields(head).get("content-length", "none").encode()
        if not self.held:
            self.held = True
            part = b"got=" + body + b"|"
            conn.sendall(b"HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n%x\r\n%s\r\n" % (len(part), part))
            self.release.wait(30)
            conn.sendall(b"4\r\nlast\r\n0\r\n\r\n")
            return False
        answer = b"got=" + body + b";length=" + length
        conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n%s" % (len(answer), answer))
        return True


class RecordsWhileStreaming(harness.HostTestCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stream = StreamingTarget()
        cls.target = cls.closing(harness.RawTarget(cls.stream.handler))
        cls.addClassCleanup(cls.stream.release.set)
        cls.start_host(domains=[domain(NAME, cls.target.port)])
        cls.host.wait_for_api()

    def record(self, n):
        r = self.host.api("GET", f"/v1/requests/{n}")
        self.assertEqual(r.status, 200, r.body)
        return json.loads(r.body)

    def test_request_body_is_recorded_and_replayed_while_the_response_streams(self):
        s = socket.create_connection(("127.0.0.1", self.host.http_port), timeout=10)
        self.addCleanup(s.close)
        s.sendall(f"POST /stream HTTP/1.1\r\nHost: {NAME}\r\nContent-Length: 7\r\n\r\npayload".encode())
        got = b""
        while b"got=payload|" not in got:
            piece = s.recv(65536)
            self.assertTrue(piece, got)
            got += piece

        # Read through the local API while the answer is still open.
        listed = json.loads(self.host.api("GET", "/v1/requests").body)
        n = max(r["id"] for r in listed if r["path"] == "/stream")
        during = self.record(n)
        self.assertEqual(during["request_body"], "payload")
        self.assertEqual(during["request_body_size"], 7)
        self.assertEqual(during["status"], 200)
        self.assertIsNone(during.get("response_body"))

        r = self.host.api("POST", f"/v1/requests/{n}/replay")
        self.assertEqual(r.status, 200, r.body)
        again = json.loads(r.body)["id"]
        harness.wait_until(lambda: self.record(again).get("response_body") is not None, "the replay's answer")
        self.assertEqual(self.record(again)["response_body"], "got=payload;length=7")

        self.stream.release.set()
        while not got.endswith(b"0\r\n\r\n"):
            piece = s.recv(65536)
            self.assertTrue(piece, got)
            got += piece
        self.assertIn(b"last", got)
        harness.wait_until(lambda: self.record(n).get("response_body") == "got=payload|last", "the whole answer")


class TargetsThatCannotFormAUrl(harness.HostTestCase, unittest.TestCase):
    HOSTS = ["a b", "a<b", 'a"b', "[::1", ""]

    @classmethod
    def setUpClass(cls):
        cls.start_host(domains=[domain(f"t{i}.test", 3000, target_host=h) for i, h in enumerate(cls.HOSTS)])

    def test_bad_request_page_names_the_target(self):
        escaped = {"a b": "a b", "a<b": "a&lt;b", 'a"b': "a&quot;b", "[::1": "[::1", "": ""}
        for i, h in enumerate(self.HOSTS):
            with self.subTest(h):
                r = harness.request(self.host.http_port, f"t{i}.test")
                self.assertEqual(r.status, 400)
                title = f"Bad request: invalid target `{escaped[h]}:3000`"
                self.assertEqual(r.body, harness.render_page(title, ""))


class AbandonedConnections(harness.HostTestCase, unittest.TestCase):
    TOTAL = 10000

    @classmethod
    def setUpClass(cls):
        cls.target = cls.closing(harness.RawTarget(Departures().handler))
        cls.start_host(domains=[domain(NAME, cls.target.port)])

    def test_descriptors_come_back_after_ten_thousand_abandoned_connections(self):
        port = self.host.http_port
        before = harness.settled_fds(self.host, NAME)
        # Opened and left in every way a client can: at once, after part of
        # a head, after a whole head whose answer it does not wait for, with
        # a reset; in batches that fit this process's descriptor limit.
        partial = f"GET / HTTP/1.1\r\nHost: {NAME}\r\nX-Half".encode()
        whole = f"GET /slow HTTP/1.1\r\nHost: {NAME}\r\n\r\n".encode()  # never answered
        done = 0
        while done < self.TOTAL:
            batch = []
            for i in range(min(400, self.TOTAL - done)):
                s = socket.create_connection(("127.0.0.1", port), timeout=10)
                kind = (done + i) % 4
                if kind == 1:
                    s.sendall(partial)
                elif kind in (2, 3):
                    s.sendall(whole)
                batch.append((kind, s))
            for kind, s in batch:
                reset(s) if kind == 3 else s.close()
            done += len(batch)
        pid = self.host.proc.pid
        # Well within the target's 60 s hold: an exchange the proxy failed to
        # end when its client left must not pass by being ended by the target.
        harness.wait_until(lambda: harness.open_fds(pid) <= before, "the descriptors to come back", timeout=30,
                           detail=lambda: f"{harness.open_fds(pid)} open, {before} before\n{harness.fd_listing(pid)}")
        self.assertEqual(harness.request(port, NAME, "/after").status, 200)


if __name__ == "__main__":
    unittest.main()
