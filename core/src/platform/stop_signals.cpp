#include "bramblecot/platform/stop_signals.hpp"

#include <signal.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>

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

StopSignals::StopSignals(asio::any_io_executor executor, std::function<void(int)> on_signal)
    : state_(std::make_shared<State>(std::move(executor))) {
  state_->on_signal = std::move(on_signal);
  for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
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

}  // namespace bc::platform
