#include "bramblecot/platform/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>
#include <system_error>
#include <thread>

#include "bramblecot/util/error.hpp"

namespace bc::platform {

namespace asio = boost::asio;

// The set lives on a strand: the arrival handler re-arms it while the
// owner's destructor may be removing it from another thread.
struct StopSignals::State {
  explicit State(asio::any_io_executor ex) : strand(asio::make_strand(ex)), set(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::signal_set set;
  // Behind `mu`, so that the destructor waits for a call under way and no
  // call starts after it.
  std::mutex mu;
  std::function<void(int)> on_signal;

  static void arm(const std::shared_ptr<State>& self) {
    self->set.async_wait([self](const boost::system::error_code& ec, int number) {
      if (ec) return;  // removed
      {
        std::lock_guard lk(self->mu);
        if (!self->on_signal) return;
        self->on_signal(number);
      }
      arm(self);
    });
  }
};

StopSignals::StopSignals(asio::any_io_executor executor, std::function<void(int)> on_signal)
    : state_(std::make_shared<State>(std::move(executor))) {
  state_->on_signal = std::move(on_signal);
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
    boost::system::error_code ec;
    state_->set.add(number, ec);
    if (ec) throw Error(ec.message()).context("cannot watch for signals");
  }
  State::arm(state_);
}

StopSignals::~StopSignals() {
  {
    std::lock_guard lk(state_->mu);
    state_->on_signal = nullptr;
  }
  asio::dispatch(state_->strand, [state = state_] {
    boost::system::error_code ignored;
    state->set.clear(ignored);
    state->set.cancel(ignored);
  });
}

namespace {

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, number);
  return set;
}

// Takes the block back in the calling thread.
void unblock_stop_signals() {
  const sigset_t set = stop_signal_set();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

struct StopSignalThread::Loop {
  asio::io_context io{1};
  std::unique_ptr<StopSignals> watcher;
  std::thread thread;
};

StopSignalThread::StopSignalThread(std::function<void(int)> on_signal) : loop_(std::make_unique<Loop>()) {
  // The handler first: from here on a stop signal that any thread takes
  // (also one a library started before main, which never got the block)
  // goes through the watcher's pipe to its loop. Then the block, which
  // threads started from now on inherit, and the one thread that lifts it.
  loop_->watcher = std::make_unique<StopSignals>(loop_->io.get_executor(), std::move(on_signal));
  // The mask from before, for a failure to put back: the caller may have
  // had some of these blocked already, and that block stays.
  const sigset_t stop_set = stop_signal_set();
  sigset_t old_mask;
  ::pthread_sigmask(SIG_BLOCK, &stop_set, &old_mask);
  try {
    loop_->thread = std::thread([&io = loop_->io] {
      unblock_stop_signals();
      // The watcher's wait keeps the loop running until it is removed.
      io.run();
    });
  } catch (const std::system_error& e) {
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    loop_->watcher.reset();
    throw Error(e.what()).context("cannot watch for signals");
  }
}

StopSignalThread::~StopSignalThread() {
  // The loop's thread takes the block back before the watcher goes and
  // the signals' default handling returns: a stop signal from then on
  // waits, pending, rather than ending the program by its default action.
  asio::post(loop_->io, [] { block_stop_signals(); });
  loop_->watcher.reset();
  loop_->thread.join();
}

}  // namespace bc::platform
