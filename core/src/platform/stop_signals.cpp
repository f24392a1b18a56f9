#include "bramblecot/platform/stop_signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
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

namespace {

// The signals a StopSignalThread takes, for its handler.
sigset_t g_thread_watched;

// Marks the teardown's own wake of the signal thread.
constexpr int kWake = 0x62637374;

bool is_wake(const siginfo_t& info) {
  return info.si_code == SI_QUEUE && info.si_pid == ::getpid() && info.si_value.sival_int == kWake;
}

// The handling of the stop signals while a StopSignalThread runs, and after
// it until execv: every thread of the program has them blocked but the
// threads that libraries started before main, which never got the block.
// Such a thread that takes one blocks them from then on (in the mask that
// its return from here puts back) and sends the signal on to the process,
// where it waits, pending, for the signal thread, or for the next program
// once that thread has ended. The default handling there would end the
// program, and a handler that hands the signal to a loop would lose one
// taken after the loop's last turn.
void reroute(int number, siginfo_t*, void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  for (const int s : kStopSignals) {
    if (sigismember(&g_thread_watched, s)) sigaddset(&uc->uc_sigmask, s);
  }
  const int saved = errno;
  ::kill(::getpid(), number);
  errno = saved;
}

}  // namespace

struct StopSignalThread::Loop {
  // The stop signals the thread takes (not those ignored from the start).
  sigset_t watched{};
  std::function<void(int)> on_signal;
  std::function<void(TeardownStep)> teardown_hook;
  std::thread thread;

  void step(TeardownStep s) {
    if (teardown_hook) teardown_hook(s);
  }

  // Takes each stop signal until the teardown's wake, then, with none
  // taken any more (each waits, pending), those sent until then: none that
  // came before may be lost, for a restart follows that must not start a
  // program told to stop. One sent after this waits, pending, for whoever
  // takes it: the next program after execv.
  void run() {
    for (;;) {
      siginfo_t info{};
      const int number = ::sigwaitinfo(&watched, &info);
      if (number < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (is_wake(info)) break;
      on_signal(number);
    }
    step(TeardownStep::kBlocked);
    const timespec now{};
    siginfo_t info{};
    int number = 0;
    while ((number = ::sigtimedwait(&watched, &info, &now)) > 0) {
      if (!is_wake(info)) on_signal(number);
    }
  }
};

StopSignalThread::StopSignalThread(std::function<void(int)> on_signal) : loop_(std::make_unique<Loop>()) {
  // The block first, which threads started from now on inherit, and the
  // handling for the threads started before (see reroute); then the one
  // thread that takes them, which waits for them blocked. A signal ignored
  // from the start is neither taken nor blocked.
  loop_->watched = watched_signals();
  loop_->on_signal = std::move(on_signal);
  bool any = false;
  for (const int number : kStopSignals) any = any || sigismember(&loop_->watched, number);
  if (!any) return;
  // The mask and handling from before, for a failure to put back: the
  // caller may have had some of these blocked already, and that block
  // stays.
  sigset_t old_mask;
  ::pthread_sigmask(SIG_BLOCK, &loop_->watched, &old_mask);
  g_thread_watched = loop_->watched;
  struct sigaction old_actions[std::size(kStopSignals)] {};
  struct sigaction sa {};
  sa.sa_sigaction = reroute;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sa.sa_mask = loop_->watched;
  auto put_back = [&](std::size_t installed) {
    for (std::size_t i = 0; i < installed; ++i) {
      if (sigismember(&loop_->watched, kStopSignals[i])) ::sigaction(kStopSignals[i], &old_actions[i], nullptr);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  };
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    if (!sigismember(&loop_->watched, kStopSignals[i])) continue;
    if (::sigaction(kStopSignals[i], &sa, &old_actions[i]) != 0) {
      const int err = errno;
      put_back(i);
      throw Error(std::strerror(err)).context("cannot watch for signals");
    }
  }
  try {
    loop_->thread = std::thread([loop = loop_.get()] { loop->run(); });
  } catch (const std::system_error& e) {
    put_back(std::size(kStopSignals));
    throw Error(e.what()).context("cannot watch for signals");
  }
}

void StopSignalThread::set_teardown_hook(std::function<void(TeardownStep)> hook) {
  loop_->teardown_hook = std::move(hook);
}

StopSignalThread::~StopSignalThread() {
  if (!loop_->thread.joinable()) return;
  // The thread still takes the signals until the wake, which goes to it
  // alone; its last steps (Loop::run) pass on every stop signal sent until
  // then.
  loop_->step(TeardownStep::kBeforeBlock);
  int wake_with = SIGTERM;
  for (const int number : kStopSignals) {
    if (sigismember(&loop_->watched, number)) wake_with = number;
  }
  // (The queue of signals is bounded; one sent once it has room wakes the
  // thread all the same.)
  while (::pthread_sigqueue(loop_->thread.native_handle(), wake_with, sigval{kWake}) == EAGAIN)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  loop_->thread.join();
}

}  // namespace bc::platform
