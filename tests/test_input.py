"""Input from outside through the headless host: project files whose keys
hold control characters."""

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


if __name__ == "__main__":
    unittest.main()
