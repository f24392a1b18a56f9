#include <thread>

#include "bramblecot/tunnels/tunnel_manager.hpp"
#include "core/core_fixture.hpp"

namespace bc::testing {
namespace {

class EventsTest : public CoreFixture {};

TEST_F(EventsTest, SlowSubscriberGetsNewest256InOrder) {
  Core& core = start();
  auto stream = run(core, core.events());
  for (uint64_t i = 1; i <= 300; ++i) core.send_event(CoreEvent::request_captured(i));
  for (uint64_t i = 45; i <= 300; ++i) {
    const auto e = run(core, stream->next());
    ASSERT_TRUE(e.has_value());
    ASSERT_EQ(*e, CoreEvent::request_captured(i));
  }
}

TEST_F(EventsTest, StreamEndsWhenTheCoreIsGone) {
  Core& core = start();
  auto stream = run(core, core.events());
  core.send_event(CoreEvent::proxy_changed());
  EXPECT_EQ(run(core, stream->next()), std::optional<CoreEvent>(CoreEvent::proxy_changed()));
  // Keep a runtime alive to await on, and drop the core.
  boost::asio::io_context io;
  core_.reset();
  auto f = boost::asio::co_spawn(io, stream->next(), boost::asio::use_future);
  io.run();
  EXPECT_FALSE(f.get().has_value());
}

class CoreRoutesTest : public CoreFixture {};

TEST_F(CoreRoutesTest, NamedTunnelWithADomainsHostGetsNoRoute) {
  Core& core = start();
  run(core, core.add_domain({"app.example.com", "3000"}));
  const TunnelConfig named =
      run(core, core.add_tunnel({"clash", 4000, false, TunnelKind::named("tok", "App.Example.com")}));
  const TunnelConfig quick = run(core, core.add_tunnel({"quick", 4001, false, TunnelKind::quick()}));
  core.rebuild_routes();
  const auto table = core.routes();
  EXPECT_EQ(table->lookup("app.example.com")->port, 3000);
  EXPECT_FALSE(table->lookup("app.example.com")->public_);
  const Route* q = table->lookup(quick.id.simple() + ".tunnel.bramblecot");
  ASSERT_NE(q, nullptr);
  EXPECT_TRUE(q->public_);
  EXPECT_FALSE(q->public_host);
  EXPECT_EQ(table->exact.size(), 2u);
  (void)named;
}

TEST_F(CoreRoutesTest, WildcardDomainThroughTheCore) {
  Core& core = start();
  DomainConfig d = run(core, core.add_domain({"app.test", "3000"}));
  d.wildcard = true;
  run(core, core.update_domain(d));
  const auto table = core.routes();
  EXPECT_NE(table->lookup("api.app.test"), nullptr);
  EXPECT_EQ(table->lookup("myapp.test"), nullptr);
}

TEST_F(CoreRoutesTest, AnnouncementsFollowTheConfiguration) {
  Core& core = start();
  DomainConfig d = run(core, core.add_domain({"shop", "3000"}));
  // The proxy is stopped: the configured http_port is announced.
  ASSERT_EQ(mdns_log_->registered.size(), 1u);
  EXPECT_EQ(mdns_log_->registered[0].port, 80);
  EXPECT_EQ(mdns_log_->registered[0].instance, "shop");

  const size_t before = mdns_log_->calls();
  core.rebuild_routes();  // unchanged
  EXPECT_EQ(mdns_log_->calls(), before);

  // A domain without the proxy aimed at a loopback name is announced with
  // its own port; changing that port withdraws and announces again.
  d.proxy = false;
  d.target_host = "127.0.0.1";
  run(core, core.update_domain(d));
  d.port = 3001;
  const size_t reg_before = mdns_log_->registered.size();
  const size_t unreg_before = mdns_log_->unregistered.size();
  run(core, core.update_domain(d));
  EXPECT_EQ(mdns_log_->unregistered.size(), unreg_before + 1);
  ASSERT_EQ(mdns_log_->registered.size(), reg_before + 1);
  EXPECT_EQ(mdns_log_->registered.back().port, 3001);
  EXPECT_EQ(core.routes()->lookup("shop.local"), nullptr);  // no proxy, no route
}

TEST_F(CoreRoutesTest, DomainsChangedAfterEveryRebuild) {
  Core& core = start();
  auto rx = core.subscribe();
  core.rebuild_routes();
  core.rebuild_routes();
  int n = 0;
  for (auto r = rx.try_recv(); r.status == RecvStatus::Value; r = rx.try_recv()) {
    n += r.value->get<event::DomainsChanged>() != nullptr;
  }
  EXPECT_EQ(n, 2);
}

TEST_F(CoreRoutesTest, ConcurrentRebuildsEndWithTheNewestTable) {
  Core& core = start();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&core, i] {
      for (int k = 0; k < 20; ++k) {
        run(core, core.add_domain({"d" + std::to_string(i) + "-" + std::to_string(k), "3000"}));
      }
    });
  }
  for (auto& t : threads) t.join();
  core.rebuild_routes();
  EXPECT_EQ(core.routes()->exact.size(), 80u);
}

// The routes follow a tunnel's state where it changes, with no listener in
// between: each step below is in the table as soon as the call that made it
// returns.
TEST_F(CoreRoutesTest, TunnelChangesRebuildTheRoutesWhereTheyHappen) {
  Core& core = start();
  CoreTestAccess::change_and_save(core, [](AppConfig& c) { c.settings.proxy_enabled = false; });
  run(core, core.start_services());
  auto tunnels = CoreTestAccess::tunnels(core);
  auto public_host_of = [&](const TunnelConfig& t) -> std::optional<std::string> {
    // The table is held while its route is read: the core's own thread may
    // install a new one, and free this one, at any moment.
    const RouteTablePtr table = core.routes();
    const Route* r = table->lookup(t.id.simple() + ".tunnel.bramblecot");
    if (r == nullptr) return std::string("(no route)");
    return r->public_host;
  };

  // Added and changed through the core: a named tunnel's route appears
  // under its host and moves with it.
  TunnelConfig named = run(core, core.add_tunnel({"named", 4000, false, TunnelKind::named("tok", "one.example.com")}));
  ASSERT_NE(core.routes()->lookup("one.example.com"), nullptr);
  named.kind = TunnelKind::named("tok", "two.example.com");
  run(core, core.update_tunnel(named));
  EXPECT_EQ(core.routes()->lookup("one.example.com"), nullptr);
  ASSERT_NE(core.routes()->lookup("two.example.com"), nullptr);

  // Reported by the tunnel manager: a quick tunnel's public address shows
  // once its client prints it, and follows it when it changes.
  const TunnelConfig quick = run(core, core.add_tunnel({"quick", 4001, false, TunnelKind::quick()}));
  EXPECT_EQ(public_host_of(quick), std::nullopt);
  const uint64_t generation = tunnels->insert_record(quick, {"http://127.0.0.1:4001", std::nullopt});
  struct Step {
    std::string line;
    std::optional<std::string> public_host;
  };
  const std::vector<Step> steps = {
      {"INF Requesting new quick Tunnel on trycloudflare.com...", std::nullopt},
      {"INF |  https://first-word.trycloudflare.com  |", "first-word.trycloudflare.com"},
      {"INF Registered tunnel connection connIndex=0", "first-word.trycloudflare.com"},
      {"INF |  https://second-word.trycloudflare.com  |", "second-word.trycloudflare.com"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.line);
    tunnels->handle_cloudflared_line(quick.id, generation, step.line, std::nullopt);
    EXPECT_EQ(public_host_of(quick), step.public_host);
  }

  // Removed: its route goes with it.
  run(core, core.remove_tunnel(quick.id));
  EXPECT_EQ(public_host_of(quick), std::string("(no route)"));
}

}  // namespace
}  // namespace bc::testing
