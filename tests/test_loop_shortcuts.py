"""The proxy's event-loop shortcuts are in force in the programs as built:
the programs wrap their own epoll_wait (the wait hook that ends a turn of
the event loop) without exporting a definition of it to the libraries they
load, and a small GET over one keep-alive connection costs no more system
calls on the thread that serves it than it did when the shortcuts were
measured (counted with strace, not timed).

A build with the shortcuts off (BC_LOOP_SHORTCUTS=OFF) has neither the
hook nor the bound; its programs still export no epoll_wait."""

import os
import re
import shutil
import signal
import socket
import subprocess
import time
import unittest

import harness

BUILD = os.environ.get("BRAMBLECOT_BUILD_DIR", os.path.join(harness.REPO, "build"))
SHIPPED_DESKTOP = os.environ.get("BRAMBLECOT_SHIPPED_DESKTOP", os.path.join(BUILD, "desktop", "bramblecot-desktop"))


def shortcuts_on():
    """Whether the build has the shortcuts on (BC_LOOP_SHORTCUTS in its cache)."""
    value = os.environ.get("BC_LOOP_SHORTCUTS")
    if value is None:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            m = re.search(r"^BC_LOOP_SHORTCUTS:BOOL=(\S+)$", f.read(), re.M)
        value = m.group(1) if m else "ON"
    return value.upper() in ("ON", "1", "TRUE", "YES")


def symbols(path, dynamic):
    """The defined symbols of a program file: its dynamic symbol table (what
    it exports to the libraries it loads) or its whole symbol table."""
    args = ["nm", "--defined-only"] + (["-D"] if dynamic else []) + [path]
    r = subprocess.run(args, capture_output=True, text=True, check=True)
    return {line.split()[-1].split("@")[0] for line in r.stdout.splitlines() if line.strip()}


# The calls one request is counted by: one each of a small GET's reads and
# writes on both sides, and the waits of the event loop between them.
REQUESTS = 200
RESPONSE = b"hello from the bench upstream\n"


def small_answer(conn, head, reader):
    conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\ncontent-length: %d\r\n\r\n" % len(RESPONSE)
                 + RESPONSE)
    return True


class KeepAliveClient:
    """One keep-alive connection that sends a small GET and reads its
    answer whole before it sends the next."""

    def __init__(self, port, host):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.reader = harness.RawReader(self.sock)
        self.host = host

    def get(self, path):
        self.sock.sendall(f"GET {path} HTTP/1.1\r\nHost: {self.host}\r\n\r\n".encode())
        head = self.reader.head()
        assert head is not None and head.startswith(b"HTTP/1.1 200 "), head
        body = self.reader.body(head)
        assert body == RESPONSE, body

    def close(self):
        self.sock.close()


# What a small GET over one keep-alive connection costs the thread that
# serves it (strace, a loaded machine): 2 recvfrom (the request, the
# answer), 1 sendto (the request on to the target, one piece), 1 sendmsg
# (the answer's head and body, two pieces), 1 poll (the pooled target
# connection, asked at every take whether the target closed or wrote to it
# meanwhile), the socket calls, and 1 epoll_ctl (the watch of the target
# connection back in its pool, whose wait registers the socket anew) and
# 2 epoll_wait (the wait for the answer, the wait for the next request).
# The answer's read queues behind the watch's wait, so it never tries the
# socket before the answer has come.
TODAYS_SOCKET_CALLS = 5
TODAYS_CALLS = 8
# Calls whose number follows the clock rather than the requests: the client
# watch's delay runs all the time on a busy connection and ends on a 5 ms
# grid (a timerfd_settime each time, and an epoll_wait more when its expiry
# comes alone), and an exchange that outlasts it (strace slows every call, a
# loaded machine more) starts the watch's wait (an epoll_ctl). A target that
# has not answered yet when the loop waits (a loaded machine) costs a wait
# more: the first reports only that the target's connection takes writes.
# The timer's calls and such waits are counted apart (TIMER_WAIT,
# EARLY_WAIT), the median request has no such epoll_ctl, and no request
# has more socket calls for any of it.
# A read that finds nothing follows the clock as well: the read of the
# client's next request tries the socket at once, and finds it empty when
# the proxy was done with the answer before the client sent again (which
# strace makes rare and a loaded machine less so), and the loop then waits
# for it with an epoll_wait more. Such reads and the wait after each are
# counted apart (EMPTY_READ, EMPTY_READ_WAIT), at most one read a request.
WAITS = {"epoll_wait", "epoll_ctl"}
EMPTY_READ = "read that found nothing"
EMPTY_READ_WAIT = "epoll_wait after it"
TIMER_WAIT = "epoll_wait for the timer alone"
EARLY_WAIT = "epoll_wait before the answer"
TIMED_CALLS = {"timerfd_settime", EMPTY_READ, EMPTY_READ_WAIT, TIMER_WAIT, EARLY_WAIT}
SOCKET_CALLS_ALLOWANCE = 0.02
WAITS_ALLOWANCE = 0.5


def trace_requests(host, port, requests=REQUESTS):
    """strace's trace of every thread of the host while one keep-alive
    connection sends `requests` small GETs, marked: the lines of the thread
    that serves the connection, from its read of the first counted request
    to its read of the end marker (each prefixed with the thread's id), and
    that thread's id."""
    client = KeepAliveClient(port, "count.test")
    trace = os.path.join(host.root, "strace.out")
    try:
        client.get("/warm")  # the connection and its target connection are made
        threads = len(os.listdir(f"/proc/{host.proc.pid}/task"))
        # A file per thread (-ff): in one shared file, a call that another
        # thread's call interrupts is split into an "unfinished" line and a
        # "resumed" one, and a read split that way no longer shows what it
        # read (on a loaded machine now and then one request in 200).
        tracer = subprocess.Popen(["strace", "-ff", "-qq", "-s", "48", "-o", trace, "-p", str(host.proc.pid)],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            # strace has attached once every thread's status names a tracer.
            def attached():
                if tracer.poll() is not None:
                    raise AssertionError(f"strace ended with {tracer.returncode}")
                tids = os.listdir(f"/proc/{host.proc.pid}/task")
                for tid in tids:
                    with open(f"/proc/{host.proc.pid}/task/{tid}/status") as f:
                        if re.search(r"^TracerPid:\s+0$", f.read(), re.M):
                            return False
                return len(tids) >= threads
            harness.wait_until(attached, "strace to attach", timeout=30)
            for _ in range(requests):
                client.get("/counted")
            client.get("/count-end")
        finally:
            tracer.send_signal(signal.SIGINT)
            tracer.wait(30)
    finally:
        client.close()
    for name in sorted(os.listdir(host.root)):
        if not name.startswith("strace.out."):
            continue
        tid = name.rsplit(".", 1)[1]
        with open(os.path.join(host.root, name), errors="replace") as f:
            lines = [f"{tid} {line}" for line in f.read().splitlines()]
        start = next((i for i, l in enumerate(lines) if reads_request(l, "/counted")), None)
        if start is None:
            continue
        end = next(i for i, l in enumerate(lines) if i > start and reads_request(l, "/count-end"))
        return lines[start:end], tid
    raise AssertionError("no thread of the host read the counted requests")


CALL = re.compile(r"^\d+ +([a-z_0-9]+)\(")
EVENT = re.compile(r"\{events=([A-Z|]+), data=")


def reads_request(line, path):
    """Whether a line of the trace is a read that took the request for `path`."""
    m = CALL.match(line)
    return bool(m) and m.group(1).startswith(("recv", "read")) and f"GET {path} " in line


def calls_by_request(lines):
    """The system calls of each request, by name, from the trace of the
    serving thread: each request's calls begin with the read of its
    request."""
    requests = []
    empty_reads = 0  # empty reads whose wait has not come yet
    calls = [(m.group(1), line) for line in lines if (m := CALL.match(line))]  # not a call resumed, a signal
    for i, (name, line) in enumerate(calls):
        if reads_request(line, "/counted"):
            requests.append({})
        counts = requests[-1]
        after = calls[i + 1][0] if i + 1 < len(calls) else None
        if name.startswith(("recv", "read")) and "= -1 EAGAIN" in line:
            name = EMPTY_READ
            empty_reads += 1
        elif name == "epoll_wait" and empty_reads:
            name = EMPTY_READ_WAIT
            empty_reads -= 1
        elif name == "epoll_wait":
            events = EVENT.findall(line)
            # The loop sets the timer anew right after the wait that reports
            # its expiry, where a socket's event is followed by its read.
            if len(events) == 1 and after == "timerfd_settime":
                name = TIMER_WAIT
            elif events and all("EPOLLIN" not in e for e in events) and after == "epoll_wait":
                name = EARLY_WAIT
        counts[name] = counts.get(name, 0) + 1
    return requests


class LoopShortcuts(unittest.TestCase):
    PROGRAMS = ("bramblecotd", "bramblecot-desktop", "bramblecot-desktop-test", "test_proxy", "test_core",
                "test_util")

    def programs(self):
        paths = {
            "bramblecotd": harness.BRAMBLECOTD,
            "bramblecot-desktop": SHIPPED_DESKTOP,
            "bramblecot-desktop-test": harness.DESKTOP,
        }
        for name in self.PROGRAMS:
            path = paths.get(name, os.path.join(BUILD, name))
            self.assertTrue(os.path.exists(path), path)
            yield name, path

    def test_no_program_exports_an_epoll_wait_of_its_own(self):
        # The libraries a program loads bind to what it exports: an
        # epoll_wait there would stand in for the C library's for all of
        # them. The programs wrap their own calls instead.
        for name, path in self.programs():
            with self.subTest(program=name):
                self.assertNotIn("epoll_wait", symbols(path, dynamic=True))
                own = symbols(path, dynamic=False)
                self.assertNotIn("epoll_wait", own)
                if shortcuts_on():
                    self.assertIn("__wrap_epoll_wait", own)
                else:
                    self.assertNotIn("__wrap_epoll_wait", own)

    def test_a_small_get_costs_no_more_system_calls_than_it_did(self):
        if not shortcuts_on():
            self.skipTest("built with BC_LOOP_SHORTCUTS off")
        if harness.SANITIZED:
            self.skipTest("the sanitizers' programs are too slow for the client watch to stay idle")
        if shutil.which("strace") is None:
            self.fail("strace is missing (scripts/setup installs it)")
        target = self.enterContext(harness.RawTarget(small_answer))
        host = self.enterContext(harness.Host(domains=[harness.domain("count.test", target.port, inspect=False)]))
        host.start()
        lines, tid = trace_requests(host, host.http_port)
        requests = calls_by_request(lines)
        self.assertEqual(len(requests), REQUESTS, f"thread {tid}")
        counted = sorted(sum(n for name, n in r.items() if name not in TIMED_CALLS) for r in requests)
        socket_calls = sum(n for r in requests for name, n in r.items() if name not in WAITS | TIMED_CALLS)
        per_call = {}
        for r in requests:
            for name, n in r.items():
                per_call[name] = per_call.get(name, 0) + n / len(requests)
        report = ", ".join(f"{name} {n:.2f}" for name, n in sorted(per_call.items()))
        median = counted[len(counted) // 2]
        mean = sum(counted) / len(counted)
        print(f"system calls per small GET over one connection (median {median}, mean {mean:.2f}): {report}",
              flush=True)
        self.assertLessEqual(median, TODAYS_CALLS, f"calls per request: {report}")
        self.assertLessEqual(socket_calls / len(requests), TODAYS_SOCKET_CALLS + SOCKET_CALLS_ALLOWANCE,
                             f"calls per request: {report}")
        self.assertLessEqual(mean, TODAYS_CALLS + WAITS_ALLOWANCE, f"calls per request: {report}")
        self.assertLessEqual(max(r.get(EMPTY_READ, 0) for r in requests), 1, f"calls per request: {report}")
        host.stop()


if __name__ == "__main__":
    unittest.main()
