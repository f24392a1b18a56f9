#!/usr/bin/env python3
"""A stand-in for the maker's online service, for tests.

It serves the service's JSON interface (sign-up, the account check,
persistent URLs, shared snapshots) at once over TLS, with a throw-away test
authority whose certificate file a client is pointed at with SSL_CERT_FILE,
and over plain HTTP, both on 127.0.0.1. Every request is recorded as it came
(method, raw path, headers, raw body). Rules set by the test replace the
normal answers: any status with any body (errors, a redirect, an empty 2xx,
text that is not JSON), or a connection dropped without an answer; the
listeners can also stop and start again.

In a python test:  with FakeOnlineService() as svc: ... svc.https_base ...
From another program: run this file; it prints one JSON line with its
addresses ({"https": ..., "http": ..., "control": ..., "ca": ...}) and takes
commands as JSON POSTs on the control address (see Control below).
"""

import http.server
import json
import os
import secrets
import shutil
import socket
import ssl
import sys
import tempfile
import threading
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import authority  # noqa: E402


def _now():
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())


class State:
    """Accounts, persistent URLs, snapshots, recorded requests and rules."""

    def __init__(self):
        self.lock = threading.Lock()
        self.accounts = {}   # key -> {"email", "base_domain", "extra"}
        self.urls = {}       # key -> [url record]
        self.snapshots = {}  # key -> [snapshot ref]
        self.documents = {}  # snapshot id -> the document as sent
        self.requests = []
        self.rules = []
        # Set by release_held(): the requests a `hold` rule keeps waiting go on.
        self.released = threading.Event()

    def add_account(self, key, email="dev@example.com", base_domain="dev.bramblecot.test"):
        with self.lock:
            self.accounts[key] = {"email": email, "base_domain": base_domain}
            self.urls.setdefault(key, [])
            self.snapshots.setdefault(key, [])

    def add_url(self, key, **record):
        url = {"id": "url_" + secrets.token_hex(4), "name": "api", "hostname": "api.dev.bramblecot.test",
               "url": "https://api.dev.bramblecot.test", "origin_port": 3000, "host_header": None,
               "created_at": _now()}
        url.update(record)
        with self.lock:
            self.urls.setdefault(key, []).append(url)
        return url


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-online-service"

    def log_message(self, *args):
        pass

    # ---- plumbing -----------------------------------------------------------

    @property
    def state(self):
        return self.server.state

    def _read_body(self):
        length = int(self.headers.get("content-length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status, body=b"", content_type="application/json", headers=()):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        if body or content_type:
            self.send_header("content-type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _error(self, status, message):
        self._send(status, {"error": message})

    def _handle(self):
        raw = self._read_body()
        entry = {"method": self.command, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                 "body": raw.decode("utf-8", "replace"), "tls": self.server.tls}
        with self.state.lock:
            self.state.requests.append(entry)
            rule = next((r for r in self.state.rules if _matches(r, self.command, self.path)), None)
            if rule is not None and rule.get("times") is not None:
                rule["times"] -= 1
                if rule["times"] <= 0:
                    self.state.rules.remove(rule)
        if rule is not None and rule.get("hold"):
            # A call in flight for as long as the test wants one (a minute
            # at most), then answered as the rest of the rule says.
            self.state.released.wait(60)
            if rule.get("status") is None and not rule.get("drop"):
                rule = None
        if rule is not None:
            if rule.get("drop"):
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            self._send(rule.get("status", 200), rule.get("body", ""), rule.get("content_type", ""),
                       [tuple(h) for h in rule.get("headers", [])])
            return
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            return self._error(400, "body is not JSON")
        self._route(body)

    do_GET = do_POST = do_PATCH = do_DELETE = do_PUT = _handle

    def _key(self):
        auth = self.headers.get("authorization") or ""
        if not auth.startswith("Bearer "):
            self._error(401, "missing account key")
            return None
        key = auth[len("Bearer "):]
        with self.state.lock:
            if key not in self.state.accounts:
                key = None
        if key is None:
            self._error(401, "invalid account key")
        return key

    # ---- the service's interface ----------------------------------------------

    def _route(self, body):
        path = self.path.split("?", 1)[0]
        s = self.state
        if self.command == "POST" and path == "/v1/signup":
            email = body.get("email") if isinstance(body, dict) else None
            if not isinstance(email, str) or "@" not in email:
                return self._error(422, "a valid e-mail address is required")
            email = email.strip().lower()
            key = "bk_" + secrets.token_hex(16)
            s.add_account(key, email, email.split("@")[0].replace(".", "-") + ".bramblecot.test")
            account = s.accounts[key]
            return self._send(201, {"account_key": key, "email": account["email"],
                                    "base_domain": account["base_domain"]})
        key = self._key()
        if key is None:
            return
        account = s.accounts[key]
        if self.command == "GET" and path == "/v1/me":
            with s.lock:
                count = len(s.urls[key])
            return self._send(200, {"email": account["email"], "urls": count, "base_domain": account["base_domain"],
                                    "plan": "free"})
        if path == "/v1/urls":
            if self.command == "GET":
                with s.lock:
                    return self._send(200, list(s.urls[key]))
            if self.command == "POST":
                if not isinstance(body, dict) or not isinstance(body.get("name"), str):
                    return self._error(422, "name is required")
                slug = "".join(c if c.isalnum() else "-" for c in body["name"].lower())
                hostname = "{}-{}.{}".format(slug, secrets.token_hex(2), account["base_domain"])
                url = s.add_url(key, name=body["name"], hostname=hostname, url="https://" + hostname,
                                origin_port=body.get("origin_port"), host_header=body.get("host_header"))
                created = dict(url, tunnel_token=_tunnel_token(), tunnel_id=str(uuid.uuid4()))
                return self._send(201, created)
        if path.startswith("/v1/urls/"):
            url_id = path[len("/v1/urls/"):]
            with s.lock:
                found = next((u for u in s.urls[key] if u["id"] == url_id), None)
                if found is not None and self.command == "PATCH" and isinstance(body, dict):
                    found["origin_port"] = body.get("origin_port")
                    found["host_header"] = body.get("host_header")
                if found is not None and self.command == "DELETE":
                    s.urls[key].remove(found)
            if found is None:
                return self._error(404, "persistent URL not found")
            if self.command == "PATCH":
                return self._send(200, found)
            if self.command == "DELETE":
                return self._send(204, b"", "")
        if path == "/v1/snapshots":
            if self.command == "GET":
                with s.lock:
                    return self._send(200, list(s.snapshots[key]))
            if self.command == "POST":
                if not isinstance(body, dict) or not isinstance(body.get("requests"), list):
                    return self._error(422, "requests are required")
                snap_id = "snap_" + secrets.token_hex(6)
                ref = {"id": snap_id, "url": "https://share.bramblecot.test/s/" + snap_id,
                       "title": body.get("title"), "requests": len(body["requests"]), "created_at": _now()}
                with s.lock:
                    s.snapshots[key].append(ref)
                    s.documents[snap_id] = body
                return self._send(201, ref)
        if path.startswith("/v1/snapshots/") and self.command == "DELETE":
            snap_id = path[len("/v1/snapshots/"):]
            with s.lock:
                found = next((r for r in s.snapshots[key] if r["id"] == snap_id), None)
                if found is not None:
                    s.snapshots[key].remove(found)
            if found is None:
                return self._error(404, "snapshot not found")
            return self._send(204, b"", "")
        self._error(404, "no such endpoint")


def _matches(rule, method, path):
    if rule.get("method") and rule["method"] != method:
        return False
    return path.startswith(rule.get("path", ""))


def _tunnel_token():
    # The run token of a named tunnel: base64 of a small JSON object.
    import base64
    inner = {"a": secrets.token_hex(16), "t": str(uuid.uuid4()), "s": secrets.token_urlsafe(32)}
    return base64.b64encode(json.dumps(inner).encode()).decode()


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, state, tls_context, port=0):
        self.state = state
        self.tls = tls_context is not None
        self._tls_context = tls_context
        super().__init__(("127.0.0.1", port), Handler)

    def get_request(self):
        conn, addr = super().get_request()
        if self._tls_context is not None:
            conn.settimeout(10)
            try:
                conn = self._tls_context.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError):
                conn.close()
                raise
            conn.settimeout(None)
        return conn, addr

    def handle_error(self, request, client_address):
        pass


class FakeOnlineService:
    """Both listeners over one state. `https_base`, `http_base` and `ca_file`
    are what a client needs."""

    def __init__(self):
        self.state = State()
        self._dir = tempfile.mkdtemp(prefix="bc-fake-service-")
        self.ca_file, cert, key = authority.make(self._dir)
        self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._tls.load_cert_chain(cert, key)
        self._servers = []
        self._ports = (0, 0)
        self.start()

    def start(self):
        """Listens (again, on the same ports after a stop)."""
        if self._servers:
            return
        https_port, http_port = self._ports
        self._servers = [_Server(self.state, self._tls, https_port), _Server(self.state, None, http_port)]
        self._ports = tuple(s.server_address[1] for s in self._servers)
        for s in self._servers:
            threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True).start()

    def stop_listening(self):
        for s in self._servers:
            s.shutdown()
            s.server_close()
        self._servers = []

    @property
    def https_base(self):
        return "https://localhost:{}".format(self._ports[0])

    @property
    def http_base(self):
        return "http://127.0.0.1:{}".format(self._ports[1])

    def requests(self):
        with self.state.lock:
            return list(self.state.requests)

    def clear_requests(self):
        with self.state.lock:
            self.state.requests.clear()

    def add_rule(self, **rule):
        """Answers matching requests (by `method` and `path` prefix) with
        `status`, `body` (raw text), `content_type` and `headers`, or drops
        the connection (`drop`); `times` limits how often it applies;
        `hold` keeps the request waiting until release_held() (then the
        rule's answer, or the service's own without a status)."""
        with self.state.lock:
            self.state.rules.append(rule)

    def release_held(self):
        self.state.released.set()

    def clear_rules(self):
        with self.state.lock:
            self.state.rules.clear()

    def close(self):
        self.release_held()
        self.stop_listening()
        shutil.rmtree(self._dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Control(http.server.BaseHTTPRequestHandler):
    """Commands for a fake run as a program, each a POST with a JSON body:
    /requests (answers the recorded requests), /clear, /rule {rule},
    /clear_rules, /account {key, email, base_domain}, /url {key, record...},
    /documents (the snapshot documents as sent), /stop, /start."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        svc = self.server.service
        length = int(self.headers.get("content-length") or 0)
        body = json.loads(self.rfile.read(length) or b"{}")
        command = self.path.strip("/")
        answer = {"ok": True}
        if command == "requests":
            answer = svc.requests()
        elif command == "clear":
            svc.clear_requests()
        elif command == "rule":
            svc.add_rule(**body)
        elif command == "clear_rules":
            svc.clear_rules()
        elif command == "account":
            svc.state.add_account(body.pop("key"), **body)
        elif command == "url":
            answer = svc.state.add_url(body.pop("key"), **body)
        elif command == "documents":
            with svc.state.lock:
                answer = dict(svc.state.documents)
        elif command == "stop":
            svc.stop_listening()
        elif command == "start":
            svc.start()
        else:
            answer = {"error": "unknown command"}
        data = json.dumps(answer).encode()
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


def main():
    service = FakeOnlineService()
    control = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Control)
    control.daemon_threads = True
    control.service = service
    print(json.dumps({"https": service.https_base, "http": service.http_base,
                      "control": "http://127.0.0.1:{}".format(control.server_address[1]), "ca": service.ca_file}),
          flush=True)
    try:
        # Ends with its parent: standard input closes when the test is gone.
        threading.Thread(target=control.serve_forever, daemon=True).start()
        sys.stdin.read()
    finally:
        service.close()


if __name__ == "__main__":
    main()
