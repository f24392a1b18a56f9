"""Holds connections on a proxy, each with a request head that never ends,
for the memory case of unfinished heads.

    unfinished_heads.py PORT COUNT HOST SIZE

Opens COUNT connections to 127.0.0.1:PORT and sends on each a request line,
`Host: HOST` and one header field whose value fills the head to SIZE bytes,
without the empty line that would end it. Then prints "sent COUNT" and
holds them until a line arrives on standard input, closes them all, prints
"closed" and waits for standard input to close. A failure prints
"failed: ..." and exits with status 1.
"""
import resource
import socket
import sys


def main():
    port, count, host, size = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = count + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    start = f"GET / HTTP/1.1\r\nHost: {host}\r\nX-Fill: ".encode()
    head = start + b"a" * max(0, size - len(start))
    held = []
    try:
        for _ in range(count):
            conn = socket.create_connection(("127.0.0.1", port), timeout=60)
            conn.sendall(head)
            held.append(conn)
    except Exception as e:  # noqa: BLE001 - reported to the caller
        print(f"failed: after {len(held)} connections: {e}", flush=True)
        return 1
    print(f"sent {len(held)}", flush=True)
    sys.stdin.readline()
    for conn in held:
        conn.close()
    print("closed", flush=True)
    sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main())
