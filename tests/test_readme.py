"""The README's quick start, run as written: every shell block of its
"Quick start" section in one shell, in order, against the built host on a
temporary home, data folder, hosts file and certificate database. A block
marked `<!-- quickstart: host -->` starts the host (the test starts the built
one instead); one marked `<!-- quickstart: skip (...) -->` needs what a test
cannot have (the network, a real trust store) and is only checked for its
syntax."""

import http.server
import json
import os
import re
import signal
import subprocess
import tempfile
import threading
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


def data_folder_table():
    """The paths that the README's table of the data folder names (a folder
    ends with "/")."""
    with open(README) as f:
        text = f.read()
    start = text.index("| path in the data folder |")
    rows = text[start:text.index("\n\n", start)].splitlines()[2:]
    return [p for row in rows for p in re.findall(r"`([^`]+)`", row.split("|")[1])]


def undescribed(data_dir, table):
    """The files of `data_dir` that no path of `table` names."""
    out = []
    for folder, _, files in os.walk(data_dir):
        for name in files:
            path = os.path.relpath(os.path.join(folder, name), data_dir)
            if not any(path == p or (p.endswith("/") and path.startswith(p)) for p in table):
                out.append(path)
    return sorted(out)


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
            # The ports the quick start asks the proxy for.
            http_port, https_port = harness.free_port(), harness.free_port()
            env["HTTP_PORT"], env["HTTPS_PORT"] = str(http_port), str(https_port)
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

            self.assertIn(f"the proxy serves HTTPS on port {https_port}\n", out)
            # The settings were written back whole: the ports changed and
            # nothing else did.
            with open(os.path.join(host.data_dir, "config.json")) as f:
                settings = json.load(f)["settings"]
            self.assertEqual(settings, {"http_port": http_port, "https_port": https_port, "proxy_enabled": True,
                                        "cloudflared_path": None, "ports_redirected": False, "onboarded": True})
            self.assertIn('{"files":1,"domains":1,"tunnels":0,"errors":[]}', out)
            # The page through the proxy; then, after the project grew, a 401
            # without credentials and the page through the wildcard with them.
            self.assertEqual(out.splitlines().count("<h1>Hello from the shop</h1>"), 2, out)
            self.assertIn("\n401\n<h1>Hello from the shop</h1>\n", out)
            self.assertIn('"host":"shop.test"', out)
            self.assertIn('\n{"id":2}\n', out)
            summary = host.api("GET", "/v1/requests/summary").json()
            # The replay is recorded; a refused request is not.
            self.assertEqual([r["host"] for r in summary], ["admin.shop.test", "shop.test", "shop.test"])
            self.assertEqual(host.api("GET", "/v1/requests/2").json()["replayed_from"], 1)
            # The authority went into the temporary certificate database, the
            # names into the temporary hosts file.
            r = harness.subprocess.run(["certutil", "-L", "-d", "sql:" + os.path.join(env["HOME"], ".pki", "nssdb")],
                                       capture_output=True, env=env)
            self.assertIn(b"Bramblecot Local CA", r.stdout)
            with open(host.hosts_file) as f:
                hosts_file = f.read()
            self.assertIn("127.0.0.1 shop.test\n", hosts_file)
            self.assertIn("127.0.0.1 api.shop.test\n", hosts_file)
            # Everything the host keeps in its data folder is described.
            self.assertEqual(undescribed(host.data_dir, data_folder_table()), [])

            self.assertEqual(host.stop(), 0)
            self.assertFalse(os.path.exists(host.daemon_json))


class _OtherServer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"someone else's server\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class DevServerStep(unittest.TestCase):
    def test_a_taken_port_stops_the_step_with_a_message(self):
        [step] = [code for mark, lang, code in quickstart_blocks() if "http.server" in code]
        other = http.server.ThreadingHTTPServer(("0.0.0.0", 0), _OtherServer)
        threading.Thread(target=other.serve_forever, daemon=True).start()
        self.addCleanup(other.server_close)
        self.addCleanup(other.shutdown)
        port = other.server_address[1]
        with tempfile.TemporaryDirectory(prefix="bc-readme-") as home:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "DEV_PORT": str(port)}
            r = subprocess.run(["bash", "-c", "set -euo pipefail\n" + step], env=env, cwd=home, capture_output=True,
                               timeout=60, start_new_session=True)
        self.assertNotEqual(r.returncode, 0)
        self.assertEqual(r.stderr.decode(), f"port {port} is taken: set DEV_PORT to a free port and run this step again\n")


if __name__ == "__main__":
    unittest.main()
