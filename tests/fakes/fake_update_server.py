"""A stand-in for the maker's update service, for the updater's tests.

It serves files by path over TLS on 127.0.0.1 with a certificate for
"localhost" and 127.0.0.1 from a test authority of its own (authority.py;
the program under test trusts it through SSL_CERT_FILE). Each connection is
taken up in TLS on a thread of its own, so a client that stalls holds no
other back. A path can be made to hang: its answer never comes (`hang`), or
its head and the first bytes of its body come and then nothing more
(`stall`). Hung answers are let go when the server closes. The path of
every request is kept, in order.
"""

import http.server
import os
import ssl
import threading

import authority


class _Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        fake = self.server.fake
        fake.record(self.path)
        kind, body, sent = fake.answer(self.path)
        if kind == "hang":
            fake.released.wait()
            return
        self.send_response(200 if body is not None else 404)
        self.send_header("content-length", str(len(body or b"")))
        self.end_headers()
        if kind == "stall":
            self.wfile.write(body[:sent])
            self.wfile.flush()
            fake.released.wait()
            return
        self.wfile.write(body or b"")


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 256

    def finish_request(self, request, client_address):
        # The handshake on the connection's own thread: on the listening
        # socket it would run in the accept loop, where one client that
        # stalls in it would hold every later one back.
        with self.fake.tls.wrap_socket(request, server_side=True) as conn:
            self.RequestHandlerClass(conn, client_address, self)

    def handle_error(self, request, client_address):
        pass


class FakeUpdateServer:
    def __init__(self, folder):
        authority.make(folder, ("localhost", "127.0.0.1"))
        self.ca = os.path.join(folder, "ca.crt")
        self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.tls.load_cert_chain(os.path.join(folder, "server.crt"), os.path.join(folder, "server.key"))
        self.released = threading.Event()
        self._lock = threading.Lock()
        self._files = {}
        self._requests = []
        self.server = _Server(("127.0.0.1", 0), _Handler)
        self.server.fake = self
        self.base = f"https://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def publish(self, path, body):
        with self._lock:
            self._files[path] = ("file", body, 0)

    def hang(self, path):
        """Requests for `path` from now on get no answer."""
        with self._lock:
            self._files[path] = ("hang", None, 0)

    def stall(self, path, body, sent):
        """Requests for `path` get the head announcing `body` and its first
        `sent` bytes, then nothing more."""
        with self._lock:
            self._files[path] = ("stall", body, sent)

    def answer(self, path):
        with self._lock:
            return self._files.get(path, ("file", None, 0))

    def record(self, path):
        with self._lock:
            self._requests.append(path)

    def requests(self):
        with self._lock:
            return list(self._requests)

    def close(self):
        self.released.set()
        self.server.shutdown()
        self.server.server_close()
