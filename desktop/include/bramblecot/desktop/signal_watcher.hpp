#pragma once
// SIGINT, SIGTERM and SIGHUP lead to the normal exit sequence: the handler
// only notes the signal on a pipe, and a thread of the watcher's own calls
// `on_signal` outside signal context. No signal mask changes, so children
// (the web view's processes, tunnel clients) start with the usual one.
#include <functional>
#include <memory>
#include <thread>

namespace bc::desktop {

class SignalWatcher {
 public:
  // Installs the handlers and starts the thread; throws bc::Error when
  // either cannot be set up (the previous handlers stay then).
  static std::unique_ptr<SignalWatcher> start(std::function<void(int signal)> on_signal);
  // Restores the previous handlers and ends the thread.
  ~SignalWatcher();
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  SignalWatcher() = default;
  void loop();
  std::function<void(int)> on_signal_;
  std::thread thread_;
};

}  // namespace bc::desktop
