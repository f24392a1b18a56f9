"""Targets named by a name whose lookup hangs, as it does when the DNS
server does not answer (a laptop offline, a VPN down, a project whose
target sits on a network that is gone): the lookup holds back no other
target and no stop, and its requests still end with the lookup's error.

The real host runs in mount and network namespaces of the test's own. There
/etc/resolv.conf names a DNS server that takes every query and answers none
(on 127.0.0.53 of the namespace's own loopback), and /etc/hosts names one
more machine, `alive.example`, which the system looks up from the file
without asking a server. The machine's own files and ports are not
touched: the mounts and the server's port exist only in the namespaces."""

import http.client
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness
from harness import domain

INSIDE = os.environ.get("BC_PRIVATE_NAMES") == "1"
HERE = os.path.dirname(os.path.abspath(__file__))

# The longest a request to a target whose name needs no server may take
# beside hung lookups; before lookups were kept apart such a request waited
# for the lookups queued ahead of it, 20 s and more.
QUICK = 5
# The longest a stop may take with lookups in flight: it waits for none.
STOP = 2
# A name the silent server is asked for hangs for the system's resolver's
# time and tries: 5 s, twice.
HANG = 10


class PrivateNames(unittest.TestCase):
    """Runs InPrivateNames in namespaces of its own."""

    def test_in_namespaces_of_its_own(self):
        if INSIDE:
            self.skipTest("already inside")
        if os.geteuid() != 0:
            self.skipTest("needs root to make namespaces")
        r = subprocess.run(["unshare", "-m", "-n", "--propagation", "private", sys.executable, "-m", "unittest",
                            "-v", "test_name_lookups.InPrivateNames"],
                           cwd=HERE, env=dict(os.environ, BC_PRIVATE_NAMES="1"), capture_output=True, text=True,
                           timeout=540)
        print(r.stdout + r.stderr)
        self.assertEqual(r.returncode, 0, "the tests in the namespaces failed (output above)")
        self.assertNotIn("skipped", r.stderr.splitlines()[-1])


class SilentDns:
    """Takes DNS queries on 127.0.0.53:53 and answers none; counts the
    queries for each name."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.53", 53))
        self.lock = threading.Lock()
        self.queries = {}
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                data, _ = self.sock.recvfrom(4096)
            except OSError:
                return
            name = self._name(data)
            with self.lock:
                self.queries[name] = self.queries.get(name, 0) + 1

    @staticmethod
    def _name(packet):
        labels, i = [], 12
        while i < len(packet) and packet[i] != 0:
            n = packet[i]
            labels.append(packet[i + 1:i + 1 + n].decode("ascii", "replace"))
            i += 1 + n
        return ".".join(labels).lower()

    def forget(self):
        with self.lock:
            self.queries.clear()

    def asked(self, name):
        with self.lock:
            return self.queries.get(name, 0)

    def close(self):
        self.sock.close()


def in_background(count, call):
    """Runs call(i) for i in range(count), each on a thread of its own;
    returns the list their outcomes go into (an exception as it is)."""
    outcomes = [None] * count

    def one(i):
        try:
            outcomes[i] = call(i)
        except Exception as e:  # noqa: BLE001 - the outcome is what is checked
            outcomes[i] = e
    threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    return outcomes, threads


@unittest.skipUnless(INSIDE, "runs in namespaces of its own (PrivateNames)")
class InPrivateNames(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        cls.files = tempfile.mkdtemp(prefix="bc-names-")
        resolv = os.path.join(cls.files, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.53\n")
        hosts = os.path.join(cls.files, "hosts")
        with open(hosts, "w") as f:
            f.write("127.0.0.1 localhost\n::1 localhost\n127.0.0.1 alive.example\n")
        for mine, system in ((resolv, "/etc/resolv.conf"), (hosts, "/etc/hosts")):
            subprocess.run(["mount", "--bind", mine, system], check=True)
        cls.dns = SilentDns()
        cls.target = harness.EchoUpstream()

    @classmethod
    def tearDownClass(cls):
        cls.target.close()
        cls.dns.close()

    def domains(self, dead_names=7):
        port = self.target.port
        out = [domain("app.test", port, target_host="localhost"),
               domain("alive.test", port, target_host="alive.example")]
        for i in range(dead_names):
            out.append(domain(f"dead{i}.test", port, target_host=f"gone{i}.example"))
        return out

    def hang_lookups(self, host, askers):
        """Sends `askers` requests to dead0.test and one to each other
        dead name, and returns once the silent server was asked for the
        first: the host's lookups hang now."""
        self.dns.forget()
        dead = [f"dead{i}.test" for i in range(1, 7)]
        names = ["dead0.test"] * askers + dead
        outcomes, threads = in_background(len(names), lambda i: harness.request(
            host.http_port, names[i], f"/hung/{i}", timeout=HANG * 4))
        harness.wait_until(lambda: self.dns.asked("gone0.example"), "the hung name was asked for", timeout=10)
        time.sleep(0.5)  # the others' requests on their way
        return outcomes, threads

    def test_targets_that_need_no_server_are_served_beside_hung_lookups(self):
        for build, program in harness.host_builds():
            with self.subTest(build), harness.Host(domains=self.domains(), program=program) as host:
                host.start()
                outcomes, threads = self.hang_lookups(host, askers=200)
                for name in ("app.test", "alive.test"):
                    started = time.monotonic()
                    r = harness.request(host.http_port, name, "/quick", timeout=60)
                    took = time.monotonic() - started
                    self.assertEqual(r.status, 200, r.body)
                    self.assertLess(took, QUICK, f"{name} waited {took:.1f} s behind hung lookups")

                # The hung requests end with the lookup's error, as ever;
                # each name was looked up once however many asked for it.
                for t in threads:
                    t.join(HANG * 4)
                for i, outcome in enumerate(outcomes):
                    self.assertIsInstance(outcome, harness.Response, f"request {i}: {outcome!r}")
                    self.assertEqual(outcome.status, 502)
                self.assertIn(b"cannot resolve gone0.example", outcomes[0].body)
                # One lookup sends an A and an AAAA query for each of the
                # resolver's two tries.
                self.assertLessEqual(self.dns.asked("gone0.example"), 4 * 2)
                self.assertEqual(host.stop(), 0)

    def test_with_no_address_space_left_a_lookup_ends_alone(self):
        # Uploads to a target whose name the system looks up (from the
        # hosts file, on one of the resolver's threads) while no new
        # mapping can be made: each request ends, answered or cut, and
        # the host serves on once memory is back.
        if harness.SANITIZED:
            self.skipTest("a sanitized host reserves more address space than any limit leaves it")
        size = 64 << 20
        chunk = b"u" * (1 << 20)

        def upload(port, i):
            with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
                try:
                    sock.sendall((f"POST /upload/{i} HTTP/1.1\r\nHost: alive.test\r\n"
                                  f"Content-Length: {size}\r\n\r\n").encode())
                    for _ in range(size // len(chunk)):
                        sock.sendall(chunk)
                except OSError:
                    pass
                try:
                    return harness.recv_all(sock)[:12]
                except OSError as e:
                    return repr(e)

        for build, program in harness.host_builds():
            with self.subTest(build), harness.Host(domains=self.domains(dead_names=0), program=program) as host:
                host.start()
                host.wait_for_api()
                self.assertEqual(harness.request(host.http_port, "alive.test", "/first").status, 200)
                subprocess.run(["prlimit", "--pid", str(host.proc.pid), f"--as={100 << 20}:"], check=True)
                outcomes, threads = in_background(40, lambda i: upload(host.http_port, i))
                for t in threads:
                    t.join(120)
                self.assertIsNone(host.proc.poll(), host.log())
                subprocess.run(["prlimit", "--pid", str(host.proc.pid), "--as=unlimited:"], check=True)
                self.assertEqual(harness.request(host.http_port, "alive.test", "/after").status, 200)
                self.assertNotIn("terminate called", host.log())
                self.assertEqual(host.stop(), 0)

    def test_a_first_lookup_under_an_address_space_limit_never_kills_the_host(self):
        # `localhost` and addresses need no lookup, so the host's first
        # lookup through the system comes with the first target named in
        # the hosts file: here one added once the host has served a while,
        # with the address space limited to what the host has mapped by
        # then. The host answers (the target's 200, or a 502 page) or ends
        # with "out of memory" and 1; a signal never ends it.
        if harness.SANITIZED:
            self.skipTest("a sanitized host reserves more address space than any limit leaves it")
        for build, program in harness.host_builds():
            with self.subTest(build), harness.Host(program=program) as host:
                host.start()
                host.wait_for_api()
                time.sleep(2)
                r = host.api("POST", "/v1/domains", {"host": "first.test",
                                                     "target": f"alive.example:{self.target.port}"})
                self.assertEqual(r.status, 201, r.body)
                vm_size = host.status_number("VmSize")
                subprocess.run(["prlimit", "--pid", str(host.proc.pid), f"--as={vm_size << 10}:"], check=True)
                try:
                    r = harness.request(host.http_port, "first.test", "/first", timeout=30)
                    code = host.proc.poll()
                except (OSError, http.client.HTTPException) as e:
                    r = e
                    try:
                        code = host.proc.wait(5)
                    except subprocess.TimeoutExpired:
                        code = None
                if code is None:
                    self.assertIsInstance(r, harness.Response, f"no answer, and the host serves on: {r!r}")
                    self.assertIn(r.status, (200, 502), r.body)
                    subprocess.run(["prlimit", "--pid", str(host.proc.pid), "--as=unlimited:"], check=True)
                    self.assertEqual(harness.request(host.http_port, "first.test", "/after").status, 200)
                    self.assertEqual(host.stop(), 0)
                else:
                    self.assertEqual(code, 1, f"the host ended with {code}:\n{host.log()}")
                    self.assertIn("out of memory", host.log())

    def test_at_the_process_limit_a_name_waits_for_a_free_thread(self):
        # No thread can start beyond those of the start: a name that finds
        # them all held by hung lookups waits for one to come free, and is
        # served then; names that need no lookup are served at once.
        from test_limits import USER, UserHost, lower, tasks_of
        for build, program in harness.host_builds():
            with self.subTest(build), UserHost(domains=self.domains(), program=program) as host:
                host.start()
                host.wait_for_api()
                lower(host.proc.pid, uid=USER, nproc=tasks_of(USER))
                outcomes, threads = self.hang_lookups(host, askers=20)
                started = time.monotonic()
                self.assertEqual(harness.request(host.http_port, "app.test", "/quick", timeout=60).status, 200)
                self.assertLess(time.monotonic() - started, QUICK)
                r = harness.request(host.http_port, "alive.test", "/after-a-hung-one", timeout=HANG * 4)
                self.assertEqual(r.status, 200, r.body)
                for t in threads:
                    t.join(HANG * 4)
                self.assertTrue(all(isinstance(o, harness.Response) and o.status == 502 for o in outcomes),
                                outcomes)
                self.assertIsNone(host.proc.poll(), host.log())
                started = time.monotonic()
                self.assertEqual(host.stop(), 0)
                self.assertLess(time.monotonic() - started, STOP)

    def test_a_stop_waits_for_no_lookup(self):
        for build, program in harness.host_builds():
            with self.subTest(build), harness.Host(domains=self.domains(), program=program) as host:
                host.start()
                self.hang_lookups(host, askers=20)
                started = time.monotonic()
                code = host.stop(signal.SIGTERM)
                took = time.monotonic() - started
                self.assertEqual(code, 0, host.log())
                self.assertLess(took, STOP, f"the stop took {took:.1f} s with lookups in flight")


if __name__ == "__main__":
    unittest.main()
