#!/usr/bin/env python3
"""Makes a throw-away certificate authority and one server certificate it
signed, with the openssl program, for tests of clients that verify
certificates (SSL_CERT_FILE=DIR/ca.crt points a client at it).

    authority.py DIR [NAME ...]

writes DIR/ca.crt, DIR/ca.key, DIR/server.crt and DIR/server.key. The
server certificate is valid for the NAMEs (default: localhost, 127.0.0.1 and
::1); addresses become IP entries, anything else DNS entries.
"""

import ipaddress
import os
import subprocess
import sys


def _is_address(name):
    try:
        ipaddress.ip_address(name)
        return True
    except ValueError:
        return False


def make(folder, names=("localhost", "127.0.0.1", "::1")):
    os.makedirs(folder, exist_ok=True)
    p = lambda name: os.path.join(folder, name)

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    run("req", "-x509", *curve, "-keyout", p("ca.key"), "-out", p("ca.crt"), "-days", "2",
        "-subj", "/CN=Bramblecot Test Authority",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *curve, "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=" + names[0])
    alt = ",".join(("IP:" if _is_address(n) else "DNS:") + n for n in names)
    with open(p("server.ext"), "w") as f:
        f.write("subjectAltName=" + alt + "\n"
                "basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
        "-CAcreateserial", "-out", p("server.crt"), "-days", "2", "-extfile", p("server.ext"))
    for leftover in ("server.csr", "server.ext", "ca.srl"):
        try:
            os.remove(p(leftover))
        except FileNotFoundError:
            pass
    return p("ca.crt"), p("server.crt"), p("server.key")


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    make(sys.argv[1], tuple(sys.argv[2:]) or ("localhost", "127.0.0.1", "::1"))
