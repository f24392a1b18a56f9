"""The proxy against targets that misbehave the way real servers do, on both
builds of the host (the event-loop shortcuts on, and off): targets that
close, half-close, reset or write out of turn at random points, plain and
over TLS, under many clients at once (chaos.py). Every request gets its own
answer or one of the proxy's error pages within a bound, never bytes the
target wrote before the request was sent, and no request of a method that
is not idempotent reaches the target twice. Afterwards the host holds no
more descriptors than before the load.

And the two orders of one round of events, made on purpose by stopping the
host: a target's stray reply on an idle pooled connection and the client's
next request arrive together, the stray first or the request first. The
request is answered by the target, on a fresh connection."""

import os
import shutil
import signal
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakes"))

import authority  # noqa: E402
import chaos  # noqa: E402
import harness  # noqa: E402
from harness import domain  # noqa: E402

NAME = "chaos.test"
CALM = "calm.test"
ROUNDS = 10
CLIENTS = 16
REQUESTS = 150
BOUND = 10  # seconds within which every request has its answer


class ChaosTargets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tls_dir = tempfile.mkdtemp(prefix="bc-chaos-tls-")
        cls.addClassCleanup(shutil.rmtree, cls.tls_dir, ignore_errors=True)
        _, cert, key = authority.make(cls.tls_dir)
        cls.tls = (cert, key)

    def chaos(self, build, program, tls, seed):
        target = chaos.ChaosTarget(seed=seed, tls=self.tls if tls else None)
        # A target that behaves, which every connection context serves once
        # before the load, so that the descriptors counted then are all that
        # the host holds for good.
        calm = harness.EchoUpstream()
        try:
            with harness.Host(domains=[domain(NAME, target.port, target_tls=tls, inspect=False),
                                       domain(CALM, calm.port, inspect=False)],
                              program=program) as host:
                host.start()
                before = harness.settled_fds(host, CALM)
                report = chaos.run_clients(host.http_port, NAME, target, clients=CLIENTS, requests=REQUESTS,
                                           bound=BOUND, seed=seed)
                # Once the target has let go of every connection, the host
                # holds nothing more of the load.
                target.end_connections()
                harness.wait_for_fds_back(host.proc.pid, before, "the host to let go of the load's connections",
                                          timeout=BOUND)
                self.assertEqual(host.stop(), 0)
        finally:
            target.close()
            calm.close()
        print(f"\n{'TLS' if tls else 'plain'} target, seed {seed}, {build}: "
              f"{dict(target.endings)}\n{report.text(target)}")
        self.assertEqual(report.faults(), 0, report.text(target))
        # The run exercised what it is for: most requests were answered by
        # the target, and every ending happened.
        self.assertGreater(report.counts["ok"], CLIENTS * REQUESTS // 2, report.text())
        self.assertEqual(set(target.endings), set(chaos.ENDINGS), target.endings)

    def test_plain_targets(self):
        for name, program in harness.host_builds():
            with self.subTest(name):
                self.chaos(name, program, tls=False, seed=11)

    def test_tls_targets(self):
        for name, program in harness.host_builds():
            with self.subTest(name):
                self.chaos(name, program, tls=True, seed=23)


def read_answer(reader):
    head = reader.head()
    if head is None:
        raise AssertionError("the connection ended without an answer")
    return int(head.split(b" ", 2)[1]), reader.body(head)


STRAY = b"HTTP/1.1 408 Request Timeout\r\nconnection: close\r\ncontent-length: 5\r\n\r\nstray"


class StrayTarget(harness.ConnectionServer):
    """A target that answers every request on a connection it keeps, and
    writes a stray 408 when asked (`stray`, which answers the ports of that
    connection's far end, the host's) on the connection that answered
    last: the one the proxy took back last, which the same client's next
    request takes again (the proxy keeps its idle connections per thread,
    so the newest connection need not be it)."""

    def __init__(self):
        self.last_answered = None
        super().__init__()

    def serve(self, conn, number):
        reader = harness.RawReader(conn)
        try:
            while (head := reader.head()) is not None:
                path = head.split(b" ", 2)[1]
                with self.lock:
                    self.last_answered = conn
                conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % len(path) + path)
        except OSError:
            pass

    def stray(self):
        with self.lock:
            conn = self.last_answered
        conn.sendall(STRAY)
        return conn.getpeername()[1], self.port


def all_stopped(pid):
    """Every thread of `pid` has stopped: a stop signal takes effect a
    little after kill() returns."""
    return all(harness.stat_fields(f"{pid}/task/{tid}")[0] == "T" for tid in os.listdir(f"/proc/{pid}/task"))


class OneRound(unittest.TestCase):
    def rounds(self, program, stray_first):
        target = StrayTarget()
        try:
            with harness.Host(domains=[domain(NAME, target.port, inspect=False)], program=program) as host:
                host.start()
                for i in range(ROUNDS):
                    with socket.create_connection(("127.0.0.1", host.http_port), timeout=BOUND) as client:
                        reader = harness.RawReader(client)
                        client.sendall(f"GET /first{i} HTTP/1.1\r\nHost: {NAME}\r\n\r\n".encode())
                        self.assertEqual(read_answer(reader), (200, f"/first{i}".encode()))
                        # Both events land while the host cannot look, in
                        # the order asked; it meets them in one round.
                        os.kill(host.proc.pid, signal.SIGSTOP)
                        try:
                            harness.wait_until(lambda: all_stopped(host.proc.pid), "the host stopped")
                            request = f"GET /second{i} HTTP/1.1\r\nHost: {NAME}\r\n\r\n".encode()

                            def send_request():
                                client.sendall(request)
                                # The host's end of the client connection.
                                return host.http_port, client.getsockname()[1]

                            # Each event has reached the host's receive
                            # queue before the next one is made.
                            events = [(target.stray, len(STRAY)), (send_request, len(request))]
                            if not stray_first:
                                events.reverse()
                            for event, size in events:
                                ends = event()
                                harness.wait_until(lambda: harness.received_unread(*ends) >= size,
                                                   "the bytes in the host's receive queue")
                        finally:
                            os.kill(host.proc.pid, signal.SIGCONT)
                        client.settimeout(BOUND)
                        self.assertEqual(read_answer(reader), (200, f"/second{i}".encode()), f"round {i}")
                self.assertEqual(host.stop(), 0)
        finally:
            target.close()

    def test_stray_reply_then_request(self):
        for name, program in harness.host_builds():
            with self.subTest(name):
                self.rounds(program, stray_first=True)

    def test_request_then_stray_reply(self):
        for name, program in harness.host_builds():
            with self.subTest(name):
                self.rounds(program, stray_first=False)


if __name__ == "__main__":
    unittest.main()
