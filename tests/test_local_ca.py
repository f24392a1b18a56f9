"""The local certificate authority of the built host: the forms of its two
files, start-up refusals of spoiled files, regeneration of a lost file,
certificates for address names, names that cannot be issued, and the
per-name certificate cache kept at its bound by many distinct names."""

import datetime
import hashlib
import os
import re
import socket
import ssl
import stat
import unittest
from concurrent.futures import ThreadPoolExecutor

import harness
from harness import openssl, wait_until


def read(path):
    with open(path, "rb") as f:
        return f.read()


def s_client(port, server_name):
    return harness.s_client(port, "-servername", server_name)


def pem_lines(data):
    """The lines of a PEM file; every one must end in CR LF."""
    assert data.endswith(b"\r\n"), data[-10:]
    lines = data.split(b"\r\n")[:-1]
    for line in lines:
        assert b"\n" not in line and b"\r" not in line, line
    return [line.decode() for line in lines]


class AuthorityFiles(unittest.TestCase):
    def setUp(self):
        self.host = harness.Host()
        self.addCleanup(self.host.cleanup)
        self.host.start()

    def tearDown(self):
        if self.host.proc is not None:
            self.host.stop()

    def test_files_forms_and_modes(self):
        folder = self.host.ca_dir
        cert = read(self.host.ca_cert)
        key = read(self.host.ca_key)
        for data, label in ((cert, "CERTIFICATE"), (key, "PRIVATE KEY")):
            with self.subTest(label):
                lines = pem_lines(data)
                self.assertEqual(lines[0], f"-----BEGIN {label}-----")
                self.assertEqual(lines[-1], f"-----END {label}-----")
                body = lines[1:-1]
                self.assertTrue(all(len(line) == 64 for line in body[:-1]), body)
                self.assertTrue(0 < len(body[-1]) <= 64)

        # PKCS#8 of 138 bytes: the version, id-ecPublicKey over prime256v1,
        # and an ECPrivateKey without parameters of its own.
        parsed = openssl("asn1parse", "-i", data=key)
        self.assertEqual(parsed.returncode, 0, parsed.stderr)
        text = parsed.stdout.decode()
        self.assertRegex(text.splitlines()[0], r"^\s*0:d=0\s+hl=3 l= 135 cons: SEQUENCE")
        self.assertIn(":id-ecPublicKey", text)
        self.assertIn(":prime256v1", text)
        inner = openssl("asn1parse", "-strparse", "27", "-i", data=key)  # the OCTET STRING's content
        self.assertEqual(inner.returncode, 0, inner.stderr)
        self.assertNotIn("cont [ 0 ]", inner.stdout.decode())
        self.assertIn("cont [ 1 ]", inner.stdout.decode())

        # Secrets at rest: the folder 0700, the key 0600.
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(self.host.ca_key).st_mode), 0o600)

    def test_authority_certificate_fields(self):
        pem = read(self.host.ca_cert)
        text = openssl("x509", "-noout", "-text", "-nameopt", "RFC2253", data=pem).stdout.decode()
        # RFC 2253 lists the entries last first.
        self.assertIn("Subject: OU=tester,O=Bramblecot,CN=Bramblecot Local CA", text)
        self.assertIn("Issuer: OU=tester,O=Bramblecot,CN=Bramblecot Local CA", text)
        self.assertIn("Signature Algorithm: ecdsa-with-SHA256", text)
        self.assertRegex(text, r"Basic Constraints: critical\s+CA:TRUE\s")
        self.assertNotIn("pathlen", text)
        self.assertRegex(text, r"Key Usage: critical\s+Digital Signature, Certificate Sign, CRL Sign\s")
        self.assertNotIn("Subject Alternative Name", text)

        # Serial: SHA-256 of the public key's bits, 20 bytes, top bit cleared.
        der = openssl("x509", "-pubkey", "-noout", data=pem).stdout
        spki = openssl("pkey", "-pubin", "-outform", "DER", data=der).stdout
        point = spki[-65:]
        self.assertEqual(point[0], 4)
        digest = bytearray(hashlib.sha256(point).digest()[:20])
        digest[0] &= 0x7F
        serial = openssl("x509", "-noout", "-serial", data=pem).stdout.decode().strip().split("=")[1]
        self.assertEqual(int(serial, 16), int.from_bytes(digest, "big"))

        # Validity: one day back, 3,650 days ahead, from one clock reading.
        dates = openssl("x509", "-noout", "-startdate", "-enddate", "-dateopt", "iso_8601", data=pem).stdout.decode()
        found = dict(line.split("=", 1) for line in dates.splitlines())
        start = datetime.datetime.fromisoformat(found["notBefore"].replace("Z", "+00:00"))
        end = datetime.datetime.fromisoformat(found["notAfter"].replace("Z", "+00:00"))
        self.assertEqual((end - start).total_seconds(), 86_400 + 315_360_000)

    def spoil_and_start(self, spoil):
        """Stops the host, spoils its files and runs it again: it must refuse
        to start and leave both files as they were spoiled."""
        self.assertEqual(self.host.stop(), 0)
        spoil(self.host.ca_dir)
        before = harness.read_files(self.host.ca_dir)
        r = self.host.run_to_end()
        self.assertEqual(harness.read_files(self.host.ca_dir), before)
        return r

    def test_spoiled_files_stop_the_start(self):
        def sec1_key(folder):
            path = os.path.join(folder, "bramblecot-ca.key")
            r = openssl("ec", "-in", path, "-out", path)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertTrue(read(path).startswith(b"-----BEGIN EC PRIVATE KEY-----"))

        def rsa_pkcs1_key(folder):
            r = openssl("genrsa", "-traditional", "-out", os.path.join(folder, "bramblecot-ca.key"), "2048")
            self.assertEqual(r.returncode, 0, r.stderr)

        def garbage_cert(folder):
            with open(os.path.join(folder, "bramblecot-ca.crt"), "wb") as f:
                f.write(b"-----BEGIN CERTIFICATE-----\r\nAAAA\r\n-----END CERTIFICATE-----\r\n")

        cases = [
            ("EC PRIVATE KEY", sec1_key, "invalid CA key: "),
            ("RSA PRIVATE KEY", rsa_pkcs1_key, "invalid CA key: "),
            ("certificate that does not parse", garbage_cert, "invalid CA certificate: "),
        ]
        for name, spoil, message in cases:
            with self.subTest(name):
                harness.assert_start_failure(self, self.spoil_and_start(spoil), message)
                # A fresh authority for the next case.
                for n in os.listdir(self.host.ca_dir):
                    os.remove(os.path.join(self.host.ca_dir, n))
                self.host.start(write_config=False)

    def test_lost_key_regenerates_both_files_with_a_warning(self):
        old_cert = read(self.host.ca_cert)
        self.assertEqual(self.host.stop(), 0)
        os.remove(self.host.ca_key)
        self.host.start(write_config=False)
        self.assertRegex(self.host.log(), r" WARN bramblecot_core::proxy: " + re.escape(self.host.ca_key) +
                         r" is missing: creating a new certificate authority\n")
        self.assertNotEqual(read(self.host.ca_cert), old_cert)
        self.assertEqual(stat.S_IMODE(os.stat(self.host.ca_key).st_mode), 0o600)
        # The new authority is the one that signs.
        r = s_client(self.host.https_port, "app.test")
        self.assertEqual(len(r.certs), 1, r.stdout)
        verify = openssl("verify", "-CAfile", self.host.ca_cert, data=r.certs[0].encode())
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)


class ServerNames(harness.HostTestCase, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.start_host(extra_env={"BRAMBLECOT_LOG": "debug"})

    def test_addresses_get_an_ip_entry(self):
        cases = [
            ("127.0.0.1", "IP Address:127.0.0.1"),
            ("::1", "IP Address:0:0:0:0:0:0:0:1"),
            ("app.test", "DNS:app.test"),
        ]
        for name, entry in cases:
            with self.subTest(name):
                r = s_client(self.host.https_port, name)
                self.assertEqual(len(r.certs), 1, r.stdout)
                san = openssl("x509", "-noout", "-ext", "subjectAltName", data=r.certs[0].encode()).stdout.decode()
                self.assertEqual([line.strip() for line in san.splitlines()[1:]], [entry])

    def test_a_name_that_is_not_ascii_fails_the_handshake_each_time(self):
        name = "b\u00fccher.test"
        line = f" WARN bramblecot_core::proxy: cannot issue certificate for {name}: server name is not ASCII\n"
        for attempt in (1, 2):
            with self.subTest(attempt=attempt):
                r = s_client(self.host.https_port, name)
                self.assertNotEqual(r.returncode, 0)
                self.assertEqual(r.certs, [])
                # Nothing was cached: the second attempt warns again.
                wait_until(lambda: self.host.log().count(line) >= attempt, f"warning {attempt}")
        wait_until(lambda: "DEBUG bramblecot_core::proxy: tls handshake from 127.0.0.1:" in self.host.log(),
                           "the handshake failure at DEBUG")


class ManyNames(harness.HostTestCase, unittest.TestCase):
    """20,000 distinct server names, twice the cache's bound of 10,000: the
    host's memory grows while the cache fills and then stays flat."""

    @classmethod
    def setUpClass(cls):
        cls.start_host()

    def test_twenty_thousand_names_keep_memory_bounded(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        port = self.host.https_port

        def handshake(i):
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                with ctx.wrap_socket(s, server_hostname=f"name{i}.many.test") as t:
                    return t.getpeercert(binary_form=True) is not None

        rss = {}
        with ThreadPoolExecutor(8) as pool:
            done = 0
            for upto in (2_000, 10_000, 12_000, 20_000):
                self.assertTrue(all(pool.map(handshake, range(done, upto))))
                done = upto
                rss[upto] = self.host.rss_kib()
        filling = rss[10_000] - rss[2_000]   # 8,000 new cache entries
        full = rss[20_000] - rss[12_000]     # 8,000 names through a full cache
        self.assertGreater(filling, 0, rss)
        self.assertLess(full, filling * 0.35, rss)


if __name__ == "__main__":
    unittest.main()
