"""Short programs the host runs (the tunnel client's version probe, the
certificate tool) end within their time limit, with everything they
started, so a client that never answers cannot hold the host's blocking
work."""

import concurrent.futures
import http.client
import json
import os
import secrets
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import FakeCloudflared, Host, process_ended, quick_tunnel, stat_fields, wait_until


def fake_client(folder, version_body):
    """A stand-in `cloudflared` in `folder` whose `--version` runs
    `version_body` (a shell text); each probe appends its pid to `probes`."""
    path = os.path.join(folder, "cloudflared")
    probes = os.path.join(folder, "probes")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n"
                f"if [ \"$1\" = --version ]; then echo $$ >> '{probes}'; {version_body}; exit 0; fi\n"
                "exec sleep 1000\n")
    os.chmod(path, 0o755)
    return path, probes


def boot_id():
    with open("/proc/sys/kernel/random/boot_id") as f:
        return f.read().strip()


def read_by_host(port, client_ports):
    """Whether the host's end of each of our connections to `port` (from
    `client_ports`) has read all we sent: its receive queue is empty."""
    done = set()
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local, remote, queues = fields[1], fields[2], fields[4]
            if int(local.split(":")[1], 16) == port and int(remote.split(":")[1], 16) in client_ports \
                    and int(queues.split(":")[1], 16) == 0:
                done.add(int(remote.split(":")[1], 16))
    return done == set(client_ports)


def pids(path):
    try:
        with open(path) as f:
            return [int(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


class AHungVersionProbe(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="bc-hung-client-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def test_the_host_keeps_answering_and_the_probe_and_its_children_are_killed(self):
        # The probe ignores the polite signals and leaves a child of its own
        # that holds its output open: only its group's SIGKILL ends both.
        children = os.path.join(self.folder, "children")
        path, probes = fake_client(self.folder,
                                   f"trap '' TERM HUP; sleep 1000 & echo $! >> '{children}'; wait")
        host = Host(settings={"cloudflared_path": path})
        self.addCleanup(host.cleanup)
        host.start()
        host.wait_for_api()

        # More state reads at once than the blocking pool has threads, with
        # the other calls that need the pool beside them.
        calls = [("GET", "/v1/state")] * 6 + [("GET", "/v1/cloudflared"), ("GET", "/v1/ca"), ("POST", "/v1/reload")]
        with concurrent.futures.ThreadPoolExecutor(len(calls)) as pool:
            answers = list(pool.map(lambda c: host.api(*c), calls))
        for (method, route), answer in zip(calls, answers):
            self.assertEqual(answer.status, 200, f"{method} {route}: {answer.body[:200]}")
        for answer in answers[:6]:
            self.assertEqual(json.loads(answer.body)["cloudflared"], {"path": path, "version": None})
        self.assertEqual(json.loads(answers[6].body), {"path": path, "version": None})
        self.assertEqual(json.loads(answers[7].body)["installed"], False)

        # Every probe started, and what it started, is gone.
        self.assertTrue(pids(probes))
        for pid in pids(probes) + pids(children):
            wait_until(lambda: process_ended(pid), f"probe process {pid} to be killed", timeout=10)
        self.assertIn(f"version probe of {path}: cloudflared --version did not finish within 10 s", host.log())
        self.assertEqual(host.stop(), 0)



class AClientWhoseProbeNeverEnds(unittest.TestCase):
    def test_is_probed_once_for_every_asker_while_other_calls_answer(self):
        fake = FakeCloudflared()
        self.addCleanup(fake.close)
        env = fake.env()
        env["FAKE_CLOUDFLARED_VERSION_HANG"] = "1"
        host = Host(extra_env=env)
        self.addCleanup(host.cleanup)
        host.start()
        host.wait_for_api()
        path = os.path.join(fake.bin_dir, "cloudflared")

        # Five askers at once, more than the blocking pool has threads: each
        # request is sent whole, and read by the host, before anything else.
        askers = []
        for _ in range(5):
            conn = http.client.HTTPConnection("127.0.0.1", host.api_info["port"], timeout=60)
            self.addCleanup(conn.close)
            conn.request("GET", "/v1/cloudflared", headers={"Authorization": "Bearer " + host.api_info["token"]})
            askers.append(conn)
        wait_until(lambda: read_by_host(host.api_info["port"], [c.sock.getsockname()[1] for c in askers]),
                   "the host to read the five requests")
        wait_until(lambda: fake.probes(), "the version probe to start")
        probe = fake.probes()[0]

        # Calls that need no probe answer while it hangs, and so does the
        # state answer, which does not join a probe that others started:
        # before the probe ends, and so before any asker has its answer.
        # The time is only a bound that tells a hang (the probe's limit is
        # 10 s).
        for route in ("/v1/ca", "/v1/state"):
            started = time.monotonic()
            r = host.api("GET", route)
            self.assertEqual(r.status, 200, f"{route}: {r.body[:200]}")
            self.assertLess(time.monotonic() - started, 5, route)
            self.assertFalse(process_ended(probe), f"{route} was answered only once the probe ended")
            if route == "/v1/state":
                self.assertEqual(json.loads(r.body)["cloudflared"], {"path": path, "version": None})

        # Every asker gets the one probe's outcome: killed at its limit, no
        # version.
        for conn in askers:
            r = conn.getresponse()
            self.assertEqual(r.status, 200)
            self.assertEqual(json.loads(r.read()), {"path": path, "version": None})
        self.assertTrue(process_ended(probe))
        self.assertEqual(fake.probes(), [probe])
        limit = f"version probe of {path}: cloudflared --version did not finish within 10 s"
        self.assertEqual(host.log().count(limit), 1)
        # Known from then on: no second probe.
        self.assertEqual(json.loads(host.api("GET", "/v1/cloudflared").body), {"path": path, "version": None})
        self.assertEqual(fake.probes(), [probe])
        self.assertEqual(host.stop(), 0)


class TheVersionProbe(unittest.TestCase):
    """The client's version is read once per distinct executable: the same
    path, device, inode, size and modification time answer from memory."""

    def test_an_unchanged_client_is_not_run_again_and_a_changed_one_is(self):
        folder = tempfile.mkdtemp(prefix="bc-counted-client-")
        self.addCleanup(shutil.rmtree, folder, True)
        path, probes = fake_client(folder, "echo 'cloudflared version 1.0'")
        other_folder = os.path.join(folder, "other")
        os.makedirs(other_folder)
        other, other_probes = fake_client(other_folder, "echo 'cloudflared version 7.0'")
        host = Host(settings={"cloudflared_path": path})
        self.addCleanup(host.cleanup)
        host.start()
        host.wait_for_api()

        def version(route="/v1/state"):
            r = host.api("GET", route)
            self.assertEqual(r.status, 200, r.body)
            body = json.loads(r.body)
            return (body["cloudflared"] if route == "/v1/state" else body)["version"]

        def rewrite(version_text, keep_inode=True, mtime=None):
            with open(path) as f:
                text = f.read()
            text = text.replace(text[text.index("cloudflared version"):text.index("'; exit")],
                                "cloudflared version " + version_text)
            if keep_inode:
                with open(path, "w") as f:
                    f.write(text)
            else:
                with open(path + ".new", "w") as f:
                    f.write(text)
                os.chmod(path + ".new", 0o755)
                os.rename(path + ".new", path)
            if mtime is not None:
                os.utime(path, ns=(mtime, mtime))

        # Many reads, one run.
        for _ in range(3):
            self.assertEqual(version(), "cloudflared version 1.0")
        self.assertEqual(version("/v1/cloudflared"), "cloudflared version 1.0")
        self.assertEqual(len(pids(probes)), 1)

        # Each change of the file is a new executable.
        before = os.stat(path)
        cases = [
            ("new contents of another size", lambda: rewrite("1.25")),
            ("the same size, another modification time",
             lambda: os.utime(path, ns=(before.st_mtime_ns + 10**9, before.st_mtime_ns + 10**9))),
            ("another file in its place, size and time kept",
             lambda: rewrite("1.26", keep_inode=False, mtime=os.stat(path).st_mtime_ns)),
        ]
        runs = 1
        for what, change in cases:
            with self.subTest(change=what):
                change()
                expected = "cloudflared version " + ("1.26" if "another file" in what else "1.25")
                self.assertEqual(version(), expected)
                self.assertEqual(version(), expected)
                runs += 1
                self.assertEqual(len(pids(probes)), runs)

        # Another path is another executable; the first is still known.
        settings = json.loads(host.api("GET", "/v1/settings").body)
        for client, text in ((other, "cloudflared version 7.0"), (path, "cloudflared version 1.26")):
            settings["cloudflared_path"] = client
            self.assertEqual(host.api("PUT", "/v1/settings", settings).status, 200)
            self.assertEqual(version(), text)
            self.assertEqual(version(), text)
        self.assertEqual(len(pids(other_probes)), 1)
        self.assertEqual(len(pids(probes)), runs)
        self.assertEqual(host.stop(), 0)



class WhatAClientStartedAfterItsHostWasKilled(unittest.TestCase):
    def test_is_ended_by_the_next_start_on_the_same_data_folder(self):
        folder = tempfile.mkdtemp(prefix="bc-client-tree-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "cloudflared")
        grandchild_file = os.path.join(folder, "grandchild")
        client_file = os.path.join(folder, "client")
        # A client that starts a process of its own, deaf to the signals a
        # parent's end brings, in the client's group; the client waits on.
        with open(path, "w") as f:
            f.write("#!/bin/sh\n"
                    "[ \"$1\" = --version ] && { echo 'cloudflared version 1.0'; exit 0; }\n"
                    f"echo $$ > '{client_file}'\n"
                    f"sh -c \"trap '' HUP TERM; exec sleep 1000\" & echo $! > '{grandchild_file}.tmp'\n"
                    f"mv '{grandchild_file}.tmp' '{grandchild_file}'\n"
                    "exec sleep 1000\n")
        os.chmod(path, 0o755)
        host = Host(tunnels=[quick_tunnel("web", 4000, autostart=True)], settings={"cloudflared_path": path})
        self.addCleanup(host.cleanup)
        host.start()
        wait_until(lambda: os.path.exists(grandchild_file), "the client's own process to start")
        with open(grandchild_file) as f:
            grandchild = int(f.read())
        with open(client_file) as f:
            client = int(f.read())
        self.addCleanup(lambda: os.kill(grandchild, signal.SIGKILL) if not process_ended(grandchild) else None)

        host.proc.kill()
        host.proc.wait(10)
        wait_until(lambda: process_ended(client), "the client to end with its host")
        self.assertFalse(process_ended(grandchild), "the grandchild ended with the host already")

        # The next start on the same data folder, with no tunnel of its own.
        again = Host(root=host.root, settings={"cloudflared_path": path})
        again.start()
        wait_until(lambda: process_ended(grandchild), "the grandchild to be ended by the next start")
        # The client's short-lived helpers (its `mv`) may still have been
        # there too: the count is at least the grandchild.
        self.assertRegex(again.log(), r"ended \d+ process(es)? left by an earlier run")
        self.assertEqual(again.stop(), 0)

    def test_is_ended_while_the_killed_host_is_not_reaped_yet(self):
        # This test's process is the host's parent and does not reap it
        # after the kill: the host stays a zombie, with its id and start
        # time, all through the next start.
        fake = FakeCloudflared(mode="descendant")
        self.addCleanup(fake.close)
        host = Host(tunnels=[quick_tunnel("web", 4000, autostart=True)], extra_env=fake.env())
        self.addCleanup(host.cleanup)
        host.start()
        wait_until(lambda: fake.descendants(), "the client's own process to start")
        descendant = fake.descendants()[0]
        client = fake.runs()[0]["pid"]

        os.kill(host.proc.pid, signal.SIGKILL)
        wait_until(lambda: stat_fields(host.proc.pid)[0] == "Z", "the killed host to be a zombie")
        wait_until(lambda: process_ended(client), "the client to end with its host")
        self.assertFalse(process_ended(descendant), "the client's own process ended with the host already")

        again = Host(root=host.root, extra_env=fake.env())
        self.addCleanup(again.cleanup)
        again.start()
        wait_until(lambda: process_ended(descendant), "the client's own process to be ended by the next start")
        self.assertRegex(again.log(), r"ended \d+ process(es)? left by an earlier run")
        self.assertEqual(stat_fields(host.proc.pid)[0], "Z", "the old host was reaped during the test")
        self.assertEqual(again.stop(), 0)
        host.proc.wait()

    def test_a_record_that_names_another_session_ends_nothing(self):
        # Someone else's program in a session of its own, and a record that
        # names it with its id and start time, as if it were a client whose
        # host is gone: it does not carry the record's mark.
        other = subprocess.Popen(["sleep", "1000"], start_new_session=True)
        self.addCleanup(lambda: (other.kill(), other.wait()))
        host = Host()
        self.addCleanup(host.cleanup)
        folder = os.path.join(host.data_dir, "tunnel-clients")
        os.makedirs(folder, mode=0o700)
        mark = secrets.token_hex(16)
        record = os.path.join(folder, mark)
        own_start = int(stat_fields(os.getpid())[19])
        with open(record, "w") as f:
            f.write(f"{boot_id()} {os.getpid()} {own_start + 1} {other.pid} {stat_fields(other.pid)[19]} {mark}\n")

        host.start()
        # The start has handled the record (it is dropped), and only then is
        # the program ended here: by this SIGTERM, not by an earlier SIGKILL.
        self.assertFalse(os.path.exists(record))
        other.terminate()
        self.assertEqual(other.wait(10), -signal.SIGTERM)
        self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    unittest.main()
