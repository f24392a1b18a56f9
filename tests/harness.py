"""Shared fixtures of the black-box tests: a running headless host on a data
directory of its own, an echo upstream (HTTP, optionally over TLS) and a
WebSocket echo upstream, plus small client helpers.

Every host runs with HOME, XDG_DATA_HOME and BRAMBLECOT_HOSTS_FILE inside a
temporary directory, on high ports, so no test touches the user's data, the
system hosts file, the user's certificate store or a privileged port.
"""

import asyncio
import collections
import hashlib
import http.client
import http.server
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import urllib.parse
import uuid

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BRAMBLECOTD = os.environ.get("BRAMBLECOTD", os.path.join(REPO, "build", "daemon", "bramblecotd"))
# The host built with the event-loop shortcuts off (make build-off), which
# the proxy's fault tests run as well.
BRAMBLECOTD_OFF = os.environ.get("BRAMBLECOTD_OFF", os.path.join(REPO, "build-off", "daemon", "bramblecotd"))
# The desktop program as the tests run it: the test program, built from the
# same sources with the test hooks in (the program a user runs has none).
DESKTOP = os.environ.get("BRAMBLECOT_DESKTOP", os.path.join(REPO, "build", "desktop", "bramblecot-desktop-test"))
PAGE_GOLDEN = os.path.join(REPO, "core", "tests", "proxy", "golden")
OWN_GOLDEN = os.path.join(REPO, "tests", "golden")

SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS")

START_TIMEOUT = 30
STOP_TIMEOUT = 30

STATUS_LINE = re.compile(
    r"proxy: http=(Some\((\d+)\)|None) https=(Some\((\d+)\)|None) \(asked for (\d+)/(\d+)\) errors=(\[.*\])")


# `make sanitize` runs the suite on programs built with AddressSanitizer,
# whose shadow memory and quarantine of freed blocks make resident memory
# say nothing about the program's own; bounds on it are checked elsewhere.
SANITIZED = os.environ.get("BRAMBLECOT_SANITIZED") == "1"


def memory_bounds_apply(test):
    """False, with a note in the test's output, in a sanitized run."""
    if SANITIZED:
        print(f"{test.id()}: resident memory not bounded under the sanitizers", flush=True)
    return not SANITIZED


def sanitizer_env():
    """The sanitizers' settings of this run (`make sanitize` sets them), for
    an environment built from scratch: without them a program's reports
    would go where no one reads them."""
    return {k: v for k, v in os.environ.items() if k in SANITIZER_OPTIONS}


def free_port():
    """A port nothing listens on right now (the system's pick)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_golden(name, own=False):
    with open(os.path.join(OWN_GOLDEN if own else PAGE_GOLDEN, name), "rb") as f:
        return f.read()


def page_style():
    """The proxy pages' style sheet, taken from a golden page."""
    text = read_golden("offline.html").decode()
    return text[text.index("<style>") + 7:text.index("</style>")]


def render_page(title, body, tag=True):
    """The proxy's page shell, for pages whose golden form is this simple."""
    return ("<!doctype html><html><head><meta charset=\"utf-8\"><title>" + title + "</title><style>" +
            page_style() + "</style></head><body><main>" +
            ("<span class=\"tag\">Bramblecot</span>" if tag else "") + "<h1>" + title + "</h1>" + body +
            "</main></body></html>").encode()


def domain(host, port, **extra):
    """A domain entry of config.json pointing at 127.0.0.1:port."""
    entry = {
        "id": str(uuid.uuid4()),
        "host": host,
        "port": port,
        "target_host": "127.0.0.1",
        "target_tls": False,
        "proxy": True,
        "wildcard": False,
        "preserve_host": False,
        "headers": [],
        "basic_auth": [],
        "inspect": True,
    }
    entry.update(extra)
    return entry


def thread_stacks(pid):
    """Every thread's stack of a hanging process, when gdb is at hand."""
    if shutil.which("gdb") is None:
        return ""
    r = subprocess.run(["gdb", "-batch", "-p", str(pid), "-ex", "thread apply all bt 30"], capture_output=True,
                       timeout=60, errors="replace")
    return "\n".join(l for l in r.stdout.splitlines() if l.startswith(("#", "Thread")))


def signal_set(pid, field):
    """The signal numbers of the mask `field` ("SigIgn", "SigCgt", "SigBlk",
    the last of the thread group leader) in /proc/`pid`/status."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                mask = int(line.split()[1], 16)
                return {n for n in range(1, 65) if mask & (1 << (n - 1))}
    return set()


def host_builds():
    """(name, program) of both builds of the host, the event-loop shortcuts
    on and off, for tests of the proxy that run both; a missing one fails
    the test. A run that names one program for both (the sanitized host's)
    runs it once."""
    out = [("shortcuts on", BRAMBLECOTD)]
    if os.path.realpath(BRAMBLECOTD_OFF) != os.path.realpath(BRAMBLECOTD):
        out.append(("shortcuts off", BRAMBLECOTD_OFF))
    for name, program in out:
        if not os.access(program, os.X_OK):
            raise AssertionError(f"{program} is missing: `make build-off` builds the host with the shortcuts off")
    return out


def wait_until(check, what, timeout=10, detail=None):
    """Waits until `check()` holds, at most `timeout` seconds; past them
    the test fails, saying `what` it waited for and, when given, what
    `detail()` tells of the state it found."""
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}" + (f": {detail()}" if detail else ""))
        time.sleep(0.05)


def read_files(folder):
    """Every file of `folder`, by name, with its bytes."""
    out = {}
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out[name] = f.read()
    return out


def assert_start_failure(test, r, message):
    """`r`, a host run to its end, refused to start: exit code 1 and a single
    line on standard error that begins with `message`."""
    test.assertEqual(r.returncode, 1, r)
    lines = r.stderr.decode().splitlines()
    test.assertEqual(len(lines), 1, r.stderr)
    test.assertTrue(lines[0].startswith("Bramblecot failed to start: " + message), lines[0])
    test.assertTrue(r.stderr.endswith(b"\n"))


class _Closing:
    """`with` support for things that have a `close`."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Host:
    """The built headless host on a temporary data directory.

    `domains`, `tunnels` and `links` become the configuration's lists and
    `settings` overrides its settings; `http_port`/`https_port` are the
    requested ports (free high ports when not given); `program` the host
    program to run (BRAMBLECOTD when not given). As a `with` block it
    prints its log when the block fails and cleans up at the end."""

    def __init__(self, domains=(), http_port=None, https_port=None, root=None, extra_env=None, taskset=None,
                 tunnels=(), links=(), settings=None, program=None, argv_prefix=()):
        self.program = program or BRAMBLECOTD
        self.root = root or tempfile.mkdtemp(prefix="bc-host-")
        self.own_root = root is None
        self.data_dir = os.path.join(self.root, "xdg", "bramblecot")
        self.hosts_file = os.path.join(self.root, "hosts")
        self.log_path = os.path.join(self.root, "host.log")
        self.requested_http = http_port or free_port()
        self.requested_https = https_port or free_port()
        self.domains = list(domains)
        self.tunnels = list(tunnels)
        self.links = list(links)
        self.settings = settings or {}
        self.extra_env = extra_env or {}
        self.taskset = taskset
        self.argv_prefix = list(argv_prefix)
        self.proc = None
        self.http_port = None
        self.https_port = None
        self.errors = None
        self.api_info = None
        self._log = None

    def write_config(self):
        os.makedirs(self.data_dir, exist_ok=True)
        os.makedirs(os.path.join(self.root, "home"), exist_ok=True)
        if not os.path.exists(self.hosts_file):
            open(self.hosts_file, "w").close()
        config = {
            "tunnels": self.tunnels,
            "domains": self.domains,
            "projects": [],
            "links": self.links,
            "settings": {
                "http_port": self.requested_http,
                "https_port": self.requested_https,
                "proxy_enabled": True,
                "cloudflared_path": None,
                "ports_redirected": False,
                "onboarded": True,
            },
        }
        config["settings"].update(self.settings)
        with open(os.path.join(self.data_dir, "config.json"), "w") as f:
            json.dump(config, f, indent=2)

    def env(self):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": os.path.join(self.root, "home"),
            "XDG_DATA_HOME": os.path.join(self.root, "xdg"),
            "BRAMBLECOT_HOSTS_FILE": self.hosts_file,
            "NO_COLOR": "1",
            "BRAMBLECOT_LOG": "info",
            "USER": "tester",
        }
        env.update(sanitizer_env())
        env.update(self.extra_env)
        return env

    def hosts_file_written_in_place(self, text):
        """Makes the hosts file one that a write must change in place: a
        file anyone may write, in a folder of another user's that the host
        (run without root's override of permissions) may not add a file
        to."""
        etc = os.path.join(self.root, "etc")
        os.makedirs(etc)
        self.hosts_file = os.path.join(etc, "hosts")
        with open(self.hosts_file, "w") as f:
            f.write(text)
        os.chmod(self.hosts_file, 0o666)
        os.chown(etc, 65534, 65534)

    @property
    def ca_dir(self):
        return os.path.join(self.data_dir, "ca")

    @property
    def ca_cert(self):
        return os.path.join(self.ca_dir, "bramblecot-ca.crt")

    @property
    def ca_key(self):
        return os.path.join(self.ca_dir, "bramblecot-ca.key")

    def spawn(self, write_config=True):
        """Launches the host, logging to the log file, without waiting."""
        if write_config:
            self.write_config()
        self._log = open(self.log_path, "ab")
        argv = self.argv_prefix + [self.program]
        if self.taskset:
            argv = ["taskset", "-c", self.taskset] + argv
        self.proc = subprocess.Popen(argv, env=self.env(), stdin=subprocess.DEVNULL, stdout=self._log,
                                     stderr=subprocess.STDOUT, cwd=self.root)

    def start(self, write_config=True):
        # A restart appends to the same log: wait for a status line of its own.
        earlier = len(STATUS_LINE.findall(self.log()))
        self.spawn(write_config)
        self.wait_for_status(earlier + 1)
        return self

    def run_to_end(self, env=None):
        """Runs the host in the foreground with its output captured, for
        runs that must end on their own; returns the completed process."""
        return subprocess.run([BRAMBLECOTD], env=env or self.env(), stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=30, cwd=self.root)

    def log(self):
        try:
            with open(self.log_path, "r", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def wait_for_status(self, count=1):
        """Waits for the `count`-th proxy status line and reads the ports."""
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            matches = STATUS_LINE.findall(self.log())
            if len(matches) >= count:
                m = matches[count - 1]
                self.http_port = int(m[1]) if m[1] else None
                self.https_port = int(m[3]) if m[3] else None
                self.errors = m[6]
                return
            if self.proc.poll() is not None:
                raise AssertionError(f"host exited with {self.proc.returncode} before serving:\n{self.log()}")
            time.sleep(0.05)
        raise AssertionError(f"no proxy status line within {START_TIMEOUT}s:\n{self.log()}")

    @property
    def daemon_json(self):
        return os.path.join(self.data_dir, "daemon.json")

    def wait_for_api(self):
        """Waits until the host has published its local API in daemon.json
        and returns the record (port, token, pid, version, started_at, host)."""
        def published():
            if self.proc is not None and self.proc.poll() is not None:
                raise AssertionError(f"host exited with {self.proc.returncode}:\n{self.log()}")
            try:
                with open(self.daemon_json) as f:
                    self.api_info = json.load(f)
                return True
            except (OSError, ValueError):
                return False
        wait_until(published, "daemon.json", timeout=START_TIMEOUT)
        return self.api_info

    def api(self, method, path, body=None, token=True, headers=(), host=None):
        """One request to the host's local API with its token (or `token`
        itself when it is a text, or none when False)."""
        info = self.api_info
        h = list(headers)
        if token is True:
            h.append(("Authorization", "Bearer " + info["token"]))
        elif token:
            h.append(("Authorization", token))
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        return request(info["port"], host or f"127.0.0.1:{info['port']}", path, method, h, body)

    def status_number(self, field):
        """A number the process's /proc status gives for `field` ("VmRSS",
        "Threads"), 0 when it gives none."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        return 0

    def signals(self, field):
        """The signal numbers of the process's /proc status mask `field`
        ("SigIgn", "SigCgt", "SigBlk")."""
        return signal_set(self.proc.pid, field)

    def rss_kib(self):
        return self.status_number("VmRSS")

    def threads(self):
        return self.status_number("Threads")

    def stop(self, sig=signal.SIGTERM):
        """Stops the host with `sig` and returns its exit code."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            code = self.proc.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            stacks = thread_stacks(self.proc.pid)
            self.proc.kill()
            self.proc.wait()
            raise AssertionError(f"host did not stop within {STOP_TIMEOUT}s:\n{self.log()}\n{stacks}")
        finally:
            self._log.close()
        self.proc = None
        return code

    def cleanup(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if self._log is not None:
            self._log.close()
        if self.own_root:
            shutil.rmtree(self.root, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        try:
            if kind is not None:
                print("---- host log ----\n" + self.log())
        finally:
            self.cleanup()


class EventStream(_Closing):
    """The page events of a desktop program behind its test bridge, read on a
    thread of their own: `next(name)` waits for the next event of that name
    and answers its parsed payload."""

    def __init__(self, port, token):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        self.conn.request("GET", "/events", headers={"Authorization": "Bearer " + token})
        self.sock = self.conn.sock
        self.response = self.conn.getresponse()
        if self.response.status != 200:
            raise AssertionError(f"events: HTTP {self.response.status}")
        self.events = []
        self.cond = threading.Condition()
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        name, data = None, []
        try:
            for raw in self.response:
                line = raw.decode().rstrip("\n")
                if line.startswith("event: "):
                    name = line[7:]
                elif line.startswith("data: "):
                    data.append(line[6:])
                elif line == "" and name is not None:
                    with self.cond:
                        self.events.append((name, json.loads("\n".join(data))))
                        self.cond.notify_all()
                    name, data = None, []
        except (OSError, ValueError, AttributeError):
            pass

    def next(self, name="core-event", where=lambda payload: True, timeout=10):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for i, (n, payload) in enumerate(self.events):
                    if n == name and where(payload):
                        del self.events[:i + 1]
                        return payload
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {name} event within {timeout}s; got {self.events}")
                self.cond.wait(left)

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join(10)
        self.response.close()
        self.conn.close()


class Desktop(Host):
    """The built desktop program behind its test bridge (no window), on a
    temporary data directory laid out like the host's. `invoke` sends one
    page command through the bridge; `value` answers its value and fails the
    test on an error; `error` answers the error text."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        # A host may run on the same root: each keeps its own log.
        self.log_path = os.path.join(self.root, "desktop.log")
        self.bridge_file = os.path.join(self.root, "bridge.json")
        self.port = None
        self.token = None

    def env(self):
        env = super().env()
        env["BRAMBLECOT_TEST_BRIDGE"] = self.bridge_file
        env["XDG_CONFIG_HOME"] = os.path.join(self.root, "config")
        return env

    def spawn(self, write_config=True):
        if write_config:
            self.write_config()
        if os.path.exists(self.bridge_file):
            os.unlink(self.bridge_file)
        self._log = open(self.log_path, "ab")
        self.proc = subprocess.Popen(self.argv_prefix + [DESKTOP], env=self.env(), stdin=subprocess.DEVNULL,
                                     stdout=self._log, stderr=subprocess.STDOUT, cwd=self.root)

    def start(self, write_config=True, wait_proxy=True):
        earlier = len(STATUS_LINE.findall(self.log()))
        self.spawn(write_config)
        self.wait_for_bridge()
        if wait_proxy:
            self.wait_for_status(earlier + 1)
        return self

    def wait_for_bridge(self):
        def ready():
            if self.proc.poll() is not None:
                raise AssertionError(f"desktop exited with {self.proc.returncode}:\n{self.log()}")
            return os.path.exists(self.bridge_file)
        wait_until(ready, "the test bridge", START_TIMEOUT)
        with open(self.bridge_file) as f:
            info = json.load(f)
        self.port, self.token = info["port"], info["token"]

    def http(self, method, path, body=None, headers=None, timeout=60):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            h = {"Authorization": "Bearer " + self.token}
            h.update(headers or {})
            conn.request(method, path, body=body, headers=h)
            r = conn.getresponse()
            return Response(r.status, r.getheaders(), r.read())
        finally:
            conn.close()

    def invoke(self, cmd, args=None, timeout=60):
        body = json.dumps({"cmd": cmd, "args": {} if args is None else args})
        r = self.http("POST", "/invoke", body, {"Content-Type": "application/json"}, timeout)
        if r.status != 200:
            raise AssertionError(f"{cmd}: HTTP {r.status} {r.body!r}")
        return r.json()

    def value(self, cmd, args=None):
        answer = self.invoke(cmd, args)
        if not answer["ok"]:
            raise AssertionError(f"{cmd} failed: {answer['error']}")
        return answer["value"]

    def error(self, cmd, args=None):
        answer = self.invoke(cmd, args)
        if answer["ok"]:
            raise AssertionError(f"{cmd} answered {answer['value']!r}")
        return answer["error"]

    def events(self):
        return EventStream(self.port, self.token)

    def shell_calls(self):
        return self.http("GET", "/shell-calls").json()


class HostTestCase:
    """Mixin for unittest classes: `cls.host` started by `start_host` in
    setUpClass and stopped with SIGTERM (exit code 0 checked) once the class
    is done; the log is printed when a test of the class failed."""

    host = None

    @classmethod
    def closing(cls, thing):
        """`thing`, closed once the class is done, after its host stopped."""
        cls.addClassCleanup(thing.close)
        return thing

    @classmethod
    def start_host(cls, **kwargs):
        cls.host = Host(**kwargs)
        try:
            cls.host.start()
        except BaseException:
            print(cls.host.log())
            cls.host.cleanup()
            raise
        cls.addClassCleanup(cls.stop_host)
        return cls.host

    @classmethod
    def stop_host(cls):
        if cls.host is None:
            return
        try:
            code = cls.host.stop()
            if code != 0:
                print(cls.host.log())
                raise AssertionError(f"host exited with {code}")
        finally:
            cls.host.cleanup()
            cls.host = None

    def run(self, result=None):
        result = super().run(result)
        if result is not None and (result.failures or result.errors) and self.host is not None:
            if not getattr(self.__class__, "_log_shown", False):
                self.__class__._log_shown = True
                print("---- host log ----\n" + self.host.log())
        return result


# ---- The echo upstream ----------------------------------------------------

PATTERN = bytes(range(256)) * 256  # 64 KiB of known bytes for downloads


def pattern_stream(total, chunk=len(PATTERN)):
    sent = 0
    while sent < total:
        n = min(chunk, total - sent)
        yield PATTERN[:n]
        sent += n


def pattern_sha256(total):
    h = hashlib.sha256()
    for piece in pattern_stream(total):
        h.update(piece)
    return h.hexdigest()


class EchoHandler(http.server.BaseHTTPRequestHandler):
    """Answers every request with what it received, as JSON: method, path,
    headers (in order, repeated names kept), body length and SHA-256.

    Special paths: /location?to=URL answers 302 with that `location`;
    /download?bytes=N streams N pattern bytes; /hop answers with hop-by-hop
    headers of its own."""

    protocol_version = "HTTP/1.1"
    server_version = "echo"

    def log_message(self, *args):
        pass

    def read_body(self):
        h = hashlib.sha256()
        n = 0

        def take(left):
            nonlocal n
            while left:
                piece = self.rfile.read(min(left, 1 << 16))
                if not piece:
                    raise ConnectionError("body cut short")
                h.update(piece)
                n += len(piece)
                left -= len(piece)

        if self.headers.get("transfer-encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                take(size)
                self.rfile.readline()
        else:
            take(int(self.headers.get("content-length", "0")))
        return n, h.hexdigest()

    def handle_any(self):
        self.server.hits += 1
        body_len, body_sha = self.read_body()
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        if url.path == "/download":
            total = int(query["bytes"][0])
            self.send_response(200)
            self.send_header("content-type", "application/octet-stream")
            self.send_header("content-length", str(total))
            self.end_headers()
            for piece in pattern_stream(total):
                self.wfile.write(piece)
            return
        answer = json.dumps({
            "method": self.command,
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_len": body_len,
            "body_sha256": body_sha,
        }).encode()
        if url.path == "/location":
            self.send_response(302)
            self.send_header("location", query["to"][0])
        elif url.path == "/hop":
            self.send_response(200)
            self.send_header("keep-alive", "timeout=5")
            self.send_header("proxy-connection", "keep-alive")
            self.send_header("x-kept", "1")
        else:
            self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = handle_any

    def do_HEAD(self):
        self.handle_any()


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 2048
    allow_reuse_address = True
    hits = 0

    def handle_error(self, request, client_address):
        pass  # peers that go away mid-exchange are part of the tests


class EchoUpstream(_Closing):
    """The echo upstream on 127.0.0.1, in threads of this process; over TLS
    with a self-signed certificate when `tls` is true; listening with a
    backlog of `backlog` when given (http.server's own is 5)."""

    def __init__(self, tls=False, backlog=None):
        self.server = _Server(("127.0.0.1", 0), EchoHandler, bind_and_activate=False)
        if backlog is not None:
            self.server.request_queue_size = backlog
        try:
            self.server.server_bind()
            self.server.server_activate()
        except BaseException:
            self.server.server_close()
            raise
        self.port = self.server.server_address[1]
        self.certdir = None
        if tls:
            self.certdir = tempfile.mkdtemp(prefix="bc-echo-tls-")
            cert = os.path.join(self.certdir, "cert.pem")
            key = os.path.join(self.certdir, "key.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                            "-days", "2", "-subj", "/CN=self-signed.example"], check=True, capture_output=True)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    @property
    def hits(self):
        return self.server.hits

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        if self.certdir:
            shutil.rmtree(self.certdir, ignore_errors=True)


class WebSocketEcho(_Closing):
    """A WebSocket server on 127.0.0.1 that echoes every message; "push"
    also sends an unsolicited message, "close-me" closes from the server's
    side with code 4001. `closed` collects the close codes it saw."""

    def __init__(self):
        import websockets
        self.closed = []
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()

        async def handler(ws, _path=None):
            try:
                async for message in ws:
                    if message == "close-me":
                        await ws.close(4001, "server says bye")
                        break
                    await ws.send(message)
                    if message == "push":
                        await ws.send("pushed by server")
            finally:
                await ws.wait_closed()
                self.closed.append(ws.close_code)

        async def main():
            self.server = await websockets.serve(handler, "127.0.0.1", 0)
            self.port = self.server.sockets[0].getsockname()[1]
            ready.set()

        def run():
            asyncio.set_event_loop(self.loop)
            self.loop.run_until_complete(main())
            self.loop.run_forever()

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()
        ready.wait(10)

    def close(self):
        async def stop():
            self.server.close()
            await self.server.wait_closed()
        asyncio.run_coroutine_threadsafe(stop(), self.loop).result(10)
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


def server_tls_context(pair):
    """A server's TLS context with the (certificate, key) `pair`."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(*pair)
    return ctx


def send_burst(sock, *pieces):
    """Writes `pieces` one after the other, each with a write of its own
    (over TLS each its own record), and lets them go together: the socket
    is corked meanwhile, so that however late the thread gets to the next
    write, the peer gets all of them in one go."""
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 1)
    try:
        for piece in pieces:
            sock.sendall(piece)
    finally:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK, 0)


def send_close_notify(sock):
    """Sends TLS close_notify on `sock`, without waiting for the peer's (best
    effort: a peer that is gone, or a full send buffer, goes without); the
    socket is left non-blocking."""
    try:
        sock.settimeout(0)
        sock.unwrap()
    except (OSError, ValueError):
        pass


class ConnectionServer(_Closing):
    """A listening socket on 127.0.0.1 whose every connection is served by
    `serve(conn, number)` in a thread of its own (`number` counts from 1);
    `connections` counts them. `close` stops accepting and shuts down the
    connections still open."""

    def __init__(self):
        self.lock = threading.Lock()
        self.connections = 0
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        self._conns = []
        self._stop = False
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def serve(self, conn, number):
        raise NotImplementedError

    def newest_connection(self):
        with self.lock:
            return self._conns[-1]

    def _accept(self):
        while not self._stop:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            # A write goes out at once: with Nagle's rule a short write
            # behind one not yet acknowledged waits for the peer's delayed
            # acknowledgement (40 ms here), long after the write returned.
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            with self.lock:
                self.connections += 1
                number = self.connections
                self._conns.append(conn)
            threading.Thread(target=self.serve, args=(conn, number), daemon=True).start()

    def wrap_tls(self, ctx, conn, **options):
        """`conn` served over TLS from now on: the TLS socket, which
        end_connections and close reach in its place (wrapping takes the
        descriptor from the plain socket)."""
        wrapped = ctx.wrap_socket(conn, server_side=True, **options)
        with self.lock:
            self._conns = [wrapped if c is conn else c for c in self._conns]
        return wrapped

    def end_connections(self):
        """Ends every connection accepted so far (their threads see the end
        of the stream); new ones are still accepted."""
        with self.lock:
            for c in self._conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self._stop = True
        # The accept thread is woken by shutting the listening socket down,
        # and is gone before the socket is closed. A thread left blocked in
        # accept() on a closed descriptor is a trap: when that system call is
        # restarted (the process stopped and continued, a debugger attached,
        # its cgroup frozen and thawed) the kernel looks the number up again,
        # and the thread takes the next connection of whatever listening
        # socket now has that number, another server of a later test.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join()
        self.sock.close()
        self.end_connections()


class RawTarget(ConnectionServer):
    """A target on 127.0.0.1 spoken to byte for byte. Each connection is
    served in a thread: a request head is read (up to its empty line), then
    `handler(conn, head, reader)` runs with the socket, the head's bytes
    and a `RawReader` holding what came after it; the handler reads any
    body itself, answers with raw bytes and returns True to read another
    request on the same connection. By default every request is answered
    200 with its own head as the body, after its body (by content-length)
    was read.

    Over TLS with `tls`, a (certificate, key) pair: the handler gets the
    TLS socket. With `ragged_eofs` False, an end of the stream that came
    without close_notify raises ssl.SSLEOFError instead of reading as an
    end (the ssl module's default, which OpenSSL's own option
    OP_IGNORE_UNEXPECTED_EOF, set by default, makes as well), so that a
    handler can tell the two apart.

    It keeps count of what happened: `connections` opened, `heads` seen
    (bytes), and `closed`, one monotonic time per connection whose peer
    ended or reset it (or that the handler gave up)."""

    def __init__(self, handler=None, tls=None, ragged_eofs=True):
        self.handler = handler or RawTarget.echo
        self.ctx = server_tls_context(tls) if tls else None
        self.ragged_eofs = ragged_eofs
        if self.ctx and not ragged_eofs:
            self.ctx.options &= ~ssl.OP_IGNORE_UNEXPECTED_EOF
        self.heads = []
        self.closed = []
        super().__init__()

    @staticmethod
    def echo(conn, head, reader):
        reader.body(head)
        conn.sendall(b"HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n" % len(head) + head)
        return True

    def serve(self, conn, number):
        try:
            if self.ctx:
                conn = self.wrap_tls(self.ctx, conn, suppress_ragged_eofs=self.ragged_eofs)
            reader = RawReader(conn)
            while True:
                head = reader.head()
                if head is None:
                    break
                with self.lock:
                    self.heads.append(head)
                if not self.handler(conn, head, reader):
                    break
        except (OSError, EOFError, ValueError):
            pass  # a peer that went away or broke its framing
        finally:
            with self.lock:
                self.closed.append(time.monotonic())
            try:
                conn.close()
            except OSError:
                pass

    def counts(self):
        with self.lock:
            return self.connections, len(self.closed)


class RawReader:
    """Reads a peer's messages from a socket, keeping bytes read past the
    current one. Each read takes an optional `deadline` (a monotonic time):
    past it, TimeoutError."""

    def __init__(self, sock):
        self.sock = sock
        self.pending = b""

    def more(self, deadline=None):
        if deadline is not None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError
            self.sock.settimeout(left)
        piece = self.sock.recv(65536)
        if not piece:
            raise EOFError
        self.pending += piece

    def head(self, deadline=None):
        """The next head, empty line included; None at end of stream."""
        try:
            while b"\r\n\r\n" not in self.pending:
                self.more(deadline)
        except EOFError:
            return None
        end = self.pending.index(b"\r\n\r\n") + 4
        head, self.pending = self.pending[:end], self.pending[end:]
        return head

    def take(self, n, deadline=None):
        while len(self.pending) < n:
            self.more(deadline)
        out, self.pending = self.pending[:n], self.pending[n:]
        return out

    def line(self, deadline=None):
        while b"\r\n" not in self.pending:
            self.more(deadline)
        end = self.pending.index(b"\r\n")
        out, self.pending = self.pending[:end], self.pending[end + 2:]
        return out

    def body(self, head, deadline=None):
        """The body announced by `head` (content-length or chunked)."""
        fields = header_fields(head)
        if fields.get("transfer-encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.line(deadline).split(b";")[0], 16)
                if size == 0:
                    while self.line(deadline) != b"":
                        pass
                    return out
                out += self.take(size, deadline)
                self.take(2, deadline)
        return self.take(int(fields.get("content-length", "0")), deadline)

    def until_closed(self, timeout=None):
        """Reads and drops bytes until the peer ends or resets the
        connection; returns False when `timeout` passed first."""
        self.sock.settimeout(timeout)
        try:
            while self.sock.recv(65536):
                pass
        except socket.timeout:
            return False
        except OSError:
            pass
        return True


def recv_all(sock):
    """Every byte the peer sends until it ends or resets the connection
    (under the socket's own timeout)."""
    got = b""
    try:
        while True:
            piece = sock.recv(65536)
            if not piece:
                return got
            got += piece
    except ConnectionResetError:
        return got


def header_fields(head):
    """The fields of a raw head as a dict of lower-case name to the last
    value."""
    out = {}
    for line in head.split(b"\r\n")[1:]:
        if b":" in line:
            name, value = line.split(b":", 1)
            out[name.decode("latin-1").strip().lower()] = value.decode("latin-1").strip()
    return out


def as_user(uid):
    """The command prefix that runs a program as the user `uid` (its group
    the same number, no other groups)."""
    return ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]


def own_all(root, uid):
    """Gives `root` and everything under it to the user `uid` (its group
    the same number)."""
    for folder, dirs, files in os.walk(root):
        os.chown(folder, uid, uid)
        for name in files:
            os.lchown(os.path.join(folder, name), uid, uid)


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def wait_for_fds_back(pid, before, what, timeout):
    """Waits until the process `pid` holds no more descriptors than
    `before` and none of its sockets waits in CLOSE-WAIT (a connection
    whose peer ended it and that the process never closed)."""
    def close_waits():
        return [s for s in process_tcp_sockets(pid) if s.state == "CLOSE_WAIT"]

    wait_until(lambda: open_fds(pid) <= before and not close_waits(), what, timeout=timeout,
               detail=lambda: f"{open_fds(pid)} descriptors open, {before} before; "
                              f"{len(close_waits())} sockets in CLOSE-WAIT\n{fd_listing(pid)}")


def settled_fds(host, name):
    """The open descriptors of `host` once every connection context of it
    served a request for `name` (each sets up its reactor on first use) and
    the count stopped changing."""
    for i in range(4 * (os.cpu_count() or 1)):
        assert request(host.http_port, name, f"/warm{i}").status == 200
    last = None
    for _ in range(50):
        n = open_fds(host.proc.pid)
        if n == last:
            return n
        last = n
        time.sleep(0.1)
    return last


# The states of /proc/net/tcp, by number.
TCP_STATES = {1: "ESTABLISHED", 2: "SYN_SENT", 3: "SYN_RECV", 4: "FIN_WAIT1", 5: "FIN_WAIT2", 6: "TIME_WAIT",
              7: "CLOSE", 8: "CLOSE_WAIT", 9: "LAST_ACK", 10: "LISTEN", 11: "CLOSING", 12: "NEW_SYN_RECV"}
TcpSocket = collections.namedtuple("TcpSocket", "local_port remote_port state send_queue receive_queue inode")


def tcp_sockets():
    """Every TCP socket of this network namespace, IPv4 and IPv6, as the
    kernel lists them: `send_queue` counts the bytes sent and not yet
    acknowledged by the peer (and a FIN not yet acknowledged), and
    `receive_queue` those received and not yet read."""
    out = []
    for path in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(path) as f:
                lines = f.readlines()[1:]
        except FileNotFoundError:
            continue
        for line in lines:
            fields = line.split()
            send, receive = fields[4].split(":")
            out.append(TcpSocket(int(fields[1].rsplit(":", 1)[1], 16), int(fields[2].rsplit(":", 1)[1], 16),
                                 TCP_STATES.get(int(fields[3], 16), fields[3]), int(send, 16), int(receive, 16),
                                 int(fields[9])))
    return out


def tcp_socket(local_port, remote_port):
    """This machine's end of a loopback connection whose end has port
    `local_port` and whose peer has `remote_port`; None once it is gone."""
    for s in tcp_sockets():
        if s.local_port == local_port and s.remote_port == remote_port and s.state != "LISTEN":
            return s
    return None


def received_unread(local_port, remote_port):
    """The bytes the end (`local_port`, `remote_port`) received and has
    not read (0 when there is no such end)."""
    s = tcp_socket(local_port, remote_port)
    return s.receive_queue if s else 0


def delivered(local_port, remote_port):
    """Everything the end (`local_port`, `remote_port`) of a loopback
    connection sent, its FIN included, has reached the peer's kernel: the
    peer acknowledged it (also when the end is gone)."""
    s = tcp_socket(local_port, remote_port)
    return s is None or (s.send_queue == 0 and s.state not in ("FIN_WAIT1", "CLOSING", "LAST_ACK"))


def process_tcp_sockets(pid):
    """The TCP sockets that process `pid` holds open."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(int(link[8:-1]))
    return [s for s in tcp_sockets() if s.inode in inodes]


def fd_listing(pid):
    """What each open descriptor of `pid` is, with the TCP connections of
    the process: for a failure about descriptors that did not come back."""
    lines = []
    for fd in sorted(os.listdir(f"/proc/{pid}/fd"), key=int):
        try:
            lines.append(f"{fd} -> {os.readlink(f'/proc/{pid}/fd/{fd}')}")
        except OSError:
            pass
    if shutil.which("ss"):
        ss = subprocess.run(["ss", "-tanp"], capture_output=True, text=True).stdout
        lines += [line for line in ss.splitlines() if f"pid={pid}," in line]
    return "\n".join(lines)


# ---- Clients --------------------------------------------------------------

class Response:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (lower-case name, value), in order
        self.body = body

    def header(self, name):
        for k, v in self.headers:
            if k == name:
                return v
        return None

    def all(self, name):
        return [v for k, v in self.headers if k == name]

    def json(self):
        return json.loads(self.body)


def request(port, host, path="/", method="GET", headers=(), body=None, timeout=30):
    """One request to 127.0.0.1:port with exactly the given headers (a
    `host` first unless `host` is None)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        if host is not None:
            conn.putheader("Host", host)
        for k, v in headers:
            conn.putheader(k, v)
        if body is not None:
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        r = conn.getresponse()
        data = r.read()
        return Response(r.status, [(k.lower(), v) for k, v in r.getheaders()], data)
    finally:
        conn.close()


def tls_client(port, name, timeout=10):
    """A TLS connection to 127.0.0.1:port for `name` (nothing verified)."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    raw = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    return ctx.wrap_socket(raw, server_hostname=name)


def raw_exchange(port, data, timeout=10, tls_name=None):
    """Sends raw bytes and reads until the server closes or goes quiet;
    over TLS for `tls_name` when given."""
    if tls_name:
        s = tls_client(port, tls_name, timeout)
    else:
        s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    with s:
        s.sendall(data)
        out = b""
        try:
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                out += piece
        except (socket.timeout, ConnectionResetError, ssl.SSLError):
            pass
        return out


def upstream_headers(response):
    """The headers the echo upstream received, as (lower-case name, value)."""
    return [(k.lower(), v) for k, v in response.json()["headers"]]


def curl(*args, timeout=60):
    return subprocess.run(["curl", "-sS", *args], capture_output=True, timeout=timeout)


def curl_at(port, name, path="/", *args, scheme="http", cafile=None):
    """curl to `name` on 127.0.0.1:port (verified against `cafile` when
    given); `args` come before the URL."""
    trust = ["--cacert", cafile] if cafile else []
    return curl("--max-time", "20", *trust, "--resolve", f"{name}:{port}:127.0.0.1", *args,
                f"{scheme}://{name}:{port}{path}")


def openssl(*args, data=b"", check=False):
    return subprocess.run(["openssl", *args], input=data, capture_output=True, timeout=30, check=check)


CERTIFICATE = re.compile(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", re.S)


def s_client(port, *args):
    """`openssl s_client` to 127.0.0.1:port with nothing to send; the
    completed process also carries `text` (its output) and `certs` (the
    PEM certificates in it)."""
    r = openssl("s_client", "-connect", f"127.0.0.1:{port}", *args)
    r.text = r.stdout.decode(errors="replace")
    r.certs = CERTIFICATE.findall(r.text)
    return r


# ---- The fake tunnel client ------------------------------------------------

FAKE_CLOUDFLARED = os.environ.get("FAKE_CLOUDFLARED", os.path.join(REPO, "build", "tests", "fake_cloudflared"))


class FakeCloudflared(_Closing):
    """The fake tunnel client (tests/fakes/fake_cloudflared.cpp) as a host
    finds it: "cloudflared" in a folder put first on the host's PATH. Each
    run records itself in `runs_dir`; `env()` is what a host needs for it
    (`mode` picks the behaviour of quick tunnels, `edge` has every client
    serve its loopback edge)."""

    def __init__(self, mode=None, edge=False):
        self.root = tempfile.mkdtemp(prefix="bc-fake-cloudflared-")
        self.bin_dir = os.path.join(self.root, "bin")
        self.runs_dir = os.path.join(self.root, "runs")
        os.makedirs(self.bin_dir)
        os.makedirs(self.runs_dir)
        os.symlink(FAKE_CLOUDFLARED, os.path.join(self.bin_dir, "cloudflared"))
        self.mode = mode
        self.edge = edge

    def env(self):
        env = {"PATH": self.bin_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
               "FAKE_CLOUDFLARED_DIR": self.runs_dir}
        if self.mode:
            env["FAKE_CLOUDFLARED_MODE"] = self.mode
        if self.edge:
            env["FAKE_CLOUDFLARED_EDGE_PORT"] = "0"
        return env

    def runs(self):
        """Every recorded run (pid, pgid, args, env, edge_port), oldest first."""
        out = []
        for name in os.listdir(self.runs_dir):
            if name.endswith(".json"):
                path = os.path.join(self.runs_dir, name)
                with open(path) as f:
                    out.append((os.stat(path).st_mtime_ns, json.load(f)))
        return [run for _, run in sorted(out, key=lambda p: p[0])]

    def wait_for_runs(self, n, timeout=10):
        wait_until(lambda: len(self.runs()) >= n, f"{n} runs of the fake client", timeout)
        return self.runs()

    def _recorded(self, suffix):
        return [name for name in os.listdir(self.runs_dir) if name.endswith(suffix)]

    def probes(self):
        """The ids of the version probes that ran."""
        return [int(name.split(".")[0]) for name in self._recorded(".probe")]

    def descendants(self):
        """The processes that clients in the "descendant" mode started."""
        out = []
        for name in self._recorded(".descendant"):
            with open(os.path.join(self.runs_dir, name)) as f:
                out.append(int(f.read()))
        return out

    def close(self):
        # Only what still carries this fake's folder: an id may have been
        # taken by another process since.
        mine = f"FAKE_CLOUDFLARED_DIR={self.runs_dir}".encode()
        for pid in [run["pid"] for run in self.runs()] + self.probes() + self.descendants():
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if mine in f.read().split(b"\0"):
                        os.kill(pid, signal.SIGKILL)
            except (ProcessLookupError, FileNotFoundError, PermissionError):
                pass
        shutil.rmtree(self.root, ignore_errors=True)


def process_gone(pid):
    """Nothing with this id is left, not even a zombie."""
    return not os.path.exists(f"/proc/{pid}")


def ended_pid():
    """The id of a process that ran and has ended."""
    proc = subprocess.Popen(["true"])
    proc.wait()
    return proc.pid


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command name: [0] is the
    state, [19] the start time in clock ticks after boot."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rpartition(")")[2].split()


def process_ended(pid):
    """The process no longer runs: gone, or a zombie that its new parent has
    not reaped yet (what a child of a killed process becomes)."""
    try:
        return stat_fields(pid)[0] == "Z"
    except FileNotFoundError:
        return True


def quick_tunnel(name, port, **extra):
    """A quick tunnel entry of config.json."""
    entry = {
        "id": str(uuid.uuid4()),
        "name": name,
        "port": port,
        "kind": "quick",
        "autostart": False,
        "via_proxy": True,
    }
    entry.update(extra)
    return entry
