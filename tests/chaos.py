"""Targets that misbehave the way real servers do, and clients that check
every answer they get through the proxy.

A `ChaosTarget` answers each request with its own id and a digest of its
body, and, after one to five answers on a connection (a few connections
serve tens), at a random point:
closes it (FIN), half-closes it and reads on, resets it (RST), closes or
resets it right after reading a request it never answers, or writes a stray
`408 Request Timeout` before closing or half-closing: after waiting idle a
random moment, or right behind its last answer, in the same burst (in the
same write, or in the next write, over TLS the next record, corked to leave
together). Over TLS it sends close_notify before it closes. Some
answers come late. Every request head that reaches it is counted, also
those it reads after its half-close and never answers. Its sockets and the
clients' send at once (TCP_NODELAY): Nagle's rule would hold a stray back
behind the unacknowledged answer for a delayed acknowledgement (some 40 ms
after the write returned) and blame a correct proxy for handing it over.

`run_clients` sends requests of every kind (GET and DELETE without a body,
POST without a body, POST and PUT with one) from many keep-alive clients at
once and sorts every answer:
- `ok`: the target's answer to this very request;
- `error_page`: one of the proxy's error pages (5xx, nothing of the target);
- `raced`: a stray 408 that the target wrote after the client had sent its
  request, which nothing can tell from an answer (it was on its way when
  the proxy took the connection);
and the faults:
- `stale`: a stray 408 written before the client even sent its request
  (STALE_MARGIN), or in the same burst as an earlier answer (the proxy
  had it as soon as it had that answer): the proxy handed over bytes that
  were there before the request;
- `wrong`: an answer to another request, or a broken one;
- `lost`: no whole answer within the bound, or the connection cut without
  one;
- `duplicated`: a request of a method that is not idempotent reached the
  target twice.
"""

import collections
import hashlib
import os
import random
import re
import select
import socket
import ssl
import struct
import threading
import time

from harness import ConnectionServer, RawReader, header_fields, send_burst, send_close_notify, server_tls_context

IDEMPOTENT = {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"}
KINDS = (("GET", 0), ("GET", 0), ("DELETE", 0), ("POST", 0), ("POST", 1), ("PUT", 1), ("POST", 3000))
ENDINGS = ("close", "half_close", "reset", "stray", "close_after_head", "reset_after_head", "keep", "stray",
           "half_close", "close", "burst", "burst")
FAULTS = ("stale", "wrong", "lost", "duplicated")
# A stray reply counts as stale when its write had returned this long
# before the client began to send: loopback delivers what a write handed
# over a little later (the receiving end is run after the write's system
# call, on a busy machine by a kernel thread), so a stray written just
# before the request is still on its way when the proxy looks.
STALE_MARGIN = 0.02


def digest(body):
    return hashlib.sha256(body).hexdigest()[:16]


def _reset(sock):
    """Closes `sock` with a reset instead of an orderly end."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


def _half_close(sock):
    """Ends the sending direction at the TCP level (no TLS close_notify), so
    a TLS socket can go on reading."""
    raw = socket.socket(fileno=os.dup(sock.fileno()))
    try:
        raw.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    finally:
        raw.close()


class ChaosTarget(ConnectionServer):
    """The misbehaving target on 127.0.0.1 (over TLS with `tls`, a
    (certificate, key) pair). `seed` makes each connection's choices
    repeatable given the order of connections."""

    def __init__(self, seed=1, tls=None, late=0.03):
        self.seed = seed
        self.late = late
        self.received = collections.Counter()  # request id -> heads read
        self.history = collections.defaultdict(list)  # request id -> what the target did with it
        # stray mark -> (monotonic time its write had returned, the request
        # whose answer went in the same burst, or None)
        self.strays = {}
        self.endings = collections.Counter()
        self.ctx = server_tls_context(tls) if tls else None
        super().__init__()

    def _count(self, head, what="read"):
        rid = header_fields(head).get("x-chaos-id")
        if rid:
            with self.lock:
                self.received[rid] += 1
                self.history[rid].append(what)
        return rid

    def _note(self, rid, what):
        if rid:
            with self.lock:
                self.history[rid].append(what)

    def _answer(self, sock, head, body, rng, stray=False):
        """Answers the request; with `stray`, writes a stray reply right
        behind the answer, in the same burst."""
        if rng.random() < self.late:
            time.sleep(rng.uniform(0.05, 0.4))
        fields = header_fields(head)
        rid = fields.get("x-chaos-id", "?")
        method = head.split(b" ", 1)[0].decode()
        text = f"{method} {rid} {digest(body)}".encode()
        answer = (b"HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\nx-chaos-id: " + rid.encode() +
                  b"\r\ncontent-length: %d\r\n\r\n" % len(text) + text)
        if stray:
            self._write_stray(sock, answer, rid, rng.random() < 0.5)
        else:
            sock.sendall(answer)

    def _write_stray(self, sock, answer=b"", rid=None, one_write=True):
        """Writes a stray 408; behind `answer` (to request `rid`) in the
        same burst when given: in one write, or in the write after it (over
        TLS the next record) with nothing in between (send_burst)."""
        mark = f"{self.seed}-{threading.get_ident()}-{time.monotonic_ns()}"
        text = f"stray {mark}".encode()
        stray = (b"HTTP/1.1 408 Request Timeout\r\nconnection: close\r\nx-chaos-stray: " + mark.encode() +
                 b"\r\ncontent-length: %d\r\n\r\n" % len(text) + text)
        send_burst(sock, *([answer + stray] if one_write else [answer, stray]))
        with self.lock:
            self.strays[mark] = (time.monotonic(), rid)

    def _drain(self, reader):
        """Reads on after a half-close, counting what reaches it, until the
        peer ends the connection."""
        try:
            while True:
                head = reader.head(time.monotonic() + 30)
                if head is None:
                    return
                self._count(head, "read after the half-close")
                reader.body(head, time.monotonic() + 30)
        except (OSError, EOFError, TimeoutError, ValueError, ssl.SSLError):
            pass

    def _stray(self, sock, reader, rng):
        """Waits idle a random moment; a request that comes meanwhile is
        served as usual (True), else the stray reply goes (False)."""
        ready, _, _ = select.select([sock], [], [], rng.uniform(0, 0.03))
        if ready or reader.pending or (self.ctx and sock.pending()):
            return True
        self._write_stray(sock)
        return False

    def _after_stray(self, sock, reader, rng):
        """What follows a stray reply: a close (returns True), or a
        half-close and reading on until the peer ends (False)."""
        if rng.random() < 0.5:
            return True
        _half_close(sock)
        self._drain(reader)
        return False

    def serve(self, conn, number):
        rng = random.Random(self.seed * 1000003 + number)
        budget = rng.randint(1, 5)
        ending = ENDINGS[(number + self.seed) % len(ENDINGS)]
        with self.lock:
            self.endings[ending] += 1
        if ending == "keep":  # a long-lived connection, which ends all the same
            budget, ending = rng.randint(10, 40), "close"
        sock = conn
        orderly = True  # no reset or TCP half-close: close_notify goes before the close over TLS
        try:
            if self.ctx:
                sock = self.wrap_tls(self.ctx, conn)
            reader = RawReader(sock)
            answered = 0
            while True:
                if answered >= budget and ending == "stray" and not self._stray(sock, reader, rng):
                    orderly = self._after_stray(sock, reader, rng)
                    return
                sock.settimeout(None)
                head = reader.head()
                if head is None:
                    return
                rid = self._count(head)
                if answered >= budget and ending in ("close_after_head", "reset_after_head"):
                    self._note(rid, ending)
                    if ending == "reset_after_head":
                        orderly = False
                        _reset(sock)
                    return
                body = reader.body(head)
                last = answered + 1 >= budget
                self._answer(sock, head, body, rng, stray=last and ending == "burst")
                answered += 1
                if not last or ending in ("stray", "close_after_head", "reset_after_head"):
                    self._note(rid, "answered")
                    continue
                if ending == "burst":
                    self._note(rid, "answered with a stray behind")
                    orderly = self._after_stray(sock, reader, rng)
                    return
                self._note(rid, "answered, then " + ending)
                if ending == "reset":
                    orderly = False
                    _reset(sock)
                elif ending == "half_close":
                    orderly = False
                    _half_close(sock)
                    self._drain(reader)
                return
        except (OSError, EOFError, ValueError):
            pass
        finally:
            if self.ctx and orderly:
                send_close_notify(sock)
            try:
                sock.close()
            except OSError:
                pass


class Report:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = collections.Counter()
        self.examples = collections.defaultdict(list)
        self.sent = {}  # request id -> method
        self.strays_seen = []  # (request id, stray mark, monotonic time the request began to go)

    def note(self, kind, example=None):
        with self.lock:
            self.counts[kind] += 1
            if example is not None and len(self.examples[kind]) < 5:
                self.examples[kind].append(example)

    def settle(self, target):
        """Sorts the stray replies and counts the duplicates, once every
        client has ended."""
        with target.lock:
            strays = dict(target.strays)
            received = collections.Counter(target.received)
        for rid, mark, began in self.strays_seen:
            written, behind = strays.get(mark, (None, None))
            if behind is not None:
                self.note("stale", f"{rid}: stray written in one burst with the answer to {behind}")
            elif written is not None and written < began - STALE_MARGIN:
                self.note("stale", f"{rid}: stray written {1000 * (began - written):.1f} ms before the request")
            else:
                self.note("raced")
        for rid, method in self.sent.items():
            if received[rid] > 1 and method not in IDEMPOTENT:
                self.note("duplicated", f"{method} {rid} reached the target {received[rid]} times")
        return self

    def faults(self):
        return sum(self.counts[k] for k in FAULTS)

    def text(self, target=None):
        lines = ["  " + ", ".join(f"{k} {v}" for k, v in sorted(self.counts.items()))]
        for kind in FAULTS:
            for e in self.examples.get(kind, []):
                lines.append(f"  {kind}: {e}")
                if target is not None:
                    rid = re.search(r"\b\d+-\d+-\d+\b", e).group(0)
                    with target.lock:
                        lines.append(f"    at the target: {target.history.get(rid, ['nothing'])}")
        return "\n".join(lines)


def _connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=10)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def _client(port, host, worker, count, bound, seed, report, stop_at):
    rng = random.Random(seed * 7919 + worker)
    sock = None
    reader = None
    for i in range(count):
        if stop_at is not None and time.monotonic() > stop_at:
            break
        method, size = rng.choice(KINDS)
        rid = f"{seed}-{worker}-{i}"
        body = os.urandom(size) if size else b""
        head = f"{method} /chaos/{rid} HTTP/1.1\r\nHost: {host}\r\nX-Chaos-Id: {rid}\r\n"
        if size:
            head += f"Content-Length: {size}\r\n"
        with report.lock:
            report.sent[rid] = method
        try:
            if sock is None:
                sock = _connect(port)
                reader = RawReader(sock)
            began = time.monotonic()
            sock.sendall(head.encode() + b"\r\n" + body)
            deadline = began + bound
            answer = reader.head(deadline)
            if answer is None:
                raise EOFError
            fields = header_fields(answer)
            got = reader.body(answer, deadline)
        except TimeoutError:
            report.note("lost", f"{method} {rid}: no answer within {bound} s")
            if sock is not None:
                sock.close()
            sock = None
            continue
        except (OSError, EOFError, ValueError) as e:
            report.note("lost", f"{method} {rid}: the connection ended without an answer ({e!r}, "
                                f"{len(reader.pending) if reader else 0} bytes of one)")
            if sock is not None:
                sock.close()
            sock = None
            continue
        status = int(answer.split(b" ", 2)[1])
        if status == 200 and fields.get("x-chaos-id") == rid and got == f"{method} {rid} {digest(body)}".encode():
            report.note("ok")
        elif status == 408 and "x-chaos-stray" in fields:
            with report.lock:
                report.strays_seen.append((rid, fields["x-chaos-stray"], began))
        elif status >= 500 and "x-chaos-id" not in fields:
            report.note("error_page")
        else:
            report.note("wrong", f"{method} {rid}: {answer[:120]!r} {got[:80]!r}")
        if fields.get("connection", "").lower() == "close":
            sock.close()
            sock = None
    if sock is not None:
        sock.close()


def run_clients(port, host, target, clients=12, requests=150, bound=10, seed=1, seconds=None):
    """`clients` keep-alive clients at once, each sending `requests`
    requests (or until `seconds` have passed) through the proxy on `port`
    to `host`; the report once all have ended."""
    report = Report()
    stop_at = time.monotonic() + seconds if seconds else None
    threads = [threading.Thread(target=_client, args=(port, host, w, requests, bound, seed, report, stop_at))
               for w in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return report.settle(target)
