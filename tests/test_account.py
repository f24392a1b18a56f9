"""The online service through the headless host's local API, against the
fake service over TLS (its test authority named by SSL_CERT_FILE) and over
plain HTTP: sign-in, the account view, persistent URLs and shared snapshots,
account.json's mode, and an account key that never reaches the host's log."""

import json
import os
import shutil
import stat
import sys
import tempfile
import threading
import unittest
import uuid

import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakes"))
from fake_doh import FakeDoh  # noqa: E402
from online_service import FakeOnlineService  # noqa: E402

KEY = "bk_blackbox_key_5f3a9c"
MASK = "\u2022" * 5


class AccountCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = FakeOnlineService()
        cls.upstream = harness.EchoUpstream()
        cls.host = harness.Host(
            domains=[harness.domain("shop.test", cls.upstream.port)],
            extra_env={"SSL_CERT_FILE": cls.service.ca_file, "BRAMBLECOT_API": cls.service.https_base + "/",
                       "BRAMBLECOT_LOG": "trace"})
        try:
            cls.host.start()
            cls.host.wait_for_api()
        except BaseException:
            print("---- host log ----\n" + cls.host.log())
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.host.cleanup()
        cls.upstream.close()
        cls.service.close()

    def setUp(self):
        self.service.start()
        self.service.clear_rules()
        self.service.state.add_account(KEY, "dana@example.com", "dana.bramblecot.test")
        r = self.api("POST", "/v1/account/login", {"account_key": "  " + KEY + "  "})
        self.assertEqual(r.status, 200, r.body)
        self.service.clear_requests()

    def run(self, result=None):
        outcome = super().run(result)
        if result is not None and not result.wasSuccessful():
            print("---- host log ----\n" + self.host.log())
        return outcome

    def api(self, method, path, body=None):
        return self.host.api(method, path, body)

    @property
    def account_json(self):
        return os.path.join(self.host.data_dir, "account.json")

    def calls(self):
        return [r["method"] + " " + r["path"] for r in self.service.requests()]


class Account(AccountCase):
    def test_login_stores_the_trimmed_key_owner_only(self):
        r = self.api("POST", "/v1/account/login", {"account_key": "  " + KEY + "  "})
        view = r.json()
        self.assertEqual(view, {"api_base": self.service.https_base, "signed_in": True, "email": "dana@example.com",
                                "urls": 0, "base_domain": "dana.bramblecot.test", "error": None})
        seen = self.service.requests()
        self.assertEqual(self.calls(), ["GET /v1/me"])
        self.assertIn(["authorization", "Bearer " + KEY], [[k.lower(), v] for k, v in seen[0]["headers"]])
        self.assertTrue(seen[0]["tls"])
        self.assertEqual(stat.S_IMODE(os.stat(self.account_json).st_mode), 0o600)
        with open(self.account_json) as f:
            stored = json.load(f)
        self.assertEqual(stored["api_key"], KEY)

    def test_refused_key_and_unreachable_service(self):
        self.service.add_rule(method="GET", path="/v1/me", status=401, body='{"error":"bad key"}', times=1)
        r = self.api("POST", "/v1/account/login", {"account_key": "other"})
        self.assertEqual((r.status, r.json()), (400, {"error": "bad key"}))
        with open(self.account_json) as f:
            self.assertEqual(json.load(f)["api_key"], KEY)

        self.service.stop_listening()
        view = self.api("GET", "/v1/account").json()
        self.service.start()
        self.assertTrue(view["signed_in"])
        self.assertEqual(view["email"], "dana@example.com")
        self.assertIsNone(view["urls"])
        self.assertTrue(view["error"].startswith(
            "cannot reach the Bramblecot backend at `" + self.service.https_base + "`: "), view["error"])

    def test_plain_http_only_to_loopback(self):
        r = self.api("PUT", "/v1/account/api-base", {"base": "http://api.example.com"})
        self.assertEqual(r.status, 400)
        self.assertEqual(r.json()["error"],
                         "plain http is only for 127.0.0.1, ::1 and localhost, not `api.example.com`: use https")
        self.assertEqual(self.api("PUT", "/v1/account/api-base", {"base": self.service.http_base}).status, 200)
        try:
            self.assertEqual(self.api("GET", "/v1/account").json()["email"], "dana@example.com")
            self.assertFalse(self.service.requests()[-1]["tls"])
        finally:
            self.api("PUT", "/v1/account/api-base", {})
        self.assertEqual(self.api("GET", "/v1/account").json()["api_base"], self.service.https_base)

    def test_the_key_never_reaches_the_log(self):
        self.service.add_rule(method="GET", path="/v1/urls", status=500, body="oops", times=1)
        self.api("POST", "/v1/urls/sync")
        self.api("GET", "/v1/urls")
        self.api("GET", "/v1/account")
        self.assertNotIn(KEY, self.host.log())


class PersistentUrls(AccountCase):
    def test_create_sync_and_release(self):
        r = self.api("POST", "/v1/urls", {"name": "api", "port": 3000, "via_proxy": True, "autostart": False})
        self.assertEqual(r.status, 201, r.body)
        tunnel = r.json()
        sent = self.service.requests()[0]
        self.assertEqual(sent["body"], '{"host_header":"%s.tunnel.bramblecot","name":"api","origin_port":%d}' % (
            tunnel["id"].replace("-", ""), self.host.http_port))
        self.assertEqual((tunnel["kind"], tunnel["url_id"] is not None), ("named", True))

        # Up to date: the pass only lists.
        self.service.clear_requests()
        self.assertEqual(self.api("POST", "/v1/urls/sync").json(), {"changed": 0})
        self.assertEqual(self.calls(), ["GET /v1/urls"])

        # Changed at the service: one re-pointing.
        with self.service.state.lock:
            for url in self.service.state.urls[KEY]:
                url["origin_port"] = 1
        self.service.clear_requests()
        self.assertEqual(self.api("POST", "/v1/urls/sync").json(), {"changed": 1})
        self.assertEqual(self.calls(), ["GET /v1/urls", "PATCH /v1/urls/" + tunnel["url_id"]])

        # Deleted elsewhere: the release still removes the tunnel.
        with self.service.state.lock:
            self.service.state.urls[KEY].clear()
        self.service.clear_requests()
        self.assertEqual(self.api("DELETE", "/v1/urls/" + tunnel["id"]).status, 200)
        self.assertEqual(self.calls(), ["DELETE /v1/urls/" + tunnel["url_id"]])
        ids = [t["config"]["id"] for t in self.api("GET", "/v1/tunnels").json()]
        self.assertNotIn(tunnel["id"], ids)


def bound_tunnel(name, port, url_id, via_proxy=False, autostart=False):
    """A named tunnel entry of config.json bound to the persistent URL `url_id`."""
    return {"id": str(uuid.uuid4()), "name": name, "port": port, "kind": "named", "token": "tok-" + url_id,
            "hostname": url_id + ".dev.bramblecot.test", "autostart": autostart, "via_proxy": via_proxy,
            "url_id": url_id}


def log_line(log, level, text):
    return any(level in line and text in line for line in log.splitlines())


def start_signed_in_host(test, tunnels, env):
    """A host started with `tunnels` in its configuration and KEY already stored as its account."""
    host = harness.Host(tunnels=tunnels, extra_env=env)
    test.addCleanup(host.cleanup)
    host.write_config()
    fd = os.open(os.path.join(host.data_dir, "account.json"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w") as f:
        json.dump({"api_key": KEY}, f)
    host.start(write_config=False)
    return host


class PersistentUrlPasses(unittest.TestCase):
    """The re-pointing passes a host runs on its own: at start and after each change of the proxy."""

    def start_host(self, service, tunnels):
        return start_signed_in_host(self, tunnels, {"SSL_CERT_FILE": service.ca_file,
                                                    "BRAMBLECOT_API": service.https_base})

    def test_the_start_up_pass_repoints_what_is_out_of_date_and_logs_it(self):
        with FakeOnlineService() as service:
            service.state.add_account(KEY)
            service.state.add_url(KEY, id="url_stale", origin_port=1)
            service.state.add_url(KEY, id="url_fine", origin_port=4001)
            host = self.start_host(service, [bound_tunnel("stale", 4000, "url_stale"),
                                             bound_tunnel("fine", 4001, "url_fine"),
                                             bound_tunnel("gone", 4002, "url_gone")])
            harness.wait_until(lambda: log_line(host.log(), "INFO", "1 persistent URL(s) re-pointed"),
                               "the start-up pass's line")
            seen = service.requests()
            self.assertEqual([r["method"] + " " + r["path"] for r in seen], ["GET /v1/urls", "PATCH /v1/urls/url_stale"])
            self.assertEqual(seen[1]["body"], '{"host_header":null,"origin_port":4000}')
            self.assertTrue(log_line(host.log(), "WARN", "persistent URL url_gone is gone from the account"), host.log())
            self.assertNotIn(KEY, host.log())
            self.assertEqual(host.stop(), 0)

    def test_a_change_of_the_proxy_re_points_urls_through_it(self):
        with FakeOnlineService() as service:
            service.state.add_account(KEY)
            service.state.add_url(KEY, id="url_proxy", origin_port=1)
            tunnel = bound_tunnel("api", 4000, "url_proxy", via_proxy=True)
            host_header = tunnel["id"].replace("-", "") + ".tunnel.bramblecot"
            host = self.start_host(service, [tunnel])
            host.wait_for_api()

            def patches():
                return [json.loads(r["body"]) for r in service.requests() if r["method"] == "PATCH"]

            # The start-up pass points the URL at the proxy; each pass after
            # a change of the proxy follows it.
            harness.wait_until(lambda: log_line(host.log(), "INFO", "1 persistent URL(s) re-pointed"),
                               "the start-up pass")
            self.assertEqual(patches(), [{"host_header": host_header, "origin_port": host.http_port}])
            settings = host.api("GET", "/v1/settings").json()
            new_port = harness.free_port()
            settings["http_port"] = new_port
            self.assertEqual(host.api("PUT", "/v1/settings", settings).status, 200)
            harness.wait_until(lambda: len(patches()) == 2, "a re-pointing to the new port")
            self.assertEqual(patches()[1], {"host_header": host_header, "origin_port": new_port})

            settings["proxy_enabled"] = False
            self.assertEqual(host.api("PUT", "/v1/settings", settings).status, 200)
            harness.wait_until(lambda: len(patches()) == 3, "a re-pointing to the tunnel's own port")
            self.assertEqual(patches()[2], {"host_header": None, "origin_port": 4000})
            self.assertEqual(host.stop(), 0)

    def test_a_stop_during_a_pass_and_a_call_in_flight_ends_the_host_cleanly(self):
        # The service holds the pass's re-pointing and an account call
        # unanswered; the host's exit joins its threads and drops both.
        with FakeOnlineService() as service:
            service.state.add_account(KEY)
            service.state.add_url(KEY, id="url_stale", origin_port=1)
            service.add_rule(method="PATCH", path="/v1/urls/", hold=True)
            service.add_rule(method="GET", path="/v1/me", hold=True)
            host = self.start_host(service, [bound_tunnel("stale", 4000, "url_stale")])
            host.wait_for_api()
            harness.wait_until(lambda: any(r["method"] == "PATCH" for r in service.requests()),
                               "the pass's re-pointing at the service")

            def account_call():
                try:
                    host.api("GET", "/v1/account")
                except Exception:  # the host goes away while it waits
                    pass

            caller = threading.Thread(target=account_call, daemon=True)
            caller.start()
            harness.wait_until(lambda: any(r["path"] == "/v1/me" for r in service.requests()),
                               "the account call at the service")
            self.assertEqual(host.stop(), 0)
            self.assertFalse(log_line(host.log(), "INFO", "persistent URL(s) re-pointed"), host.log())
            caller.join(10)

    def test_a_failed_start_up_pass_is_a_warning(self):
        with FakeOnlineService() as service:
            service.state.add_account(KEY)
            service.add_rule(method="GET", path="/v1/urls", status=503, body="")
            host = self.start_host(service, [bound_tunnel("stale", 4000, "url_stale")])
            harness.wait_until(lambda: log_line(host.log(), "WARN",
                                                "persistent URLs not synced: HTTP 503 Service Unavailable"),
                               "the start-up pass's warning")
            self.assertEqual(host.stop(), 0)


class BoundTunnelsRun(unittest.TestCase):
    """Tunnels bound to persistent URLs run through the fake tunnel client,
    with the public-address wait asking the fake resolver."""

    def setUp(self):
        folder = tempfile.mkdtemp(prefix="bc-bound-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.service = FakeOnlineService()
        self.addCleanup(self.service.close)
        self.resolver = FakeDoh(folder)
        self.addCleanup(self.resolver.close)
        self.client = harness.FakeCloudflared()
        self.addCleanup(self.client.close)
        self.echo = harness.EchoUpstream()
        self.addCleanup(self.echo.close)
        # One file of trusted roots for both test authorities.
        bundle = os.path.join(folder, "roots.pem")
        with open(bundle, "w") as out:
            for path in (self.service.ca_file, self.resolver.ca):
                with open(path) as f:
                    out.write(f.read())
        self.env = self.client.env()
        self.env.update({"SSL_CERT_FILE": bundle, "BRAMBLECOT_API": self.service.https_base,
                         "BRAMBLECOT_DOH_URL": self.resolver.url})
        self.service.state.add_account(KEY)

    def start_host(self, tunnels):
        host = start_signed_in_host(self, tunnels, self.env)
        host.wait_for_api()
        return host

    def status(self, host, tunnel_id):
        for view in host.api("GET", "/v1/tunnels").json():
            if view["config"]["id"] == tunnel_id:
                return view["status"]
        return None

    def wait_running(self, host, tunnel_id):
        harness.wait_until(lambda: (self.status(host, tunnel_id) or {}).get("state") == "running",
                           f"tunnel {tunnel_id} running")
        return self.status(host, tunnel_id)

    def test_a_bound_tunnel_marked_for_start_runs_when_the_host_starts(self):
        self.service.state.add_url(KEY, id="url_auto", origin_port=self.echo.port)
        tunnel = bound_tunnel("auto", self.echo.port, "url_auto", autostart=True)
        host = self.start_host([tunnel])
        run = self.client.wait_for_runs(1)[0]
        self.assertEqual(run["args"], ["tunnel", "--no-autoupdate", "run"])
        self.assertEqual(run["env"]["TUNNEL_TOKEN"], "tok-url_auto")
        status = self.wait_running(host, tunnel["id"])
        self.assertEqual(status["public_url"], "https://url_auto.dev.bramblecot.test")
        self.assertEqual(host.stop(), 0)
        self.assertTrue(harness.process_gone(run["pid"]))

    def test_create_start_and_release_a_persistent_url(self):
        host = self.start_host([])
        r = host.api("POST", "/v1/urls", {"name": "api", "port": self.echo.port, "via_proxy": True,
                                          "autostart": False})
        self.assertEqual(r.status, 201, r.body)
        tunnel = r.json()
        sent = json.loads(self.service.requests()[-1]["body"])
        self.assertEqual(host.api("POST", f"/v1/tunnels/{tunnel['id']}/start").status, 200)
        run = self.client.wait_for_runs(1)[0]
        self.assertEqual(run["env"]["TUNNEL_TOKEN"], tunnel["token"])
        status = self.wait_running(host, tunnel["id"])
        self.assertEqual(status["public_url"], "https://" + tunnel["hostname"])
        self.assertEqual(self.resolver.queries(tunnel["hostname"])[0]["name"], tunnel["hostname"])

        # What the service delivers for this URL (the origin it was sent)
        # reaches the local app through the proxy.
        reply = harness.request(sent["origin_port"], sent["host_header"], "/through/the/url")
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.json()["path"], "/through/the/url")

        # A refused release leaves it running; a release stops its client.
        self.service.add_rule(method="DELETE", path="/v1/urls/", status=500, body='{"error":"try later"}', times=1)
        r = host.api("DELETE", "/v1/urls/" + tunnel["id"])
        self.assertEqual((r.status, r.json()), (400, {"error": "try later"}))
        self.assertEqual(self.status(host, tunnel["id"])["state"], "running")
        self.assertEqual(host.api("DELETE", "/v1/urls/" + tunnel["id"]).status, 200)
        self.assertEqual([r["method"] + " " + r["path"] for r in self.service.requests()][-2:],
                         ["DELETE /v1/urls/" + tunnel["url_id"]] * 2)
        harness.wait_until(lambda: harness.process_gone(run["pid"]), "the client to end")
        self.assertIsNone(self.status(host, tunnel["id"]))
        self.assertEqual(host.stop(), 0)


class Snapshots(AccountCase):
    def test_share_what_the_proxy_recorded(self):
        # A path whose answer does not echo the request's headers.
        r = harness.request(self.host.http_port, "shop.test", "/download?bytes=64",
                            headers=[("Authorization", "Bearer s3cret")])
        self.assertEqual(r.status, 200)
        r = self.api("POST", "/v1/snapshots", {"title": "  cart  "})
        self.assertEqual(r.status, 201, r.body)
        ref = r.json()
        self.assertEqual((ref["title"], ref["requests"]), ("cart", 1))
        body = self.service.requests()[0]["body"]
        doc = json.loads(body)
        self.assertEqual(list(doc), sorted(doc))
        exchange = doc["requests"][0]
        self.assertEqual(list(exchange), sorted(exchange))
        self.assertIn(["Authorization", MASK], exchange["request_headers"])
        self.assertNotIn("s3cret", body)

        self.assertEqual([s["id"] for s in self.api("GET", "/v1/snapshots").json()], [ref["id"]])
        self.assertEqual(self.api("DELETE", "/v1/snapshots/" + ref["id"]).status, 200)
        self.assertEqual(self.api("GET", "/v1/snapshots").json(), [])


if __name__ == "__main__":
    unittest.main()
