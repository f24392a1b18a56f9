"""Tunnel clients and the host's life: the headless host starts its tunnels
marked for automatic start with the fake client (found on PATH), hands each
nothing but /dev/null and two pipes, and takes every client with it when it
ends, however it ends."""

import os
import shutil
import signal
import sys
import tempfile
import unittest

import harness
from harness import FakeCloudflared, Host, process_ended, process_gone, quick_tunnel, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakes"))
from fake_doh import FakeDoh  # noqa: E402


class TunnelClientsEndWithTheHost(unittest.TestCase):
    def start_host(self, fake, tunnels):
        host = Host(tunnels=tunnels, extra_env=fake.env())
        self.addCleanup(host.cleanup)
        host.start()
        return host

    def test_a_client_holds_only_its_three_standard_streams(self):
        with FakeCloudflared() as fake:
            host = self.start_host(fake, [quick_tunnel("web", 4000, autostart=True)])
            run = fake.wait_for_runs(1)[0]
            pid = run["pid"]
            fds = sorted(int(fd) for fd in os.listdir(f"/proc/{pid}/fd"))
            self.assertEqual(fds, [0, 1, 2], "the client inherited more than its standard streams")
            self.assertEqual(os.readlink(f"/proc/{pid}/fd/0"), "/dev/null")
            for fd in (1, 2):
                self.assertTrue(os.readlink(f"/proc/{pid}/fd/{fd}").startswith("pipe:"))
            # Its own process group, started from an argument list.
            self.assertEqual(run["pgid"], pid)
            self.assertEqual(run["args"][:3], ["tunnel", "--no-autoupdate", "--url"])
            self.assertEqual(run["args"][3], f"http://127.0.0.1:{host.http_port}")
            self.assertEqual(host.stop(), 0)

    def test_sigkill_of_the_host_takes_its_clients(self):
        with FakeCloudflared() as fake:
            host = self.start_host(fake, [quick_tunnel("a", 4000, autostart=True),
                                          quick_tunnel("b", 4001, autostart=True, via_proxy=False)])
            runs = fake.wait_for_runs(2)
            host.proc.kill()
            host.proc.wait(10)
            # Nobody is left to reap them, so they may linger as zombies of
            # their new parent for a moment.
            for run in runs:
                wait_until(lambda: process_ended(run["pid"]), f"client {run['pid']} to end with the host", timeout=1)

    def test_sigterm_sigint_and_the_shutdown_request_stop_every_client_and_leave_no_zombie(self):
        for how in (signal.SIGTERM, signal.SIGINT, "shutdown"):
            with self.subTest(how=str(how)), FakeCloudflared() as fake:
                host = self.start_host(fake, [quick_tunnel("a", 4000, autostart=True),
                                              quick_tunnel("b", 4001, autostart=True),
                                              quick_tunnel("manual", 4002)])
                runs = fake.wait_for_runs(2)
                # Started to the end (a stop during the start ends the host
                # without its exit sequence).
                host.wait_for_api()
                if how == "shutdown":
                    self.assertEqual(host.api("POST", "/v1/shutdown").status, 200)
                    self.assertEqual(host.proc.wait(harness.STOP_TIMEOUT), 0, host.log())
                else:
                    self.assertEqual(host.stop(how), 0)
                self.assertEqual(len(fake.runs()), 2)  # the one not marked was never started
                for run in runs:
                    self.assertTrue(process_gone(run["pid"]), f"client {run['pid']} outlived the host")


class TunnelClientsEndWithTheDesktop(unittest.TestCase):
    def test_the_exit_sequence_kills_and_reaps_every_client(self):
        for sig in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name), FakeCloudflared() as fake, \
                    harness.Desktop(tunnels=[quick_tunnel("a", 4000, autostart=True),
                                             quick_tunnel("b", 4001, autostart=True, via_proxy=False)],
                                    extra_env=fake.env()) as app:
                app.start()
                runs = fake.wait_for_runs(2)
                self.assertEqual(app.stop(sig), 0, app.log())
                for run in runs:
                    self.assertTrue(process_gone(run["pid"]), f"client {run['pid']} outlived the desktop program")


class PublicAddressWait(unittest.TestCase):
    def test_the_host_asks_the_configured_resolver_about_the_quick_address(self):
        # The quick-tunnel domain and the resolver come from the environment;
        # the resolver's test authority is trusted through SSL_CERT_FILE.
        folder = tempfile.mkdtemp(prefix="bc-doh-")
        self.addCleanup(shutil.rmtree, folder, True)
        with FakeDoh(folder) as resolver, FakeCloudflared() as fake:
            env = fake.env()
            env.update({"BRAMBLECOT_DOH_URL": resolver.url, "SSL_CERT_FILE": resolver.ca,
                        "BRAMBLECOT_QUICK_TUNNEL_DOMAIN": "tunnels.test"})
            host = Host(tunnels=[quick_tunnel("web", 4000, autostart=True)], extra_env=env)
            self.addCleanup(host.cleanup)
            host.start()
            run = fake.wait_for_runs(1)[0]
            name = f"fake-{run['pid']}.tunnels.test"
            wait_until(lambda: resolver.queries(name), f"a query for {name}")
            self.assertEqual(resolver.queries(name)[0],
                             {"path": "/dns-query", "name": name, "type": "A", "accept": "application/dns-json"})
            self.assertEqual(host.stop(), 0)


class TunnelsThroughTheLocalApi(harness.HostTestCase, unittest.TestCase):
    """A host with the fake client on PATH (each client serving its loopback
    edge) and the fake resolver, driven through its local API."""

    @classmethod
    def setUpClass(cls):
        folder = tempfile.mkdtemp(prefix="bc-doh-")
        cls.addClassCleanup(shutil.rmtree, folder, True)
        cls.resolver = cls.closing(FakeDoh(folder))
        cls.fake = cls.closing(FakeCloudflared(edge=True))
        cls.echo = cls.closing(harness.EchoUpstream())
        env = cls.fake.env()
        env.update({"BRAMBLECOT_DOH_URL": cls.resolver.url, "SSL_CERT_FILE": cls.resolver.ca})
        cls.start_host(extra_env=env)
        cls.host.wait_for_api()

    def api(self, *args, **kwargs):
        return self.host.api(*args, **kwargs)

    def tunnel(self, tunnel_id):
        for view in self.api("GET", "/v1/tunnels").json():
            if view["config"]["id"] == tunnel_id:
                return view["status"]
        raise AssertionError(f"no tunnel {tunnel_id}")

    def wait_for_state(self, tunnel_id, state):
        wait_until(lambda: self.tunnel(tunnel_id)["state"] == state, f"tunnel state {state}")
        return self.tunnel(tunnel_id)

    def test_client_path_and_version(self):
        self.assertEqual(self.api("GET", "/v1/cloudflared").json(),
                         {"path": os.path.join(self.fake.bin_dir, "cloudflared"),
                          "version": "cloudflared version 2024.5.0 (built 2024-05-01)"})

    def test_quick_tunnel_start_public_traffic_and_stop(self):
        r = self.api("POST", "/v1/tunnels", {"kind": "quick", "name": "shop", "port": self.echo.port})
        self.assertEqual(r.status, 201, r.body)
        tunnel_id = r.json()["id"]
        before = len(self.fake.runs())
        self.assertEqual(self.api("POST", f"/v1/tunnels/{tunnel_id}/start").status, 200)
        run = self.fake.wait_for_runs(before + 1)[-1]
        status = self.wait_for_state(tunnel_id, "running")
        name = f"fake-{run['pid']}.trycloudflare.com"
        self.assertEqual(status["public_url"], "https://" + name)
        self.assertEqual(status["pid"], run["pid"])
        self.assertEqual(status["restarts"], 0)
        self.assertEqual(status["logs"][0], f"starting cloudflared for http://127.0.0.1:{self.host.http_port}")
        self.assertEqual(run["args"], ["tunnel", "--no-autoupdate", "--url", f"http://127.0.0.1:{self.host.http_port}",
                                       "--http-host-header", tunnel_id.replace("-", "") + ".tunnel.bramblecot"])
        self.assertEqual(len(self.resolver.queries(name)), 1)
        # Starting it again is refused while it runs.
        r = self.api("POST", f"/v1/tunnels/{tunnel_id}/start")
        self.assertEqual((r.status, r.json()), (400, {"error": "tunnel `shop` is already running"}))

        # A visitor at the edge reaches the app through the proxy; the
        # exchange is recorded as public, from the visitor's address.
        reply = harness.request(run["edge_port"], name, "/through/the/edge?q=1")
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.json()["path"], "/through/the/edge?q=1")
        def recorded():
            return [s for s in self.api("GET", "/v1/requests/summary").json() if s["path"] == "/through/the/edge?q=1"]
        wait_until(recorded, "the exchange in the inspector")
        summary = recorded()[0]
        self.assertTrue(summary["public"])
        self.assertEqual((summary["endpoint"], summary["client_ip"]), ("shop", "203.0.113.50"))

        self.assertEqual(self.api("POST", f"/v1/tunnels/{tunnel_id}/stop").status, 200)
        status = self.wait_for_state(tunnel_id, "stopped")
        self.assertEqual((status["pid"], status["public_url"], status["logs"][-1]), (None, None, "cloudflared stopped"))
        self.assertTrue(process_gone(run["pid"]))

    def test_named_tunnel_token_stays_off_the_command_line(self):
        token = "ok.eyJhIjoiZmFrZSJ9-secret"
        r = self.api("POST", "/v1/tunnels", {"kind": "named", "name": "named", "port": self.echo.port,
                                             "token": token, "hostname": "named.example.com"})
        self.assertEqual(r.status, 201, r.body)
        tunnel_id = r.json()["id"]
        before = len(self.fake.runs())
        self.assertEqual(self.api("POST", f"/v1/tunnels/{tunnel_id}/start").status, 200)
        run = self.fake.wait_for_runs(before + 1)[-1]
        self.assertEqual(self.wait_for_state(tunnel_id, "running")["public_url"], "https://named.example.com")
        self.assertEqual(run["env"]["TUNNEL_TOKEN"], token)
        with open(f"/proc/{run['pid']}/cmdline", "rb") as f:
            cmdline = f.read()
        self.assertEqual(cmdline.split(b"\0")[1:], [b"tunnel", b"--no-autoupdate", b"run", b""])
        self.assertNotIn(b"secret", cmdline)
        self.assertEqual(self.api("POST", f"/v1/tunnels/{tunnel_id}/stop").status, 200)
        self.wait_for_state(tunnel_id, "stopped")

    def test_a_refused_token_ends_in_error_without_restarts(self):
        r = self.api("POST", "/v1/tunnels", {"kind": "named", "name": "refused", "port": self.echo.port,
                                             "token": "invalid-token", "hostname": "refused.example.com"})
        tunnel_id = r.json()["id"]
        before = len(self.fake.runs())
        self.assertEqual(self.api("POST", f"/v1/tunnels/{tunnel_id}/start").status, 200)
        status = self.wait_for_state(tunnel_id, "error")
        self.assertEqual(status["message"], "2024-05-01T10:00:00Z ERR Provided Tunnel Token Is Not Valid.")
        self.assertEqual(status["logs"][-1], "cloudflared cannot start with this configuration; not retrying")
        self.assertEqual(len(self.fake.runs()), before + 1)


if __name__ == "__main__":
    unittest.main()
