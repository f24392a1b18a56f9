"""The desktop program without a window: started behind its test bridge on
a temporary data directory, driven through the same page-call path the
window uses, against its real in-process core."""

import base64
import fcntl
import http.client
import json
import os
import re
import signal
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from harness import (DESKTOP, Desktop, EchoUpstream, FakeCloudflared, Host, curl_at, ended_pid, free_port,
                     process_ended, process_gone, quick_tunnel, wait_until)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakes"))
from fake_doh import FakeDoh  # noqa: E402
from fake_update_server import FakeUpdateServer  # noqa: E402

LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [\w:]+: ")


class BridgeAndCommands(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.upstream = EchoUpstream()
        cls.addClassCleanup(cls.upstream.close)
        cls.app = Desktop()
        cls.addClassCleanup(cls.app.cleanup)
        try:
            cls.app.start()
        except BaseException:
            print(cls.app.log())
            raise

    def run(self, result=None):
        before = len(result.failures) + len(result.errors) if result else 0
        out = super().run(result)
        if result and len(result.failures) + len(result.errors) > before:
            print("---- desktop log ----\n" + self.app.log())
        return out

    def test_bridge_checks_host_and_token(self):
        app = self.app
        cases = [
            # (headers, path, method, expected status)
            ({"Host": f"localhost:{app.port}"}, "/invoke", "POST", 403),
            ({"Host": f"127.0.0.1:{app.port + 1}"}, "/index.html", "GET", 403),
            ({"Host": "127.0.0.1"}, "/shell-calls", "GET", 403),
            ({"Authorization": "Bearer " + "0" * 64}, "/invoke", "POST", 401),
            ({"Authorization": "Bearer"}, "/shell-calls", "GET", 401),
            ({"Authorization": app.token}, "/events", "GET", 401),
        ]
        for headers, path, method, status in cases:
            with self.subTest(headers=headers, path=path):
                r = app.http(method, path, body=json.dumps({"cmd": "list_domains"}), headers=headers)
                self.assertEqual(r.status, status)
                if status == 401:
                    self.assertEqual(r.json(), {"error": "unauthorized"})
                self.assertIsNone(r.header("Access-Control-Allow-Origin"))

    def test_page_files_with_their_policy(self):
        for path in ["/", "/index.html"]:
            r = self.app.http("GET", path, headers={"Authorization": ""})
            self.assertEqual(r.status, 200)
            self.assertEqual(r.header("Content-Type"), "text/html; charset=utf-8")
            self.assertIn("default-src 'none'", r.header("Content-Security-Policy"))
            self.assertIn(b"<title>Bramblecot</title>", r.body)
            self.assertIsNone(r.header("Access-Control-Allow-Origin"))
        self.assertEqual(self.app.http("GET", "/missing.js").status, 404)

    def test_commands_through_the_bridge(self):
        app = self.app
        self.assertEqual(app.invoke("list_domains"), {"ok": True, "value": []})
        self.assertEqual(app.invoke("app_mode"), {"ok": True, "value": "app"})
        self.assertEqual(app.invoke("List_domains"), {"ok": False, "error": "Command List_domains not found"})
        self.assertEqual(app.error("update_settings"),
                         "invalid args `settings` for command `update_settings`: command update_settings missing "
                         "required key settings")
        self.assertEqual(app.error("remove_domain", {"id": "nope"}),
                         "invalid args `id` for command `remove_domain`: UUID parsing failed: invalid character: "
                         "expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `n` at 1")

    def test_a_new_domain_is_served_and_announced(self):
        app = self.app
        events = app.events()
        self.addCleanup(events.close)
        domain = app.value("add_domain", {"host": "shop.test", "target": f"127.0.0.1:{self.upstream.port}"})
        self.assertEqual(domain["host"], "shop.test")
        self.assertEqual(domain["port"], self.upstream.port)
        events.next(where=lambda e: e == {"type": "domains_changed"})
        listed = app.value("list_domains")
        self.assertEqual([d["id"] for d in listed], [domain["id"]])
        r = curl_at(app.http_port, "shop.test", "/hello", "-i")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"200", r.stdout.split(b"\r\n")[0])
        # The exchange was recorded, and its id reached the page.
        captured = events.next(where=lambda e: e["type"] == "request_captured")
        summaries = app.value("list_request_summaries")
        self.assertEqual(summaries[0]["id"], captured["id"])
        self.assertEqual(summaries[0]["path"], "/hello")
        app.value("remove_domain", {"id": domain["id"]})

    def test_shell_calls_are_recorded_not_performed(self):
        app = self.app
        before = len(app.shell_calls())
        self.assertIsNone(app.value("shell:clipboard.write_text", {"text": "curl http://shop.test/"}))
        self.assertIsNone(app.value("shell:opener.open_url", {"url": "https://example.com/"}))
        self.assertEqual(app.error("shell:opener.open_url", {"url": "file:///etc/passwd"}),
                         "not allowed to open `file:///etc/passwd`")
        self.assertEqual(app.error("shell:clipboard.read_text"),
                         "shell operation shell:clipboard.read_text is not allowed")
        self.assertEqual(app.value("shell:app.version"), "0.1.1")
        calls = app.shell_calls()[before:]
        self.assertEqual(calls, [
            {"cmd": "shell:clipboard.write_text", "args": {"text": "curl http://shop.test/"}},
            {"cmd": "shell:opener.open_url", "args": {"url": "https://example.com/"}},
            {"cmd": "shell:opener.open_url", "args": {"url": "file:///etc/passwd"}},
            {"cmd": "shell:app.version", "args": {}},
        ])

    def test_autostart_entry(self):
        app = self.app
        entry = os.path.join(app.root, "config", "autostart", "bramblecot.desktop")
        self.assertFalse(app.value("get_autostart"))
        self.assertIsNone(app.value("set_autostart", {"enabled": True}))
        self.assertTrue(app.value("get_autostart"))
        with open(entry) as f:
            text = f.read()
        self.assertIn("\nExec=" + os.path.realpath(DESKTOP) + "\n", text)
        with open(entry, "a") as f:
            f.write("Hidden=true\n")
        self.assertFalse(app.value("get_autostart"))
        self.assertIsNone(app.value("set_autostart", {"enabled": False}))
        self.assertFalse(os.path.exists(entry))
        self.assertFalse(app.value("get_autostart"))


def bridge_port(app):
    """The port the bridge file names now, or None while there is none."""
    try:
        with open(app.bridge_file) as f:
            return json.load(f)["port"]
    except (OSError, ValueError, KeyError):
        return None


def api_request(info, method, path, token=None):
    """One request to the local API that `info` (daemon.json) names."""
    conn = http.client.HTTPConnection("127.0.0.1", info["port"], timeout=30)
    try:
        headers = {"Authorization": "Bearer " + (token or info["token"])}
        conn.request(method, path, headers=headers)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


class LocalApi(unittest.TestCase):
    def daemon_file(self, app):
        return os.path.join(app.data_dir, "daemon.json")

    def wait_for_daemon_file(self, app):
        wait_until(lambda: os.path.exists(self.daemon_file(app)), "daemon.json", 30)
        with open(self.daemon_file(app)) as f:
            return f.read()

    def test_published_while_running_and_removed_at_exit(self):
        for sig in [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]:
            with self.subTest(signal=sig), Desktop() as app:
                app.start()
                text = self.wait_for_daemon_file(app)
                info = json.loads(text)
                self.assertEqual(list(info), ["port", "token", "pid", "version", "started_at", "host"])
                self.assertEqual(text, json.dumps(info, indent=2))
                self.assertRegex(info["token"], r"^[0-9a-f]{64}$")
                self.assertEqual(info["pid"], app.proc.pid)
                self.assertEqual(info["version"], "0.1.1")
                self.assertEqual(info["host"], "app")
                self.assertRegex(info["started_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?Z$")
                self.assertEqual(os.stat(self.daemon_file(app)).st_mode & 0o777, 0o600)
                self.assertEqual(app.value("daemon_info"), info)
                self.assertIn(f"INFO bramblecot_core::api: local API on 127.0.0.1:{info['port']}", app.log())
                self.assertEqual(api_request(info, "GET", "/v1/ping")[0], 200)
                self.assertEqual(api_request(info, "GET", "/v1/domains")[0], 200)
                self.assertEqual(api_request(info, "GET", "/v1/domains", token="0" * 64)[0], 401)
                self.assertEqual(app.stop(sig), 0)
                self.assertFalse(os.path.exists(self.daemon_file(app)))
                with self.assertRaises(OSError):
                    api_request(info, "GET", "/v1/ping")

    def test_shutdown_through_the_api_exits_with_code_0(self):
        with Desktop() as app:
            app.start()
            info = json.loads(self.wait_for_daemon_file(app))
            status, _ = api_request(info, "POST", "/v1/shutdown")
            self.assertLess(status, 300)
            self.assertEqual(app.proc.wait(30), 0)
            app.proc = None
            self.assertFalse(os.path.exists(self.daemon_file(app)))

    def test_daemon_file_that_cannot_be_written(self):
        with Desktop() as app:
            app.write_config()
            # A folder in the file's place: the rename over it fails.
            os.makedirs(os.path.join(self.daemon_file(app), "x"))
            app.start(write_config=False)
            wait_until(lambda: "local API not started" in app.log(), "the warning", 30)
            self.assertRegex(app.log(), r" WARN bramblecot_desktop_lib: local API not started: cannot write " +
                             re.escape(self.daemon_file(app)) + ": ")
            self.assertIsNone(app.value("daemon_info"))
            self.assertEqual(app.value("app_mode"), "app")
            self.assertEqual(app.stop(signal.SIGTERM), 0)


def claimed_by(host):
    """The pid written in the data folder's lock file, or None."""
    try:
        with open(os.path.join(host.data_dir, "bramblecot.lock")) as f:
            return int(f.read().strip() or 0) or None
    except (OSError, ValueError):
        return None


def published_port(daemon):
    """The port of the local API that `daemon` publishes, once its
    daemon.json is there."""
    daemon_file = os.path.join(daemon.data_dir, "daemon.json")
    wait_until(lambda: os.path.exists(daemon_file), "the daemon's daemon.json", 30)
    with open(daemon_file) as f:
        return json.load(f)["port"]


class DaemonClientMode(unittest.TestCase):
    def test_a_running_daemon_serves_every_command_and_outlives_the_program(self):
        with Host() as daemon:
            daemon.start()
            daemon_file = os.path.join(daemon.data_dir, "daemon.json")
            wait_until(lambda: os.path.exists(daemon_file), "the daemon's daemon.json", 30)
            with open(daemon_file) as f:
                published = f.read()
            info = json.loads(published)
            self.assertEqual(info["host"], "daemon")
            with Desktop(root=daemon.root) as app:
                app.start(write_config=False, wait_proxy=False)
                self.assertEqual(app.value("app_mode"), "daemon")
                self.assertEqual(app.value("daemon_info"), info)
                self.assertIn(f"INFO bramblecot_desktop_lib: connecting to the daemon started by `daemon` "
                              f"(pid {daemon.proc.pid})", app.log())
                # The daemon's proxy serves what the program adds.
                self.assertNotIn("proxy: http=", app.log())
                events = app.events()
                self.addCleanup(events.close)
                domain = app.value("add_domain", {"host": "via-daemon.test", "target": "3000"})
                events.next(where=lambda e: e == {"type": "domains_changed"})
                status, body = api_request(info, "GET", "/v1/domains")
                self.assertEqual([d["id"] for d in json.loads(body)], [domain["id"]])
                self.assertIsNone(app.value("get_request", {"id": 999}))
                self.assertEqual(app.stop(signal.SIGTERM), 0)
            # Nothing of the daemon stopped.
            with open(daemon_file) as f:
                self.assertEqual(f.read(), published)
            self.assertEqual(api_request(info, "GET", "/v1/ping")[0], 200)
            self.assertIsNone(daemon.proc.poll())
            self.assertEqual(daemon.stop(), 0)

    def test_a_program_started_while_the_daemon_starts_waits_to_join_it_or_says_why_not(self):
        # Also where the lock file still names a process that has ended, as
        # it does from the moment a holder takes the lock until it writes its
        # own id: the program names and joins the process that holds the
        # lock, whatever the file says.
        for file_names_the_holder in (True, False):
            with self.subTest(file_names_the_holder=file_names_the_holder):
                self.wait_to_join_a_starting_daemon(file_names_the_holder)

    def wait_to_join_a_starting_daemon(self, file_names_the_holder):
        with Host() as daemon:
            daemon.write_config()
            # The authority's folder lock, held here, keeps the daemon inside
            # its start: it holds the data folder but has no local API yet.
            os.makedirs(daemon.ca_dir, mode=0o700)
            held = open(os.path.join(daemon.ca_dir, "bramblecot-ca.lock"), "w")
            self.addCleanup(held.close)
            fcntl.flock(held, fcntl.LOCK_EX)
            daemon.spawn(write_config=False)
            wait_until(lambda: claimed_by(daemon) == daemon.proc.pid, "the daemon's claim", 30)
            if not file_names_the_holder:
                with open(os.path.join(daemon.data_dir, "bramblecot.lock"), "w") as f:
                    f.write(f"{ended_pid()}\n")

            with Desktop(root=daemon.root) as app:
                r = subprocess.run([DESKTOP], env=app.env(), capture_output=True, timeout=60)
                self.assertEqual(r.returncode, 1, r)
                self.assertEqual(r.stderr.decode(),
                                 f"Bramblecot failed to start: Bramblecot (pid {daemon.proc.pid}) already runs on "
                                 f"{daemon.data_dir}, but its local API does not answer\n")
                self.assertFalse(os.path.exists(app.bridge_file))

                # Let go while a program waits: it joins the daemon once the
                # daemon has published its local API.
                app.spawn(write_config=False)
                time.sleep(1)
                self.assertIsNone(app.proc.poll(), app.log())
                held.close()
                app.wait_for_bridge()
                self.assertEqual(app.value("app_mode"), "daemon")
                self.assertEqual(app.value("daemon_info")["pid"], daemon.proc.pid)
                self.assertEqual(app.stop(signal.SIGTERM), 0)
            daemon.wait_for_api()
            self.assertEqual(daemon.api("GET", "/v1/ping").status, 200)
            self.assertEqual(daemon.stop(), 0)

    def test_exiting_leaves_the_daemons_tunnels_running(self):
        with FakeCloudflared() as fake, Host(tunnels=[quick_tunnel("kept", 4000, autostart=True)],
                                             extra_env=fake.env()) as daemon:
            daemon.start()
            run = fake.wait_for_runs(1)[0]
            daemon_file = os.path.join(daemon.data_dir, "daemon.json")
            wait_until(lambda: os.path.exists(daemon_file), "the daemon's daemon.json", 30)
            with Desktop(root=daemon.root) as app:
                app.start(write_config=False, wait_proxy=False)
                self.assertEqual(app.value("app_mode"), "daemon")
                views = app.value("list_tunnels")
                self.assertEqual([(v["config"]["name"], v["status"]["pid"]) for v in views], [("kept", run["pid"])])
                self.assertEqual(app.stop(signal.SIGINT), 0)
            self.assertFalse(process_ended(run["pid"]), "the daemon's tunnel client ended with the program")
            self.assertTrue(os.path.exists(daemon_file))
            self.assertEqual(daemon.stop(), 0)
            self.assertTrue(process_gone(run["pid"]))

    def test_a_daemon_that_stops_ends_the_events_and_commands_fail_with_its_text(self):
        with Host() as daemon:
            daemon.start()
            port = published_port(daemon)
            daemon_file = os.path.join(daemon.data_dir, "daemon.json")
            with Desktop(root=daemon.root) as app:
                app.start(write_config=False, wait_proxy=False)
                self.assertEqual(app.value("list_domains"), [])
                self.assertEqual(daemon.stop(), 0)
                wait_until(lambda: "WARN bramblecot_desktop_lib: core event stream ended" in app.log(),
                           "the end of the event stream", 30)
                error = app.error("list_domains")
                self.assertTrue(error.startswith(f"cannot reach the Bramblecot daemon on port {port}"), error)
                # The program stays a client: no core of its own, no daemon.json.
                self.assertEqual(app.value("app_mode"), "daemon")
                self.assertFalse(os.path.exists(daemon_file))
                # It goes on subscribing, quietly: one warning for the burst,
                # and the tries end with the program.
                self.assertEqual(app.log().count("core event stream ended"), 1)
                self.assertNotIn("cannot subscribe to core events", app.log())
                self.assertEqual(app.stop(signal.SIGTERM), 0)

    def test_an_event_stream_that_breaks_is_opened_again_and_the_page_hears_what_follows(self):
        with Host() as daemon:
            daemon.start()
            port = published_port(daemon)
            with Desktop(root=daemon.root) as app:
                app.start(write_config=False, wait_proxy=False)
                events = app.events()
                self.addCleanup(events.close)
                app.value("add_domain", {"host": "before.test", "target": "3000"})
                events.next(where=lambda e: e == {"type": "domains_changed"})
                # The program's connections to the daemon's API break under
                # it, as a network fault would break them, its event stream's
                # among them; the daemon runs on.
                subprocess.run(["ss", "-K", "dst", "127.0.0.1", "dport", "=", str(port)], check=True,
                               capture_output=True)
                wait_until(lambda: "WARN bramblecot_desktop_lib: core event stream ended" in app.log(),
                           "the end of the event stream", 30)
                # The new stream opens: what changed meanwhile is not told
                # again, so the page hears that everything it shows changed
                # and reads it again.
                for gap in ({"type": "domains_changed"}, {"type": "proxy_changed"},
                            {"type": "request_captured", "id": 0}):
                    events.next(where=lambda e, gap=gap: e == gap, timeout=60)
                # And what follows is heard as it happens.
                app.value("add_domain", {"host": "after.test", "target": "3000"})
                events.next(where=lambda e: e == {"type": "domains_changed"}, timeout=30)
                self.assertEqual(app.log().count("WARN bramblecot_desktop_lib:"), 1, app.log())
                self.assertEqual(app.value("app_mode"), "daemon")
                self.assertEqual(app.stop(signal.SIGTERM), 0)
            self.assertIsNone(daemon.proc.poll())
            self.assertEqual(daemon.stop(), 0)

    def test_a_stale_daemon_file_is_removed_and_the_core_runs_here(self):
        with Desktop() as app:
            app.write_config()
            stale = {"port": free_port(), "token": "ab" * 32, "pid": 999999, "version": "0.1.1",
                     "started_at": "2026-01-01T00:00:00Z", "host": "daemon"}
            daemon_file = os.path.join(app.data_dir, "daemon.json")
            with open(daemon_file, "w") as f:
                json.dump(stale, f, indent=2)
            app.start(write_config=False)
            self.assertEqual(app.value("app_mode"), "app")
            self.assertNotIn("connecting to the daemon", app.log())
            # The file now describes this program's own local API.
            def own_file():
                try:
                    with open(daemon_file) as f:
                        return json.load(f)["pid"] == app.proc.pid
                except (OSError, ValueError):
                    return False
            wait_until(own_file, "this program's daemon.json", 30)
            self.assertEqual(app.stop(signal.SIGTERM), 0)
            self.assertFalse(os.path.exists(daemon_file))


class Tunnels(unittest.TestCase):
    """The program with the fake tunnel client on PATH."""

    def test_each_way_out_removes_daemon_json_and_ends_the_tunnel_clients(self):
        def page_exit(app):
            # The page's exit never answers: send it and wait for the end.
            conn = http.client.HTTPConnection("127.0.0.1", app.port, timeout=30)
            self.addCleanup(conn.close)
            conn.request("POST", "/invoke", json.dumps({"cmd": "shell:process.exit", "args": {"code": 0}}),
                         {"Authorization": "Bearer " + app.token})
            code = app.proc.wait(30)
            app.proc = None
            return code

        def api_shutdown(app):
            with open(os.path.join(app.data_dir, "daemon.json")) as f:
                info = json.load(f)
            self.assertLess(api_request(info, "POST", "/v1/shutdown")[0], 300)
            code = app.proc.wait(30)
            app.proc = None
            return code

        # SIGTERM and SIGHUP are in the tunnel tests.
        ways = [("SIGINT", lambda app: app.stop(signal.SIGINT)), ("page exit", page_exit),
                ("shutdown request", api_shutdown)]
        for name, stop in ways:
            with self.subTest(way=name), FakeCloudflared() as fake:
                tunnels = [quick_tunnel("a", 4000, autostart=True), quick_tunnel("b", 4001, autostart=True),
                           quick_tunnel("manual", 4002)]
                with Desktop(tunnels=tunnels, extra_env=fake.env()) as app:
                    app.start()
                    runs = fake.wait_for_runs(2)
                    daemon_file = os.path.join(app.data_dir, "daemon.json")
                    wait_until(lambda: os.path.exists(daemon_file), "daemon.json", 30)
                    for run in runs:
                        self.assertEqual(run["pgid"], run["pid"])
                    self.assertEqual(stop(app), 0)
                    self.assertFalse(os.path.exists(daemon_file))
                    # Only the two marked for automatic start ever ran, and
                    # each went with the program, reaped (no zombie left).
                    self.assertEqual(len(fake.runs()), 2)
                    for run in runs:
                        self.assertTrue(process_gone(run["pid"]), f"client {run['pid']} outlived the program")

    def test_a_restart_ends_the_old_clients_before_the_new_run_starts_its_own(self):
        with FakeCloudflared() as fake, Desktop(tunnels=[quick_tunnel("a", 4000, autostart=True)],
                                                extra_env=fake.env()) as app:
            app.start()
            first = fake.wait_for_runs(1)[0]
            first_port = app.port
            conn = http.client.HTTPConnection("127.0.0.1", app.port, timeout=30)
            self.addCleanup(conn.close)
            conn.request("POST", "/invoke", json.dumps({"cmd": "restart_app", "args": {}}),
                         {"Authorization": "Bearer " + app.token})
            second = fake.wait_for_runs(2)[-1]
            self.assertTrue(process_gone(first["pid"]), "the first run's client outlived the restart")
            self.assertNotEqual(second["pid"], first["pid"])
            wait_until(lambda: bridge_port(app) not in (None, first_port), "the restarted bridge", 30)
            app.wait_for_bridge()
            self.assertEqual(app.stop(signal.SIGINT), 0)
            self.assertTrue(process_gone(second["pid"]))

    def test_commands_drive_a_quick_tunnel_and_the_page_hears_of_it(self):
        folder = tempfile.mkdtemp(prefix="bc-doh-")
        self.addCleanup(shutil.rmtree, folder, True)
        with FakeDoh(folder) as resolver, FakeCloudflared(edge=True) as fake, EchoUpstream() as echo:
            env = fake.env()
            env.update({"BRAMBLECOT_DOH_URL": resolver.url, "SSL_CERT_FILE": resolver.ca})
            with Desktop(extra_env=env) as app:
                app.start()
                events = app.events()
                self.addCleanup(events.close)
                self.assertEqual(app.value("cloudflared_info"),
                                 {"path": os.path.join(fake.bin_dir, "cloudflared"),
                                  "version": "cloudflared version 2024.5.0 (built 2024-05-01)"})
                config = app.value("add_tunnel", {"name": " shop ", "port": echo.port, "kind": {"kind": "quick"},
                                                  "autostart": False})
                self.assertEqual(config["name"], "shop")
                tunnel_id = config["id"]
                self.assertIsNone(app.value("start_tunnel", {"id": tunnel_id}))
                run = fake.wait_for_runs(1)[0]
                url = f"https://fake-{run['pid']}.trycloudflare.com"

                def status():
                    return {v["config"]["id"]: v["status"] for v in app.value("list_tunnels")}[tunnel_id]
                wait_until(lambda: status()["state"] == "running", "the tunnel running", 30)
                self.assertEqual((status()["public_url"], status()["pid"]), (url, run["pid"]))
                events.next(where=lambda e: e == {"type": "tunnel_changed", "id": tunnel_id})
                self.assertEqual(app.error("start_tunnel", {"id": tunnel_id}), "tunnel `shop` is already running")
                self.assertIsNone(app.value("stop_tunnel", {"id": tunnel_id}))
                wait_until(lambda: status()["state"] == "stopped", "the tunnel stopped", 30)
                self.assertTrue(process_gone(run["pid"]))
                self.assertEqual(app.stop(signal.SIGTERM), 0)


class ProxyDisabled(unittest.TestCase):
    def test_no_listener_but_commands_and_routes(self):
        with Desktop(settings={"proxy_enabled": False}) as app:
            events = None
            app.start(wait_proxy=False)
            status = app.value("proxy_status")
            self.assertEqual(status, {"running": False, "http_port": None, "https_port": None,
                                      "public_http_port": None, "public_https_port": None,
                                      "requested_http_port": None, "requested_https_port": None, "errors": []})
            self.assertNotIn("proxy: http=", app.log())
            events = app.events()
            self.addCleanup(events.close)
            # Routes are still built: a new domain announces the rebuild.
            app.value("add_domain", {"host": "quiet.test", "target": "3000"})
            events.next(where=lambda e: e == {"type": "domains_changed"})
            self.assertIsNone(app.value("get_request", {"id": 0}))
            self.assertIsNone(app.value("clear_requests"))
            self.assertEqual(app.value("list_request_summaries"), [])
            self.assertEqual(app.stop(signal.SIGTERM), 0)


class Lifecycle(unittest.TestCase):
    def test_signals_run_the_exit_sequence(self):
        for sig in [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]:
            with self.subTest(signal=sig), Desktop() as app:
                app.start()
                self.assertEqual(app.stop(sig), 0)

    def test_quit_from_the_page_ends_with_its_code(self):
        with Desktop() as app:
            app.start()
            # The call never answers: send it without waiting for the end.
            import http.client
            conn = http.client.HTTPConnection("127.0.0.1", app.port, timeout=30)
            conn.request("POST", "/invoke", json.dumps({"cmd": "shell:process.exit", "args": {"code": 3}}),
                         {"Authorization": "Bearer " + app.token})
            self.assertEqual(app.proc.wait(30), 3)
            conn.close()
            app.proc = None

    def test_core_that_cannot_start_ends_with_code_1(self):
        with Desktop() as app:
            app.write_config()
            # The data directory cannot be made: a file stands in its way.
            blocked = os.path.join(app.root, "blocked")
            open(blocked, "w").close()
            env = app.env()
            env["XDG_DATA_HOME"] = blocked
            r = subprocess.run([DESKTOP], env=env, capture_output=True, timeout=30)
            self.assertEqual(r.returncode, 1)
            lines = r.stderr.decode().splitlines()
            self.assertEqual(len(lines), 1, r.stderr)
            self.assertTrue(lines[0].startswith("Bramblecot failed to start: cannot create data dir "), lines[0])
            self.assertFalse(os.path.exists(app.bridge_file))

    def test_log_filter_and_colour(self):
        # (BRAMBLECOT_LOG or None for unset, NO_COLOR, INFO lines?, DEBUG lines?, coloured?)
        cases = [
            (None, "1", True, False, False),
            ("debug", "1", True, True, False),
            ("info,bramblecot_core=debug,===", "1", True, False, False),
            ("warn,not a directive", "1", True, False, False),
            ("", "1", False, False, False),
            ("bramblecot_desktop_lib=info", "1", True, False, False),
            (None, "", True, False, True),
            (None, None, True, False, True),
        ]
        for log, no_color, info, debug, colour in cases:
            with self.subTest(log=log, no_color=no_color), Desktop() as app:
                env_patch = {"BRAMBLECOT_LOG": log, "NO_COLOR": no_color}
                original_env = app.env

                def env(original_env=original_env, env_patch=env_patch):
                    e = original_env()
                    for k, v in env_patch.items():
                        if v is None:
                            e.pop(k, None)
                        else:
                            e[k] = v
                    return e
                app.env = env
                app.start(wait_proxy=False)
                wait_until(lambda: os.path.exists(app.bridge_file), "bridge")
                app.value("list_domains")
                # A failed TLS handshake is a DEBUG event of the proxy.
                wait_until(lambda: app.value("proxy_status")["running"], "the proxy")
                https_port = app.value("proxy_status")["https_port"]
                with socket.create_connection(("127.0.0.1", https_port)) as s:
                    s.sendall(b"not a handshake\r\n\r\n")
                    s.recv(100)
                self.assertEqual(app.stop(signal.SIGTERM), 0)
                text = app.log()
                lines = [l for l in text.splitlines() if l]
                plain = [re.sub(r"\x1b\[[0-9;]*m", "", l) for l in lines]
                self.assertEqual(any(" INFO " in l for l in plain), info, text)
                self.assertEqual(any(" DEBUG " in l for l in plain), debug, text)
                self.assertEqual(any("\x1b[" in l for l in lines), colour, text)
                for l in plain:
                    self.assertRegex(l, LOG_LINE)
                if not info:
                    self.assertEqual(text, "")

    def test_restart_runs_the_exit_sequence_and_starts_again(self):
        with Desktop() as app:
            app.start()
            pid = app.proc.pid
            first_port = app.port
            import http.client
            conn = http.client.HTTPConnection("127.0.0.1", app.port, timeout=30)
            conn.request("POST", "/invoke", json.dumps({"cmd": "restart_app", "args": {}}),
                         {"Authorization": "Bearer " + app.token})
            # The same process starts over: a new bridge, a new token.
            wait_until(lambda: bridge_port(app) not in (None, first_port), "the restarted bridge", 30)
            conn.close()
            app.wait_for_bridge()
            self.assertEqual(app.proc.pid, pid)
            self.assertEqual(app.value("app_mode"), "app")
            self.assertEqual(app.stop(signal.SIGINT), 0)


class Updates(unittest.TestCase):
    """The page's updater calls behind the bridge, against an update server
    of the test's own (the test program makes them when the environment
    names one)."""

    def test_checks_and_downloads_that_get_no_answer_leave_the_commands_answering(self):
        folder = tempfile.mkdtemp(prefix="bc-updates-")
        self.addCleanup(shutil.rmtree, folder, True)
        server = FakeUpdateServer(folder)
        self.addCleanup(server.close)
        pub, sec = os.path.join(folder, "key.pub"), os.path.join(folder, "key.sec")
        subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", sec], check=True, capture_output=True)
        with open(pub, "rb") as f:
            key = base64.b64encode(f.read()).decode()
        server.publish("/latest.json", json.dumps({
            "version": "0.2.0",
            "platforms": {"linux-x86_64": {"url": server.base + "/pkg",
                                           "signature": base64.b64encode(b"never verified").decode()}}}).encode())
        # The package's head and its first bytes come, then nothing more.
        server.stall("/pkg", b"x" * 100000, 1000)

        with Desktop(extra_env={"SSL_CERT_FILE": server.ca,
                                "BRAMBLECOT_TEST_UPDATE_ENDPOINT": server.base + "/latest.json",
                                "BRAMBLECOT_TEST_UPDATE_PUBLIC_KEY": key}) as app:
            app.start()
            # A download installs what the last check found; from now on
            # the manifest gets no answer.
            self.assertEqual(app.value("shell:updater.check")["version"], "0.2.0")
            server.hang("/latest.json")
            threads_before = app.threads()

            # Far more checks and downloads at once than the program has
            # threads for its commands.
            n = 4 * (os.cpu_count() or 2)
            calls = ["shell:updater.check", "shell:updater.download_and_install"] * n
            answers = {}

            def call(i, cmd):
                answers[i] = app.invoke(cmd, timeout=150)

            workers = [threading.Thread(target=call, args=(i, cmd), daemon=True) for i, cmd in enumerate(calls)]
            for w in workers:
                w.start()
            wait_until(lambda: server.requests().count("/latest.json") >= n + 1 and
                       server.requests().count("/pkg") >= n, "every check and download to reach the server", 60)
            # Meanwhile the commands answer: a command that waited behind
            # the updater would run into the request's limit, far below the
            # updater's own (a hang detector, not a speed goal).
            for cmd in ("get_settings", "list_domains", "shell:app.version"):
                self.assertTrue(app.invoke(cmd, timeout=15)["ok"], cmd)
            self.assertLess(app.threads(), threads_before + n // 2)
            self.assertEqual(answers, {}, "the updater's calls ended before their limits")

            for w in workers:
                w.join(150)
            manifest = "cannot fetch the release manifest: cannot read the answer: timed out after 30 s"
            package = (f"cannot download `{server.base}/pkg`: cannot read the answer body: "
                       "timed out: nothing arrived for 30 s")
            self.assertEqual([answers.get(i) for i in range(len(calls))],
                             [{"ok": False, "error": manifest}, {"ok": False, "error": package}] * n)
            self.assertEqual(app.stop(signal.SIGTERM), 0)


if __name__ == "__main__":
    unittest.main()
