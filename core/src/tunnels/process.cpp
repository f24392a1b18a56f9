#include "process.hpp"

#include <signal.h>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace bc::tunnels {

namespace asio = boost::asio;

TunnelProcess::TunnelProcess(platform::ChildProcess child, std::function<void()> reaped)
    : child_(std::move(child)),
      reaped_(std::move(reaped)),
      pid_(static_cast<uint32_t>(child_.pid())),
      exit_fd_(child_.exit_fd()) {}

TunnelProcess::~TunnelProcess() {
  try {
    kill_and_reap();
  } catch (const std::exception&) {
    // Reaping failed: the handle's own end tries once more.
  }
}

void TunnelProcess::kill_group() {
  std::lock_guard lk(mu_);
  child_.kill_group(SIGKILL);
}

platform::ExitStatus TunnelProcess::kill_and_reap() {
  std::lock_guard lk(mu_);
  // Anything the client left behind in its group goes with it; the leader
  // is still unreaped here, so the group id is still ours.
  child_.kill_group(SIGKILL);
  const platform::ExitStatus status = child_.wait();
  if (auto reaped = std::exchange(reaped_, nullptr)) reaped();
  return status;
}

StopSignal::StopSignal(asio::io_context& io) : timer_(io, asio::steady_timer::time_point::max()) {}

void StopSignal::fire() {
  if (fired_.exchange(true)) return;
  asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
}

asio::awaitable<void> StopSignal::wait() {
  // The check and the wait run in one step on the context's thread, and the
  // cancellation is posted to that thread after `fired_` is set: a signal
  // fired at any moment is seen by one or the other.
  if (fired_.load()) co_return;
  boost::system::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

OutputDone::OutputDone(asio::io_context& io, int watchers) : timer_(io), open_(watchers) {}

void OutputDone::watcher_ended() {
  if (--open_ == 0) timer_.cancel();
}

asio::awaitable<void> OutputDone::wait(std::chrono::milliseconds limit) {
  if (open_ <= 0) co_return;
  timer_.expires_after(limit);
  boost::system::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace bc::tunnels
