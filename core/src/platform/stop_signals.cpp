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

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The stop signals this process takes: all but those it was started with
// ignored. `nohup` starts a program with SIGHUP ignored so that closing the
// terminal does not end it; a handler of ours would undo that (and the
// default handling that comes back after it would too).
sigset_t watched_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int number : kStopSignals) {
    struct sigaction now {};
    if (::sigaction(number, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN)
      continue;
    sigaddset(&set, number);
  }
  return set;
}

}  // namespace

StopSignals::StopSignals(asio::any_io_executor executor, std::function<void(int)> on_signal)
    : state_(std::make_shared<State>(std::move(executor))) {
  state_->on_signal = std::move(on_signal);
  const sigset_t watched = watched_signals();
  for (const int number : kStopSignals) {
    if (!sigismember(&watched, number)) continue;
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
  for (const int number : kStopSignals) sigaddset(&set, number);
  return set;
}

}  // namespace

void block_stop_signals() {
  const sigset_t set = stop_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void unblock_stop_signals() {
  const sigset_t set = stop_signal_set();
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

struct StopSignalThread::Loop {
  asio::io_context io{1};
  // The stop signals the watcher takes (not those ignored from the start).
  sigset_t watched{};
  std::function<void(int)> on_signal;
  std::unique_ptr<StopSignals> watcher;
  std::function<void(TeardownStep)> teardown_hook;
  std::thread thread;

  void step(TeardownStep s) {
    if (teardown_hook) teardown_hook(s);
  }

  // The signal thread's last steps, once its loop has stopped with the
  // stop signals blocked in it too: no thread takes one from here on, so
  // each waits, pending. None that came before may be lost, for a restart
  // follows that must not start a program told to stop.
  void finish() {
    step(TeardownStep::kBlocked);
    // One taken just before the block may still sit in the watcher's pipe:
    // a turn of the loop (it polls the pipe) hands it to on_signal.
    io.restart();
    io.poll();
    // The removal runs on the loop and brings the default handling back,
    // harmless now that the signals wait, pending.
    watcher.reset();
    io.restart();
    io.poll();
    step(TeardownStep::kRemoved);
    // One sent since the block is taken here, so the caller learns of it
    // before it goes on (to a restart). One sent after this waits, pending,
    // for whoever unblocks it: the next program after execv.
    const timespec now{};
    int number = 0;
    while ((number = ::sigtimedwait(&watched, nullptr, &now)) > 0) on_signal(number);
  }
};

StopSignalThread::StopSignalThread(std::function<void(int)> on_signal) : loop_(std::make_unique<Loop>()) {
  // The handler first: from here on a stop signal that any thread takes
  // (also one a library started before main, which never got the block)
  // goes through the watcher's pipe to its loop. Then the block, which
  // threads started from now on inherit, and the one thread that lifts it.
  // A signal ignored from the start is neither watched nor blocked.
  loop_->watched = watched_signals();
  loop_->on_signal = std::move(on_signal);
  loop_->watcher = std::make_unique<StopSignals>(loop_->io.get_executor(),
                                                 [loop = loop_.get()](int number) { loop->on_signal(number); });
  // The mask from before, for a failure to put back: the caller may have
  // had some of these blocked already, and that block stays.
  sigset_t old_mask;
  ::pthread_sigmask(SIG_BLOCK, &loop_->watched, &old_mask);
  try {
    loop_->thread = std::thread([loop = loop_.get()] {
      ::pthread_sigmask(SIG_UNBLOCK, &loop->watched, nullptr);
      // The watcher's wait keeps the loop running until the teardown stops it.
      loop->io.run();
      loop->finish();
    });
  } catch (const std::system_error& e) {
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    loop_->watcher.reset();
    throw Error(e.what()).context("cannot watch for signals");
  }
}

void StopSignalThread::set_teardown_hook(std::function<void(TeardownStep)> hook) {
  loop_->teardown_hook = std::move(hook);
}

StopSignalThread::~StopSignalThread() {
  // The loop's thread takes the block back first and stops its loop; its
  // last steps (Loop::finish) pass on every stop signal taken until then.
  asio::post(loop_->io, [loop = loop_.get()] {
    loop->step(TeardownStep::kBeforeBlock);
    ::pthread_sigmask(SIG_BLOCK, &loop->watched, nullptr);
    loop->io.stop();
  });
  loop_->thread.join();
}

}  // namespace bc::platform
