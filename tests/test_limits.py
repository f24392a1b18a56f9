"""Resource limits end the request or the change that needed them, never
the host. The real host runs under prlimit: an ordinary user's process
limit reached (--nproc), a descriptor limit set at start or lowered while
it runs (--nofile), and an address-space limit with little room left
(--as). Requests through the proxy to targets named by name, changes
through the local API and the online service's client are each answered
or let go at once, and the host serves on: nothing a client gave up on is
carried out later."""

import http.client
import json
import os
import resource
import socket
import subprocess
import sys
import time
import unittest

import harness
from harness import domain

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakes"))
from online_service import FakeOnlineService  # noqa: E402

# An ordinary user of no account, so that no other process, of this test
# run or of the machine, counts against its process limit.
USER = 54322
KEY = "bk_limits_key_2c81"


def tasks_of(uid):
    """The tasks (threads) that the user `uid` runs now, which its process
    limit counts."""
    count = 0
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/status") as f:
                fields = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        if int(fields["Uid"].split()[0]) == uid:
            count += int(fields["Threads"])
    return count


def as_user(argv):
    """`argv` run as the user USER."""
    return harness.as_user(USER) + argv


def lower(pid, uid=None, **limits):
    """Sets both limits of each resource of the running process `pid`, as
    the user `uid` when given: changing another user's limits takes a
    capability that a test run as root may lack."""
    argv = ["prlimit", "--pid", str(pid)] + [f"--{name}={v}:{v}" for name, v in limits.items()]
    subprocess.run(as_user(argv) if uid == USER else argv, check=True, capture_output=True)


def settled_descriptors(pid):
    """The numbers of `pid`'s open descriptors, once none was opened or
    closed for half a second."""
    def numbers():
        return {int(n) for n in os.listdir(f"/proc/{pid}/fd")}
    seen = numbers()
    deadline = time.monotonic() + 20
    while True:
        time.sleep(0.5)
        now = numbers()
        if now == seen:
            return now
        if time.monotonic() > deadline:
            raise AssertionError("the host's descriptors never settled")
        seen = now


def answer_or_close(port, method, path, body=None, token=None, timeout=5):
    """One request to the local API on `port`: ("answer", status, body) or
    ("closed", why) when the connection ended without an answer, within
    `timeout` seconds; a longer wait raises socket.timeout."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        headers = {"Host": f"127.0.0.1:{port}"}
        if token:
            headers["Authorization"] = "Bearer " + token
        data = json.dumps(body).encode() if body is not None else None
        conn.request(method, path, body=data, headers=headers)
        r = conn.getresponse()
        return ("answer", r.status, r.read())
    except (ConnectionResetError, ConnectionAbortedError, BrokenPipeError, http.client.RemoteDisconnected) as e:
        return ("closed", repr(e))
    finally:
        conn.close()


def still_open(sockets):
    """The connections of `sockets` that the other side has not ended."""
    kept = []
    for s in sockets:
        timeout = s.gettimeout()
        s.settimeout(0)  # a look, not a wait
        try:
            if s.recv(1, socket.MSG_PEEK) == b"":
                continue  # ended
        except BlockingIOError:
            kept.append(s)
        except OSError:
            continue  # reset
        finally:
            s.settimeout(timeout)
    return kept


def hold(test, port, count):
    """`count` connections to 127.0.0.1:`port` that send nothing; closed
    at the end of the test."""
    held = []
    test.addCleanup(lambda: [c.close() for c in held])
    for _ in range(count):
        held.append(socket.create_connection(("127.0.0.1", port), timeout=10))
    return held


def get(sock, host, path):
    """A GET on an open connection; its status, or None when it ends first."""
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n".encode())
    got = harness.recv_all(sock)
    if not got.startswith(b"HTTP/1.1 "):
        return None
    return int(got[9:12])


def domain_hosts(host):
    r = host.api("GET", "/v1/domains")
    return [d["host"] for d in json.loads(r.body)]


class UserHost(harness.Host):
    """The host run as the ordinary user USER on a root that user owns:
    the process limit holds for ordinary users only."""

    def __init__(self, prefix=(), **kwargs):
        super().__init__(argv_prefix=as_user(list(prefix)), **kwargs)

    def write_config(self):
        super().write_config()
        for folder, dirs, files in os.walk(self.root):
            for name in [folder] + [os.path.join(folder, n) for n in dirs + files]:
                os.lchown(name, USER, USER)


class ProcessLimit(unittest.TestCase):
    """At the process limit no further thread can start: the host must not
    need one to serve."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run the host as another user")
        self.target = harness.EchoUpstream()
        self.addCleanup(self.target.close)
        self.service = FakeOnlineService()
        self.addCleanup(self.service.close)
        self.service.state.add_account(KEY, "dana@example.com", "dana.bramblecot.test")

    def test_at_the_process_limit_names_are_looked_up_and_the_host_serves_on(self):
        # The online service by name too: its client looks names up as the
        # proxy does.
        base = self.service.http_base.replace("127.0.0.1", "localhost")
        for build, program in harness.host_builds():
            with self.subTest(build), UserHost(domains=[domain("named.test", self.target.port,
                                                               target_host="localhost")],
                                               program=program, extra_env={"BRAMBLECOT_API": base}) as host:
                host.start()
                host.wait_for_api()
                lower(host.proc.pid, uid=USER, nproc=tasks_of(USER))
                for n in range(3):
                    self.assertEqual(harness.request(host.http_port, "named.test", f"/n{n}").status, 200)
                r = host.api("POST", "/v1/account/login", {"account_key": KEY})
                self.assertEqual(r.status, 200, r.body)
                self.assertIsNone(host.proc.poll(), host.log())
                self.assertEqual(host.api("GET", "/v1/proxy").status, 200)
                self.assertEqual(host.stop(), 0)

    def test_a_start_short_of_threads_fails_with_its_cause_or_serves(self):
        # Two CPUs, so two event loops, beside the start's own thread, the
        # blocking pool's and the name resolver's. Every count of threads
        # the host might stop at is tried.
        cpus = ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:2])
        served = False
        for allowed in range(1, 18):
            limit = tasks_of(USER) + allowed
            with self.subTest(threads=allowed), UserHost(prefix=["prlimit", f"--nproc={limit}:{limit}", "--"],
                                                         taskset=cpus) as host:
                host.spawn()
                harness.wait_until(lambda: host.proc.poll() is not None or os.path.exists(host.daemon_json),
                                   "the host to serve or to end", timeout=30)
                if host.proc.poll() is not None:
                    self.assertEqual(host.proc.returncode, 1, host.log())
                    self.assertRegex(host.log(), r"Bramblecot failed to start: .*Resource temporarily unavailable")
                    continue
                host.wait_for_api()
                self.assertEqual(host.api("GET", "/v1/proxy").status, 200)
                self.assertEqual(host.stop(), 0)
                served = True
        self.assertTrue(served, "no start served")


class AddressSpaceLimit(unittest.TestCase):
    """With little address space left, a thread's stack cannot be mapped
    and a large allocation fails: a request that needs either ends alone."""

    def setUp(self):
        if harness.SANITIZED:
            self.skipTest("a sanitized host reserves more address space than any limit leaves it")
        self.target = harness.EchoUpstream()
        self.addCleanup(self.target.close)

    def test_near_the_address_space_limit_an_exchange_ends_alone_and_the_host_serves_on(self):
        for build, program in harness.host_builds():
            with self.subTest(build), harness.Host(domains=[domain("named.test", self.target.port,
                                                                   target_host="localhost")],
                                                   program=program) as host:
                host.start()
                info = host.wait_for_api()
                self.assertEqual(host.api("GET", "/v1/proxy").status, 200)
                # Room for the usual small allocations, none for another
                # thread's stack (8 MiB) or for a large body.
                lower(host.proc.pid, **{"as": (host.status_number("VmSize") + 4096) * 1024})
                self.assertEqual(harness.request(host.http_port, "named.test", "/first").status, 200)
                # A change whose body cannot be held ends without an answer
                # and changes nothing.
                body = {"host": "huge.test", "target": "3000", "padding": "x" * (64 << 20)}
                outcome = answer_or_close(info["port"], "POST", "/v1/domains", body, info["token"], timeout=30)
                self.assertEqual(outcome[0], "closed", outcome)
                self.assertIsNone(host.proc.poll(), host.log())
                self.assertIn("a handler of an event loop failed: std::bad_alloc", host.log())
                self.assertEqual(harness.request(host.http_port, "named.test", "/after").status, 200)
                self.assertNotIn("huge.test", domain_hosts(host))
                r = host.api("POST", "/v1/domains", {"host": "small.test", "target": "3000"})
                self.assertIn(r.status, (200, 201), r.body)
                self.assertEqual(host.stop(), 0)


    def test_a_sync_with_no_address_space_left_answers_and_the_host_serves_on(self):
        # The sync runs on the pool for blocking work, whose thread hands
        # its outcome back to the waiting request: that must need no memory.
        for build, program in harness.host_builds():
            with self.subTest(build), harness.Host(domains=[domain("named.test", self.target.port)],
                                                   program=program) as host:
                host.start()
                host.wait_for_api()
                time.sleep(2)
                # Far below what the host holds already: no new mapping at all.
                subprocess.run(["prlimit", "--pid", str(host.proc.pid), f"--as={100 << 20}:"], check=True)
                try:
                    r = host.api("POST", "/v1/hosts/sync")
                    self.assertIn(r.status, (200, 400, 500), r.body)
                    # A failure says what ran out, not the name of a C++ type.
                    if r.status != 200:
                        self.assertIn(b"out of memory", r.body)
                        self.assertNotIn(b"bad_alloc", r.body)
                except (ConnectionError, http.client.HTTPException) as e:
                    print(f"the sync ended without an answer: {e!r}")
                # The pool's next jobs (the project files' watcher among
                # them) hand their outcomes back as memory is still short.
                time.sleep(3)
                subprocess.run(["prlimit", "--pid", str(host.proc.pid), "--as=unlimited:"], check=True)
                self.assertIsNone(host.proc.poll(), host.log())
                r = host.api("POST", "/v1/hosts/sync")
                self.assertEqual(r.status, 200, r.body)
                self.assertEqual(harness.request(host.http_port, "named.test", "/after").status, 200)
                self.assertNotIn("terminate called", host.log())
                self.assertEqual(host.stop(), 0)


class DescriptorLimit(unittest.TestCase):
    """Descriptors run out: the proxy keeps some free for the rest of the
    host, the local API keeps some for its own work, and a client that
    cannot be served is let go at once rather than served later."""

    PROXY_HELD = 500
    API_HELD = 200

    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = self.PROXY_HELD + self.API_HELD + 300
        if hard != resource.RLIM_INFINITY and hard < wanted:
            self.skipTest(f"this test program may open only {hard} descriptors")
        if soft < wanted:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
            self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        self.target = harness.EchoUpstream()
        self.addCleanup(self.target.close)

    def host(self, program, prefix=()):
        return harness.Host(domains=[domain("named.test", self.target.port, target_host="localhost")],
                            program=program, argv_prefix=list(prefix))

    def assert_changes_made_again(self, info, name):
        """Once descriptors are free the API makes a change again."""
        def answers():
            try:
                return answer_or_close(info["port"], "GET", "/v1/proxy", token=info["token"])[0] == "answer"
            except OSError:
                return False
        harness.wait_until(answers, "the local API to answer again", timeout=20)
        outcome = answer_or_close(info["port"], "POST", "/v1/domains", {"host": name, "target": "3000"},
                                  info["token"])
        self.assertEqual(outcome[0], "answer", outcome)
        self.assertIn(outcome[1], (200, 201), outcome)

    def assert_proxy_serves_again(self, host):
        """Once the clients it held have gone, the proxy serves again."""
        def serves():
            try:
                return harness.request(host.http_port, "named.test", "/again", timeout=10).status == 200
            except OSError:
                return False
        harness.wait_until(serves, "the proxy to serve again", timeout=20)

    def test_at_a_limit_set_at_start_changes_are_answered_or_let_go_never_made_later(self):
        for build, program in harness.host_builds():
            with self.subTest(build), self.host(program, ["prlimit", "--nofile=256:256", "--"]) as host:
                host.start()
                info = host.wait_for_api()
                proxy_held = hold(self, host.http_port, self.PROXY_HELD)
                api_held = hold(self, info["port"], self.API_HELD)
                time.sleep(1)
                kept = still_open(proxy_held)
                self.assertGreater(len(kept), 0)
                self.assertLess(len(kept), 256 - 64)
                self.assertLess(len(still_open(api_held)), 256 - 32)
                # A change asked for now is answered or let go at once.
                started = time.monotonic()
                outcome = answer_or_close(info["port"], "POST", "/v1/domains",
                                          {"host": "late.test", "target": "3000"}, info["token"])
                self.assertLess(time.monotonic() - started, 3, outcome)
                # A proxy client already served reaches its target, named by
                # name: the proxy left descriptors for that.
                self.assertEqual(get(kept[0], "named.test", "/held"), 200)
                for c in api_held:
                    c.close()
                self.assert_changes_made_again(info, "next.test")
                hosts = domain_hosts(host)
                self.assertEqual("late.test" in hosts, outcome[0] == "answer", (outcome, hosts))
                for c in proxy_held:
                    c.close()
                self.assert_proxy_serves_again(host)
                self.assertIsNone(host.proc.poll())
                self.assertEqual(host.stop(), 0)

    def test_a_limit_lowered_on_the_running_host_is_honoured(self):
        for build, program in harness.host_builds():
            with self.subTest(build), self.host(program) as host:
                host.start()
                info = host.wait_for_api()
                limit = harness.open_fds(host.proc.pid) + 120
                lower(host.proc.pid, nofile=limit)
                proxy_held = hold(self, host.http_port, 300)
                time.sleep(1)
                kept = still_open(proxy_held)
                self.assertGreater(len(kept), 0)
                self.assertLess(len(kept), 120 - 64 + 8)
                # The API still has room for a change, and a held proxy
                # client for its target.
                outcome = answer_or_close(info["port"], "POST", "/v1/domains",
                                          {"host": "room.test", "target": "3000"}, info["token"])
                self.assertEqual(outcome[0], "answer", outcome)
                self.assertIn(outcome[1], (200, 201), outcome)
                self.assertEqual(get(kept[0], "named.test", "/held"), 200)
                self.assertIsNone(host.proc.poll())
                self.assertEqual(host.stop(), 0)

    def test_with_no_descriptor_left_a_change_is_let_go_at_once_and_never_made_later(self):
        if harness.SANITIZED:
            # The sanitizers' runtime checks memory through a pipe of its
            # own: with no descriptor left it reports faults that are not.
            self.skipTest("a sanitized host cannot run with no descriptor left")
        for build, program in harness.host_builds():
            with self.subTest(build), self.host(program) as host:
                host.start()
                info = host.wait_for_api()
                proxy_held = []
                wanted = 150
                while wanted:
                    before = harness.open_fds(host.proc.pid)
                    proxy_held += hold(self, host.http_port, wanted)
                    # Every one taken, so that no client of the proxy still
                    # waits, whose letting go would free a descriptor for a
                    # moment.
                    harness.wait_until(lambda: harness.open_fds(host.proc.pid) >= before + wanted,
                                       "the proxy to take its clients")
                    # A file the host opened for a moment meanwhile left a
                    # free number below the highest, which the system hands
                    # out first: more clients take those.
                    numbers = settled_descriptors(host.proc.pid)
                    wanted = len(set(range(max(numbers))) - numbers)
                # Fewer than are open, and no number under the limit free:
                # no accept can succeed.
                lower(host.proc.pid, nofile=len(numbers) - 20)
                started = time.monotonic()
                outcome = answer_or_close(info["port"], "POST", "/v1/domains",
                                          {"host": "late.test", "target": "3000"}, info["token"])
                self.assertEqual(outcome[0], "closed", outcome)
                self.assertLess(time.monotonic() - started, 3, outcome)
                for c in proxy_held:
                    c.close()
                self.assert_changes_made_again(info, "next.test")
                self.assert_proxy_serves_again(host)
                time.sleep(1)
                self.assertNotIn("late.test", domain_hosts(host))
                self.assertIsNone(host.proc.poll())
                self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    unittest.main()
