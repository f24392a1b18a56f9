"""A mixed load against a running host, for as long as asked: keep-alive
GETs over HTTP and HTTPS, uploads, downloads and WebSocket echoes, all at
once, while the host's resident memory is sampled once a second. Used by
the short soak test and by bench/soak (five minutes, reported)."""

import asyncio
import hashlib
import http.client
import os
import socket
import ssl
import threading
import time

import harness

NAME = "soak.test"
WS_NAME = "soak-ws.test"
UPLOAD = 256 * 1024
DOWNLOAD = 512 * 1024


class _Tls(http.client.HTTPConnection):
    """HTTPS to 127.0.0.1:port for NAME, nothing verified."""

    def __init__(self, port, timeout):
        super().__init__("127.0.0.1", port, timeout=timeout)

    def connect(self):
        self.sock = harness.tls_client(self.port, NAME, self.timeout)


class Soak:
    """Runs the load against `host` (a started harness.Host whose domains
    include NAME on an echo upstream and WS_NAME on a WebSocket echo)."""

    def __init__(self, host, seconds, workers=2):
        self.host = host
        self.seconds = seconds
        self.workers = workers
        self.lock = threading.Lock()
        self.counts = {}
        self.errors = []
        self.rss = []  # (seconds since start, KiB)
        self.deadline = 0

    def note(self, kind, error=None):
        with self.lock:
            if error is None:
                self.counts[kind] = self.counts.get(kind, 0) + 1
            elif len(self.errors) < 50:
                self.errors.append(f"{kind}: {error!r}")

    def running(self):
        return time.monotonic() < self.deadline

    def keep_alive(self, tls):
        kind = "https" if tls else "http"
        conn = None
        while self.running():
            try:
                if conn is None:
                    conn = _Tls(self.host.https_port, 30) if tls else http.client.HTTPConnection(
                        "127.0.0.1", self.host.http_port, timeout=30)
                conn.request("GET", "/k", headers={"Host": NAME})
                r = conn.getresponse()
                body = r.read()
                if r.status != 200 or b'"/k"' not in body:
                    raise AssertionError(f"status {r.status}")
                self.note(kind)
            except Exception as e:  # noqa: BLE001 - every failure is a finding
                self.note(kind, e)
                if conn is not None:
                    conn.close()
                conn = None
        if conn is not None:
            conn.close()

    def transfers(self):
        payload = os.urandom(UPLOAD)
        digest = hashlib.sha256(payload).hexdigest()
        while self.running():
            conn = http.client.HTTPConnection("127.0.0.1", self.host.http_port, timeout=60)
            try:
                conn.request("POST", "/up", body=payload, headers={"Host": NAME})
                seen = harness.json.loads(conn.getresponse().read())
                if seen["body_sha256"] != digest:
                    raise AssertionError("upload arrived changed")
                self.note("upload")
                conn.request("GET", f"/download?bytes={DOWNLOAD}", headers={"Host": NAME})
                r = conn.getresponse()
                got = hashlib.sha256(r.read()).hexdigest()
                if r.status != 200 or got != harness.pattern_sha256(DOWNLOAD):
                    raise AssertionError("download arrived changed")
                self.note("download")
            except Exception as e:  # noqa: BLE001
                self.note("transfer", e)
            finally:
                conn.close()

    def websockets(self):
        import websockets

        async def run():
            while self.running():
                try:
                    sock = socket.create_connection(("127.0.0.1", self.host.http_port), timeout=10)
                    ws = await websockets.connect(f"ws://{WS_NAME}:{self.host.http_port}/chat", sock=sock,
                                                  open_timeout=10)
                    for i in range(20):
                        message = f"message {i} " + "x" * (i * 100)
                        await ws.send(message)
                        if await asyncio.wait_for(ws.recv(), 10) != message:
                            raise AssertionError("echo changed")
                    await asyncio.wait_for(ws.close(), 10)
                    self.note("websocket")
                except Exception as e:  # noqa: BLE001
                    self.note("websocket", e)

        asyncio.run(run())

    def sample(self, started):
        while self.running():
            try:
                self.rss.append((time.monotonic() - started, self.host.rss_kib()))
            except OSError as e:
                self.note("rss", e)
                return
            time.sleep(1)

    def run(self):
        started = time.monotonic()
        self.deadline = started + self.seconds
        jobs = [lambda: self.sample(started), self.websockets]
        for _ in range(self.workers):
            jobs += [lambda: self.keep_alive(False), lambda: self.keep_alive(True), self.transfers]
        threads = [threading.Thread(target=job, daemon=True) for job in jobs]
        for t in threads:
            t.start()
        for t in threads:
            t.join(self.seconds + 120)
        return self

    def rss_growth_kib(self):
        """Resident memory at the end against after the first fifth (when
        the host's pools and caches have grown to the load)."""
        if len(self.rss) < 5:
            return 0
        warm = self.rss[len(self.rss) // 5][1]
        end = max(kib for _, kib in self.rss[-3:])
        return end - warm

    def report(self):
        lines = [f"soak: {self.seconds}s, {self.workers} workers of each kind"]
        for kind in sorted(self.counts):
            lines.append(f"  {kind:10} {self.counts[kind]:8} ok")
        lines.append(f"  errors     {len(self.errors):8}")
        for e in self.errors[:10]:
            lines.append(f"    {e}")
        if self.rss:
            marks = [self.rss[0], self.rss[len(self.rss) // 5], self.rss[len(self.rss) // 2], self.rss[-1]]
            lines.append("  rss (KiB)  " + "  ".join(f"{t:5.0f}s {kib}" for t, kib in marks) +
                         f"  max {max(kib for _, kib in self.rss)}  growth after warm-up {self.rss_growth_kib()}")
        return "\n".join(lines)


def soak_host(seconds, workers=2, **host_args):
    """Starts an echo upstream, a WebSocket echo and a host for them, runs
    the soak and returns it (the host stopped and checked)."""
    with harness.EchoUpstream() as echo, harness.WebSocketEcho() as ws, harness.Host(
            domains=[harness.domain(NAME, echo.port, inspect=True), harness.domain(WS_NAME, ws.port)],
            **host_args) as host:
        host.start()
        soak = Soak(host, seconds, workers).run()
        soak.exit_code = host.stop()
        return soak
