/*
 * Runs real TLS handshakes against the server configuration built from a local authority, and one
 * with the client configuration that skips verification. Most tests pass the server's native
 * context to the handshake helper and look at what both sides report: protocol, leaf, verification
 * and session. Two use sockets directly, with the accepting side on its own thread. Leaves are
 * cached in the authority but sessions in each context, so a new configuration keeps the former
 * and starts without the latter. Session pointers in a result are the test's to free.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstdio>

#include "bramblecot/certs/local_ca.hpp"
#include "bramblecot/certs/tls.hpp"
#include "fixture.hpp"

using namespace certs_test;
using bc::certs::LocalCa;

namespace {

// ALPN lists put a length byte before each protocol: 2 for h2, 8 for http/1.1, so 1 + 2 + 1 + 8
// makes 12 bytes.
const std::string kH2AndHttp11("\x02h2\x08http/1.1", 12);

class Tls : public testing::Test {
 protected:
  TempDir tmp;
  std::shared_ptr<LocalCa> ca = LocalCa::load_or_create(tmp.path() / "ca");
  std::shared_ptr<bc::certs::TlsContext> server = bc::certs::tls_server_config(ca);
};

}  // namespace

TEST_F(Tls, HandshakesChooseHttp11AndTheLeafForTheName) {
  struct Case {
    const char* name;
    ClientOptions client;
    bool ok;
    std::string alpn;
    std::string san;
  };
  const std::string ca_pem = ca->cert_pem();
  // The server's preference decides, not the client's order: http/1.1 wins even when listed last,
  // and http/1.0 is taken when it is the only offer. An offer of h2 alone fails the handshake,
  // while no ALPN at all goes through with an empty result.
  const Case cases[] = {
      {"h2 offered first", client_options("app.test", kH2AndHttp11, TLS1_2_VERSION, TLS1_3_VERSION, ca_pem, "app.test"), true,
       "http/1.1", "DNS:app.test"},
      {"TLS 1.2", client_options("app.test", kH2AndHttp11, TLS1_2_VERSION, TLS1_2_VERSION, ca_pem, "app.test"), true, "http/1.1",
       "DNS:app.test"},
      {"TLS 1.3", client_options("app.test", kH2AndHttp11, TLS1_3_VERSION, TLS1_3_VERSION, ca_pem, "app.test"), true, "http/1.1",
       "DNS:app.test"},
      {"no ALPN", client_options("app.test", "", TLS1_2_VERSION, TLS1_3_VERSION, ca_pem, "app.test"), true, "", "DNS:app.test"},
      {"no server name", client_options(std::nullopt, kH2AndHttp11, TLS1_2_VERSION, TLS1_3_VERSION, ca_pem, "localhost"), true,
       "http/1.1", "DNS:localhost"},
      {"address as server name", client_options("127.0.0.1", kH2AndHttp11, TLS1_2_VERSION, TLS1_3_VERSION, ca_pem, ""), true,
       "http/1.1", "IP:7F:00:00:01"},
      {"only http/1.0 offered", client_options("app.test", std::string("\x08http/1.0", 9), TLS1_2_VERSION,
                                               TLS1_3_VERSION, ca_pem, "app.test"),
       true, "http/1.0", "DNS:app.test"},
      {"http/1.0 before http/1.1", client_options("app.test", std::string("\x08http/1.0\x08http/1.1", 18),
                                                  TLS1_2_VERSION, TLS1_3_VERSION, ca_pem, "app.test"),
       true, "http/1.1", "DNS:app.test"},
      {"only h2 offered", client_options("app.test", std::string("\x02h2", 3), TLS1_2_VERSION, TLS1_3_VERSION, ca_pem, ""),
       false, "", ""},
      {"TLS 1.1 only", client_options("app.test", kH2AndHttp11, TLS1_1_VERSION, TLS1_1_VERSION, "", ""), false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handshake h = handshake(server->native_handle(), c.client);
    EXPECT_EQ(h.client_ok, c.ok);
    EXPECT_EQ(h.server_ok, c.ok);
    if (!c.ok || !h.client_ok) continue;
    EXPECT_EQ(h.alpn, c.alpn);
    EXPECT_EQ(h.chain_length, 1);  // the leaf alone
    ASSERT_TRUE(h.peer);
    EXPECT_EQ(alt_names(h.peer.get()), std::vector<std::string>{c.san});
    EXPECT_EQ(h.verify_result, X509_V_OK) << X509_verify_cert_error_string(h.verify_result);
    SSL_SESSION_free(h.session);
  }
}

TEST_F(Tls, UnissuableServerNameFailsTheHandshakeAndIsRetried) {
  ClientOptions client = client_options("b\xc3\xbc" "cher.test", kH2AndHttp11);
  for (int attempt = 0; attempt < 2; ++attempt) {
    testing::internal::CaptureStdout();
    Handshake h = handshake(server->native_handle(), client);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(h.client_ok);
    EXPECT_FALSE(h.server_ok);
    EXPECT_NE(log.find("cannot issue certificate for b\xc3\xbc" "cher.test: server name is not ASCII"),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(ca->cache_size(), 0u);
}

TEST_F(Tls, SessionsResumeFromTheServerCache) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    ClientOptions client = client_options("app.test", kH2AndHttp11, version, version);
    Handshake first = handshake(server->native_handle(), client);
    ASSERT_TRUE(first.client_ok);
    ASSERT_NE(first.session, nullptr);
    // TLS 1.3 delivers the session in a ticket after the handshake, so one taken too early is not
    // resumable; this stops the test there instead of blaming the server's cache.
    ASSERT_EQ(SSL_SESSION_is_resumable(first.session), 1);
    // The first session is only lent to the second handshake, so it must not be freed until that
    // is over.
    client.resume = first.session;
    Handshake second = handshake(server->native_handle(), client);
    EXPECT_TRUE(second.client_ok);
    EXPECT_TRUE(second.reused);
    SSL_SESSION_free(first.session);
    SSL_SESSION_free(second.session);
  }
  EXPECT_EQ(SSL_CTX_sess_get_cache_size(server->native_handle()), 256);
}

// Past its size the cache gives up its oldest sessions, without any sweep of
// its own: it never holds more than 256, and the newest still resume.
TEST_F(Tls, TheSessionCacheStaysWithinItsSize) {
  // A context of its own starts with an empty cache. None of the 300 handshakes in the loop
  // resumes, so each brings a new session, 44 more than fit.
  auto fresh = bc::certs::tls_server_config(ca);
  ClientOptions client = client_options("app.test", kH2AndHttp11, TLS1_3_VERSION, TLS1_3_VERSION);
  SSL_SESSION* last = nullptr;
  for (int n = 1; n <= 300; ++n) {
    Handshake h = handshake(fresh->native_handle(), client);
    ASSERT_TRUE(h.client_ok);
    EXPECT_LE(SSL_CTX_sess_number(fresh->native_handle()), 256);
    if (last) SSL_SESSION_free(last);
    last = h.session;
  }
  // Full (the library makes room before it adds, so a full cache may show one less).
  EXPECT_GE(SSL_CTX_sess_number(fresh->native_handle()), 255);
  client.resume = last;
  Handshake again = handshake(fresh->native_handle(), client);
  EXPECT_TRUE(again.reused);
  SSL_SESSION_free(last);
  SSL_SESSION_free(again.session);
}

TEST_F(Tls, EachFullHandshakeLeavesOneResumableSession) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    auto fresh = bc::certs::tls_server_config(ca);
    for (long n = 1; n <= 3; ++n) {
      Handshake h = handshake(fresh->native_handle(), client_options("app.test", kH2AndHttp11, version, version));
      ASSERT_TRUE(h.client_ok);
      // After the second handshake the count must be 2. OpenSSL sends two TLS 1.3 tickets by
      // default, which would store two sessions per handshake and fill the 256 places twice as
      // fast.
      EXPECT_EQ(SSL_CTX_sess_number(fresh->native_handle()), n);
      SSL_SESSION_free(h.session);
    }
  }
}

TEST_F(Tls, LeavesOutliveAProxyRestart) {
  Handshake before = handshake(server->native_handle(), client_options("app.test"));
  // The new configuration shares only the authority with the old one, so an identical leaf
  // afterwards has to come from the authority's cache.
  auto restarted = bc::certs::tls_server_config(ca);
  server.reset();  // the old configuration is gone
  Handshake after = handshake(restarted->native_handle(), client_options("app.test"));
  ASSERT_TRUE(before.peer && after.peer);
  EXPECT_EQ(X509_cmp(before.peer.get(), after.peer.get()), 0);
  SSL_SESSION_free(before.session);
  SSL_SESSION_free(after.session);
}

TEST_F(Tls, ContextStaysUsableAfterItsOwnerIsGone) {
  // Asio adopts a reference of its own; the resolver must live as long.
  SSL_CTX* raw = server->native_handle();
  SSL_CTX_up_ref(raw);
  server.reset();
  Handshake h = handshake(raw, client_options("late.test"));
  EXPECT_TRUE(h.client_ok);
  SSL_SESSION_free(h.session);
  SSL_CTX_free(raw);
}

// The handshake as the openssl command-line client sees it, over loopback.
TEST_F(Tls, OpensslClientSeesHttp11AndOneCertificate) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  // sin_port stays 0, so the kernel picks a free port; getsockname reads it back for the client's
  // command line.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the client is launched, so its connection waits in the queue even if
  // the thread has not reached accept4 yet.
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  write_file(tmp.path() / "root.pem", ca->cert_pem());

  std::thread serve([&] {
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    SslPtr ssl(SSL_new(server->native_handle()));
    SSL_set_fd(ssl.get(), conn);
    if (SSL_accept(ssl.get()) == 1) {
      char buf[256];
      // Reading on until the client closes keeps the connection open while s_client prints its
      // report.
      while (SSL_read(ssl.get(), buf, sizeof buf) > 0) {
      }
    }
    ::close(conn);
  });
  // /dev/null gives s_client an immediate end of input, so it exits after the handshake rather
  // than wait for typing.
  const std::string cmd = "openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                          " -servername app.test -alpn h2,http/1.1 -showcerts -verify_hostname app.test -CAfile " +
                          (tmp.path() / "root.pem").string() + " </dev/null 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  serve.join();
  ::close(listener);

  EXPECT_NE(out.find("ALPN protocol: http/1.1"), std::string::npos) << out;
  size_t certs = 0;
  for (size_t at = out.find("-----BEGIN CERTIFICATE-----"); at != std::string::npos;
       at = out.find("-----BEGIN CERTIFICATE-----", at + 1))
    ++certs;
  EXPECT_EQ(certs, 1u) << out;
  EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
  EXPECT_NE(out.find("CN = app.test"), std::string::npos) << out;
}

TEST(TlsClient, AcceptsAnyServerCertificate) {
  // A target with a self-signed certificate for another name.
  PkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("elsewhere"), -1, -1,
                             0);
  // Subject and issuer are the same name and the certificate is signed with its own key, so no
  // trusted authority stands behind it.
  X509_set_issuer_name(cert.get(), name);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), 1'000'000'000);  // long expired
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), 1'000'100'000);
  X509_set_pubkey(cert.get(), key.get());
  // The signature covers the fields set above, so signing comes last.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  CtxPtr target(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate(target.get(), cert.get());
  SSL_CTX_use_PrivateKey(target.get(), key.get());

  auto client = bc::certs::tls_client_config_no_verify();
  EXPECT_EQ(SSL_CTX_get_verify_mode(client->native_handle()), SSL_VERIFY_NONE);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(client->native_handle()), TLS1_2_VERSION);

  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  bool server_ok = false;
  // Both ends block while they wait for each other, so the accepting side needs its own thread; on
  // a single thread the handshake would never finish.
  std::thread t([&] {
    SslPtr ssl(SSL_new(target.get()));
    SSL_set_fd(ssl.get(), sv[0]);
    server_ok = SSL_accept(ssl.get()) == 1;
  });
  SslPtr ssl(SSL_new(client->native_handle()));
  SSL_set_fd(ssl.get(), sv[1]);
  SSL_set_tlsext_host_name(ssl.get(), "app.test");
  EXPECT_EQ(SSL_connect(ssl.get()), 1);
  // server_ok is a plain bool written by the thread, so it may be read only after the join.
  t.join();
  EXPECT_TRUE(server_ok);
  ::close(sv[0]);
  ::close(sv[1]);
}
