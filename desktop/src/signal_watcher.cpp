/*
 * Hands stop signals from a signal handler to a normal thread, where the callback may do what a
 * handler may not. The handler writes the signal's number as one byte to a pipe; loop reads it and
 * calls on_signal_. The pipe ends and the earlier handlers are globals, so one watcher can run at
 * a time. The destructor puts the earlier handlers back, then sends a zero byte to end the thread.
 */
#include "bramblecot/desktop/signal_watcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "bramblecot/util/error.hpp"

namespace bc::desktop {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// One watcher per process: the handler writes the signal's number to this
// pipe. -1 while no watcher runs.
std::atomic<int> g_write_fd{-1};
int g_read_fd = -1;
struct sigaction g_previous[3];
std::mutex g_mu;

void on_signal_handler(int sig) {
  // The interrupted code may be about to read errno, which write can change.
  const int saved = errno;
  const int fd = g_write_fd.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    ssize_t n = ::write(fd, &b, 1);
    (void)n;
  }
  errno = saved;
}

}  // namespace

std::unique_ptr<SignalWatcher> SignalWatcher::start(std::function<void(int)> on_signal) {
  std::lock_guard lk(g_mu);
  if (g_write_fd.load() >= 0) throw Error("a signal watcher is already running");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw os_error(errno).context("cannot watch for signals");
  // A burst of signals must never block the handler.
  ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  // Both ends are stored before the handlers go in, so the first signal already finds the pipe.
  g_read_fd = fds[0];
  g_write_fd.store(fds[1]);
  struct sigaction sa {};
  sa.sa_handler = on_signal_handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (size_t i = 0; i < 3; ++i) {
    if (::sigaction(kSignals[i], &sa, &g_previous[i]) != 0) {
      const int err = errno;
      // Undoes just the handlers set so far: a failure at i = 2 restores entries 0 and 1.
      for (size_t k = 0; k < i; ++k) ::sigaction(kSignals[k], &g_previous[k], nullptr);
      g_write_fd.store(-1);
      ::close(fds[0]);
      ::close(fds[1]);
      throw os_error(err).context("cannot watch for signals");
    }
  }
  std::unique_ptr<SignalWatcher> w(new SignalWatcher());
  w->on_signal_ = std::move(on_signal);
  try {
    w->thread_ = std::thread([p = w.get()] { p->loop(); });
  } catch (const std::exception& e) {
    for (size_t k = 0; k < 3; ++k) ::sigaction(kSignals[k], &g_previous[k], nullptr);
    g_write_fd.store(-1);
    ::close(fds[0]);
    ::close(fds[1]);
    throw Error(e.what()).context("cannot watch for signals");
  }
  return w;
}

void SignalWatcher::loop() {
  for (;;) {
    unsigned char b = 0;
    ssize_t n = ::read(g_read_fd, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || b == 0) return;  // 0: the watcher is going away
    // Runs on the watcher's thread, so the callback must not destroy the watcher: the destructor
    // joins this thread.
    on_signal_(b);
  }
}

SignalWatcher::~SignalWatcher() {
  std::lock_guard lk(g_mu);
  for (size_t k = 0; k < 3; ++k) ::sigaction(kSignals[k], &g_previous[k], nullptr);
  const int wfd = g_write_fd.exchange(-1);
  if (wfd >= 0) {
    const unsigned char stop = 0;
    ssize_t n;
    do {
      n = ::write(wfd, &stop, 1);
    } while (n < 0 && errno == EINTR);
  }
  // The pipe closes after the join, as loop reads from it until then.
  if (thread_.joinable()) thread_.join();
  if (wfd >= 0) ::close(wfd);
  ::close(g_read_fd);
  g_read_fd = -1;
}

}  // namespace bc::desktop
