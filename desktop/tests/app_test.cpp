// Core-event forwarding, the set-up step and the exit sequence, with the
// headless shell and a recording backend.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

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

void run(Runtime& rt, Task<void> task) { boost::asio::co_spawn(rt.io(), std::move(task), boost::asio::use_future).get(); }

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
  testing::internal::CaptureStdout();
  run(fx.runtime, forward_core_events(fx.shell, fake));
  const std::string log = testing::internal::GetCapturedStdout();

  ASSERT_EQ(emitted.size(), 5u);
  for (size_t i = 0; i < emitted.size(); ++i) {
    EXPECT_EQ(emitted[i].event, "core-event");
    EXPECT_EQ(emitted[i].payload, fake->events_to_send[i].to_json());
  }
  EXPECT_EQ(emitted[1].payload, R"({"type":"tunnel_changed","id":")" + id.str() + "\"}");
  // events, then list_tunnels only for tunnel_changed, before its emission.
  EXPECT_EQ(emitted[0].backend_calls, 1u);
  EXPECT_EQ(emitted[1].backend_calls, 2u);
  EXPECT_EQ(emitted[4].backend_calls, 2u);
  EXPECT_EQ(fx.shell.tray_tooltip(), "Bramblecot, 1 public URL live");
  // The stream ended: one warning, and no second subscription.
  EXPECT_NE(log.find(" WARN bramblecot_desktop_lib: core event stream ended\n"), std::string::npos) << log;
  int subscriptions = 0;
  for (const auto& c : fake->calls()) subscriptions += c.op == "events";
  EXPECT_EQ(subscriptions, 1);
}

TEST(ForwardCoreEvents, AFailedSubscriptionIsOneWarningWithoutItsCause) {
  auto fake = std::make_shared<FakeCoreApi>();
  fake->events_fail = true;
  DesktopFixture fx(fake);
  testing::internal::CaptureStdout();
  run(fx.runtime, forward_core_events(fx.shell, fake));
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find(" WARN bramblecot_desktop_lib: cannot subscribe to core events\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("daemon"), std::string::npos) << log;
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
