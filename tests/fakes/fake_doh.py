"""A stand-in DNS-over-HTTPS resolver answering the JSON form, for tests.

It serves GET /dns-query?name=NAME&type=A over TLS on 127.0.0.1 with a
certificate for "localhost" and 127.0.0.1 from a test authority of its own
(the client under test trusts it through SSL_CERT_FILE). A name resolves
once it has been asked for more than `after` times; a name that starts with
"never" never resolves. Every query is kept: its path, the name, the type
and the accept header.

As a module: FakeDoh(folder, after=0) serves from a thread; `.url` is the
endpoint, `.ca` the authority's certificate, `.queries()` what was asked.
As a program: fake_doh.py FOLDER [AFTER] prints "port N" once it serves
and runs until killed; queries go to FOLDER/queries.jsonl.
"""

import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import urllib.parse


def make_certificates(folder):
    """A test authority and a leaf for localhost and 127.0.0.1 signed by it;
    returns (ca, cert, key) paths."""
    ca, ca_key = os.path.join(folder, "ca.pem"), os.path.join(folder, "ca.key")
    cert, key = os.path.join(folder, "server.pem"), os.path.join(folder, "server.key")
    csr, ext = os.path.join(folder, "server.csr"), os.path.join(folder, "server.ext")

    def openssl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True)

    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key,
            "-out", ca, "-days", "2", "-subj", "/CN=Fake resolver test authority",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
            "-out", csr, "-subj", "/CN=localhost")
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
            "-extfile", ext)
    return ca, cert, key


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-doh"

    def log_message(self, *args):
        pass

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        name = query.get("name", [""])[0]
        qtype = query.get("type", [""])[0]
        resolver = self.server.resolver
        asked = resolver.record({"path": url.path, "name": name, "type": qtype,
                                 "accept": self.headers.get("accept")})
        if url.path != "/dns-query" or not name:
            body = json.dumps({"Status": 2}).encode()
            status = 400
        else:
            answer = {"Status": 0, "TC": False, "RD": True, "RA": True, "AD": False, "CD": False,
                      "Question": [{"name": name, "type": 1}]}
            if not name.startswith("never") and asked > resolver.after:
                answer["Answer"] = [{"name": name, "type": 1, "TTL": 300, "data": "198.51.100.7"}]
            else:
                answer["Status"] = 3  # NXDOMAIN
            body = json.dumps(answer).encode()
            status = 200
        self.send_response(status)
        self.send_header("content-type", "application/dns-json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class _Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass


class FakeDoh:
    def __init__(self, folder, after=0, log_path=None):
        self.after = after
        self.ca, cert, key = make_certificates(folder)
        self.log_path = log_path
        self._lock = threading.Lock()
        self._queries = []
        self._counts = {}
        self.server = _Server(("127.0.0.1", 0), _Handler)
        self.server.resolver = self
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        self.server.socket = context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.url = f"https://localhost:{self.port}/dns-query"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def record(self, query):
        """Keeps a query; returns how often its name has been asked for."""
        with self._lock:
            self._queries.append(query)
            self._counts[query["name"]] = self._counts.get(query["name"], 0) + 1
            if self.log_path:
                with open(self.log_path, "a") as f:
                    f.write(json.dumps(query) + "\n")
            return self._counts[query["name"]]

    def queries(self, name=None):
        with self._lock:
            return [q for q in self._queries if name is None or q["name"] == name]

    def close(self):
        self.server.shutdown()
        self.server.server_close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def main():
    folder = sys.argv[1]
    after = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    resolver = FakeDoh(folder, after, log_path=os.path.join(folder, "queries.jsonl"))
    print(f"port {resolver.port}", flush=True)
    resolver.thread.join()


if __name__ == "__main__":
    main()
