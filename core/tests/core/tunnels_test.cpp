// Tunnels through a real core: the launch with its origin and Host, the
// fake client's edge reaching a local app through the proxy, the client's
// path and version, and the clients ending with the core.
#include <stdlib.h>

#include <fmt/format.h>

#include "bramblecot/inspector/inspector.hpp"
#include "core/core_fixture.hpp"
#include "proxy/fixture.hpp"
#include "support/fake_cloudflared.hpp"
#include "support/fake_doh.hpp"

namespace bc::testing {
namespace {

using namespace std::chrono_literals;
using bc::test::FakeCloudflared;
using bc::test::process_gone;
using bc::test::wait_until;

class TunnelsTest : public CoreFixture {
 protected:
  // The fake client is found on PATH, as a user's installed one would be.
  void SetUp() override {
    CoreFixture::SetUp();
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (fake_.bin_dir().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    CoreFixture::TearDown();
    ::setenv("PATH", old_path_.c_str(), 1);
  }

  // A started core with its services; the proxy on free ports or off.
  Core& start_with_services(bool proxy) {
    Core& core = start();
    CoreTestAccess::change_and_save(core, [&](AppConfig& c) {
      c.settings.proxy_enabled = proxy;
      c.settings.http_port = proxy::test::free_port();
      c.settings.https_port = proxy::test::free_port();
    });
    run(core, core.start_services());
    return core;
  }

  TunnelConfig add(Core& core, const std::string& name, uint16_t port, TunnelKind kind = TunnelKind::quick()) {
    return run(core, core.add_tunnel({name, port, false, std::move(kind)}));
  }

  TunnelStatus wait_running(Core& core, const Uuid& id) {
    TunnelStatus s;
    EXPECT_TRUE(wait_until([&] {
      for (const auto& v : core.tunnel_views()) {
        if (v.config.id == id) s = v.status;
      }
      return s.state.type == TunnelState::Type::Running;
    })) << s.state.tag() << " " << s.state.message;
    return s;
  }

  FakeCloudflared fake_;
  std::string old_path_;
};

TEST_F(TunnelsTest, QuickTunnelThroughTheProxyCarriesPublicTraffic) {
  fake_.serve_edge();
  proxy::test::Upstream app;
  Core& core = start_with_services(true);
  const uint16_t proxy_port = *run(core, core.proxy_status()).http_port;
  const TunnelConfig t = add(core, "shop", app.port());

  run(core, core.start_tunnel(t.id));
  const TunnelStatus s = wait_running(core, t.id);
  const auto runs = fake_.runs();
  ASSERT_EQ(runs.size(), 1u);
  const std::string host = fmt::format("fake-{}.trycloudflare.com", runs[0].pid);
  EXPECT_EQ(s.public_url, "https://" + host);
  EXPECT_EQ(runs[0].args, (std::vector<std::string>{"tunnel", "--no-autoupdate", "--url",
                                                    fmt::format("http://127.0.0.1:{}", proxy_port),
                                                    "--http-host-header", t.id.simple() + ".tunnel.bramblecot"}));

  // The route carries the public name once the tunnel is running.
  EXPECT_TRUE(wait_until([&] {
    const Route* route = core.routes()->lookup(t.id.simple() + ".tunnel.bramblecot");
    return route && route->public_host == host;
  }));

  // A visitor at the edge reaches the app through the proxy, recorded as
  // public traffic from the visitor's address.
  const proxy::test::Message reply = proxy::test::roundtrip(
      static_cast<uint16_t>(runs[0].edge_port), "GET /hello?x=1 HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  EXPECT_EQ(reply.status(), 200);
  EXPECT_NE(reply.body.find("GET /hello?x=1 HTTP/1.1"), std::string::npos) << reply.body;
  std::vector<CapturedSummary> seen;
  EXPECT_TRUE(wait_until([&] {
    seen = run(core, core.list_request_summaries());
    return !seen.empty() && seen[0].duration_ms.has_value();
  }));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].public_);
  EXPECT_EQ(seen[0].endpoint, "shop");
  EXPECT_EQ(seen[0].path, "/hello?x=1");
  EXPECT_EQ(seen[0].client_ip, "203.0.113.50");
  EXPECT_EQ(seen[0].status, std::optional<uint16_t>(200));
}

TEST_F(TunnelsTest, DirectTunnelsGoToTheirOwnPortWithTheChosenHost) {
  Core& core = start_with_services(true);
  struct Case {
    const char* what;
    std::vector<HeaderRule> rules;
    bool preserve_host;
    std::vector<std::string> tail;  // after "--url", origin
  };
  const std::vector<Case> cases = {
      {"default", {}, false, {"--http-host-header", "localhost:4100"}},
      {"a Host rule", {{"Host", "app.test", HeaderMode::Set}}, false, {"--http-host-header", "app.test"}},
      {"a template rule", {{"host", "{{original_host}}", HeaderMode::Set}}, false,
       {"--http-host-header", "localhost:4100"}},
      {"the visitor's Host", {}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TunnelConfig t = add(core, c.what, 4100);
    t.via_proxy = false;
    t.access.headers = c.rules;
    t.access.preserve_host = c.preserve_host;
    run(core, core.update_tunnel(t));
    const size_t before = fake_.runs().size();
    run(core, core.start_tunnel(t.id));
    const auto runs = fake_.wait_for_runs(before + 1);
    std::vector<std::string> expected = {"tunnel", "--no-autoupdate", "--url", "http://localhost:4100"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(runs.back().args, expected);
    wait_running(core, t.id);
  }
}

TEST_F(TunnelsTest, LaunchRefusals) {
  Core& core = start_with_services(false);
  const TunnelConfig t = add(core, "web", 4000);
  try {
    run(core, core.start_tunnel(Uuid::v4()));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "tunnel not found");
  }
  run(core, core.start_tunnel(t.id));
  try {
    run(core, core.start_tunnel(t.id));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "tunnel `web` is already running");
  }
  EXPECT_EQ(fake_.wait_for_runs(1).size(), 1u);
  run(core, core.stop_tunnel(t.id));

  // A path set in the settings that names a folder wins over the client on PATH.
  Settings settings = run(core, core.get_settings());
  settings.cloudflared_path = root_.string();
  run(core, core.update_settings(settings));
  const TunnelConfig other = add(core, "other", 4001);
  try {
    run(core, core.start_tunnel(other.id));
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "cloudflared not found at `" + root_.string() + "`");
  }
  // The tunnel says why it did not start, to whoever lists it later.
  const auto statuses = core.tunnel_manager()->statuses();
  ASSERT_EQ(statuses.count(other.id), 1u);
  EXPECT_EQ(statuses.at(other.id).state, TunnelState::error("cloudflared not found at `" + root_.string() + "`"));
  EXPECT_FALSE(core.tunnel_manager()->is_active(other.id));
  EXPECT_EQ(run(core, core.cloudflared_info()), CloudflaredInfo{});
}

TEST_F(TunnelsTest, ClientPathAndVersionInTheState) {
  Core& core = start_with_services(false);
  const StateSnapshot state = run(core, core.state());
  EXPECT_EQ(state.cloudflared.path, fake_.program().string());
  EXPECT_EQ(state.cloudflared.version, "cloudflared version 2024.5.0 (built 2024-05-01)");
}

TEST_F(TunnelsTest, ClientsEndWithTheCore) {
  Core& core = start_with_services(false);
  for (uint16_t port : {4000, 4001}) run(core, core.start_tunnel(add(core, fmt::format("t{}", port), port).id));
  const auto runs = fake_.wait_for_runs(2);
  ASSERT_EQ(runs.size(), 2u);
  core_.reset();
  // Gone and reaped once the core's last reference went (a background pass
  // may hold one a moment longer).
  for (const auto& r : runs) {
    EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists("/proc/" + std::to_string(r.pid)); })) << r.pid;
  }
}

// ---- The public-address wait against a resolver over TLS ---------------------

class TunnelDnsTest : public TunnelsTest {
 protected:
  // A core whose wait asks `resolver` through the shared HTTPS client,
  // trusting the resolver's authority when `trusted`.
  Core& start_with_resolver(const bc::test::FakeDoh& resolver, bool trusted, std::chrono::milliseconds deadline) {
    old_cert_file_ = std::getenv("SSL_CERT_FILE") ? std::optional<std::string>(std::getenv("SSL_CERT_FILE")) : std::nullopt;
    if (trusted) ::setenv("SSL_CERT_FILE", resolver.ca().c_str(), 1);
    CoreOptions o = options();
    o.tunnel_dns_query = nullptr;
    o.tunnel_settings->doh_endpoint = resolver.url();
    o.tunnel_settings->dns_interval = 20ms;
    o.tunnel_settings->dns_deadline = deadline;
    core_ = Core::start(data_dir_, std::nullopt, std::move(o));
    return *core_;
  }
  void TearDown() override {
    TunnelsTest::TearDown();
    if (old_cert_file_) {
      ::setenv("SSL_CERT_FILE", old_cert_file_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }
  std::optional<std::string> old_cert_file_;
};

TEST_F(TunnelDnsTest, RunningOnceTheResolverKnowsTheName) {
  bc::test::FakeDoh resolver(/*after=*/2);
  Core& core = start_with_resolver(resolver, true, 10s);
  const TunnelConfig t = add(core, "shop", 4000, TunnelKind::named("ok.token", "late.example.com"));
  run(core, core.start_tunnel(t.id));
  const TunnelStatus s = wait_running(core, t.id);
  EXPECT_EQ(s.public_url, "https://late.example.com");
  for (const auto& line : s.logs) EXPECT_EQ(line.find("has not appeared"), std::string::npos) << line;
  const auto asked = resolver.queries("late.example.com");
  ASSERT_EQ(asked.size(), 3u);
  for (const auto& q : asked) {
    EXPECT_EQ(q.path, "/dns-query");
    EXPECT_EQ(q.type, "A");
    EXPECT_EQ(q.accept, "application/dns-json");
  }
}

TEST_F(TunnelDnsTest, AnUntrustedResolverIsNeverBelieved) {
  bc::test::FakeDoh resolver;  // would answer at once
  Core& core = start_with_resolver(resolver, false, 300ms);
  const TunnelConfig t = add(core, "shop", 4000, TunnelKind::named("ok.token", "shop.example.com"));
  run(core, core.start_tunnel(t.id));
  const TunnelStatus s = wait_running(core, t.id);
  EXPECT_EQ(s.logs.back(), "shop.example.com has not appeared in DNS after 0s; showing the address anyway");
  EXPECT_TRUE(resolver.queries().empty());  // no request got past the handshake
}

}  // namespace
}  // namespace bc::testing
