#pragma once
// A wake-up whose completion is made when the wait begins.
//
// Handing a result from another thread to a waiting task with asio::post
// allocates the task's operation at that moment. Near the address-space
// limit that allocation fails, and nothing good can follow: the waiting
// task's handler goes with the closure that held it, and Asio, destroying
// a suspended coroutine's handler, posts once more from a destructor, which
// ends the program. A Wakeup sets up its wait (on a timer that never
// expires) on the waiter's own thread; waking only cancels that timer,
// which takes the operation made then and allocates nothing.
//
// A failure while the wait is set up is not made safe. Asio (1.81) starts
// an operation that a coroutine awaits after the coroutine has suspended,
// so what arm() throws there never reaches the coroutine: it leaves the
// event loop's run() (which the loop's runner logs, and runs on), and the
// coroutine is destroyed without resuming, through a post from the
// destructor of its handler; if that post cannot allocate either, the
// program ends (terminate).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <atomic>
#include <utility>

namespace bc {

class Wakeup {
 public:
  explicit Wakeup(const boost::asio::any_io_executor& ex) : timer_(ex, boost::asio::steady_timer::time_point::max()) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Starts the wait: `then` runs once on the executor given above, after
  // wake() and never inside it, or is destroyed unrun with that executor's
  // context. Called once, before anyone may wake, on a thread that may use
  // that context's objects. Throws when the wait cannot be set up (see
  // above for where that goes when a coroutine awaits it).
  template <class F>
  void arm(F then) {
    timer_.async_wait([then = std::move(then)](const boost::system::error_code&) mutable { std::move(then)(); });
  }

  // Lets the waiter go on. Any thread; only the first call counts. It
  // allocates nothing. The caller keeps this object alive until the call
  // returns: the waiter may already be running, and may drop its own hold.
  void wake() noexcept {
    if (woken_.exchange(true, std::memory_order_acq_rel)) return;
    try {
      timer_.cancel();
    } catch (...) {
      // The cancellation of a waiting timer reports no failure.
    }
  }

 private:
  boost::asio::steady_timer timer_;
  std::atomic<bool> woken_{false};
};

}  // namespace bc
