// The core-event forwarder when memory runs out on its thread just as its
// stream fails: the warning it cannot write waits for memory, and the
// forwarding goes on. This program's operator new refuses allocations on a
// thread that a test marks.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <new>

#include "bramblecot/desktop/app.hpp"
#include "desktop_fixture.hpp"
#include "fake_core_api.hpp"

namespace {

// Allocations still to refuse on this thread, and those refused in all.
thread_local int refusals_due = 0;
std::atomic<int> refused{0};

}  // namespace

void* operator new(std::size_t n) {
  if (refusals_due > 0) {
    --refusals_due;
    refused.fetch_add(1);
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace bc::desktop::test {
namespace {

// The failure comes with no memory for the next allocation on the
// forwarder's thread, the one that would format its warning.
TEST(ForwardingOutOfMemory, AWarningThatCannotBeWrittenIsWrittenLaterAndTheForwardingGoesOn) {
  using Fault = FakeCoreApi::Fault;
  const CoreEvent e1 = CoreEvent::tunnel_log(Uuid::v4(), "one"), e2 = CoreEvent::request_captured(2);
  // What the page is told when a stream opens after a failure.
  const CoreEvent g1 = CoreEvent::domains_changed(), g2 = CoreEvent::proxy_changed(),
                  g3 = CoreEvent::request_captured(0);
  struct Case {
    const char* name;
    std::vector<FakeCoreApi::Subscription> subscriptions;
    bool at_subscription;  // the failure is the first subscription's, else its stream's end
    const char* warning;
    std::vector<CoreEvent> emitted;
  };
  const Case cases[] = {
      {"a stream whose next event finds no memory",
       {{Fault::none, {e1}, Fault::out_of_memory}, {Fault::none, {e2}, Fault::none}},
       false,
       "core event stream ended",
       {e1, g1, g2, g3, e2}},
      {"a subscription that finds no memory",
       {{Fault::out_of_memory, {}, Fault::none}, {Fault::none, {e2}, Fault::none}},
       true,
       "cannot subscribe to core events",
       {g1, g2, g3, e2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fake = std::make_shared<FakeCoreApi>();
    fake->subscriptions = c.subscriptions;
    auto forwarding = std::make_shared<EventForwarding>();
    forwarding->first_pause = std::chrono::milliseconds(1);
    fake->on_subscribe = [&forwarding, at_subscription = c.at_subscription](size_t n) {
      if (n == 1 && at_subscription) refusals_due = 1;
      if (n == 2) forwarding->stopped = true;
    };
    fake->on_stream_end = [at_subscription = c.at_subscription] {
      if (!at_subscription) refusals_due = 1;
    };
    DesktopFixture fx(fake);
    std::mutex mu;
    std::vector<std::string> emitted;
    fx.shell.add_emit_listener([&](const std::string&, const std::string& payload) {
      std::lock_guard lk(mu);
      emitted.push_back(payload);
    });
    refused = 0;
    testing::internal::CaptureStdout();
    auto done = boost::asio::co_spawn(fx.runtime.io(), forward_core_events(fx.shell, fake, forwarding),
                                      boost::asio::use_future);
    const bool ended = done.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ended) << log;
    EXPECT_NO_THROW(done.get());
    EXPECT_EQ(refused.load(), 1);
    // Written once there was memory for it, when the next stream opened.
    EXPECT_NE(log.find(std::string(" WARN bramblecot_desktop_lib: ") + c.warning + "\n"), std::string::npos) << log;
    std::vector<std::string> expected;
    for (const auto& e : c.emitted) expected.push_back(e.to_json());
    std::lock_guard lk(mu);
    EXPECT_EQ(emitted, expected);
  }
}

}  // namespace
}  // namespace bc::desktop::test
