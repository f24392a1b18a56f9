#include "bramblecot/tunnels/clock.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bc::tunnels {

namespace asio = boost::asio;

asio::awaitable<void> Clock::wait_for(std::chrono::steady_clock::duration d) {
  // now() is read before the wait starts, so a clock stepped by hand
  // measures the pause from the moment it was asked for.
  co_await wait_until(now() + d);
}

namespace {
class SteadyClock final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  asio::awaitable<void> wait_until(TimePoint when) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
};
}  // namespace

std::shared_ptr<Clock> steady_clock() {
  static const auto clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace bc::tunnels
