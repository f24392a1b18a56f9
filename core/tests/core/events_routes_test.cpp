#include <thread>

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

TEST_F(EventsTest, RebuildOnNotifyLearnsThatItLagged) {
  Core& core = start();
  auto notify_rx = core.subscribe();
  auto observer = core.subscribe();
  // More events than the channel holds pass before the task reads any, and
  // none of them is a tunnel change: only the lag can cause a rebuild.
  for (int i = 0; i < 300; ++i) core.send_event(CoreEvent::proxy_changed());
  std::thread task(rebuild_on_notify, std::weak_ptr<Core>(core_), std::move(notify_rx));
  bool rebuilt = false;
  while (!rebuilt) {
    auto r = observer.recv();
    ASSERT_FALSE(r.closed());
    rebuilt = r.value && r.value->get<event::DomainsChanged>();
  }
  core_.reset();  // the channel closes and the task ends
  task.join();
}

TEST_F(EventsTest, RebuildOnNotifyRebuildsOnTunnelChange) {
  Core& core = start();
  std::thread task(rebuild_on_notify, std::weak_ptr<Core>(core_), core.subscribe());
  auto observer = core.subscribe();
  core.send_event(CoreEvent::domains_changed());  // ignored by the task
  core.send_event(CoreEvent::tunnel_changed(Uuid::v4()));
  int domains_changed = 0;
  while (domains_changed < 2) {
    auto r = observer.recv();
    if (r.value && r.value->get<event::DomainsChanged>()) ++domains_changed;
  }
  core_.reset();
  task.join();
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

}  // namespace
}  // namespace bc::testing
