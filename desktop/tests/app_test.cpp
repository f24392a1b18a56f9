// Core-event forwarding, the set-up step and the exit sequence, with the
// headless shell and a recording backend.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bramblecot/desktop/app.hpp"
#include "bramblecot/desktop/tray.hpp"
#include "bramblecot/platform/stop_signals.hpp"
#include "bramblecot/util/error.hpp"
#include "desktop_fixture.hpp"
#include "fake_core_api.hpp"

namespace bc::desktop::test {
namespace {

struct Emitted {
  std::string event;
  std::string payload;
  size_t backend_calls;  // backend calls made before the emission
};

// The pace of the tests' forwarders: short pauses, and a longest one that
// no test's stream stays open for.
std::shared_ptr<EventForwarding> quick_forwarding() {
  auto f = std::make_shared<EventForwarding>();
  f->first_pause = std::chrono::milliseconds(1);
  f->longest_pause = std::chrono::minutes(1);
  return f;
}

// Runs the forwarder until it ends: false when it has not within a minute.
[[nodiscard]] bool forward(DesktopFixture& fx, std::shared_ptr<FakeCoreApi> fake,
                           std::shared_ptr<EventForwarding> forwarding) {
  auto done = boost::asio::co_spawn(fx.runtime.io(), forward_core_events(fx.shell, std::move(fake), forwarding),
                                    boost::asio::use_future);
  if (done.wait_for(std::chrono::minutes(1)) != std::future_status::ready) return false;
  done.get();
  return true;
}

// The forwarder stops at the `n`th subscription.
void stop_at_subscription(FakeCoreApi& fake, EventForwarding& forwarding, size_t n) {
  fake.on_subscribe = [&forwarding, n](size_t number) {
    if (number == n) forwarding.stopped = true;
  };
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::vector<std::string> ops(const FakeCoreApi& fake) {
  std::vector<std::string> out;
  for (const auto& c : fake.calls()) out.push_back(c.op);
  return out;
}

// The payloads the shell emitted as "core-event".
class EmittedEvents {
 public:
  explicit EmittedEvents(HeadlessShell& shell) {
    shell.add_emit_listener([this](const std::string& e, const std::string& p) {
      std::lock_guard lk(mu_);
      if (e == "core-event") payloads_.push_back(p);
    });
  }
  std::vector<std::string> payloads() const {
    std::lock_guard lk(mu_);
    return payloads_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> payloads_;
};

std::vector<std::string> payloads_of(const std::vector<CoreEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.to_json());
  return out;
}

TEST(ForwardCoreEvents, EachEventIsEmittedInOrderAndTunnelChangesRefreshTheTrayFirst) {
  auto fake = std::make_shared<FakeCoreApi>();
  DesktopFixture fx(fake);
  fx.shell.create_tray(build_tray_menu({}), "Bramblecot");
  const Uuid id = Uuid::v4();
  fake->events_to_send = {CoreEvent::tunnel_log(id, "starting"), CoreEvent::tunnel_changed(id),
                          CoreEvent::domains_changed(), CoreEvent::request_captured(0),
                          CoreEvent::projects_reloaded(2, {"bad file"})};
  TunnelView v;
  v.config.id = id;
  v.config.name = "web";
  v.status.public_url = "https://w.trycloudflare.com";
  fake->tunnels = {v};
  std::vector<Emitted> emitted;
  std::mutex mu;
  fx.shell.add_emit_listener([&](const std::string& e, const std::string& p) {
    std::lock_guard lk(mu);
    emitted.push_back({e, p, fake->calls().size()});
  });
  fake->subscriptions = {{FakeCoreApi::Fault::none, fake->events_to_send, FakeCoreApi::Fault::none},
                         {FakeCoreApi::Fault::none, {}, FakeCoreApi::Fault::none}};
  auto forwarding = quick_forwarding();
  stop_at_subscription(*fake, *forwarding, 2);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(forward(fx, fake, forwarding));
  const std::string log = testing::internal::GetCapturedStdout();

  // The five events, then what the page is told after the second
  // subscription, which followed a stream's end: read everything again.
  ASSERT_EQ(emitted.size(), 8u);
  for (size_t i = 0; i < emitted.size(); ++i) {
    EXPECT_EQ(emitted[i].event, "core-event");
    if (i < 5) {
      EXPECT_EQ(emitted[i].payload, fake->events_to_send[i].to_json());
    }
  }
  EXPECT_EQ(emitted[5].payload, R"({"type":"domains_changed"})");
  EXPECT_EQ(emitted[6].payload, R"({"type":"proxy_changed"})");
  EXPECT_EQ(emitted[7].payload, R"({"type":"request_captured","id":0})");
  EXPECT_EQ(emitted[1].payload, R"({"type":"tunnel_changed","id":")" + id.str() + "\"}");
  // events, then list_tunnels only for tunnel_changed, before its emission.
  EXPECT_EQ(emitted[0].backend_calls, 1u);
  EXPECT_EQ(emitted[1].backend_calls, 2u);
  EXPECT_EQ(emitted[4].backend_calls, 2u);
  EXPECT_EQ(fx.shell.tray_tooltip(), "Bramblecot, 1 public URL live");
  // The stream ended: one warning, then a new subscription, after which
  // the tray is read again; the second stream ended at the exit, unsaid.
  EXPECT_EQ(count(log, " WARN "), 1u) << log;
  EXPECT_NE(log.find(" WARN bramblecot_desktop_lib: core event stream ended\n"), std::string::npos) << log;
  EXPECT_EQ(ops(*fake), (std::vector<std::string>{"events", "list_tunnels", "events", "list_tunnels"}));
}

TEST(ForwardCoreEvents, FailedSubscriptionsAreOneWarningWithoutItsCauseAndAreTriedAgain) {
  auto fake = std::make_shared<FakeCoreApi>();
  fake->events_fail = true;
  DesktopFixture fx(fake);
  auto forwarding = quick_forwarding();
  stop_at_subscription(*fake, *forwarding, 3);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(forward(fx, fake, forwarding));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(log, " WARN "), 1u) << log;
  EXPECT_NE(log.find(" WARN bramblecot_desktop_lib: cannot subscribe to core events\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("daemon"), std::string::npos) << log;
  EXPECT_EQ(ops(*fake), (std::vector<std::string>{"events", "events", "events"}));
}

// Each case's last subscription is the one at which the program exits:
// its stream ends without a word and without another subscription.
TEST(ForwardCoreEvents, AfterAFailureItSubscribesAgainAndWhatComesThenReachesThePage) {
  using Fault = FakeCoreApi::Fault;
  using Sub = FakeCoreApi::Subscription;
  const CoreEvent e1 = CoreEvent::tunnel_log(Uuid::v4(), "one"), e2 = CoreEvent::request_captured(4),
                  e3 = CoreEvent::tunnel_log(Uuid::v4(), "three");
  // What the page is told on each subscription that follows a failure:
  // every list and status it shows changed.
  const CoreEvent g1 = CoreEvent::domains_changed(), g2 = CoreEvent::proxy_changed(),
                  g3 = CoreEvent::request_captured(0);
  constexpr std::string_view kEnded = "core event stream ended", kRefused = "cannot subscribe to core events";
  struct Case {
    const char* name;
    std::vector<Sub> subscriptions;
    std::vector<CoreEvent> emitted;
    std::vector<std::string_view> warnings;
    std::vector<std::string> calls;
    std::chrono::milliseconds longest_pause = std::chrono::minutes(1);
  };
  const Case cases[] = {
      {"subscriptions refused three times",
       {{Fault::error, {}, Fault::none}, {Fault::out_of_memory, {}, Fault::none}, {Fault::error, {}, Fault::none},
        {Fault::none, {e1}, Fault::none}},
       {g1, g2, g3, e1},
       {kRefused},
       {"events", "events", "events", "events", "list_tunnels"}},
      {"a stream whose next event finds no memory",
       {{Fault::none, {e1}, Fault::out_of_memory}, {Fault::none, {e2}, Fault::none}},
       {e1, g1, g2, g3, e2},
       {kEnded},
       {"events", "events", "list_tunnels"}},
      {"a stream that breaks, then refused subscriptions: one burst",
       {{Fault::none, {e1}, Fault::error},
        {Fault::out_of_memory, {}, Fault::none},
        {Fault::error, {}, Fault::none},
        {Fault::none, {e2}, Fault::none}},
       {e1, g1, g2, g3, e2},
       {kEnded},
       {"events", "events", "events", "events", "list_tunnels"}},
      {"streams that end at once after the first: one burst",
       {{Fault::none, {e1}, Fault::none}, {Fault::none, {}, Fault::none}, {Fault::none, {}, Fault::out_of_memory},
        {Fault::none, {e2}, Fault::none}},
       {e1, g1, g2, g3, g1, g2, g3, g1, g2, g3, e2},
       {kEnded},
       {"events", "events", "list_tunnels", "events", "list_tunnels", "events", "list_tunnels"}},
      {"a stream that stayed open for the longest pause ends its burst",
       {{Fault::none, {e1}, Fault::none}, {Fault::none, {}, Fault::none}, {Fault::none, {e2}, Fault::none}},
       {e1, g1, g2, g3, g1, g2, g3, e2},
       {kEnded, kEnded},
       {"events", "events", "list_tunnels", "events", "list_tunnels"},
       std::chrono::milliseconds(0)},
      {"an event ends the burst: each burst is told",
       {{Fault::none, {e1}, Fault::none}, {Fault::none, {e2}, Fault::out_of_memory}, {Fault::none, {e3}, Fault::none}},
       {e1, g1, g2, g3, e2, g1, g2, g3, e3},
       {kEnded, kEnded},
       {"events", "events", "list_tunnels", "events", "list_tunnels"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeCoreApi>();
    fake->subscriptions = c.subscriptions;
    DesktopFixture fx(fake);
    EmittedEvents emitted(fx.shell);
    auto forwarding = quick_forwarding();
    forwarding->longest_pause = c.longest_pause;
    stop_at_subscription(*fake, *forwarding, c.subscriptions.size());
    testing::internal::CaptureStdout();
    ASSERT_TRUE(forward(fx, fake, forwarding));
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(emitted.payloads(), payloads_of(c.emitted));
    std::vector<std::string_view> warnings;
    for (size_t at = log.find(" WARN "); at != std::string::npos; at = log.find(" WARN ", at + 1)) {
      const std::string_view line = std::string_view(log).substr(at, log.find('\n', at) - at);
      warnings.push_back(line.substr(line.find(": ") + 2));
    }
    EXPECT_EQ(warnings, c.warnings) << log;
    EXPECT_EQ(ops(*fake), c.calls);
  }
}

// The exit sequence stops the forwarder: the stream that ends then is not
// a failure, and nothing subscribes again.
TEST(ForwardCoreEvents, AtTheExitTheForwarderEndsWithoutAWordOrANewSubscription) {
  auto fake = std::make_shared<FakeCoreApi>();
  DesktopFixture fx(fake);
  App app(fx.shell, fx.state, fx.runtime);
  EmittedEvents emitted(fx.shell);
  fake->subscriptions = {{FakeCoreApi::Fault::none, {CoreEvent::domains_changed()}, FakeCoreApi::Fault::none}};
  fake->on_stream_end = [&app] { app.exit_sequence(); };
  testing::internal::CaptureStdout();
  app.setup();
  // The forwarder lets go of the backend when it ends: only the test and
  // the state hold it then.
  for (int i = 0; i < 6000 && fake.use_count() > 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_EQ(fake.use_count(), 2);
  EXPECT_EQ(emitted.payloads(), payloads_of({CoreEvent::domains_changed()}));
  EXPECT_EQ(ops(*fake), std::vector<std::string>{"events"});
  EXPECT_EQ(log.find(" WARN "), std::string::npos) << log;
}

class CountingServer final : public ServerHandle {
 public:
  explicit CountingServer(int& released) : released_(released) {}
  void release() override { ++released_; }

 private:
  int& released_;
};

// As after a restart (execv keeps the block the program before left): a
// program that cannot make its signal thread lifts the block, so a stop
// signal waiting then ends it by its default action.
[[noreturn]] void restarted_without_a_signal_thread() {
  platform::block_stop_signals();
  ::kill(::getpid(), SIGTERM);
  take_stop_signals_with([](std::function<void(int)>) -> std::unique_ptr<platform::StopSignalThread> {
    throw Error("no thread").context("cannot watch for signals");
  });
  std::_Exit(0);
}

TEST(App, WithoutItsSignalThreadTheStopSignalsHaveTheirDefaultHandling) {
  EXPECT_EXIT(restarted_without_a_signal_thread(), ::testing::KilledBySignal(SIGTERM), "");
}

TEST(App, SetUpMakesTheTrayAndStartsTheForwarder) {
  auto fake = std::make_shared<FakeCoreApi>();
  DesktopFixture fx(fake, "ci");
  App app(fx.shell, fx.state, fx.runtime);
  app.setup();
  EXPECT_EQ(fx.shell.tray_menu(), build_tray_menu({}));
  EXPECT_EQ(fx.shell.tray_tooltip(), "Bramblecot");
  for (int i = 0; i < 500 && fake->calls().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(fake->calls().empty());
  EXPECT_EQ(fake->calls().front().op, "events");
  // A second tray cannot be made: the set-up step fails.
  EXPECT_THROW(app.setup(), Error);
}

TEST(App, ExitSequenceReleasesTheLocalApiOnce) {
  auto fake = std::make_shared<FakeCoreApi>();
  DesktopFixture fx(fake);
  App app(fx.shell, fx.state, fx.runtime);
  int released = 0;
  fx.state.server = std::make_unique<CountingServer>(released);
  app.exit_sequence();
  EXPECT_EQ(released, 1);
  EXPECT_EQ(fx.state.server, nullptr);
  app.exit_sequence();
  EXPECT_EQ(released, 1);
  // A client of a daemon stops nothing of the daemon.
  EXPECT_TRUE(fake->calls().empty());
}

TEST(App, HandlersActOnTheShell) {
  auto fake = std::make_shared<FakeCoreApi>();
  DesktopFixture fx(fake);
  App app(fx.shell, fx.state, fx.runtime);
  ShellHandlers h = app.handlers();
  fx.shell.minimize();
  EXPECT_FALSE(h.close_requested());
  EXPECT_FALSE(fx.shell.window_visible());
  h.second_instance({"--anything", "--at-all"}, "/tmp");
  EXPECT_TRUE(fx.shell.window_visible());
  EXPECT_FALSE(fx.shell.window_minimized());
  EXPECT_TRUE(fx.shell.window_focused());
  h.tray_menu("quit");
  EXPECT_EQ(fx.shell.calls().back(), (HeadlessShell::Call{"exit", "0"}));
}

TEST(App, CloseHidesWithATrayHostAndExitsWithoutOne) {
  struct Case {
    bool tray_host;
    bool exits;
  };
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    SCOPED_TRACE(c.tray_host ? "with a tray host" : "without a tray host");
    auto fake = std::make_shared<FakeCoreApi>();
    DesktopFixture fx(fake);
    App app(fx.shell, fx.state, fx.runtime);
    fx.shell.set_tray_host(c.tray_host);
    // The window itself never closes: it is hidden, and without a tray
    // host the program ends through its exit sequence.
    EXPECT_FALSE(app.handlers().close_requested());
    EXPECT_FALSE(fx.shell.window_visible());
    const auto calls = fx.shell.calls();
    const bool exited = std::find(calls.begin(), calls.end(), HeadlessShell::Call{"exit", "0"}) != calls.end();
    EXPECT_EQ(exited, c.exits);
  }
}

}  // namespace
}  // namespace bc::desktop::test
