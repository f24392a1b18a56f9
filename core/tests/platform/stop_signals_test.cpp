#include "bramblecot/platform/stop_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <vector>

namespace bc::platform {
namespace {

// Each stop signal reaches the callback on the watcher's loop, as its own
// number, and the process is still here to see it.
TEST(StopSignals, EachStopSignalReachesTheCallbackOnTheLoop) {
  boost::asio::io_context io;
  std::vector<int> seen;
  StopSignals watcher(io.get_executor(), [&](int number) {
    seen.push_back(number);
    io.stop();
  });
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
    ::raise(number);
    io.restart();
    io.run();
  }
  EXPECT_EQ(seen, (std::vector<int>{SIGINT, SIGTERM, SIGHUP}));
}

// A loop that several threads run (the desktop program's runtime) gets
// the call on one of them.
TEST(StopSignals, ALoopOfSeveralThreadsGetsTheCall) {
  boost::asio::thread_pool pool(3);
  std::promise<int> got;
  {
    StopSignals watcher(pool.get_executor(), [&](int number) { got.set_value(number); });
    ::raise(SIGTERM);
    EXPECT_EQ(got.get_future().get(), SIGTERM);
  }
  pool.join();
}

}  // namespace
}  // namespace bc::platform
