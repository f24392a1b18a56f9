#include "bramblecot/platform/stop_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <future>
#include <thread>
#include <utility>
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

// As a program whose threads all block the stop signals: `number` sent to
// the process before the watcher exists waits, pending (a thread started
// meanwhile has the block too), and then reaches the callback on the
// watcher's own thread. Ends the process with 0 when all of that held.
[[noreturn]] void block_send_then_watch(int number) {
  block_stop_signals();
  ::kill(::getpid(), number);
  sigset_t pending;
  sigpending(&pending);
  if (!sigismember(&pending, number)) std::_Exit(2);
  sigset_t started_with;
  std::thread([&] { ::pthread_sigmask(SIG_BLOCK, nullptr, &started_with); }).join();
  if (!sigismember(&started_with, number)) std::_Exit(3);
  std::promise<std::pair<int, std::thread::id>> got;
  StopSignalThread watcher([&](int n) { got.set_value({n, std::this_thread::get_id()}); });
  const auto [seen, on] = got.get_future().get();
  std::_Exit(seen == number && on != std::this_thread::get_id() ? 0 : 4);
}

// Each case in a child process of its own, where the masks and the pending
// signal stay.
TEST(StopSignalThread, TakesEachStopSignalOnItsOwnThreadAlsoOneSentBeforeItStarted) {
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(block_send_then_watch(number), ::testing::ExitedWithCode(0), "") << "signal " << number;
  }
}

}  // namespace
}  // namespace bc::platform
