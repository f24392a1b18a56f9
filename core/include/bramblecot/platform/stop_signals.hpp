#pragma once
// SIGINT, SIGTERM and SIGHUP end either program through its exit sequence,
// and both take them the same way: an asio::signal_set on one of the
// program's event loops, so `on_signal` runs on that loop, never in signal
// context. No signal mask changes, so children (the web view's processes,
// tunnel clients) start with the usual one.
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

namespace bc::platform {

class StopSignals {
 public:
  // Starts watching; each arrival calls `on_signal(number)` on `executor`
  // (one call at a time, also on a loop run by several threads; it must
  // not destroy the watcher). Throws
  // bc::Error "cannot watch for signals" over the system's error.
  StopSignals(boost::asio::any_io_executor executor, std::function<void(int signal)> on_signal);
  // No call starts after this returns; the signals' default handling comes
  // back once the loop has run the removal.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace bc::platform
