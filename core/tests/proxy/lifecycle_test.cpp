// Listeners: fallback ports, the status record, restarts and the public
// ports.
#include <cstdlib>
#include <filesystem>

#include "bramblecot/certs/local_ca.hpp"
#include "fixture.hpp"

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
