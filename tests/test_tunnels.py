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

    def test_sigterm_and_sigint_stop_every_client_and_leave_no_zombie(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name), FakeCloudflared() as fake:
                host = self.start_host(fake, [quick_tunnel("a", 4000, autostart=True),
                                              quick_tunnel("b", 4001, autostart=True),
                                              quick_tunnel("manual", 4002)])
                runs = fake.wait_for_runs(2)
                self.assertEqual(host.stop(sig), 0)
                self.assertEqual(len(fake.runs()), 2)  # the one not marked was never started
                for run in runs:
                    self.assertTrue(process_gone(run["pid"]), f"client {run['pid']} outlived the host")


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


if __name__ == "__main__":
    unittest.main()
