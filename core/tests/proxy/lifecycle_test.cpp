// Listeners: IPv6 and IPv4 alike, fallback ports, the status record,
// restarts and the public ports.
#include <sys/syscall.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "bramblecot/certs/local_ca.hpp"
#include "fixture.hpp"

// A kernel without IPv6 (booted with ipv6.disable=1) refuses to make IPv6
// sockets. This machine cannot be made one, so the test program stands in
// for the C library's socket() and refuses them while the flag is set.
namespace {
std::atomic<bool> refuse_ipv6_sockets{false};
}
extern "C" int socket(int domain, int type, int protocol) noexcept {
  if (domain == AF_INET6 && refuse_ipv6_sockets.load()) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  return static_cast<int>(::syscall(SYS_socket, domain, type, protocol));
}

namespace bc::proxy::test {
namespace {

namespace fs = std::filesystem;

class TempCa {
 public:
  TempCa() {
    std::string tmpl = (fs::temp_directory_path() / "bc-proxy-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    ca_ = certs::LocalCa::load_or_create(dir_ / "ca");
  }
  ~TempCa() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::shared_ptr<const certs::LocalCa> ca() const { return ca_; }

 private:
  fs::path dir_;
  std::shared_ptr<certs::LocalCa> ca_;
};

TEST(Lifecycle, PortZeroRecordsThePortBound) {
  TempCa ca;
  ProxyHarness proxy(ca.ca());
  start_proxy(proxy.state(), 0, 0);
  const ProxyStatus s = read_proxy_status(proxy.state());
  EXPECT_TRUE(s.running);
  ASSERT_TRUE(s.http_port && s.https_port);
  EXPECT_NE(*s.http_port, 0);
  EXPECT_NE(*s.https_port, 0);
  EXPECT_EQ(s.public_http_port, s.http_port);
  EXPECT_EQ(s.public_https_port, s.https_port);
  EXPECT_EQ(s.requested_http_port, 0);
  EXPECT_EQ(s.requested_https_port, 0);
  EXPECT_TRUE(s.errors.empty());
  EXPECT_EQ(proxy.changes.load(), 2);  // the stop, then the start
  // Both really listen.
  EXPECT_NO_THROW(connect_to(*s.http_port));
  EXPECT_NO_THROW(connect_to(*s.https_port));
}

TEST(Lifecycle, OccupiedPortsFallBackAndReportTheLastFailure) {
  TempCa ca;
  ProxyHarness proxy(ca.ca());
  uint16_t requested = 0;
  Socket held = listen_on(requested, "0.0.0.0");
  std::vector<Socket> fallbacks;
  bool own_8080 = false;
  for (uint16_t p : HTTP_FALLBACK_PORTS) {
    uint16_t port = p;
    Socket s = listen_on(port, "0.0.0.0");
    if (p == 8080) own_8080 = static_cast<bool>(s);
    fallbacks.push_back(std::move(s));
  }

  start_proxy(proxy.state(), requested, 0);
  ProxyStatus s = read_proxy_status(proxy.state());
  EXPECT_FALSE(s.http_port);
  EXPECT_FALSE(s.public_http_port);
  EXPECT_EQ(s.requested_http_port, requested);
  ASSERT_EQ(s.errors.size(), 1u);
  EXPECT_EQ(s.errors[0], "HTTP listener: no port available (18080: Address already in use)");
  EXPECT_TRUE(s.https_port);  // the other listener still starts
  EXPECT_TRUE(s.running);

  // With 8080 free again, the listener lands there.
  if (own_8080) {
    fallbacks[0].reset();
    start_proxy(proxy.state(), requested, 0);
    s = read_proxy_status(proxy.state());
    EXPECT_EQ(s.http_port, 8080);
    EXPECT_EQ(s.requested_http_port, requested);
    EXPECT_TRUE(s.errors.empty());
    stop_proxy(proxy.state());
  }
}

// What the target heard as the client's address on one request.
std::string forwarded_for(uint16_t port, const char* address) {
  Socket s = connect_to(port, address);
  s.send_all("GET / HTTP/1.1\r\nHost: app.test\r\nConnection: close\r\n\r\n");
  Reader r(s);
  auto m = r.read();
  if (!m || m->status() != 200) return "no answer";
  const auto at = m->body.find("x-forwarded-for: ");
  return at == std::string::npos ? "none" : m->body.substr(at + 17, m->body.find('\r', at) - at - 17);
}

// One socket takes both families: IPv6 clients as they are, IPv4 clients
// under their own address (not the IPv4-mapped IPv6 form).
TEST(Lifecycle, ListensForIpv6AndIpv4OnTheSamePort) {
  Upstream upstream;
  ProxyHarness proxy;
  proxy.set_routes(table_with("app.test", local_route(upstream.port())));
  const uint16_t port = proxy.start();
  EXPECT_EQ(forwarded_for(port, "127.0.0.1"), "127.0.0.1");
  EXPECT_EQ(forwarded_for(port, "::1"), "::1");
}

// A port taken in one family alone is taken for both: the listener moves on
// to the next candidate, where both families reach it.
TEST(Lifecycle, APortTakenInOneFamilyMovesBoth) {
  for (const char* held_on : {"::1", "127.0.0.1"}) {
    SCOPED_TRACE(held_on);
    TempCa ca;
    ProxyHarness proxy(ca.ca());
    uint16_t requested = 0;
    Socket held = listen_on(requested, held_on);
    ASSERT_TRUE(held);
    start_proxy(proxy.state(), requested, 0);
    const ProxyStatus s = read_proxy_status(proxy.state());
    ASSERT_TRUE(s.http_port);
    EXPECT_NE(*s.http_port, requested);
    EXPECT_TRUE(s.errors.empty());
    EXPECT_NO_THROW(connect_to(*s.http_port, "127.0.0.1"));
    EXPECT_NO_THROW(connect_to(*s.http_port, "::1"));
  }
}

// Without IPv6 the listeners take IPv4 alone, and nothing reads as an error.
TEST(Lifecycle, WithoutIpv6ListensOnIpv4Alone) {
  Upstream upstream;
  TempCa ca;
  ProxyHarness proxy(ca.ca());
  proxy.set_routes(table_with("app.test", local_route(upstream.port())));
  refuse_ipv6_sockets = true;
  start_proxy(proxy.state(), 0, 0);
  refuse_ipv6_sockets = false;
  const ProxyStatus s = read_proxy_status(proxy.state());
  EXPECT_TRUE(s.running);
  EXPECT_TRUE(s.errors.empty()) << s.errors[0];
  ASSERT_TRUE(s.http_port && s.https_port);
  EXPECT_EQ(forwarded_for(*s.http_port, "127.0.0.1"), "127.0.0.1");
  EXPECT_NO_THROW(connect_to(*s.https_port, "127.0.0.1"));
  EXPECT_THROW(connect_to(*s.http_port, "::1"), std::runtime_error);
}

TEST(Lifecycle, TlsSetupFailureKeepsHttp) {
  ProxyHarness proxy;  // no authority
  start_proxy(proxy.state(), 0, 0);
  const ProxyStatus s = read_proxy_status(proxy.state());
  EXPECT_TRUE(s.running);
  EXPECT_TRUE(s.http_port);
  EXPECT_FALSE(s.https_port);
  EXPECT_EQ(s.errors, std::vector<std::string>{"TLS setup: no local certificate authority"});
}

// R9: a restart closes the old listener before binding, so it gets the same
// port back; a connection accepted before the restart is still served.
TEST(Lifecycle, RestartKeepsPortsAndOldConnections) {
  Upstream upstream;
  ProxyHarness proxy;
  proxy.set_routes(table_with("app.test", local_route(upstream.port())));
  const uint16_t port = free_listen_port();
  start_proxy(proxy.state(), port, 0);
  ASSERT_EQ(read_proxy_status(proxy.state()).http_port, port);

  Socket old = connect_to(port);
  Reader old_reader(old);
  old.send_all("GET /before HTTP/1.1\r\nHost: app.test\r\n\r\n");
  ASSERT_EQ(old_reader.read()->status(), 200);

  for (int i = 0; i < 3; ++i) {
    start_proxy(proxy.state(), port, 0);
    EXPECT_EQ(read_proxy_status(proxy.state()).http_port, port);
  }
  old.send_all("GET /after HTTP/1.1\r\nHost: app.test\r\n\r\n");
  auto again = old_reader.read();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status(), 200);
  EXPECT_EQ(roundtrip(port, "GET / HTTP/1.1\r\nHost: app.test\r\n\r\n").status(), 200);

  stop_proxy(proxy.state());
  EXPECT_EQ(read_proxy_status(proxy.state()), ProxyStatus{});
  EXPECT_THROW(connect_to(port), std::runtime_error);
}

TEST(Lifecycle, RedirectedPortsReadAsStandardPorts) {
  TempCa ca;
  ProxyHarness proxy(ca.ca());
  start_proxy(proxy.state(), 0, 0);
  const int before = proxy.changes.load();
  set_redirected_ports(proxy.state(), true);
  EXPECT_EQ(proxy.changes.load(), before + 1);
  ProxyStatus s = read_proxy_status(proxy.state());
  EXPECT_EQ(s.public_http_port, 80);
  EXPECT_EQ(s.public_https_port, 443);
  EXPECT_NE(s.http_port, 80);

  // A start keeps the flag; without an HTTPS listener its public port is null.
  ProxyHarness plain;
  set_redirected_ports(plain.state(), true);
  EXPECT_FALSE(read_proxy_status(plain.state()).public_http_port);  // nothing bound yet
  start_proxy(plain.state(), 0, 0);
  s = read_proxy_status(plain.state());
  EXPECT_EQ(s.public_http_port, 80);
  EXPECT_FALSE(s.public_https_port);

  set_redirected_ports(proxy.state(), false);
  s = read_proxy_status(proxy.state());
  EXPECT_EQ(s.public_http_port, s.http_port);
}

}  // namespace
}  // namespace bc::proxy::test
