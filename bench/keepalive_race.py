"""The clients of bench/keepalive_race. For each proxy, CLIENTS keep-alive
connections send together, in rounds, one request each: a POST or a PUT
(every other connection, swapped each round) with a small body. After a
round's last answer they pause for a time drawn uniformly from 4 to 6.5 s
(RACE_PAUSES, "MIN-MAX" in seconds, narrows or moves the range), the same
sequence for every proxy, so that every target connection a proxy
keeps has been idle for about that long when the next round takes it:
around the 5 s after which the target closes it.

    keepalive_race.py SECONDS CLIENTS HOST SEED NAME=PORT...

Runs the proxies side by side for SECONDS, then prints one line per proxy:

    NAME rounds=R requests=N ok=N errors=N failures=N detail

errors are answers other than 2xx, failures requests that got no answer
(the connection ended, or 30 s passed); detail counts both by kind and
method.
"""
import asyncio
import collections
import os
import random
import resource
import sys
import time

MIN_PAUSE, MAX_PAUSE = (float(v) for v in os.environ.get("RACE_PAUSES", "4-6.5").split("-", 1))
BODY = b"x" * 64
ANSWER_LIMIT = 30  # seconds within which a request must be answered


async def read_answer(reader):
    """The status of the next answer, read whole, and whether the proxy
    closes the connection after it."""
    head = await reader.readuntil(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length, chunked, close = None, False, False
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        name, value = name.strip().lower(), value.strip().lower()
        if name == b"content-length":
            length = int(value)
        elif name == b"transfer-encoding" and b"chunked" in value:
            chunked = True
        elif name == b"connection" and value == b"close":
            close = True
    if chunked:
        while True:
            size = int((await reader.readuntil(b"\r\n")).split(b";")[0], 16)
            if size == 0:
                while await reader.readuntil(b"\r\n") != b"\r\n":
                    pass
                break
            await reader.readexactly(size + 2)
    elif length is not None:
        await reader.readexactly(length)
    else:
        await reader.read()  # the body ends with the connection
        close = True
    return status, close


class Stats:
    def __init__(self):
        self.rounds = 0
        self.requests = 0
        self.ok = 0
        self.errors = collections.Counter()  # (status, method)
        self.failures = collections.Counter()  # (what, method)

    def line(self, name):
        detail = [f"{method} {status}: {n}" for (status, method), n in sorted(self.errors.items())]
        detail += [f"{method} {what}: {n}" for (what, method), n in sorted(self.failures.items())]
        return (f"{name} rounds={self.rounds} requests={self.requests} ok={self.ok} "
                f"errors={sum(self.errors.values())} failures={sum(self.failures.values())} "
                f"{', '.join(detail) or '-'}")


class Client:
    def __init__(self, port, host):
        self.port = port
        self.host = host
        self.reader = self.writer = None

    def drop(self):
        if self.writer is not None:
            self.writer.close()
        self.reader = self.writer = None

    async def request(self, method, stats):
        stats.requests += 1
        try:
            if self.writer is None:
                self.reader, self.writer = await asyncio.open_connection("127.0.0.1", self.port)
            self.writer.write(f"{method} /race HTTP/1.1\r\nHost: {self.host}\r\nContent-Type: text/plain\r\n"
                              f"Content-Length: {len(BODY)}\r\n\r\n".encode() + BODY)
            await self.writer.drain()
            status, close = await asyncio.wait_for(read_answer(self.reader), ANSWER_LIMIT)
        except (OSError, EOFError, ValueError, asyncio.IncompleteReadError, asyncio.LimitOverrunError,
                asyncio.TimeoutError) as e:
            self.drop()
            what = "no answer in 30 s" if isinstance(e, asyncio.TimeoutError) else type(e).__name__
            stats.failures[(what, method)] += 1
            return
        if close:
            self.drop()
        if 200 <= status < 300:
            stats.ok += 1
        else:
            stats.errors[(status, method)] += 1


async def run_proxy(port, host, clients, seconds, seed, stats):
    pauses = random.Random(seed)
    conns = [Client(port, host) for _ in range(clients)]
    deadline = time.monotonic() + seconds
    while True:
        methods = ["POST" if (i + stats.rounds) % 2 == 0 else "PUT" for i in range(clients)]
        await asyncio.gather(*(c.request(m, stats) for c, m in zip(conns, methods)))
        stats.rounds += 1
        pause = pauses.uniform(MIN_PAUSE, MAX_PAUSE)
        if time.monotonic() + pause >= deadline:
            break
        await asyncio.sleep(pause)
    for c in conns:
        c.drop()


async def main():
    seconds, clients, host, seed = float(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    proxies = [(name, int(port)) for name, _, port in (a.partition("=") for a in sys.argv[5:])]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = clients * len(proxies) + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    stats = {name: Stats() for name, _ in proxies}
    await asyncio.gather(*(run_proxy(port, host, clients, seconds, seed, stats[name]) for name, port in proxies))
    for name, _ in proxies:
        print(stats[name].line(name), flush=True)


if __name__ == "__main__":
    asyncio.run(main())
