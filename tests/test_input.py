"""Input from outside through the headless host: project files whose keys
hold control characters, and project files too big to read."""

import json
import os
import re
import unittest

import harness

# What every line of the host's log begins with (NO_COLOR is set).
LOG_LINE = re.compile(rb"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (ERROR| WARN| INFO|DEBUG|TRACE) [\w:-]+: ")


def log_bytes(host):
    with open(host.log_path, "rb") as f:
        return f.read()


def link_project(host, text, name="site"):
    """A linked directory holding `text` as its bramblecot.yml."""
    folder = os.path.join(host.root, name)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "bramblecot.yml"), "wb") as f:
        f.write(text)
    host.links.append(folder)
    return folder


class ControlCharactersInProjectFiles(unittest.TestCase):
    def test_a_service_key_cannot_forge_a_log_line(self):
        forged = "2026-03-01T09:15:02.123456Z  INFO bramblecot_core: forged"
        # A double-quoted YAML key: \n is a line feed, \e an ESC.
        text = (
            'services:\n'
            f'  "web\\n{forged}\\e[2J\\e[31m":\n'
            '    target: true\n'
            '    endpoints:\n'
            '      - url: site\n'
        ).encode()
        with harness.Host() as host:
            link_project(host, text)
            host.start()
            self.assertEqual(host.stop(), 0)
            log = log_bytes(host)
            self.assertNotIn(b"\x1b", log)
            for line in log.splitlines():
                self.assertRegex(line, LOG_LINE)
            # The event is there, on one line, with its controls escaped.
            want = f"service `web\\n{forged}\\u{{1b}}[2J\\u{{1b}}[31m`: invalid target".encode()
            self.assertIn(want, log)
            self.assertEqual(len([l for l in log.splitlines() if b"forged" in l]), 1, log)


class OversizedProjectFiles(unittest.TestCase):
    def test_a_file_over_one_mib_is_its_own_error_and_is_never_read(self):
        limit = 1024 * 1024
        with harness.EchoUpstream() as echo, harness.Host() as host:
            # Exactly the limit: read as usual (a service padded with a comment).
            service = f"services:\n  web:\n    target: {echo.port}\n    endpoints:\n      - url: fits\n".encode()
            link_project(host, service + b"#" * (limit - len(service) - 1) + b"\n", "fits")
            # One byte more, and a sparse file of 700 MB that a whole read
            # would take seconds and as much memory to go through.
            link_project(host, service.replace(b"fits", b"over") + b"#" * (limit - len(service)) + b"\n", "over")
            huge = link_project(host, b"", "huge")
            os.truncate(os.path.join(huge, "bramblecot.yml"), 700 * limit)
            host.start()
            log = host.log()
            self.assertIn(f"projects: `over/bramblecot.yml`: too large: {limit + 1} bytes, "
                          f"more than the {limit} bytes allowed", log)
            self.assertIn(f"projects: `huge/bramblecot.yml`: too large: {700 * limit} bytes, "
                          f"more than the {limit} bytes allowed", log)
            self.assertEqual(harness.request(host.http_port, "fits.local").status, 200, log)
            self.assertEqual(harness.request(host.http_port, "over.local").status, 404, log)
            # A reload through the API says the same, and stays small.
            host.wait_for_api()
            report = json.loads(host.api("POST", "/v1/reload").body)
            self.assertEqual(report["files"], 3)
            self.assertEqual(report["domains"], 1)
            self.assertIn(f"`huge/bramblecot.yml`: too large: {700 * limit} bytes, "
                          f"more than the {limit} bytes allowed", report["errors"])
            if harness.memory_bounds_apply(self):
                self.assertLess(host.rss_kib(), 200 * 1024)
            self.assertEqual(host.stop(), 0)


if __name__ == "__main__":
    unittest.main()
