"""Access rules of a route, driven with curl through the built host: the
secret link and its cookie, basic authentication and IP allow/deny lists."""

import base64
import unittest

import harness
from harness import curl_at, domain

SECRET = "s3cr3t"
COOKIE = f"bc_access={SECRET}; Path=/; HttpOnly; SameSite=Lax; Max-Age=604800"
SIGN_IN = (b'<!doctype html><title>Sign in</title><p style="font:15px system-ui;padding:48px">'
           b"This address asks for a username and password.</p>")
SECRET_PAGE = harness.render_page("This address is only reachable through its secret link.", "")
DENIED_PAGE = harness.render_page("Your IP address is not allowed to reach this address.", "")


def parse_curl_head(out):
    """Status and (lower-case name, value) headers of `curl -i` output,
    and the body after them."""
    head, _, body = out.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    headers = []
    for line in lines[1:]:
        k, _, v = line.partition(":")
        headers.append((k.strip().lower(), v.strip()))
    return status, headers, body


class AccessRules(harness.HostTestCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.echo = cls.closing(harness.EchoUpstream())
        p = cls.echo.port
        cls.start_host(domains=[
            domain("secret.test", p, secret_link=SECRET),
            domain("auth.test", p, basic_auth=["user:pw", "other:pass word"]),
            domain("both.test", p, secret_link=SECRET, basic_auth=["user:pw"]),
            domain("allow.test", p, allow_ips=["10.0.0.0/8"]),
            domain("allowed.test", p, allow_ips=["127.0.0.0/8"]),
            domain("deny.test", p, deny_ips=["127.0.0.1"]),
            domain("blank.test", p, secret_link="   "),
        ])

    def curl(self, host, path="/", *args):
        r = curl_at(self.host.http_port, host, path, "-i", *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return parse_curl_head(r.stdout)

    def header(self, headers, name):
        values = [v for k, v in headers if k == name]
        return values[0] if values else None

    def test_secret_link_redirects_with_the_cookie(self):
        cases = [
            ("/x?bc=s3cr3t&y=1", "/x?y=1"),
            ("/x?bc=s3cr3t", "/x"),
            ("/x?a=1&bc=s3cr3t&&b=2", "/x?a=1&b=2"),
            ("/x?bc=s3%63r3t", "/x"),
        ]
        for path, location in cases:
            with self.subTest(path):
                status, headers, body = self.curl("secret.test", path)
                self.assertEqual(status, 302)
                self.assertEqual(self.header(headers, "location"), location)
                self.assertEqual([v for k, v in headers if k == "set-cookie"], [COOKIE])
                self.assertEqual(self.header(headers, "cache-control"), "no-store")
                self.assertEqual(body, b"")

    def test_secret_cookie_passes_and_its_absence_shows_the_page(self):
        status, _, body = self.curl("secret.test", "/x?y=1", "-H", f"Cookie: a=b; bc_access={SECRET}")
        self.assertEqual(status, 200)
        self.assertEqual(harness.json.loads(body)["path"], "/x?y=1")

        for name, args in [("no cookie", []), ("wrong cookie", ["-H", "Cookie: bc_access=nope"]),
                           ("first cookie decides", ["-H", f"Cookie: bc_access=nope; bc_access={SECRET}"]),
                           ("wrong query value", []), ("cookie name with space", ["-H", f"Cookie: bc_access ={SECRET}"])]:
            with self.subTest(name):
                path = "/x?bc=wrong" if name == "wrong query value" else "/x"
                status, headers, body = self.curl("secret.test", path, *args)
                self.assertEqual(status, 404)
                self.assertEqual(self.header(headers, "content-type"), "text/html; charset=utf-8")
                self.assertEqual(body, SECRET_PAGE)
        # A secret of only white space is no rule at all.
        self.assertEqual(self.curl("blank.test", "/")[0], 200)

    def test_basic_authentication(self):
        status, _, body = self.curl("auth.test", "/in", "-u", "user:pw", "-H", "X-Keep: 1")
        self.assertEqual(status, 200)
        seen = [k.lower() for k, _ in harness.json.loads(body)["headers"]]
        self.assertNotIn("authorization", seen)
        self.assertIn("x-keep", seen)
        self.assertEqual(self.curl("auth.test", "/", "-u", "other:pass word")[0], 200)
        token = base64.b64encode(b"user:pw").decode()
        self.assertEqual(self.curl("auth.test", "/", "-H", f"Authorization: basic {token}")[0], 200)

        refused = [
            ("none", []),
            ("wrong password", ["-u", "user:nope"]),
            ("upper-case scheme", ["-H", f"Authorization: BASIC {token}"]),
            ("unpadded base64", ["-H", f"Authorization: Basic {token.rstrip('=')}"]),
            ("not base64", ["-H", "Authorization: Basic ???"]),
            ("bearer", ["-H", f"Authorization: Bearer {token}"]),
        ]
        for name, args in refused:
            with self.subTest(name):
                status, headers, body = self.curl("auth.test", "/", *args)
                self.assertEqual(status, 401)
                self.assertEqual(self.header(headers, "www-authenticate"), 'Basic realm="Bramblecot", charset="UTF-8"')
                self.assertEqual(self.header(headers, "content-type"), "text/html; charset=utf-8")
                self.assertEqual(self.header(headers, "cache-control"), "no-store")
                self.assertEqual(body, SIGN_IN)

    def test_secret_link_then_basic_authentication(self):
        status, headers, _ = self.curl("both.test", f"/?bc={SECRET}")
        self.assertEqual(status, 302)
        self.assertEqual(self.curl("both.test", "/", "-H", f"Cookie: bc_access={SECRET}")[0], 401)
        self.assertEqual(self.curl("both.test", "/", "-H", f"Cookie: bc_access={SECRET}", "-u", "user:pw")[0], 200)

    def test_ip_rules(self):
        for host in ("allow.test", "deny.test"):
            with self.subTest(host):
                status, headers, body = self.curl(host, "/")
                self.assertEqual(status, 403)
                self.assertEqual(self.header(headers, "cache-control"), "no-store")
                self.assertEqual(body, DENIED_PAGE)
        # The local peer is judged, never an address header on a local route.
        status, _, _ = self.curl("allow.test", "/", "-H", "X-Forwarded-For: 10.1.2.3")
        self.assertEqual(status, 403)
        self.assertEqual(self.curl("allowed.test", "/")[0], 200)

    def test_refusals_never_reach_the_target(self):
        before = self.echo.hits
        self.curl("secret.test", "/")
        self.curl("auth.test", "/")
        self.curl("allow.test", "/")
        self.curl("secret.test", f"/?bc={SECRET}")
        self.assertEqual(self.echo.hits, before)


if __name__ == "__main__":
    unittest.main()
