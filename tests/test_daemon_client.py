"""The daemon client, run as a second process (tests/client/daemon_tool):
its probe of daemon.json, the decoding of answers and the error texts
against a scripted fake daemon, its event-stream reader, and the same
operations against the real host, whose event stream is also read with
curl."""

import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fakes"))
from online_service import FakeOnlineService  # noqa: E402

DAEMON_TOOL = os.environ.get("DAEMON_TOOL", os.path.join(harness.REPO, "build", "tests", "daemon_tool"))
TOKEN = "0123456789abcdef" * 4


def run_tool(data_dir, op, arg=None, timeout=30):
    """Runs one operation; returns (exit code, the JSON lines it printed)."""
    argv = [DAEMON_TOOL, "--data-dir", data_dir, op] + ([json.dumps(arg)] if arg is not None else [])
    r = subprocess.run(argv, capture_output=True, timeout=timeout)
    lines = [json.loads(l) for l in r.stdout.decode().splitlines() if l.strip()]
    return r.returncode, lines


def daemon_record(port, pid=None):
    return {"port": port, "token": TOKEN, "pid": pid or os.getpid(), "version": "0.1.1",
            "started_at": "2026-01-02T03:04:05Z", "host": "daemon"}


class FakeDaemon(harness._Closing):
    """A scripted daemon on 127.0.0.1 with daemon.json in a data directory of
    its own. `answers` maps "METHOD /path" to a function(handler) that
    answers; requests are recorded with their client port."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="bc-fake-daemon-")
        self.answers = {}
        self.seen = []
        fake = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def handle_any(self):
                n = int(self.headers.get("content-length", "0"))
                body = self.rfile.read(n) if n else b""
                key = f"{self.command} {self.path}"
                fake.seen.append({"key": key, "headers": dict(self.headers.items()), "body": body,
                                  "client_port": self.client_address[1]})
                answer = fake.answers.get(key) or fake.answers.get(f"{self.command} *")
                if answer is None:
                    self.reply(404, "application/json", b'{"error":"not found"}')
                else:
                    answer(self)

            def reply(self, status, content_type, body, delay=0):
                if delay:
                    time.sleep(delay)
                self.send_response(status)
                if content_type is not None:
                    self.send_header("content-type", content_type)
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_GET = do_POST = do_PUT = do_DELETE = handle_any

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # clients that give up (the probe's deadline) are part of the tests

        self.server = Server(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        self.write(daemon_record(self.port))

    @property
    def path(self):
        return os.path.join(self.dir, "daemon.json")

    def write(self, record_or_text):
        with open(self.path, "w") as f:
            f.write(record_or_text if isinstance(record_or_text, str) else json.dumps(record_or_text, indent=2))

    def answer(self, key, status, content_type, body, delay=0):
        if isinstance(body, str):
            body = body.encode()
        self.answers[key] = lambda h: h.reply(status, content_type, body, delay)

    def ping_ok(self):
        self.answer("GET /v1/ping", 200, "application/json", '{"ok":true,"pid":1,"version":"0.1.1"}')

    def tool(self, op, arg=None):
        return run_tool(self.dir, op, arg)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        shutil.rmtree(self.dir, ignore_errors=True)


class Probe(unittest.TestCase):
    def test_probe_table(self):
        # (how the ping is answered, client expected)
        cases = [
            ("after 900 ms", lambda f: f.answer("GET /v1/ping", 200, "application/json", "{}", delay=0.9), False),
            ("404 not found", lambda f: f.answer("GET /v1/ping", 404, "application/json", '{"error":"not found"}'),
             False),
            ("200 hello as JSON", lambda f: f.answer("GET /v1/ping", 200, "application/json", "hello"), False),
            ("500", lambda f: f.answer("GET /v1/ping", 500, None, ""), False),
            ("200 empty", lambda f: f.answer("GET /v1/ping", 200, None, ""), True),
            ("200 text", lambda f: f.answer("GET /v1/ping", 200, "text/plain", "anything at all"), True),
            ("200 ping", lambda f: f.ping_ok(), True),
        ]
        for name, prepare, client in cases:
            with self.subTest(name), FakeDaemon() as fake:
                prepare(fake)
                started = time.monotonic()
                code, out = fake.tool("probe")
                self.assertLess(time.monotonic() - started, 5)
                if client:
                    self.assertEqual((code, out), (0, [{"daemon": daemon_record(fake.port)}]))
                    self.assertTrue(os.path.exists(fake.path))
                    ping = fake.seen[0]
                    self.assertEqual(ping["key"], "GET /v1/ping")
                    self.assertEqual(ping["headers"]["authorization"], "Bearer " + TOKEN)
                    self.assertEqual(ping["headers"]["accept"], "application/json")
                    self.assertEqual(ping["headers"]["host"], f"127.0.0.1:{fake.port}")
                else:
                    self.assertEqual((code, out), (3, [{"daemon": None}]))
                    self.assertFalse(os.path.exists(fake.path))

    def test_files_that_give_no_daemon_stay(self):
        for name, text in [("garbage", "{nope"), ("missing member", '{"port":1,"token":"t","pid":1}'),
                           ("trailing text", json.dumps(daemon_record(1)) + " x"), ("empty", "")]:
            with self.subTest(name), FakeDaemon() as fake:
                fake.ping_ok()
                fake.write(text)
                self.assertEqual(fake.tool("probe"), (3, [{"daemon": None}]))
                self.assertTrue(os.path.exists(fake.path))
                self.assertEqual(fake.seen, [])
        with FakeDaemon() as fake:
            os.remove(fake.path)
            self.assertEqual(fake.tool("probe"), (3, [{"daemon": None}]))
            self.assertEqual(fake.seen, [])

    def test_a_gone_daemon_or_a_port_of_another_user_never_sees_the_token(self):
        with FakeDaemon() as fake:
            fake.ping_ok()
            dead = subprocess.Popen(["true"])
            dead.wait()
            fake.write(daemon_record(fake.port, pid=dead.pid))
            self.assertEqual(fake.tool("probe"), (3, [{"daemon": None}]))
            self.assertFalse(os.path.exists(fake.path))
            self.assertEqual(fake.seen, [])
        if os.geteuid() != 0:
            self.skipTest("needs root to listen as another user")
        # A listener of another user on the daemon's port.
        listener = subprocess.Popen(
            ["python3", "-c", "import socket,sys\n"
             "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(); print(s.getsockname()[1], flush=True)\n"
             "s.settimeout(3)\n"
             "try:\n c,_=s.accept(); c.settimeout(2); print('GOT', c.recv(4096), flush=True)\n"
             "except OSError: print('NOTHING', flush=True)\n"],
            stdout=subprocess.PIPE, user=65534, group=65534)
        try:
            port = int(listener.stdout.readline())
            with FakeDaemon() as fake:
                fake.write(daemon_record(port))
                self.assertEqual(fake.tool("probe"), (3, [{"daemon": None}]))
                self.assertFalse(os.path.exists(fake.path))
            self.assertEqual(listener.stdout.read().decode().strip(), "NOTHING")
        finally:
            listener.kill()
            listener.wait()
            listener.stdout.close()


class Answers(unittest.TestCase):
    def test_error_and_decoding_table(self):
        account = {"api_base": "https://service.test", "signed_in": True, "email": "a@b.test", "urls": 2,
                   "base_domain": "b.test", "error": None}
        snapshot = {"id": "s1", "url": "https://x.test/s1", "title": None, "requests": 0,
                    "created_at": "2026-01-02T03:04:05Z"}
        # (operation, argument, route, status, content type, body, expected line)
        cases = [
            ("state", None, "GET /v1/state", 400, "application/json", '{"error":"tunnel not found"}',
             {"error": "tunnel not found"}),
            ("state", None, "GET /v1/state", 502, "text/plain", "Bad Gateway", {"error": "Bad Gateway"}),
            ("state", None, "GET /v1/state", 500, "application/json", '{"error":5}', {"error": '{"error":5}'}),
            ("state", None, "GET /v1/state", 404, None, "", {"error": ""}),
            ("state", None, "GET /v1/state", 200, "text/plain; charset=utf-8", "hello",
             {"error": 'invalid type: string `"hello"`, expected struct StateSnapshot'}),
            ("state", None, "GET /v1/state", 200, "application/json", "hello",
             {"error": "unexpected response from /v1/state: expected value at line 1 column 1"}),
            ("create_snapshot", {"ids": [], "limit": None, "title": None, "redact": True}, "POST /v1/snapshots",
             201, "application/json", json.dumps(snapshot), {"ok": snapshot}),
            ("install_ca", None, "POST /v1/ca/install", 200, None, "",
             {"error": "invalid type: null, expected a string"}),
            ("install_ca", None, "POST /v1/ca/install", 200, "application/json", '"done"', {"ok": "done"}),
            ("install_ca", None, "POST /v1/ca/install", 200, "text/plain", "in\xffstalled".encode("latin-1"),
             {"ok": "in\ufffdstalled"}),
            ("get_request", 5, "GET /v1/requests/5", 404, "application/json", '{"error":"not found"}', {"ok": None}),
            ("get_request", 5, "GET /v1/requests/5", 400, "application/json", '{"error":"other"}',
             {"error": "other"}),
            ("replay_request", 1, "POST /v1/requests/1/replay", 200, "application/json", '{"id":"x"}',
             {"error": "replay returned no id"}),
            ("replay_request", 1, "POST /v1/requests/1/replay", 200, "application/json", '{"id":3}', {"ok": 3}),
            ("sync_persistent_urls", None, "POST /v1/urls/sync", 200, "application/json", "{}", {"ok": 0}),
            ("sync_persistent_urls", None, "POST /v1/urls/sync", 200, "application/json", '{"changed":4}',
             {"ok": 4}),
            ("hosts_in_sync", None, "GET /v1/hosts", 200, "application/json", '{"in_sync":"yes"}', {"ok": False}),
            ("hosts_in_sync", None, "GET /v1/hosts", 200, "application/json", '{"in_sync":true}', {"ok": True}),
            ("remove_domain", "6f0c8c0e-0000-4000-8000-000000000001", "DELETE /v1/domains/6f0c8c0e-0000-4000-8000-000000000001",
             200, None, "", {"ok": None}),
            ("links", None, "GET /v1/links", 200, "application/json", '["/a"] ', {"ok": ["/a"]}),
            ("links", None, "GET /v1/links", 200, "application/json", '["/a"] x',
             {"error": "unexpected response from /v1/links: trailing characters at line 1 column 8"}),
            ("account_login", "k", "POST /v1/account/login", 200, "application/json", json.dumps(account),
             {"ok": account}),
        ]
        with FakeDaemon() as fake:
            fake.ping_ok()
            for op, arg, route, status, ctype, body, want in cases:
                with self.subTest(op=op, status=status, body=body):
                    fake.answer(route, status, ctype, body)
                    code, out = fake.tool(op, arg)
                    self.assertEqual(out, [want])
                    self.assertEqual(code, 0 if "ok" in want else 1)
            login = next(r for r in fake.seen if r["key"] == "POST /v1/account/login")
            self.assertEqual(login["body"], b'{"account_key":"k"}')

    def test_requests_on_the_wire(self):
        with FakeDaemon() as fake:
            fake.ping_ok()
            fake.answers["POST *"] = fake.answers["PUT *"] = fake.answers["DELETE *"] = \
                lambda h: h.reply(200, "application/json", b'{"ok":true}')
            cases = [
                ("create_project", "a/b%c?", "POST /v1/projects", b'{"name":"a/b%c?"}'),
                ("rename_project", ["a/b%c?#", "n"], "PUT /v1/projects/a%2Fb%25c%3F%23", b'{"name":"n"}'),
                ("delete_project", "x%2Fy", "DELETE /v1/projects/x%252Fy", b""),
                ("delete_project", "my app", "DELETE /v1/projects/my%20app", b""),
                ("set_project_defaults", ["caf\u00e9 #1", {}], "PUT /v1/projects/caf%C3%A9%20%231/defaults", b"{}"),
                ("delete_snapshot", "a/b c", "DELETE /v1/snapshots/a%2Fb%20c", b""),
                ("account_set_api_base", None, "PUT /v1/account/api-base", b'{"base":null}'),
                ("shutdown", None, "POST /v1/shutdown", b""),
            ]
            for op, arg, key, body in cases:
                with self.subTest(op):
                    fake.seen.clear()
                    code, out = fake.tool(op, arg)
                    self.assertEqual((code, out), (0, [{"ok": None}]), out)
                    ping, req = fake.seen
                    self.assertEqual((req["key"], req["body"]), (key, body))
                    self.assertEqual(req["headers"].get("content-type"), "application/json" if body else None)
                    self.assertEqual(req["headers"]["authorization"], "Bearer " + TOKEN)
                    # The probe's connection is kept and used again.
                    self.assertEqual(req["client_port"], ping["client_port"])


def sse_route(fake, blocks, status=200):
    """Answers GET /v1/events with these raw bytes, chunked, then ends."""
    def answer(h):
        h.send_response(status)
        h.send_header("content-type", "text/event-stream")
        h.send_header("transfer-encoding", "chunked")
        h.end_headers()
        for b in blocks:
            h.wfile.write(b"%x\r\n%s\r\n" % (len(b), b))
            h.wfile.flush()
        h.wfile.write(b"0\r\n\r\n")
    fake.answers["GET /v1/events"] = answer


class EventStreamReader(unittest.TestCase):
    def test_status_table(self):
        with FakeDaemon() as fake:
            fake.ping_ok()
            for status, text in [(204, "events: HTTP 204 No Content"), (401, "events: HTTP 401 Unauthorized"),
                                 (201, "events: HTTP 201 Created"),
                                 (299, "events: HTTP 299 <unknown status code>")]:
                with self.subTest(status):
                    fake.answer("GET /v1/events", status, None, "")
                    self.assertEqual(fake.tool("events"), (1, [{"error": text}]))

    def test_block_table(self):
        proxy = b'{"type":"proxy_changed"}'
        req = b'{"type":"request_captured","id":5}'
        cases = [
            ("plain", [b": connected\n\n", b"data: " + proxy + b"\n\n"], [json.loads(proxy)]),
            ("CR LF framing never completes a block", [b"data: " + proxy + b"\r\n\r\n"], []),
            ("CR LF lines in a LF LF block", [b"data: " + proxy + b"\r\n\n"], [json.loads(proxy)]),
            ("two data lines", [b"data: " + proxy + b"\ndata: " + req + b"\n\n"],
             [json.loads(proxy), {"type": "request_captured", "id": 5}]),
            ("split across chunks", [b"da", b"ta: " + proxy[:5], proxy[5:] + b"\n", b"\n"], [json.loads(proxy)]),
            ("skipped lines", [b"data:" + proxy + b"\nevent: x\nid: 1\n: note\nretry: 5\n\n"], []),
            ("trailing text", [b"data: " + proxy + b" x\n\n"], []),
            ("tag last, extra member", [b'data: {"id":5,"type":"request_captured"}\n\n',
                                        b'data: {"type":"domains_changed","extra":1}\n\n'],
             [{"type": "request_captured", "id": 5}, {"type": "domains_changed"}]),
            ("refused", [b'data: {"type":"Domains_changed"}\n\n', b'data: {"type":"request_captured"}\n\n',
                         b'data: ["proxy_changed"]\n\n', b'data: "x"\n\n'], []),
            # A block that never ends is dropped up to its end; what follows arrives.
            ("oversized block", [b"data: " + b"x" * (1 << 16)] * 40 + [b"\n\n", b"data: " + proxy + b"\n\n"],
             [json.loads(proxy)]),
        ]
        with FakeDaemon() as fake:
            fake.ping_ok()
            for name, blocks, events in cases:
                with self.subTest(name):
                    sse_route(fake, blocks)
                    code, out = fake.tool("events")
                    self.assertEqual(code, 0)
                    self.assertEqual(out, [{"subscribed": True}] + [{"event": e} for e in events] + [{"end": True}])
            ev = next(s for s in fake.seen if s["key"] == "GET /v1/events")
            self.assertEqual(ev["headers"]["authorization"], "Bearer " + TOKEN)
            self.assertNotIn("accept", ev["headers"])


class AgainstTheHost(harness.HostTestCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_host()
        cls.host.wait_for_api()

    def tool(self, op, arg=None):
        return run_tool(self.host.data_dir, op, arg)

    def test_operations_answer_as_the_api(self):
        code, out = self.tool("add_domain", {"host": "tool.test", "target": "3999"})
        self.assertEqual(code, 0, out)
        domain = out[0]["ok"]
        self.assertEqual(domain["host"], "tool.test")
        # The same calls through the client and straight to the API.
        for op, route in [("state", "/v1/state"), ("list_domains", "/v1/domains"), ("get_settings", "/v1/settings"),
                          ("list_request_summaries", "/v1/requests/summary"), ("proxy_status", "/v1/proxy"),
                          ("list_projects", "/v1/projects"), ("system_info", "/v1/system"),
                          ("ports_status", "/v1/ports"), ("list_tunnels", "/v1/tunnels")]:
            with self.subTest(op):
                code, out = self.tool(op)
                self.assertEqual(code, 0, out)
                self.assertEqual(out[0]["ok"], self.host.api("GET", route).json())
        self.assertEqual(self.tool("get_request", 123456), (0, [{"ok": None}]))
        self.assertEqual(self.tool("start_tunnel", "6f0c8c0e-0000-4000-8000-000000000001"),
                         (1, [{"error": "tunnel not found"}]))
        self.assertEqual(self.tool("remove_domain", domain["id"]), (0, [{"ok": None}]))

    def test_project_names_of_any_text_round_trip(self):
        # Every byte outside the unreserved set is percent-encoded by the
        # client and decoded once by the host.
        for name in ("my app", "a/b%c?#", "x%2Fy", "sp%20ace", "caf\u00e9 \u00fcber", "100%"):
            with self.subTest(name):
                self.assertEqual(self.tool("create_project", name), (0, [{"ok": None}]))
                self.assertEqual(self.tool("set_project_defaults", [name, {"allow_ips": ["127.0.0.1"]}]),
                                 (0, [{"ok": None}]))
                code, out = self.tool("list_projects")
                project = next(p for p in out[0]["ok"] if p["name"] == name)
                self.assertEqual(project["defaults"]["allow_ips"], ["127.0.0.1"])
                self.assertEqual(self.tool("rename_project", [name, name + " 2"]), (0, [{"ok": None}]))
                self.assertEqual(self.tool("delete_project", name + " 2"), (0, [{"ok": None}]))
                self.assertEqual(self.tool("delete_project", name), (1, [{"error": "no project called `" + name + "`"}]))
        self.assertEqual(self.tool("list_projects"), (0, [{"ok": []}]))

    def test_events_through_the_client_and_with_curl(self):
        info = self.host.api_info
        follower = subprocess.Popen([DAEMON_TOOL, "--data-dir", self.host.data_dir, "events", "1"],
                                    stdout=subprocess.PIPE)
        curl = subprocess.Popen(["curl", "-sN", "-H", "Authorization: Bearer " + info["token"],
                                 f"http://127.0.0.1:{info['port']}/v1/events"], stdout=subprocess.PIPE)
        try:
            self.assertEqual(json.loads(follower.stdout.readline()), {"subscribed": True})
            self.assertEqual(curl.stdout.read(13), b": connected\n\n")
            started = time.monotonic()
            r = self.host.api("POST", "/v1/domains", {"host": "events.test", "target": "3001"})
            self.assertEqual(r.status, 201)
            self.assertEqual(json.loads(follower.stdout.readline()), {"event": {"type": "domains_changed"}})
            self.assertEqual(json.loads(follower.stdout.readline()), {"end": True})
            self.assertEqual(follower.wait(10), 0)
            want = b'data: {"type":"domains_changed"}\n\n'
            self.assertEqual(curl.stdout.read(len(want)), want)
            # Nothing else happens: a ping comes within 16 seconds.
            self.assertEqual(curl.stdout.read(8), b": ping\n\n")
            self.assertLess(time.monotonic() - started, 16)
        finally:
            for p in (follower, curl):
                p.kill()
                p.wait()
                p.stdout.close()
        self.host.api("DELETE", "/v1/domains/" + r.json()["id"])


class SnapshotIds(unittest.TestCase):
    def test_an_id_travels_to_the_service_as_it_was_given(self):
        # The client percent-encodes the id as one segment, the local API
        # decodes it, and the core encodes it again for the service.
        key = "bk_daemon_client_key"
        with FakeOnlineService() as service, harness.Host(
                extra_env={"SSL_CERT_FILE": service.ca_file, "BRAMBLECOT_API": service.https_base + "/"}) as host:
            service.start()
            service.state.add_account(key, "dana@example.com", "dana.bramblecot.test")
            host.start()
            host.wait_for_api()
            self.assertEqual(host.api("POST", "/v1/account/login", {"account_key": key}).status, 200)
            for given, sent in (("snap_1", "snap_1"), ("odd/id x%?#", "odd%2Fid%20x%25%3F%23")):
                with self.subTest(given):
                    service.clear_requests()
                    run_tool(host.data_dir, "delete_snapshot", given)
                    self.assertEqual([r["method"] + " " + r["path"] for r in service.requests()],
                                     ["DELETE /v1/snapshots/" + sent])
            # Typed by hand, a segment that is not percent-encoding is the id as it stands.
            service.clear_requests()
            host.api("DELETE", "/v1/snapshots/100%")
            self.assertEqual([r["path"] for r in service.requests()], ["/v1/snapshots/100%25"])


class HostGoes(unittest.TestCase):
    def test_killing_the_host_ends_the_stream(self):
        with harness.Host() as host:
            host.start()
            host.wait_for_api()
            follower = subprocess.Popen([DAEMON_TOOL, "--data-dir", host.data_dir, "events"], stdout=subprocess.PIPE)
            try:
                self.assertEqual(json.loads(follower.stdout.readline()), {"subscribed": True})
                host.proc.kill()
                host.proc.wait()
                self.assertEqual(json.loads(follower.stdout.readline()), {"end": True})
                self.assertEqual(follower.wait(10), 0)
            finally:
                follower.kill()
                follower.wait()
                follower.stdout.close()
            # The file is left behind by the killed host; the next probe finds
            # nobody there and removes it.
            self.assertTrue(os.path.exists(host.daemon_json))
            self.assertEqual(run_tool(host.data_dir, "state"), (3, [{"daemon": None}]))
            self.assertFalse(os.path.exists(host.daemon_json))


if __name__ == "__main__":
    unittest.main()
