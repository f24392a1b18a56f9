"""The README's quick start, run as written: every shell block of its
"Quick start" section in one shell, in order, against the built host on a
temporary home, data folder, hosts file and certificate database. A block
marked `<!-- quickstart: host -->` starts the host (the test starts the built
one instead); one marked `<!-- quickstart: skip (...) -->` needs what a test
cannot have (the network, a real trust store) and is only checked for its
syntax."""

import os
import re
import signal
import subprocess
import unittest

import harness

README = os.path.join(harness.REPO, "README.md")
BLOCK = re.compile(r"(?:<!-- quickstart: (\w+)[^>]*-->\n)?```(\w+)\n(.*?)```", re.S)


def quickstart_blocks():
    """(mark, language, code) of each fenced block of the Quick start."""
    with open(README) as f:
        text = f.read()
    start = text.index("\n## Quick start\n")
    end = text.find("\n## ", start + 1)
    section = text[start:end if end != -1 else len(text)]
    return [(m.group(1), m.group(2), m.group(3)) for m in BLOCK.finditer(section)]


class QuickStart(unittest.TestCase):
    def test_the_quick_start_works_as_written(self):
        blocks = quickstart_blocks()
        shell = [code for mark, lang, code in blocks if lang == "sh" and mark is None]
        hosts = [code for mark, lang, code in blocks if mark == "host"]
        skipped = [code for mark, lang, code in blocks if mark == "skip"]
        self.assertEqual(hosts, ["make run\n"])
        self.assertGreaterEqual(len(shell), 6)
        for code in skipped:
            with self.subTest(code=code):
                r = subprocess.run(["bash", "-n"], input=code.encode(), capture_output=True)
                self.assertEqual(r.returncode, 0, r.stderr)

        with harness.Host() as host:
            host.start()
            host.wait_for_api()
            env = host.env()
            env["DEV_PORT"] = str(harness.free_port())
            script = "set -euo pipefail\n" + "\n".join(shell)
            # Its own process group: the development server it leaves in the
            # background goes with it.
            proc = subprocess.Popen(["bash", "-c", script], env=env, cwd=env["HOME"], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, start_new_session=True)
            try:
                out, err = proc.communicate(timeout=120)
            finally:
                try:
                    os.killpg(proc.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
            out, err = out.decode(), err.decode()
            self.assertEqual(proc.returncode, 0, f"stdout:\n{out}\nstderr:\n{err}")

            self.assertIn(f"the proxy serves HTTPS on port {host.https_port}\n", out)
            self.assertIn('{"files":1,"domains":1,"tunnels":0,"errors":[]}', out)
            # The page through the proxy; then, after the project grew, a 401
            # without credentials and the page through the wildcard with them.
            self.assertEqual(out.splitlines().count("<h1>Hello from the shop</h1>"), 2, out)
            self.assertIn("\n401\n<h1>Hello from the shop</h1>\n", out)
            self.assertIn('"host":"shop.test"', out)
            hosts = [r["host"] for r in host.api("GET", "/v1/requests/summary").json()]
            self.assertEqual(hosts, ["admin.shop.test", "shop.test"])  # a refused request is not recorded
            # The authority went into the temporary certificate database, the
            # names into the temporary hosts file.
            r = harness.subprocess.run(["certutil", "-L", "-d", "sql:" + os.path.join(env["HOME"], ".pki", "nssdb")],
                                       capture_output=True, env=env)
            self.assertIn(b"Bramblecot Local CA", r.stdout)
            with open(host.hosts_file) as f:
                self.assertIn("127.0.0.1 shop.test\n", f.read())

            self.assertEqual(host.stop(), 0)
            self.assertFalse(os.path.exists(host.daemon_json))


if __name__ == "__main__":
    unittest.main()
