#pragma once
// The time the tunnel manager's pauses are measured in: the restart pause
// and the public-address wait's interval and deadline. The product runs on
// the steady clock; a test hands in a clock it steps by hand, so "nothing
// happened before the pause ended" is shown without waiting for it.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>

namespace bc::tunnels {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Completes once `when` has come (at once when it has passed). Awaited on
  // the manager's context.
  virtual boost::asio::awaitable<void> wait_until(TimePoint when) = 0;
  boost::asio::awaitable<void> wait_for(std::chrono::steady_clock::duration d);
};

// The steady clock, with a steady_timer on the awaiting context.
std::shared_ptr<Clock> steady_clock();

}  // namespace bc::tunnels
