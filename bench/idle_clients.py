"""Holds idle keep-alive connections open on a proxy, for the memory case of
the proxy benchmark.

    idle_clients.py PORT COUNT HOST [--tls]

Opens COUNT connections to 127.0.0.1:PORT (TLS with HOST as the server
name when --tls is given, no certificate check), sends one GET /small with
`Host: HOST` on each and reads its whole answer, so every connection has
served a request and sits idle, kept alive. Then prints "ready COUNT" and
holds them until standard input closes. A failure prints "failed: ..." and
exits with status 1.
"""
import resource
import socket
import ssl
import sys


def read_answer(conn, data=b""):
    """Reads one answer with a content-length body, `data` being what was
    already read from the connection; returns its status and the bytes read
    past the answer (the start of the next one, on a kept-alive connection)."""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed before the answer's head")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed inside the answer's body")
        rest += chunk
    return status, rest[length:]


def main():
    port, count, host = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    tls = "--tls" in sys.argv[4:]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = count + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))
    ctx = None
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["http/1.1"])
    request = f"GET /small HTTP/1.1\r\nHost: {host}\r\n\r\n".encode()
    held = []
    try:
        for _ in range(count):
            conn = socket.create_connection(("127.0.0.1", port), timeout=30)
            if ctx is not None:
                conn = ctx.wrap_socket(conn, server_hostname=host)
            conn.sendall(request)
            status, _ = read_answer(conn)
            if status != 200:
                raise ConnectionError(f"status {status}")
            held.append(conn)
    except Exception as e:  # noqa: BLE001 - reported to the caller
        print(f"failed: after {len(held)} connections: {e}", flush=True)
        return 1
    print(f"ready {len(held)}", flush=True)
    sys.stdin.read()
    return 0


if __name__ == "__main__":
    sys.exit(main())
