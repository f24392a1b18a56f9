// Bringing a started core to life (proxy, routes, the rebuild after tunnel
// changes, tunnels marked for automatic start) and the shutdown request and
// wait.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fmt/format.h>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "bramblecot/proxy/proxy.hpp"
#include "bramblecot/tunnels/tunnel_manager.hpp"
#include "core/core_fixture.hpp"
#include "support/fake_cloudflared.hpp"

namespace bc::testing {
namespace {

using namespace std::chrono_literals;

// A TCP port on all IPv4 interfaces that nothing listens on right now.
uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

// Whether a listener could be bound on the port on all IPv4 interfaces now.
bool can_listen_on(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

class ServicesTest : public CoreFixture {
 protected:
  // With a tunnel client (the fake, as the core's own sidecar) or with none
  // anywhere.
  Core& start(bool tunnel_client = true) {
    const std::optional<fs::path> sidecar = tunnel_client ? std::optional<fs::path>(fake_.program()) : std::nullopt;
    core_ = Core::start(data_dir_, sidecar, options());
    return *core_;
  }

  // The ports of the quick tunnels whose clients ran, in start order.
  std::vector<std::string> started_origins() {
    std::vector<std::string> out;
    for (const auto& run : fake_.runs()) out.push_back(run.args.at(3));
    return out;
  }

  bc::test::FakeCloudflared fake_;
};

// ---- Proxy and routes --------------------------------------------------------

TEST_F(ServicesTest, ProxyStartsOnlyWhenEnabledAndRoutesAreRebuiltEitherWay) {
  for (const bool enabled : {false, true}) {
    SCOPED_TRACE(enabled ? "proxy enabled" : "proxy disabled");
    Core& core = start();
    const uint16_t http = free_port();
    const uint16_t https = free_port();
    DomainConfig domain;
    domain.id = Uuid::v4();
    domain.host = "shop.test";
    domain.port = 3000;
    // Straight into the configuration: no operation that rebuilds the
    // routes by itself runs before the services start.
    CoreTestAccess::change_and_save(core, [&](AppConfig& c) {
      c.settings.proxy_enabled = enabled;
      c.settings.http_port = http;
      c.settings.https_port = https;
      c.domains.push_back(domain);
    });
    ASSERT_EQ(core.routes()->lookup("shop.test"), nullptr);
    auto observer = core.subscribe();

    run(core, core.start_services());

    const ProxyStatus status = run(core, core.proxy_status());
    EXPECT_EQ(status.running, enabled);
    EXPECT_TRUE(status.errors.empty());
    if (enabled) {
      EXPECT_EQ(status.http_port, std::optional<uint16_t>(http));
      EXPECT_EQ(status.https_port, std::optional<uint16_t>(https));
      EXPECT_FALSE(can_listen_on(http));
    } else {
      EXPECT_EQ(status, ProxyStatus{});  // as the start left it
      EXPECT_TRUE(can_listen_on(http));
      EXPECT_TRUE(can_listen_on(https));
    }
    const Route* route = core.routes()->lookup("shop.test");
    ASSERT_NE(route, nullptr);
    EXPECT_EQ(route->port, 3000);
    bool domains_changed = false;
    for (auto r = observer.try_recv(); r.status != RecvStatus::Empty && !r.closed(); r = observer.try_recv()) {
      domains_changed = domains_changed || (r.value && r.value->get<event::DomainsChanged>());
    }
    EXPECT_TRUE(domains_changed);
    core_.reset();
  }
}

// ---- Routes after tunnel changes ---------------------------------------------

TEST_F(ServicesTest, TunnelChangesRebuildTheRoutesWithoutHoldingTheCore) {
  Core& core = start();
  CoreTestAccess::change_and_save(core, [](AppConfig& c) { c.settings.proxy_enabled = false; });
  const auto channel = CoreTestAccess::events(core);
  run(core, core.start_services());
  EXPECT_EQ(channel->receiver_count(), 0u);  // nothing listens to the core's own events

  const TunnelConfig quick = run(core, core.add_tunnel({"quick", 4001, false, TunnelKind::quick()}));
  const auto tunnels = CoreTestAccess::tunnels(core);
  const uint64_t generation = tunnels->insert_record(quick, {"http://127.0.0.1:4001", std::nullopt});
  tunnels->handle_cloudflared_line(quick.id, generation, "INF |  https://some-word.trycloudflare.com  |", std::nullopt);
  const Route* route = core.routes()->lookup(quick.id.simple() + ".tunnel.bramblecot");
  ASSERT_NE(route, nullptr);
  EXPECT_EQ(route->public_host, std::optional<std::string>("some-word.trycloudflare.com"));

  // The manager's rebuild does not keep the core alive: once every
  // reference is dropped (a rebuild or a watcher pass may hold one a
  // moment longer) the core goes, and a change the manager still reports
  // finds no core to rebuild.
  std::weak_ptr<Core> weak = core_;
  core_.reset();
  while (!weak.expired()) std::this_thread::yield();
  tunnels->handle_cloudflared_line(quick.id, generation, "INF |  https://other-word.trycloudflare.com  |", std::nullopt);
}

// ---- Tunnels marked for automatic start ------------------------------------

struct AutostartCase {
  std::string label;
  std::vector<std::tuple<std::string, uint16_t, bool>> tunnels;  // name, port, autostart, in order
  std::string started_before;  // a tunnel started by hand before the services
  std::vector<std::string> expect_started;  // origins of the clients the services started
  std::vector<std::string> expect_warnings;  // messages, in order
};

TEST_F(ServicesTest, AutostartLaunchesTheMarkedTunnelsAndWarnsOncePerFailure) {
  const std::vector<AutostartCase> cases = {
      {"first of two fails",
       {{"first", 4001, true}, {"manual", 4002, false}, {"second", 4003, true}},
       "first",
       {"http://localhost:4003"},
       {"autostart of tunnel first failed: tunnel `first` is already running"}},
      {"none marked", {{"one", 4001, false}, {"two", 4002, false}}, "", {}, {}},
      {"all start", {{"one", 4001, true}, {"two", 4002, true}}, "", {"http://localhost:4001", "http://localhost:4002"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    data_dir_ = root_ / c.label;  // each case starts from its own configuration
    Core& core = start();
    CoreTestAccess::change_and_save(core, [](AppConfig& cfg) { cfg.settings.proxy_enabled = false; });
    std::optional<Uuid> by_hand;
    for (const auto& [name, port, autostart] : c.tunnels) {
      const TunnelConfig t = run(core, core.add_tunnel({name, port, autostart, TunnelKind::quick()}));
      if (name == c.started_before) by_hand = t.id;
    }
    if (by_hand) run(core, core.start_tunnel(*by_hand));
    const size_t before = fake_.wait_for_runs(by_hand ? 1 : 0).size();
    const std::string log = capture_log([&] { run(core, core.start_services()); });

    auto origins = started_origins();
    fake_.wait_for_runs(before + c.expect_started.size());
    origins = started_origins();
    // The clients record themselves as they come up, which the scheduler
    // may order either way; which ones the services started is what counts.
    std::vector<std::string> started(origins.begin() + static_cast<long>(before), origins.end());
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, c.expect_started);
    size_t warnings = 0;
    for (size_t at = log.find(" WARN "); at != std::string::npos; at = log.find(" WARN ", at + 1)) ++warnings;
    EXPECT_EQ(warnings, c.expect_warnings.size()) << log;
    for (const auto& w : c.expect_warnings) EXPECT_TRUE(has_line(log, " WARN", w)) << log;
    core_.reset();
    // The core took its clients with it, once its last reference went (a
    // background pass may hold one a moment longer).
    for (const auto& r : fake_.runs()) {
      EXPECT_TRUE(bc::test::wait_until([&] { return bc::test::process_gone(r.pid); })) << r.pid;
    }
    std::filesystem::remove_all(fake_.runs_dir());
    std::filesystem::create_directories(fake_.runs_dir());
  }
}

TEST_F(ServicesTest, AutostartWithoutATunnelClientWarnsForEachAndGoesOn) {
  Core& core = start(/*tunnel_client=*/false);
  CoreTestAccess::change_and_save(core, [](AppConfig& cfg) { cfg.settings.proxy_enabled = false; });
  run(core, core.add_tunnel({"a", 4000, true, TunnelKind::quick()}));
  run(core, core.add_tunnel({"b", 4001, true, TunnelKind::quick()}));
  const std::string log = capture_log([&] { run(core, core.start_services()); });
  for (const char* name : {"a", "b"}) {
    EXPECT_TRUE(has_line(log, " WARN",
                         fmt::format("autostart of tunnel {} failed: {}", name, tunnels::cloudflared_not_found_text())))
        << log;
  }
  EXPECT_TRUE(fake_.runs().empty());
}

// ---- Shutdown ----------------------------------------------------------------

TEST_F(ServicesTest, ShutdownRequestedBeforeWaitingEndsTheWaitAtOnce) {
  Core& core = start();
  EXPECT_FALSE(core.shutdown_requested());
  run(core, core.shutdown());
  run(core, core.shutdown());  // twice is fine
  EXPECT_TRUE(core.shutdown_requested());
  run(core, core.wait_for_shutdown());
  run(core, core.wait_for_shutdown());  // and for every later waiter
  EXPECT_EQ(CoreTestAccess::shutdown_waiters(core), 0u);
}

TEST_F(ServicesTest, ShutdownRequestedDuringTheWaitEndsEveryWait) {
  Core& core = start();
  std::vector<std::future<void>> waits;
  for (int i = 0; i < 3; ++i) {
    waits.push_back(boost::asio::co_spawn(core.io_context(), core.wait_for_shutdown(), boost::asio::use_future));
  }
  // Every waiter is parked on the notification before the request comes.
  while (CoreTestAccess::shutdown_waiters(core) < waits.size()) std::this_thread::yield();
  for (auto& w : waits) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);

  run(core, core.shutdown());
  for (auto& w : waits) w.get();
  EXPECT_EQ(CoreTestAccess::shutdown_waiters(core), 0u);
}

TEST_F(ServicesTest, ShutdownKeepsOneSignalForALaterWaiter) {
  // A waiter that tested the flag just before the request and reaches the
  // notification after it still wakes: the request left one signal behind.
  Core& core = start();
  run(core, core.shutdown());
  run(core, CoreTestAccess::next_shutdown_signal(core));
}

}  // namespace
}  // namespace bc::testing
