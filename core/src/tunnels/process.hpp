#pragma once
// The small pieces one client process is run with: its handle shared by its
// record (for the exit kill) and its supervisor, its one-shot stop signal,
// and the count of its output watchers still reading.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "bramblecot/platform/child_process.hpp"

namespace bc::tunnels {

// A started client. Killing and reaping happen under one mutex, so the
// group is never signalled after the leader was reaped (its id, and so the
// group's, may then name someone else).
class TunnelProcess {
 public:
  // `reaped` runs once, after the leader has been reaped.
  explicit TunnelProcess(platform::ChildProcess child, std::function<void()> reaped = {});
  // Ends and reaps the client, if that did not happen yet.
  ~TunnelProcess();
  uint32_t pid() const { return pid_; }
  // The process descriptor the supervisor's exit wait watches.
  int exit_fd() const { return exit_fd_; }
  // SIGKILL to the whole group while the leader is not reaped.
  void kill_group();
  // Ends whatever is left of the group and reaps the leader, blocking until
  // it has ended; later calls return the same status.
  platform::ExitStatus kill_and_reap();

 private:
  std::mutex mu_;
  platform::ChildProcess child_;
  std::function<void()> reaped_;
  uint32_t pid_;
  int exit_fd_;
};

// The stop signal of one process. Fired from any thread; waited for by the
// process's supervisor on the manager's one-thread context, where the
// cancellation that wakes it is posted.
class StopSignal : public std::enable_shared_from_this<StopSignal> {
 public:
  explicit StopSignal(boost::asio::io_context& io);
  // Wakes the waiting supervisor (or the one about to wait); only the first
  // call counts.
  void fire();
  // Completes once the signal fired.
  boost::asio::awaitable<void> wait();

 private:
  boost::asio::steady_timer timer_;
  std::atomic<bool> fired_{false};
};

// The two output watchers of a process report their end here; the
// supervisor waits for both (within a bound) before it reads the log, so
// the last lines a client wrote before exiting are in it. Used only on the
// manager's one-thread context.
class OutputDone {
 public:
  OutputDone(boost::asio::io_context& io, int watchers);
  void watcher_ended();
  // Completes when every watcher has ended or `limit` has passed.
  boost::asio::awaitable<void> wait(std::chrono::milliseconds limit);

 private:
  boost::asio::steady_timer timer_;
  int open_;
};

}  // namespace bc::tunnels
