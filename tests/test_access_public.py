"""IP rules on a public route (a named tunnel served through the proxy),
driven with curl through the built host. The tunnel client connects from
this machine, so on such a route, and only there, the visitor's address
comes from cf-connecting-ip (then x-forwarded-for, then x-real-ip)."""

import json
import unittest
import uuid

import harness
from harness import curl_at, domain

DENIED_PAGE = harness.render_page("Your IP address is not allowed to reach this address.", "")


def named_tunnel(name, hostname, port, **access):
    """A named tunnel served through the proxy at `hostname`; it is never
    started, so no cloudflared is needed: its route exists all the same."""
    entry = {
        "id": str(uuid.uuid4()),
        "name": name,
        "port": port,
        "kind": "named",
        "token": "unused-token",
        "hostname": hostname,
        "autostart": False,
        "via_proxy": True,
    }
    entry.update(access)
    return entry


class PublicRouteAddresses(harness.HostTestCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.echo = cls.closing(harness.EchoUpstream())
        p = cls.echo.port
        cls.start_host(domains=[domain("local-allow.test", p, allow_ips=["203.0.113.0/24"])], tunnels=[
            named_tunnel("pub-allow", "pub-allow.test", p, allow_ips=["203.0.113.0/24"]),
            named_tunnel("pub-deny", "pub-deny.test", p, deny_ips=["203.0.113.7"]),
        ])

    def fetch(self, host, *headers):
        args = ["-o", "-", "-w", "\n%{http_code}"]
        for h in headers:
            args += ["-H", h]
        r = curl_at(self.host.http_port, host, "/who", *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        body, _, status = r.stdout.rpartition(b"\n")
        return int(status), body

    def test_address_headers_decide_only_on_public_routes(self):
        cases = [
            # host, headers, status
            ("pub-allow.test", ["CF-Connecting-IP: 203.0.113.7"], 200),
            ("pub-allow.test", [], 403),  # the loopback peer itself is not on the list
            ("pub-allow.test", ["CF-Connecting-IP: 198.51.100.1", "X-Forwarded-For: 203.0.113.7"], 403),
            ("pub-allow.test", ["X-Forwarded-For: 203.0.113.7, 10.0.0.1"], 200),
            ("pub-allow.test", ["CF-Connecting-IP: , 198.51.100.1", "X-Real-IP: 203.0.113.9"], 200),  # nothing before ","
            ("pub-allow.test", ["CF-Connecting-IP: 203.0.113.7:443"], 403),  # unknown address
            ("pub-allow.test", ["CF-Connecting-IP: [203.0.113.7]"], 403),
            ("pub-deny.test", ["CF-Connecting-IP: 203.0.113.7"], 403),
            ("pub-deny.test", ["CF-Connecting-IP: 203.0.113.8"], 200),
            ("pub-deny.test", [], 200),
            ("pub-deny.test", ["CF-Connecting-IP: 203.0.113.7:443"], 200),  # unknown: the deny list is not asked
            ("local-allow.test", ["CF-Connecting-IP: 203.0.113.7"], 403),  # a local route judges the peer
        ]
        for host, headers, want in cases:
            with self.subTest(host=host, headers=headers):
                before = self.echo.hits
                status, body = self.fetch(host, *headers)
                self.assertEqual(status, want)
                if want == 403:
                    self.assertEqual(body, DENIED_PAGE)
                    self.assertEqual(self.echo.hits, before)
                else:
                    seen = json.loads(body)
                    self.assertEqual(seen["path"], "/who")


if __name__ == "__main__":
    unittest.main()
