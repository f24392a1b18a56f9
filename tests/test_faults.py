"""Faults that must lose nothing: a configuration change on a full file
system fails with its error and leaves config.json as it was, and a core
killed with SIGKILL in the middle of a stream of configuration changes
always finds a valid configuration when it starts again. The changes are
made by a core in a program of its own (CONFIG_CHURN) on a temporary
root. A host killed in the middle of saves through its local API finds
every confirmed change at its next start, which removes the temporary
files the killed saves left."""

import http.client
import json
import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

import harness

CHURN = os.environ.get("CONFIG_CHURN", os.path.join(harness.REPO, "build", "tests", "config_churn"))
KILLS = 100


def churn(mode, root, timeout=60):
    return subprocess.run([CHURN, mode, root], capture_output=True, timeout=timeout, env={"NO_COLOR": "1",
                                                                                          "PATH": os.environ["PATH"],
                                                                                          **harness.sanitizer_env()})


class Faults(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="bc-faults-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def test_killed_in_the_middle_of_changes_always_restarts_on_a_valid_configuration(self):
        config = os.path.join(self.root, "data", "config.json")
        rng = random.Random(2357)
        saved_in_all = 0
        for i in range(KILLS):
            proc = subprocess.Popen([CHURN, "churn", self.root], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            try:
                # Killed after a few saves, at a moment that moves from run to
                # run within a save. (Log lines of the core pass by.)
                wanted = rng.randint(1, 12)
                saved = 0
                while saved < wanted:
                    line = proc.stdout.readline()
                    self.assertTrue(line, "the changes stopped")
                    saved += line.startswith(b"saved ")
                saved_in_all += wanted
                os.kill(proc.pid, signal.SIGKILL)
            finally:
                proc.kill()
                proc.wait()
                proc.stdout.close()
            with self.subTest(kill=i):
                with open(config, "rb") as f:
                    json.loads(f.read())  # whole, never torn
                r = churn("check", self.root)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(b"\ndomains ", b"\n" + r.stdout)
        self.assertGreaterEqual(saved_in_all, KILLS)

    def test_change_on_a_full_file_system_fails_and_keeps_the_old_file(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare to mount a file system of its own")
        # A first run writes the configuration and the authority; the file
        # system then fills up and one more change is tried.
        script = ('set -e; mount -t tmpfs -o size=1m tmpfs "$1"; '
                  '"$2" once "$1" >/dev/null; cp "$1/data/config.json" "$1/before.json"; '
                  '"$2" full "$1"; cmp "$1/before.json" "$1/data/config.json" && echo same')
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh", self.root, CHURN],
                           capture_output=True, timeout=60)
        if r.returncode != 0 and b"mount" in r.stderr and b"permission" in r.stderr.lower():
            self.skipTest("no tmpfs mounts here: " + r.stderr.decode())
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        # The program's own lines, without the core's log lines.
        lines = [l for l in r.stdout.decode().splitlines() if not l[:4].isdigit()]
        self.assertEqual(lines[0], "error: No space left on device (os error 28)", lines)
        self.assertEqual(lines[-1], "same")


# The name the host's file writer gives the temporary file of a save.
SAVE_TEMP = re.compile(r"^\.(.+)\.[A-Za-z0-9]{6}\.tmp$")
SAVE_KILLS = 40


def save_temps(folder):
    """The temporary files of saves in `folder`, by name."""
    try:
        return sorted(n for n in os.listdir(folder) if SAVE_TEMP.match(n))
    except FileNotFoundError:
        return []


class InterruptedSaves(unittest.TestCase):
    def add_domains(self, host, prefix, confirmed):
        """Adds domains through the local API from three connections at once
        until the host goes away; each one the host confirmed goes into
        `confirmed`."""
        def writer(w):
            for i in range(10_000):
                name = f"{prefix}-{w}-{i}.test"
                try:
                    r = host.api("POST", "/v1/domains", {"host": name, "target": "3000"})
                except (OSError, http.client.HTTPException):
                    return  # killed
                if r.status != 201:
                    return
                confirmed.append(name)
        threads = [threading.Thread(target=writer, args=(w,)) for w in range(3)]
        for t in threads:
            t.start()
        return threads

    def test_a_start_removes_the_temporary_files_of_saves_a_kill_interrupted(self):
        rng = random.Random(4711)
        with harness.Host() as host:
            host.start()
            confirmed = []
            left_in_all = 0
            for kill in range(SAVE_KILLS):
                # The daemon.json of this run, not the one the killed host
                # left; once it is there the start wrote all it writes.
                harness.wait_until(lambda: host.wait_for_api()["pid"] == host.proc.pid, "this run's daemon.json")
                self.assertEqual(save_temps(host.data_dir), [], host.log())
                # Killed after some confirmed saves, while the other
                # connections' saves are under way.
                wanted = len(confirmed) + rng.randint(1, 6)
                threads = self.add_domains(host, f"k{kill}", confirmed)
                harness.wait_until(lambda: len(confirmed) >= wanted, "confirmed saves", timeout=60)
                time.sleep(rng.random() * 0.005)
                host.stop(signal.SIGKILL)
                for t in threads:
                    t.join()

                left = save_temps(host.data_dir)
                left_in_all += len(left)
                with open(os.path.join(host.data_dir, "config.json")) as f:
                    stored = {d["host"] for d in json.load(f)["domains"]}  # whole, never torn
                self.assertLessEqual(set(confirmed), stored)

                host.start(write_config=False)
                if left:
                    self.assertIn(f"removed {len(left)} temporary files of interrupted saves from {host.data_dir}",
                                  host.log())
                if left_in_all >= 3:
                    break
            # Without a kill in the middle of a save the test shows nothing.
            self.assertGreater(left_in_all, 0, "no kill landed in the middle of a save")
            harness.wait_until(lambda: host.wait_for_api()["pid"] == host.proc.pid, "this run's daemon.json")
            self.assertEqual(save_temps(host.data_dir), [], host.log())
            served = {d["host"] for d in host.api("GET", "/v1/domains").json()}
            self.assertLessEqual(set(confirmed), served)

            # Only the writer's own names go, and only in the folders it
            # writes: not a user's copy, not another program's temporary
            # file, nothing beside the hosts file (not the program's folder).
            self.assertEqual(host.stop(), 0)
            gone = [".config.json.a1B2c3.tmp", ".account.json.Zz9Zz9.tmp", "ca/.bramblecot-ca.key.k3y000.tmp",
                    "tunnel-clients/." + "0" * 32 + ".r3c0rd.tmp"]
            kept = [".config.json.bak", ".config.json.tmp", ".notes.json.a1B2c3.tmp", "projects/.shop.yml.a1B2c3.tmp",
                    "../../.hosts.a1B2c3.tmp"]
            for name in gone + kept:
                path = os.path.join(host.data_dir, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write('{"half')
            host.start(write_config=False)
            host.wait_for_api()
            for name in gone:
                self.assertFalse(os.path.exists(os.path.join(host.data_dir, name)), name)
            for name in kept:
                self.assertTrue(os.path.exists(os.path.join(host.data_dir, name)), name)
            self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    unittest.main()
