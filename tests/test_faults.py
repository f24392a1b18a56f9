"""Faults that must lose nothing: a configuration change on a full file
system fails with its error and leaves config.json as it was, and a core
killed with SIGKILL in the middle of a stream of configuration changes
always finds a valid configuration when it starts again. The changes are
made by a core in a program of its own (CONFIG_CHURN) on a temporary
root."""

import json
import os
import random
import shutil
import signal
import subprocess
import tempfile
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


if __name__ == "__main__":
    unittest.main()
