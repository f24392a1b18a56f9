#include "bramblecot/platform/stop_signals.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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

// The signals a StopSignalThread takes, for its handlers.
sigset_t g_thread_watched;

// The signal that asks a thread outside the block to show that it holds no
// stop signal in hand (StopSignalThread::Loop::settle_outside_threads). A
// standard one, so that sending it needs no room in the queue of signals,
// and one whose default is to be ignored, so that one still on its way
// when the handler is gone again does nothing.
constexpr int kSettle = SIGURG;

// How many threads are inside reroute, between taking a stop signal and
// having sent it to the process again.
std::atomic<int> g_rerouting{0};

// The threads asked to settle: minus the thread's id until it has
// answered, then its id; 0 when free. `g_settled` counts the answers, to
// be waited on.
constexpr std::size_t kSettleSlots = 64;
std::atomic<int> g_settle[kSettleSlots];
std::atomic<int> g_settled{0};

static_assert(std::atomic<int>::is_always_lock_free && sizeof(std::atomic<int>) == sizeof(int));

void futex_wake(std::atomic<int>& word) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Returns when `word` may no longer hold `seen`, or after `limit` (none:
// no limit).
void futex_wait(std::atomic<int>& word, int seen, const timespec* limit) {
  ::syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, seen, limit, nullptr, 0);
}

// Blocks the signals a StopSignalThread takes in the mask that the return
// from a handler puts back.
void block_watched_on_return(void* context) {
  auto* uc = static_cast<ucontext_t*>(context);
  for (const int s : kStopSignals) {
    if (sigismember(&g_thread_watched, s)) sigaddset(&uc->uc_sigmask, s);
  }
}

// The handling of the stop signals while a StopSignalThread runs, and after
// it until execv: every thread of the program has them blocked but the
// threads that libraries started before main, which never got the block.
// Such a thread that takes one blocks them from then on (in the mask that
// its return from here puts back) and sends the signal on to the process,
// where it waits, pending, for the signal thread, or for the next program
// once that thread has ended. The default handling there would end the
// program, and a handler that hands the signal to a loop would lose one
// taken after the loop's last turn. Only lock-free atomics and system
// calls here and in `settle`: they run in signal context.
void reroute(int number, siginfo_t*, void* context) {
  g_rerouting.fetch_add(1);
  block_watched_on_return(context);
  const int saved = errno;
  ::kill(::getpid(), number);  // pending on the process once this returns
  if (g_rerouting.fetch_sub(1) == 1) futex_wake(g_rerouting);
  errno = saved;
}

// The answer of a thread asked to settle. It runs only once any reroute of
// the thread has returned (reroute has kSettle blocked), and blocks the
// stop signals in the thread from then on, as reroute does (which it has
// them blocked for while it runs), so that the thread never takes one
// again.
void settle(int, siginfo_t*, void* context) {
  block_watched_on_return(context);
  const int saved = errno;
  const int self = static_cast<int>(::syscall(SYS_gettid));
  for (auto& slot : g_settle) {
    int asked = -self;
    if (slot.compare_exchange_strong(asked, self)) break;
  }
  g_settled.fetch_add(1);
  futex_wake(g_settled);
  errno = saved;
}

// Returns once no thread is inside reroute.
void wait_for_reroutes() {
  for (int inside = g_rerouting.load(); inside != 0; inside = g_rerouting.load()) {
    futex_wait(g_rerouting, inside, nullptr);
  }
}

// A thread of this process as /proc shows it: when it started (which tells
// it from a later thread given the same id) and the signals it blocks.
struct ThreadView {
  pid_t tid = 0;
  unsigned long long started = 0;
  std::uint64_t blocked = 0;

  bool blocks(int number) const { return (blocked >> (number - 1)) & 1U; }
  // Every signal that can be blocked: as a new thread starts, until it
  // sets the mask it inherits, and as some libraries start theirs.
  bool blocks_all() const {
    const std::uint64_t unblockable = (std::uint64_t{1} << (SIGKILL - 1)) | (std::uint64_t{1} << (SIGSTOP - 1));
    return (blocked | unblockable) == ~std::uint64_t{0};
  }
  bool takes_any(const sigset_t& set) const {
    for (const int s : kStopSignals) {
      if (sigismember(&set, s) && !blocks(s)) return true;
    }
    return false;
  }
};

std::string read_small_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// None when the thread has ended (or /proc cannot tell).
std::optional<ThreadView> read_thread(pid_t tid) {
  const std::string dir = "/proc/self/task/" + std::to_string(tid);
  ThreadView view;
  view.tid = tid;
  // The start time is the 22nd field of `stat`, the 20th after the name,
  // which ends at the last ")".
  const std::string stat = read_small_file(dir + "/stat");
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::size_t at = name_end + 1;
  for (int field = 3; field < 22 && at != std::string::npos; ++field) at = stat.find(' ', at + 1);
  if (at == std::string::npos) return std::nullopt;
  const char* first = stat.c_str() + at + 1;
  if (std::from_chars(first, stat.c_str() + stat.size(), view.started).ec != std::errc()) return std::nullopt;
  const std::string status = read_small_file(dir + "/status");
  constexpr std::string_view kBlocked = "\nSigBlk:\t";
  const auto line = status.find(kBlocked);
  if (line == std::string::npos) return std::nullopt;
  first = status.c_str() + line + kBlocked.size();
  if (std::from_chars(first, status.c_str() + status.size(), view.blocked, 16).ec != std::errc()) return std::nullopt;
  return view;
}

// The other threads of the process, as they are now; none when /proc
// cannot be read.
std::vector<ThreadView> other_threads() {
  std::vector<ThreadView> threads;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return threads;
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  while (const dirent* entry = ::readdir(dir)) {
    pid_t tid = 0;
    const std::string_view name = entry->d_name;
    if (std::from_chars(name.data(), name.data() + name.size(), tid).ec != std::errc() || tid == self) continue;
    if (auto view = read_thread(tid)) threads.push_back(*view);
  }
  ::closedir(dir);
  return threads;
}

}  // namespace

struct StopSignalThread::Loop {
  // The stop signals the thread takes (not those ignored from the start).
  sigset_t watched{};
  std::function<void(int)> on_signal;
  std::function<void(TeardownStep)> teardown_hook;
  // What the thread waits on: the stop signals pending (a signalfd over
  // them, all blocked) and the teardown's wake (an eventfd), which, unlike
  // a signal of its own, needs no room in the process's queue of signals.
  int signal_fd = -1;
  int wake_fd = -1;
  // The threads that did not have the block when it began, as libraries
  // start theirs before main, and those that had yet to set their own mask
  // then (which blocks every signal until they do).
  std::vector<ThreadView> outside_at_start;
  std::thread thread;

  ~Loop() {
    if (signal_fd >= 0) ::close(signal_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void step(TeardownStep s) {
    if (teardown_hook) teardown_hook(s);
  }

  // Passes on every stop signal pending now; true when there was one.
  bool take_pending() {
    bool took = false;
    for (;;) {
      signalfd_siginfo infos[4];
      const ssize_t n = ::read(signal_fd, infos, sizeof infos);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return took;
      for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof infos[0]; ++i) {
        took = true;
        on_signal(static_cast<int>(infos[i].ssi_signo));
      }
    }
  }

  // A thread outside the block may hold a stop signal that it has taken
  // but not yet sent to the process again: the kernel has handed it over,
  // and reroute has not begun yet, or runs. Nothing seen from outside the
  // thread tells that apart from a thread that holds none, so each thread
  // that might is asked to settle (kSettle). It answers only once any
  // reroute it was in has returned, and then blocks the stop signals for
  // good. Waits for each answer or the end of the thread; a thread that
  // does not answer (stuck, or blocking kSettle of its own accord) is given
  // up on after a few seconds.
  void settle_outside_threads() {
    for (int round = 0; round < 4; ++round) {
      std::vector<ThreadView> ask;
      for (const ThreadView& thread : other_threads()) {
        if (may_hold_a_stop(thread)) ask.push_back(thread);
      }
      if (ask.empty()) return;
      struct sigaction sa {}, before {};
      sa.sa_sigaction = settle;
      sa.sa_flags = SA_SIGINFO | SA_RESTART;
      sa.sa_mask = watched;
      if (::sigaction(kSettle, &sa, &before) != 0) return;
      for (std::size_t first = 0; first < ask.size(); first += kSettleSlots) {
        const std::size_t count = std::min(kSettleSlots, ask.size() - first);
        for (std::size_t i = 0; i < count; ++i) {
          g_settle[i] = -ask[first + i].tid;
          if (::syscall(SYS_tgkill, ::getpid(), ask[first + i].tid, kSettle) != 0) g_settle[i] = 0;  // ended
        }
        await_settled(ask, first, count);
        for (std::size_t i = 0; i < count; ++i) g_settle[i] = 0;
      }
      ::sigaction(kSettle, &before, nullptr);
    }
  }

  // Whether `thread` may hold a stop signal in hand, and can answer kSettle
  // once it has passed it on.
  bool may_hold_a_stop(const ThreadView& thread) const {
    // It may take one, or have just taken one.
    if (thread.takes_any(watched)) return !thread.blocks(kSettle);
    // It blocks them all. Only inside reroute, which blocks kSettle as
    // well, can it hold one, and only when it was outside the block (or
    // had yet to set its own mask) as the block began. A thread that blocks
    // every signal is in no handler.
    if (!thread.blocks(kSettle) || thread.blocks_all()) return false;
    return std::any_of(outside_at_start.begin(), outside_at_start.end(), [&](const ThreadView& t) {
      return t.tid == thread.tid && t.started == thread.started;
    });
  }

  void await_settled(const std::vector<ThreadView>& ask, std::size_t first, std::size_t count) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      const int answers = g_settled.load();
      bool waiting = false;
      for (std::size_t i = 0; i < count; ++i) {
        if (g_settle[i].load() >= 0) continue;
        const auto now = read_thread(ask[first + i].tid);
        if (!now || now->started != ask[first + i].started) {
          g_settle[i] = 0;  // ended without answering
        } else {
          waiting = true;
        }
      }
      if (!waiting || std::chrono::steady_clock::now() >= limit) return;
      // The end of a thread wakes nobody here: it is looked for again soon.
      const timespec soon{0, 10'000'000};
      futex_wait(g_settled, answers, &soon);
    }
  }

  // Takes each stop signal until the teardown's wake, then, with none
  // taken any more (each waits, pending), those sent until then: none that
  // came before may be lost, for a restart follows that must not start a
  // program told to stop. A thread outside the block that took one is let
  // finish sending it again first. One sent after this waits, pending, for
  // whoever takes it: the next program after execv.
  void run() {
    for (;;) {
      pollfd fds[] = {{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      const int ready = ::poll(fds, std::size(fds), -1);
      if (ready < 0 && errno != EINTR) break;
      if (ready <= 0) continue;
      if (fds[0].revents != 0) take_pending();
      if (fds[1].revents != 0) break;
    }
    step(TeardownStep::kBlocked);
    // What is pending now first, before a thread that has yet to set the
    // mask it inherited from one outside the block can take it.
    take_pending();
    settle_outside_threads();
    bool took = false;
    do {
      wait_for_reroutes();
      took = take_pending();
    } while (took || g_rerouting.load() != 0);
  }
};

StopSignalThread::StopSignalThread(std::function<void(int)> on_signal) : loop_(std::make_unique<Loop>()) {
  // The block first, which threads started from now on inherit, and the
  // handling for the threads started before (see reroute); then the one
  // thread that takes them, which reads them from a signalfd while they
  // stay blocked. A signal ignored from the start is neither taken nor
  // blocked.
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
  for (const ThreadView& thread : other_threads()) {
    if ((thread.takes_any(loop_->watched) && !thread.blocks(kSettle)) || thread.blocks_all()) {
      loop_->outside_at_start.push_back(thread);
    }
  }
  struct sigaction old_actions[std::size(kStopSignals)] {};
  struct sigaction sa {};
  sa.sa_sigaction = reroute;
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sa.sa_mask = loop_->watched;
  sigaddset(&sa.sa_mask, kSettle);  // see settle
  auto put_back = [&](std::size_t installed) {
    for (std::size_t i = 0; i < installed; ++i) {
      if (sigismember(&loop_->watched, kStopSignals[i])) ::sigaction(kStopSignals[i], &old_actions[i], nullptr);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  };
  auto fail = [&](std::size_t installed, const std::string& why) {
    put_back(installed);
    return Error(why).context("cannot watch for signals");
  };
  loop_->signal_fd = ::signalfd(-1, &loop_->watched, SFD_NONBLOCK | SFD_CLOEXEC);
  if (loop_->signal_fd < 0) throw fail(0, std::strerror(errno));
  loop_->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (loop_->wake_fd < 0) throw fail(0, std::strerror(errno));
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    if (!sigismember(&loop_->watched, kStopSignals[i])) continue;
    if (::sigaction(kStopSignals[i], &sa, &old_actions[i]) != 0) throw fail(i, std::strerror(errno));
  }
  try {
    loop_->thread = std::thread([loop = loop_.get()] { loop->run(); });
  } catch (const std::system_error& e) {
    throw fail(std::size(kStopSignals), e.what());
  }
}

void StopSignalThread::set_teardown_hook(std::function<void(TeardownStep)> hook) {
  loop_->teardown_hook = std::move(hook);
}

StopSignalThread::~StopSignalThread() {
  if (!loop_->thread.joinable()) return;
  // The thread still takes the signals until the wake; its last steps
  // (Loop::run) pass on every stop signal sent until then.
  loop_->step(TeardownStep::kBeforeBlock);
  while (::eventfd_write(loop_->wake_fd, 1) != 0 && errno == EINTR) {
  }
  loop_->thread.join();
}

}  // namespace bc::platform
