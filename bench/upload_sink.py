"""An upload sink for the memory benchmark: reads each request body to its
end (Content-Length or chunked), drops it, then answers 200 with the byte
count. Usage: upload_sink.py PORT (listens on 127.0.0.1)."""
import http.server
import sys

CHUNK = 1 << 20


class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def read_exactly(self, n):
        got = 0
        while got < n:
            data = self.rfile.read(min(n - got, CHUNK))
            if not data:
                raise ConnectionError("body cut short")
            got += len(data)
        return got

    def do_PUT(self):
        got = 0
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                got += self.read_exactly(size)
                self.rfile.readline()
        else:
            got = self.read_exactly(int(self.headers.get("Content-Length", "0")))
        body = f"{got}\n".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_POST = do_PUT

    def log_message(self, *args):
        pass


http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Sink).serve_forever()
