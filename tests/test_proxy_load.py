"""Large bodies stream through the host in bounded memory, and many
concurrent keep-alive connections are served."""

import asyncio
import hashlib
import http.client
import threading
import unittest

import harness
from harness import domain

MB = 1000 * 1000
BIG = 200 * MB
RSS_LIMIT_KIB = 100 * 1024
CONNECTIONS = 1000


class RssSampler:
    """Samples the host's VmRSS every 20 ms in a thread; `peak` in KiB."""

    def __init__(self, host):
        self.host = host
        self.peak = 0
        self.samples = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        while not self._stop.wait(0.02):
            try:
                self.peak = max(self.peak, self.host.rss_kib())
                self.samples += 1
            except OSError:
                return

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


class LargeBodies(harness.HostTestCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.echo = cls.closing(harness.EchoUpstream())
        cls.start_host(domains=[
            domain("big.test", cls.echo.port),
            domain("quiet.test", cls.echo.port, inspect=False),
        ])

    def upload(self, host, chunked):
        conn = http.client.HTTPConnection("127.0.0.1", self.host.http_port, timeout=120)
        try:
            headers = {"Host": host}
            if not chunked:
                headers["Content-Length"] = str(BIG)
            conn.request("PUT", "/upload", body=harness.pattern_stream(BIG), headers=headers,
                         encode_chunked=chunked)
            r = conn.getresponse()
            self.assertEqual(r.status, 200)
            return harness.json.loads(r.read())
        finally:
            conn.close()

    def download(self, host):
        conn = http.client.HTTPConnection("127.0.0.1", self.host.http_port, timeout=120)
        try:
            conn.request("GET", f"/download?bytes={BIG}", headers={"Host": host})
            r = conn.getresponse()
            self.assertEqual(r.status, 200)
            self.assertEqual(r.getheader("content-length"), str(BIG))
            h = hashlib.sha256()
            n = 0
            while True:
                piece = r.read(1 << 16)
                if not piece:
                    break
                h.update(piece)
                n += len(piece)
            return n, h.hexdigest()
        finally:
            conn.close()

    def test_large_upload_and_download_in_bounded_memory(self):
        expected = harness.pattern_sha256(BIG)
        # A recorded route (the inspector keeps only a bounded prefix) and one
        # that is not recorded.
        for host in ("big.test", "quiet.test"):
            with self.subTest(host), RssSampler(self.host) as rss:
                seen = self.upload(host, chunked=False)
                self.assertEqual((seen["body_len"], seen["body_sha256"]), (BIG, expected))
                seen = self.upload(host, chunked=True)
                self.assertEqual((seen["body_len"], seen["body_sha256"]), (BIG, expected))
                self.assertEqual(self.download(host), (BIG, expected))
            self.assertGreater(rss.samples, 0)
            if harness.memory_bounds_apply(self):
                self.assertLess(rss.peak, RSS_LIMIT_KIB, f"peak VmRSS {rss.peak} KiB")


class ManyConnections(harness.HostTestCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.echo = cls.closing(harness.EchoUpstream())
        cls.start_host(domains=[domain("many.test", cls.echo.port, inspect=False)])

    def test_thousand_concurrent_keep_alive_connections(self):
        port = self.host.http_port

        async def exchange(reader, writer, i, round_):
            writer.write(f"GET /c{i}/r{round_} HTTP/1.1\r\nHost: many.test\r\n\r\n".encode())
            await writer.drain()
            head = await reader.readuntil(b"\r\n\r\n")
            lines = head.decode().split("\r\n")
            assert lines[0].startswith("HTTP/1.1 200"), lines[0]
            length = next(int(l.split(":", 1)[1]) for l in lines if l.lower().startswith("content-length:"))
            body = await reader.readexactly(length)
            assert f'"/c{i}/r{round_}"'.encode() in body, body

        async def run():
            connect_gate = asyncio.Semaphore(100)  # bounded connection set-up
            all_open = asyncio.Event()
            opened = 0
            errors = []

            async def client(i):
                nonlocal opened
                try:
                    async with connect_gate:
                        reader, writer = await asyncio.open_connection("127.0.0.1", port)
                        await exchange(reader, writer, i, 0)
                    opened += 1
                    if opened == CONNECTIONS:
                        all_open.set()
                    # Every connection stays open until all are, then each
                    # serves two more requests on the same socket.
                    await all_open.wait()
                    await exchange(reader, writer, i, 1)
                    await exchange(reader, writer, i, 2)
                    writer.close()
                    await writer.wait_closed()
                except Exception as e:  # collected, reported once
                    errors.append(f"{i}: {e!r}")
                    all_open.set()

            await asyncio.wait_for(asyncio.gather(*(client(i) for i in range(CONNECTIONS))), 240)
            return errors

        errors = asyncio.run(run())
        self.assertEqual(errors[:10], [], f"{len(errors)} connections failed")


if __name__ == "__main__":
    unittest.main()
