"""Sends COUNT GET requests one after the other on one keep-alive
connection, for the per-request cost figures of the proxy benchmark.

    keepalive_client.py PORT COUNT HOST PATH [--tls]

Waits for a line on standard input before it starts (so that a tracer can
be attached first), then prints "done COUNT" once every answer, each with a
content-length body, has been read whole with status 200. With --tls
the connection is TLS with HOST as the server name (no certificate check). A failure prints
"failed: ..." and exits with status 1.
"""
import socket
import ssl
import sys

from idle_clients import read_answer


def main():
    port, count, host, path = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    request = f"GET {path} HTTP/1.1\r\nHost: {host}\r\nUser-Agent: bench\r\nAccept: */*\r\n\r\n".encode()
    conn = socket.create_connection(("127.0.0.1", port), timeout=30)
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    if "--tls" in sys.argv[5:]:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        conn = ctx.wrap_socket(conn, server_hostname=host)
    print("connected", flush=True)
    sys.stdin.readline()
    data = b""
    try:
        for i in range(count):
            conn.sendall(request)
            status, data = read_answer(conn, data)
            if status != 200:
                raise ConnectionError(f"status {status} for request {i + 1}")
    except Exception as e:  # noqa: BLE001 - reported to the caller
        print(f"failed: {e}", flush=True)
        return 1
    print(f"done {count}", flush=True)
    sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main())
