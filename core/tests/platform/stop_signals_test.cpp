#include "bramblecot/platform/stop_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace bc::platform {
namespace {

// These tests are of a program that takes the stop signals. Run under
// `nohup` (or by anything else that ignores one), the test program starts
// with SIGHUP ignored, which the watchers rightly leave alone, and a test
// that sends it would wait for ever: the test program starts afresh, with
// the stop signals handled as usual. The tests of a signal ignored from
// the start set that up themselves.
const bool kStopSignalsAsUsual = [] {
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) ::signal(number, SIG_DFL);
  return true;
}();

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

bool ignored(int number) {
  struct sigaction now {};
  ::sigaction(number, nullptr, &now);
  return now.sa_handler == SIG_IGN;
}

bool blocked_here(int number) {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, number);
}

// As a program started by `nohup`: SIGHUP ignored from the start stays
// ignored while the watcher runs and after it, and does not reach the
// callback, while SIGTERM still does. With `on_thread`, through a
// StopSignalThread, which leaves it unblocked too. Ends the process with 0
// when all of that held.
[[noreturn]] void started_with_sighup_ignored(bool on_thread) {
  ::signal(SIGHUP, SIG_IGN);
  std::mutex mu;
  std::vector<int> seen;
  std::promise<void> term;
  auto record = [&](int n) {
    std::lock_guard lk(mu);
    seen.push_back(n);
    if (n == SIGTERM) term.set_value();
  };
  {
    boost::asio::io_context io;
    std::unique_ptr<StopSignals> watcher;
    std::unique_ptr<StopSignalThread> thread;
    if (on_thread) {
      thread = std::make_unique<StopSignalThread>(record);
      if (blocked_here(SIGHUP) || !blocked_here(SIGTERM)) std::_Exit(2);
    } else {
      watcher = std::make_unique<StopSignals>(io.get_executor(), record);
    }
    if (!ignored(SIGHUP)) std::_Exit(3);
    ::kill(::getpid(), SIGHUP);
    ::kill(::getpid(), SIGTERM);
    auto done = term.get_future();
    while (!on_thread && done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
    done.wait();
  }
  if (!ignored(SIGHUP)) std::_Exit(4);
  std::lock_guard lk(mu);
  std::_Exit(seen == std::vector<int>{SIGTERM} ? 0 : 5);
}

TEST(StopSignals, ASignalIgnoredAtStartStaysIgnored) {
  for (const bool on_thread : {false, true}) {
    EXPECT_EXIT(started_with_sighup_ignored(on_thread), ::testing::ExitedWithCode(0), "")
        << (on_thread ? "StopSignalThread" : "StopSignals");
  }
}

// Runs a StopSignalThread and tears it down, sending `number` at `step`
// of the teardown: the signals its callback got by the time the
// destructor returned.
std::vector<int> seen_when_sent_at(StopSignalThread::TeardownStep step, int number) {
  std::mutex mu;
  std::vector<int> seen;
  {
    StopSignalThread watcher([&](int n) {
      std::lock_guard lk(mu);
      seen.push_back(n);
    });
    watcher.set_teardown_hook([&](StopSignalThread::TeardownStep now) {
      if (now == step) ::kill(::getpid(), number);
    });
  }
  std::lock_guard lk(mu);
  return seen;
}

// A stop signal sent at `step` of the teardown (as a restart begins)
// reaches the callback, once, before the destructor returns; nothing is
// left pending. One sent after it waits, pending, for the next program.
// Ends the process with 0 when all of that held.
[[noreturn]] void signal_during_teardown(StopSignalThread::TeardownStep step, int number) {
  if (seen_when_sent_at(step, number) != std::vector<int>{number}) std::_Exit(2);
  sigset_t pending;
  sigpending(&pending);
  if (sigismember(&pending, number)) std::_Exit(3);
  ::kill(::getpid(), number);
  sigpending(&pending);
  std::_Exit(sigismember(&pending, number) ? 0 : 4);
}

TEST(StopSignalThread, NoStopIsLostDuringTheTeardown) {
  using Step = StopSignalThread::TeardownStep;
  for (const Step step : {Step::kBeforeBlock, Step::kBlocked}) {
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
      EXPECT_EXIT(signal_during_teardown(step, number), ::testing::ExitedWithCode(0), "")
          << "step " << static_cast<int>(step) << ", signal " << number;
    }
  }
}

// A thread started before the StopSignalThread, as libraries start theirs
// before main, never got the block. A stop signal that it takes during the
// teardown still reaches the callback; one after the teardown waits,
// pending, for the next program, and does not end this one. Ends the
// process with 0 when all of that held.
[[noreturn]] void signal_with_a_thread_outside_the_block(StopSignalThread::TeardownStep step, int number) {
  std::atomic<bool> done{false};
  std::thread outside([&] {
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  if (seen_when_sent_at(step, number) != std::vector<int>{number}) std::_Exit(2);
  // Only the thread outside the block can take this one now.
  ::kill(::getpid(), number);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  sigset_t pending;
  for (;;) {
    sigpending(&pending);
    if (sigismember(&pending, number)) break;
    if (std::chrono::steady_clock::now() > limit) std::_Exit(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  done = true;
  outside.join();
  std::_Exit(0);
}

TEST(StopSignalThread, AThreadOutsideTheBlockNeitherLosesAStopNorEndsTheProgram) {
  using Step = StopSignalThread::TeardownStep;
  for (const Step step : {Step::kBeforeBlock, Step::kBlocked}) {
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
      EXPECT_EXIT(signal_with_a_thread_outside_the_block(step, number), ::testing::ExitedWithCode(0), "")
          << "step " << static_cast<int>(step) << ", signal " << number;
    }
  }
}

// As a process whose queue of signals has no room (RLIMIT_SIGPENDING at 0,
// where a user's many pending signals can bring it): a signal sent then
// comes without its data. Neither the teardown nor a thread outside the
// block needs any: each case above holds as it does with room, and the
// teardown ends.
[[noreturn]] void with_no_room_for_signals(bool thread_outside, StopSignalThread::TeardownStep step, int number) {
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_SIGPENDING, &none) != 0) std::_Exit(7);
  // The queue has no room indeed: a signal that must be queued is refused.
  sigset_t queued;
  sigemptyset(&queued);
  sigaddset(&queued, SIGRTMIN);
  ::pthread_sigmask(SIG_BLOCK, &queued, nullptr);
  if (::sigqueue(::getpid(), SIGRTMIN, sigval{0}) == 0 || errno != EAGAIN) std::_Exit(8);
  // A teardown that waits for a wake it never sees would hold up the suite
  // for ever: the process ends by SIGALRM instead, long after a teardown
  // that works has ended.
  ::alarm(120);
  if (thread_outside) signal_with_a_thread_outside_the_block(step, number);
  signal_during_teardown(step, number);
}

TEST(StopSignalThread, TheTeardownNeedsNoRoomInTheQueueOfSignals) {
  using Step = StopSignalThread::TeardownStep;
  for (const bool outside : {false, true}) {
    for (const Step step : {Step::kBeforeBlock, Step::kBlocked}) {
      for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
        EXPECT_EXIT(with_no_room_for_signals(outside, step, number), ::testing::ExitedWithCode(0), "")
            << (outside ? "a thread outside the block, " : "") << "step " << static_cast<int>(step) << ", signal "
            << number;
      }
    }
  }
}

}  // namespace
}  // namespace bc::platform
