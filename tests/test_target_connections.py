"""The proxy's connections to its targets, through the built host, on both
builds (the event-loop shortcuts on, and off):
- nothing a TLS target wrote before a request reaches that request: a stray
  reply written right behind an answer, or a close_notify or close that
  came while the connection sat idle, never meets the next request, from
  the same client or another, and a request is never run by the target
  while its client is told what the target wrote before it;
- a request on a pooled connection whose target wrote the start of an
  answer head and closed is never sent again (the target may have run it):
  the client gets the error page; one that met the end with nothing
  written, and may be sent twice, is sent once more on a new connection;
- idle pooled connections are let go when their target lets go of them: no
  socket of the host is left in CLOSE-WAIT and its descriptors come back;
- a target that announces its idle timeout (Keep-Alive: timeout=N) is never
  sent a request on a connection idle for that long (the host lets go of it
  a second before), while connections idle for less are used again; over
  TLS the host ends such a connection with close_notify;
- a request's head and the body bytes at hand go to the target in one
  write: fresh POSTs to a target that listens with a short backlog
  (Python's http.server: 5), whose kernel then answers with SYN cookies, all
  get the target's answer, as they do sent to it straight;
- what a client still sends after the target's early answer, whether the
  target closes its connection or keeps it, is read and dropped within
  bounds and never forwarded: a client that keeps streaming a huge body, or
  one that stops sending it, is let go after the answer, which says so
  (`Connection: close`), as it does when the rest of a chunked body is
  still to come, within the bounds of the lingering close that ends such a
  connection; a body within the bounds leaves the connection serving the
  next request, and its answer says nothing of an end;
- an answer to a request whose body the proxy leaves unread past those
  bounds (the page of a target that reset the connection before the body,
  a target's early answer, the pages of an unknown domain and of an access
  denial) reaches a client that is still sending the body and reads only
  once it has sent it all, curl among them, over HTTP and HTTPS: the
  connection ends in a lingering close, never in a reset."""

import collections
import os
import queue
import select
import shutil
import socket
import ssl
import struct
import sys
import tempfile
import threading
import time
import unittest
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakes"))

import authority  # noqa: E402
import harness  # noqa: E402
from harness import domain  # noqa: E402

NAME = "targets.test"
BOUND = 10  # seconds within which what a test waits for must have happened


def answer(status, text, close=False):
    reason = {200: "OK", 408: "Request Timeout", 413: "Payload Too Large"}[status]
    return (f"HTTP/1.1 {status} {reason}\r\ncontent-length: {len(text)}\r\n" +
            ("connection: close\r\n" if close else "") + "\r\n").encode() + text


STRAY = answer(408, b"stray", close=True)


def read_answer(reader, deadline=None):
    """(status, body) of the next answer on `reader`'s connection."""
    status, _, body = read_whole_answer(reader, deadline)
    return status, body


def read_whole_answer(reader, deadline=None):
    """(status, header fields, body) of the next answer on `reader`'s
    connection."""
    head = reader.head(deadline)
    if head is None:
        raise EOFError("the connection ended without an answer")
    return int(head.split(b" ", 2)[1]), harness.header_fields(head), reader.body(head, deadline)


def connect(host):
    s = socket.create_connection(("127.0.0.1", host.http_port), timeout=BOUND)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


class BothBuilds(unittest.TestCase):
    """A host of each build (`hosts`, by build name) in front of the class's
    target (`make_target`) under NAME, started once for the class's tests
    and stopped (exit code 0 checked) once they are done."""

    tls_target = False

    @classmethod
    def make_target(cls):
        raise NotImplementedError

    @classmethod
    def domains(cls):
        """The hosts' domains: the class's target under NAME."""
        return [domain(NAME, cls.target.port, target_tls=cls.tls_target, inspect=False)]

    @classmethod
    def setUpClass(cls):
        cls.target = cls.make_target()
        cls.addClassCleanup(cls.target.close)
        cls.hosts = {}
        for name, program in harness.host_builds():
            host = harness.Host(domains=cls.domains(), program=program)
            cls.addClassCleanup(cls.stop_host, host)
            cls.hosts[name] = host.start()

    @classmethod
    def tls_identity(cls):
        """(certificate, key) paths of a TLS target, from a test authority
        made for the class."""
        folder = tempfile.mkdtemp(prefix="bc-target-tls-")
        cls.addClassCleanup(shutil.rmtree, folder, ignore_errors=True)
        _, cert, key = authority.make(folder)
        return cert, key

    @staticmethod
    def stop_host(host):
        try:
            code = host.stop()
            if code != 0:
                raise AssertionError(f"host exited with {code}:\n{host.log()}")
        finally:
            host.cleanup()


# ---- TLS targets: what a target wrote before a request -------------------

# Rounds of each case: a proxy that handed a stray in the next record over
# did so in 9 or 10 rounds of 10.
ROUNDS = 10


class Leftovers:
    """What the TLS target does, by path:
    - /stray-one-write, /stray-two-writes: answers, with a stray 408 right
      behind the answer, in the same write (one TLS record) or in the write
      after it (the next record, in the same burst), and keeps serving the
      connection;
    - /end-<how>: answers, and once its client has the answer (`answered`
      is set), so that the connection is back in the proxy's pool, ends the
      connection, as an idle limit would: with close_notify and a close,
      with close_notify alone (the TCP connection stays until the peer ends
      it) or with a close alone;
    - /run/<id>: reads the body, runs the request (noted in `ran`) and
      answers "ran <id>".
    Once a stray or an end was written, the ports of the target's end of the
    connection go to `written`."""

    def __init__(self):
        self.lock = threading.Lock()
        self.ran = set()
        self.written = queue.Queue()
        self.answered = threading.Event()

    def handler(self, conn, head, reader):
        path = head.split(b" ", 2)[1].decode()
        reader.body(head)
        if path.startswith("/run/"):
            with self.lock:
                self.ran.add(path[5:])
            conn.sendall(answer(200, b"ran " + path[5:].encode()))
            return True
        ends = conn.getsockname()[1], conn.getpeername()[1]
        if path == "/stray-one-write":
            conn.sendall(answer(200, b"first") + STRAY)
        elif path == "/stray-two-writes":
            harness.send_burst(conn, answer(200, b"first"), STRAY)
        else:
            conn.sendall(answer(200, b"first"))
            self.answered.wait(BOUND)
            self.answered.clear()
            how = path[len("/end-"):]
            if how != "close":
                harness.send_close_notify(conn)
            self.written.put(ends)
            if how == "close_notify":
                raw = socket.socket(fileno=os.dup(conn.fileno()))
                with raw:
                    harness.RawReader(raw).until_closed(timeout=30)
            return False
        self.written.put(ends)
        return True


class TlsTargetLeftovers(BothBuilds):
    tls_target = True

    @classmethod
    def make_target(cls):
        cls.leftovers = Leftovers()
        return harness.RawTarget(cls.leftovers.handler, tls=cls.tls_identity())

    def fault(self, reader, method, path, expected, what):
        """Sends `method` `path` (a POST with a body) on `reader`'s
        connection: a line saying what came instead when the answer is not
        `expected`, else None."""
        body = b"b" * 100 if method == "POST" else b""
        reader.sock.sendall(f"{method} {path} HTTP/1.1\r\nHost: {NAME}\r\nContent-Length: {len(body)}\r\n\r\n"
                            .encode() + body)
        try:
            got = read_answer(reader, time.monotonic() + BOUND)
        except (OSError, EOFError, TimeoutError) as e:
            got = repr(e)
        if got == expected:
            return None
        with self.leftovers.lock:
            ran = path.startswith("/run/") and path[5:] in self.leftovers.ran
        return f"{what}: {got}" + (", and the target ran it" if ran else "")

    def rounds(self, host, first_path, next_from):
        """ROUNDS of a first exchange (`first_path`) on a client connection,
        whose leftover the test waits to be in the host's kernel, then a
        POST from `next_from` ("the same client": that connection; "other
        clients": fresh ones, one after the other, as many as the host has
        connection contexts, so that one of them meets the target connection
        the first exchange left idle). Answers a line for each request that
        did not get the target's own answer."""
        contexts = max(2, len(os.sched_getaffinity(0)))
        faults = []
        for i in range(ROUNDS):
            while not self.leftovers.written.empty():  # a round before met a connection left over
                self.leftovers.written.get()
            self.leftovers.answered.clear()
            with connect(host) as first:
                reader = harness.RawReader(first)
                fault = self.fault(reader, "GET", first_path, (200, b"first"), f"round {i}, {first_path}")
                if fault:
                    faults.append(fault)
                    continue
                self.leftovers.answered.set()
                ends = self.leftovers.written.get(timeout=BOUND)
                harness.wait_until(lambda: harness.delivered(*ends), "the host's kernel to have what the target wrote")
                if next_from == "the same client":
                    rid = f"{i}-{uuid.uuid4().hex}"
                    faults.append(self.fault(reader, "POST", f"/run/{rid}", (200, b"ran " + rid.encode()),
                                             f"round {i}, POST"))
                    continue
            for k in range(contexts):
                with connect(host) as other:
                    rid = f"{i}-{k}-{uuid.uuid4().hex}"
                    faults.append(self.fault(harness.RawReader(other), "POST", f"/run/{rid}",
                                             (200, b"ran " + rid.encode()), f"round {i}, POST from client {k}"))
        return [f for f in faults if f]

    def check(self, host, first_path, next_from):
        faults = self.rounds(host, first_path, next_from)
        if faults:
            self.fail(f"{len(faults)} requests in {ROUNDS} rounds did not get the target's own answer:\n" +
                      "\n".join(faults))

    def test_a_stray_reply_right_behind_an_answer_never_reaches_a_later_request(self):
        for build, host in self.hosts.items():
            for how in ("one-write", "two-writes"):
                for next_from in ("the same client", "other clients"):
                    with self.subTest(build=build, stray=how, next_from=next_from):
                        self.check(host, f"/stray-{how}", next_from)

    def test_a_connection_the_target_ended_while_idle_is_not_used_again(self):
        for build, host in self.hosts.items():
            for how in ("close_notify-and-close", "close_notify", "close"):
                with self.subTest(build=build, end=how):
                    self.check(host, f"/end-{how}", "the same client")


# ---- A reused connection that the target ends under a request -----------

class CutAnswers:
    """Answers the first request of each connection in full and keeps the
    connection. On a connection it served before (one the proxy took from
    its pool), a request to /cut/... gets the start of an answer head and
    then the end of the connection; one to /silent/... the end alone."""

    CUT = b"HTTP/1.1 200 OK\r\nContent-Le"

    @staticmethod
    def handler(conn, head, reader):
        reader.served = getattr(reader, "served", 0) + 1
        path = head.split(b" ", 2)[1]
        if reader.served > 1 and path.startswith((b"/cut/", b"/silent/")):
            if path.startswith(b"/cut/"):
                conn.sendall(CutAnswers.CUT)
            return False
        reader.body(head)
        conn.sendall(answer(200, b"whole"))
        return True


class CutAnswerHeads(BothBuilds):
    @classmethod
    def make_target(cls):
        return harness.RawTarget(CutAnswers.handler, tls=cls.tls_identity() if cls.tls_target else None)

    def times_seen(self, path):
        with self.target.lock:
            return sum(1 for h in self.target.heads if h.split(b" ", 2)[1] == path.encode())

    def test_a_request_whose_answer_had_begun_is_not_sent_again(self):
        # Once the target wrote a byte of its answer, it may have run the
        # request: the client gets the error page, and the target never
        # gets the request again. A connection that ended with nothing
        # written takes a request that may be sent twice once more, on a
        # new connection.
        for build, host in self.hosts.items():
            for method in ("GET", "DELETE"):
                for how, status, times in (("cut", 502, 1), ("silent", 200, 2)):
                    with self.subTest(build=build, method=method, target=how), connect(host) as client:
                        deadline = time.monotonic() + BOUND
                        reader = harness.RawReader(client)
                        client.sendall(f"GET /first HTTP/1.1\r\nHost: {NAME}\r\n\r\n".encode())
                        self.assertEqual(read_answer(reader, deadline), (200, b"whole"))
                        path = f"/{how}/{uuid.uuid4().hex}"
                        client.sendall(f"{method} {path} HTTP/1.1\r\nHost: {NAME}\r\n\r\n".encode())
                        got, body = read_answer(reader, deadline)
                        self.assertEqual(got, status, body)
                        if status == 502:
                            self.assertIn(b"Nothing is listening", body)
                            self.assertIn(f"cannot forward the request to localhost:{self.target.port}".encode(),
                                          body)
                        else:
                            self.assertEqual(body, b"whole")
                        self.assertEqual(self.times_seen(path), times)
                        # The client's connection serves on.
                        client.sendall(f"GET /after HTTP/1.1\r\nHost: {NAME}\r\n\r\n".encode())
                        self.assertEqual(read_answer(reader, deadline), (200, b"whole"))


class CutAnswerHeadsTls(CutAnswerHeads):
    tls_target = True


# ---- Idle pooled connections that the target lets go ---------------------

LOAD = 200  # requests at once, each on a client connection of its own


class HeldAnswers:
    """Holds the answer to every /held request until LOAD of them are in,
    so that each came on a target connection of its own; answers the rest
    at once."""

    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        with self.lock:
            self.held = 0
            self.all_in = threading.Event()

    def handler(self, conn, head, reader):
        if head.startswith(b"GET /held "):
            with self.lock:
                self.held += 1
                all_in = self.all_in
                if self.held == LOAD:
                    all_in.set()
            all_in.wait(BOUND)
        return harness.RawTarget.echo(conn, head, reader)


class IdleConnections(BothBuilds):
    @classmethod
    def make_target(cls):
        cls.held = HeldAnswers()
        return harness.RawTarget(cls.held.handler)

    def test_idle_connections_are_let_go_when_the_target_closes_them(self):
        for build, host in self.hosts.items():
            with self.subTest(build=build):
                self.held.reset()
                pid = host.proc.pid
                before = harness.settled_fds(host, NAME)
                clients = [connect(host) for _ in range(LOAD)]
                try:
                    for c in clients:
                        c.sendall(f"GET /held HTTP/1.1\r\nHost: {NAME}\r\n\r\n".encode())
                    for c in clients:
                        self.assertEqual(read_answer(harness.RawReader(c))[0], 200)
                finally:
                    for c in clients:
                        c.close()
                # The target lets go of every connection and keeps serving.
                self.target.end_connections()
                harness.wait_for_fds_back(pid, before, "the host to let go of the connections the target closed",
                                          timeout=BOUND)
                self.assertEqual(harness.request(host.http_port, NAME, "/after").status, 200)


# ---- A target that announces its idle timeout ----------------------------

ANNOUNCED = 3  # seconds: the idle timeout the target announces (the host keeps 1 s in hand)
SHORT_GAP = 0.2  # seconds between requests that find the connection still in use
LONG_GAP = ANNOUNCED + 0.5  # seconds between requests that find it past the timeout


def keep_alive_answer(text, timeout):
    return (f"HTTP/1.1 200 OK\r\ncontent-length: {len(text)}\r\nkeep-alive: timeout={timeout}\r\n\r\n"
            .encode() + text)


class IdleGaps:
    """Answers every request with `Keep-Alive: timeout=ANNOUNCED` and notes
    for each the time its connection had been idle since the answer
    before on it (None for a connection's first request). It does not close
    a connection itself: a host that sent a request past the timeout shows
    in the gaps, not as an error."""

    def __init__(self):
        self.lock = threading.Lock()
        self.gaps = []
        self.answered = {}  # connection -> monotonic time of its last answer

    def handler(self, conn, head, reader):
        came = time.monotonic()
        reader.body(head)
        with self.lock:
            last = self.answered.get(conn)
            self.gaps.append(None if last is None else came - last)
        conn.sendall(keep_alive_answer(b"ok", ANNOUNCED))
        with self.lock:
            self.answered[conn] = time.monotonic()
        return True

    def take(self):
        with self.lock:
            out, self.gaps = self.gaps, []
            return out


class AnnouncedIdleTimeout(BothBuilds):
    @classmethod
    def make_target(cls):
        cls.idle = IdleGaps()
        return harness.RawTarget(cls.idle.handler)

    def test_no_request_goes_on_a_connection_idle_past_the_announced_timeout(self):
        # POSTs with a body, which a host cannot send again when the target
        # closes the connection under them. Over one client connection, so
        # every request goes through the same connection context and pool.
        pauses = [None, SHORT_GAP, SHORT_GAP, LONG_GAP, SHORT_GAP, SHORT_GAP, LONG_GAP, SHORT_GAP]
        for build, host in self.hosts.items():
            with self.subTest(build=build), connect(host) as client:
                self.idle.take()
                reader = harness.RawReader(client)
                for i, pause in enumerate(pauses):
                    if pause:
                        time.sleep(pause)
                    body = b"p" * 64
                    client.sendall(f"POST /post{i} HTTP/1.1\r\nHost: {NAME}\r\nContent-Length: {len(body)}\r\n\r\n"
                                   .encode() + body)
                    self.assertEqual(read_answer(reader, time.monotonic() + BOUND), (200, b"ok"), f"request {i}")
                gaps = self.idle.take()
                self.assertEqual(len(gaps), len(pauses))
                shown = [None if g is None else round(g, 2) for g in gaps]
                # The host lets go a second before the timeout; the
                # comparison with the timeout itself leaves that second to
                # a busy machine.
                self.assertFalse([g for g in gaps if g is not None and g >= ANNOUNCED],
                                 f"requests went on connections idle past {ANNOUNCED} s; idle times: {shown}")
                # A connection idle for less is used again.
                reused = [gaps[i] is not None for i, pause in enumerate(pauses) if pause == SHORT_GAP]
                self.assertTrue(all(reused), f"idle times: {shown}")


class AnnouncedIdleTimeoutTls(BothBuilds):
    tls_target = True

    @classmethod
    def make_target(cls):
        cls.ends = queue.Queue()
        return harness.RawTarget(cls.handler, tls=cls.tls_identity(), ragged_eofs=False)

    @classmethod
    def handler(cls, conn, head, reader):
        """Answers with a short announced timeout, then notes how the
        host ended the connection."""
        reader.body(head)
        conn.sendall(keep_alive_answer(b"ok", 2))
        conn.settimeout(None)
        try:
            more = conn.recv(1)
            end = "close_notify" if more == b"" else f"more bytes: {more!r}"
        except ssl.SSLError as e:
            end = f"the end of the stream without close_notify ({e.reason})"
        except OSError as e:
            end = repr(e)
        cls.ends.put(end)
        return False

    def test_the_host_ends_a_connection_at_the_announced_timeout_with_close_notify(self):
        for build, host in self.hosts.items():
            with self.subTest(build=build), connect(host) as client:
                client.sendall(f"GET / HTTP/1.1\r\nHost: {NAME}\r\n\r\n".encode())
                self.assertEqual(read_answer(harness.RawReader(client), time.monotonic() + BOUND), (200, b"ok"))
                # Idle in the pool, the connection is let go a second before
                # the target's 2 s, long before the host's own idle limit.
                try:
                    end = self.ends.get(timeout=BOUND)
                except queue.Empty:
                    self.fail(f"the host kept the idle connection past {BOUND} s")
                self.assertEqual(end, "close_notify")


# ---- A target with a short listen backlog --------------------------------

POSTS = 50  # fresh POSTs at once


def syncookies_failed():
    """TcpExt SyncookiesFailed of /proc/net/netstat: ACKs whose SYN cookie
    did not check out."""
    with open("/proc/net/netstat") as f:
        lines = [line.split() for line in f if line.startswith("TcpExt:")]
    return int(dict(zip(lines[0], lines[1])).get("SyncookiesFailed", 0))


def posts_at_once(port, host):
    """The statuses (or failures) of POSTS POSTs with small bodies, each on
    a fresh connection to 127.0.0.1:port, all sent at once, each in one
    write."""
    start = threading.Barrier(POSTS)
    out = [None] * POSTS

    def one(i):
        try:
            start.wait(BOUND)
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                body = b"p" * 64
                s.sendall(f"POST /post{i} HTTP/1.1\r\nHost: {host}\r\nContent-Length: {len(body)}\r\n\r\n"
                          .encode() + body)
                out[i] = read_answer(harness.RawReader(s))[0]
        except (OSError, EOFError, threading.BrokenBarrierError) as e:
            out[i] = repr(e)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(POSTS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return collections.Counter(out)


class ShortListenBacklog(BothBuilds):
    @classmethod
    def make_target(cls):
        # Python's http.server as it comes: a listen backlog of 5. Past it
        # the kernel answers with SYN cookies (net.ipv4.tcp_syncookies=1,
        # the default) and the connection is made only by the client's first
        # data segment; a second segment sent before that is made fails the
        # cookie check and the connection is reset.
        return harness.EchoUpstream(backlog=5)

    def test_fresh_posts_all_get_the_answer_of_a_target_with_a_short_backlog(self):
        with open("/proc/sys/net/ipv4/tcp_syncookies") as f:
            cookies = f.read().strip()
        # Sent straight to the target, each in one write, all are answered.
        self.assertEqual(posts_at_once(self.target.port, f"127.0.0.1:{self.target.port}"), {200: POSTS})
        for build, host in self.hosts.items():
            with self.subTest(build=build):
                failed = syncookies_failed()
                got = posts_at_once(host.http_port, NAME)
                self.assertEqual(got, {200: POSTS}, f"SYN cookies that failed meanwhile: "
                                                    f"{syncookies_failed() - failed} (tcp_syncookies={cookies})")


# ---- What a client still sends after the target's early answer -----------

HUGE = 100_000_000_000  # the body a client announces
DRAINED_AT_MOST = 32 << 20  # bytes that may reach a target that stopped taking a body (kernel buffers included)
REFUSED_BODY = 200 << 10  # a body within the bounds of what the proxy reads and drops
LINGER = 30  # seconds a lingering close lasts at most
LINGER_QUIET = 5  # seconds a lingering close waits for more at most
# A streaming client's pause between pieces of 64 KiB: well within the
# lingering close's quiet bound, so that only its bound in all ends it, and
# at a pace that leaves the machine to the other tests.
STREAM_PAUSE = 0.005


class EarlyRefusals:
    """/refuse answers 413 at once, without reading the body, and closes;
    /refuse-and-hold answers the same and holds the connection, reading
    nothing more, until the peer ends it. The /early-* paths answer 200 at
    once and keep the connection (keep-alive):
    - /early-stray writes a stray 408 in the same write as its 200, then
      reads nothing more and holds the connection until the peer ends it;
    - /early-hold reads nothing more and holds the connection the same way;
    - /early-half-close ends its sending side and reads on until the end,
      then puts the bytes it read after its answer in `after_answer`;
    - /early-drain reads the body and drops it, and serves the connection on.
    Anything else is echoed."""

    after_answer = queue.Queue()

    @staticmethod
    def hold(conn):
        poller = select.poll()
        poller.register(conn, select.POLLRDHUP)
        poller.poll(30_000)

    @staticmethod
    def handler(conn, head, reader):
        if head.startswith(b"POST /refuse"):
            conn.sendall(answer(413, b"too big", close=True))
            if head.startswith(b"POST /refuse-and-hold "):
                EarlyRefusals.hold(conn)
            return False
        if head.startswith(b"POST /early-"):
            how = head.split(b" ", 2)[1][len(b"/early-"):].decode()
            conn.sendall(answer(200, b"early") + (STRAY if how == "stray" else b""))
            if how == "drain":
                reader.body(head)
                return True
            if how == "half-close":
                conn.shutdown(socket.SHUT_WR)
                got = len(reader.pending)
                try:
                    while piece := conn.recv(1 << 16):
                        got += len(piece)
                except OSError:
                    pass
                EarlyRefusals.after_answer.put(got)
                return False
            EarlyRefusals.hold(conn)
            return False
        return harness.RawTarget.echo(conn, head, reader)


def huge_post(path, length=HUGE):
    return f"POST {path} HTTP/1.1\r\nHost: {NAME}\r\nContent-Length: {length}\r\n\r\n".encode()


def let_go(host, client, detail=None, within=BOUND):
    """Waits until `host` no longer holds its end of `client`'s connection
    (closed, not merely shut down for sending), `within` seconds at most."""
    port = client.getsockname()[1]

    def held():
        return any(s.local_port == host.http_port and s.remote_port == port
                   for s in harness.process_tcp_sockets(host.proc.pid))

    harness.wait_until(lambda: not held(), f"the host to let go of the connection within {within} s of the answer",
                       timeout=within, detail=detail)


def at_once(*calls):
    """Runs the `calls` (functions of no argument) each in a thread of its
    own, all at the same time; answers their outcomes in order, each a
    result or the exception it raised."""
    outcomes = [None] * len(calls)

    def run(i):
        try:
            outcomes[i] = calls[i]()
        except BaseException as e:  # noqa: B036 (handed to the test's thread)
            outcomes[i] = e

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(len(calls))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return outcomes


class EarlyAnswers(BothBuilds):
    @classmethod
    def make_target(cls):
        return harness.RawTarget(EarlyRefusals.handler)

    @staticmethod
    def stream_to(host, path):
        """Sends a POST to `path` with a huge body, streamed by a thread
        without end; checks that the answer says the connection ends after
        it (the rest of the body is past what the host drops), and that the
        client is let go within the lingering close's bound in all, however
        much it sends. Answers the answer's status."""
        with connect(host) as client:
            sent = 0
            stop = threading.Event()

            def stream():
                nonlocal sent
                piece = b"s" * (1 << 16)
                try:
                    while not stop.is_set():
                        client.sendall(piece)
                        sent += len(piece)
                        time.sleep(STREAM_PAUSE)
                except OSError:
                    pass  # let go

            client.sendall(huge_post(path))
            streamer = threading.Thread(target=stream, daemon=True)
            streamer.start()
            try:
                status, fields, _ = read_whole_answer(harness.RawReader(client), time.monotonic() + BOUND)
                if fields.get("connection") != "close":
                    raise AssertionError(f"the answer does not say the connection ends: {fields}")
                let_go(host, client, lambda: f"{sent >> 20} MiB sent", within=LINGER + BOUND)
            finally:
                stop.set()
                streamer.join(BOUND)
            return status

    # Each case lasts as long as the lingering close may: they run at once.
    def test_a_client_that_keeps_streaming_is_let_go_after_a_bounded_time(self):
        builds = list(self.hosts.items())
        outcomes = at_once(*[lambda host=host: self.stream_to(host, "/refuse") for _, host in builds])
        for (build, _), outcome in zip(builds, outcomes):
            with self.subTest(build=build):
                if isinstance(outcome, BaseException):
                    raise outcome
                self.assertEqual(outcome, 413)

    def test_a_keep_alive_answer_before_the_body_lets_a_streaming_client_go(self):
        # The target answers and keeps the connection, but takes no more of
        # the body: with a stray behind its answer, reading nothing, or
        # reading on after it ended its side. What the client still sends
        # is not forwarded: the target reads no more than what was on its
        # way when it answered.
        while not EarlyRefusals.after_answer.empty():
            EarlyRefusals.after_answer.get()
        cases = [(build, host, how) for build, host in self.hosts.items() for how in ("stray", "hold", "half-close")]
        outcomes = at_once(*[lambda host=host, how=how: self.stream_to(host, f"/early-{how}")
                             for _, host, how in cases])
        for (build, _, how), outcome in zip(cases, outcomes):
            with self.subTest(build=build, target=how):
                if isinstance(outcome, BaseException):
                    raise outcome
                self.assertEqual(outcome, 200)
        for build, _, how in cases:
            if how == "half-close":
                with self.subTest(build=build, target=how, forwarded=True):
                    forwarded = EarlyRefusals.after_answer.get(timeout=BOUND)
                    self.assertLess(forwarded, DRAINED_AT_MOST,
                                    f"{forwarded >> 20} MiB went to the target after its answer")

    def test_a_client_that_stops_sending_is_let_go(self):
        for build, host in self.hosts.items():
            with self.subTest(build=build), connect(host) as client:
                client.sendall(huge_post("/refuse") + b"s" * 4096)
                reader = harness.RawReader(client)
                status, fields, body = read_whole_answer(reader, time.monotonic() + BOUND)
                self.assertEqual((status, body), (413, b"too big"))
                self.assertEqual(fields.get("connection"), "close", fields)
                # After the drop's 2 s, the lingering close waits its quiet
                # 5 s for more.
                let_go(host, client, within=BOUND + LINGER_QUIET)

    def test_an_answer_before_a_chunked_body_ended_says_the_connection_ends(self):
        # How much of a chunked body is still to come is not known when the
        # answer's head goes: the connection cannot be known to go on, and
        # it ends after the answer, which says so, even when the rest comes
        # and is dropped.
        for build, host in self.hosts.items():
            for path in ("/refuse", "/early-hold"):
                with self.subTest(build=build, target=path), connect(host) as client:
                    client.sendall(f"POST {path} HTTP/1.1\r\nHost: {NAME}\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   "4\r\nsome\r\n".encode())
                    reader = harness.RawReader(client)
                    status, fields, _ = read_whole_answer(reader, time.monotonic() + BOUND)
                    self.assertEqual(fields.get("connection"), "close", fields)
                    client.sendall(b"4\r\nrest\r\n0\r\n\r\n")
                    self.assertTrue(reader.until_closed(timeout=BOUND))

    def test_a_body_within_the_bounds_after_an_early_answer_leaves_the_connection_serving(self):
        for build, host in self.hosts.items():
            for path in ("/refuse", "/refuse-and-hold", "/early-stray", "/early-half-close", "/early-drain"):
                with self.subTest(build=build, target=path), connect(host) as client:
                    sender = threading.Thread(
                        target=client.sendall, args=(huge_post(path, REFUSED_BODY) + b"r" * REFUSED_BODY,),
                        daemon=True)
                    sender.start()
                    reader = harness.RawReader(client)
                    expected = (200, b"early") if path.startswith("/early-") else (413, b"too big")
                    status, fields, body = read_whole_answer(reader, time.monotonic() + BOUND)
                    self.assertEqual((status, body), expected)
                    # Nothing says the connection ends, and it does not.
                    self.assertNotIn("connection", fields)
                    sender.join(BOUND)
                    self.assertFalse(sender.is_alive(), "the body was not taken")
                    client.sendall(f"GET /after HTTP/1.1\r\nHost: {NAME}\r\n\r\n".encode())
                    status, _ = read_answer(reader, time.monotonic() + BOUND)
                    self.assertEqual(status, 200)


# ---- Answers to a client still sending its body ----------------------------

BODY_SIZES = (4 << 20, 64 << 20)  # past the drop bound, and the larger past what the kernels hold
CURL_TRIES = 10  # a proxy that reset such connections lost 1 to 4 answers of 10 to curl
UNKNOWN = "nobody.test"
DENIED = "denied.test"


def reset_after_the_head(conn, head, reader):
    """/reset-after-head: once the head is read, the connection is reset
    (SO_LINGER 0), before any of the body is read. Anything else as
    EarlyRefusals."""
    if head.startswith(b"POST /reset-after-head "):
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return False
    return EarlyRefusals.handler(conn, head, reader)


# (what answers, host name, path, status, curl's tries): every way the
# proxy answers a request whose body it leaves unread past the drop bound.
ANSWERS_UNREAD = [
    ("the page of a target that resets before the body", NAME, "/reset-after-head", 502, CURL_TRIES),
    ("a target's early answer, its connection closed", NAME, "/refuse", 413, 3),
    ("the page of an unknown domain", UNKNOWN, "/", 404, 3),
    ("the page of an access denial", DENIED, "/", 403, 3),
]


def send_then_read(port, name, path, size, tls=False):
    """POSTs a body of `size` bytes to `path` on `name`, reading nothing
    until all of it went, as many clients send; then the answer's status,
    or what ended the exchange before it."""
    if tls:
        s = harness.tls_client(port, name, timeout=BOUND * 3)
    else:
        s = socket.create_connection(("127.0.0.1", port), timeout=BOUND * 3)
    with s:
        s.sendall(f"POST {path} HTTP/1.1\r\nHost: {name}\r\nContent-Length: {size}\r\n\r\n".encode())
        piece = b"u" * (1 << 20)
        try:
            for _ in range(size // len(piece)):
                s.sendall(piece)
        except OSError as e:
            return f"the body could not be sent: {e}"
        try:
            head = harness.RawReader(s).head()
        except OSError as e:
            return f"no answer: {e}"
        return int(head.split(b" ", 2)[1]) if head else "no answer: the connection ended"


class AnswersToClientsStillSending(BothBuilds):
    """The proxy answers a request without reading its body whole (past the
    drop bound): the answer must reach a client that is still sending the
    body, and that reads only once it has sent it all, as curl and most
    clients do. Closing with the body unread would reset the connection,
    the client's next write would fail, and the answer would be lost; the
    proxy ends its side instead, and reads and discards what still comes
    (a lingering close)."""

    @classmethod
    def make_target(cls):
        return harness.RawTarget(reset_after_the_head)

    @classmethod
    def domains(cls):
        return super().domains() + [domain(DENIED, cls.target.port, deny_ips=["127.0.0.1"], inspect=False)]

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        folder = tempfile.mkdtemp(prefix="bc-bodies-")
        cls.addClassCleanup(shutil.rmtree, folder, ignore_errors=True)
        cls.bodies = {}
        for size in BODY_SIZES:
            cls.bodies[size] = os.path.join(folder, f"{size >> 20}-mib")
            with open(cls.bodies[size], "wb") as f:
                f.truncate(size)

    def curl_post(self, host, scheme, name, path, size):
        """curl's status for the POST (as the issue ran it), with its error
        when it failed."""
        https = scheme == "https"
        r = harness.curl_at(host.https_port if https else host.http_port, name, path, "-o", "/dev/null", "-w",
                            "%{http_code}", "-H", "Expect:", "--data-binary", "@" + self.bodies[size],
                            scheme=scheme, cafile=host.ca_cert if https else None)
        return r.stdout.decode() + (f" ({r.stderr.decode().strip()})" if r.returncode else "")

    def test_curl_sending_a_body_gets_every_answer_and_descriptors_come_back(self):
        for build, host in self.hosts.items():
            before = harness.settled_fds(host, NAME)
            for what, name, path, status, tries in ANSWERS_UNREAD:
                for size in BODY_SIZES:
                    for scheme in ("http", "https"):
                        with self.subTest(build=build, answer=what, mib=size >> 20, scheme=scheme):
                            got = [self.curl_post(host, scheme, name, path, size) for _ in range(tries)]
                            self.assertEqual(got, [str(status)] * tries)
            harness.wait_for_fds_back(host.proc.pid, before, f"{build}: the host's descriptors to come back",
                                      timeout=LINGER + BOUND)

    def test_a_client_that_reads_only_once_its_body_went_gets_the_answer(self):
        for build, host in self.hosts.items():
            for what, name, path, status, _ in ANSWERS_UNREAD:
                for size in BODY_SIZES:
                    for tls in (False, True):
                        with self.subTest(build=build, answer=what, mib=size >> 20, tls=tls):
                            port = host.https_port if tls else host.http_port
                            self.assertEqual(send_then_read(port, name, path, size, tls), status)


if __name__ == "__main__":
    unittest.main()
