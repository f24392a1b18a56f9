#include "client_watch.hpp"

#include <poll.h>
#include <sys/socket.h>

#include "bramblecot/util/error.hpp"
#include "upstream.hpp"

namespace bc::proxy::detail {
namespace {

using Clock = ClientWatch::Clock;
using tcp = asio::ip::tcp;

void on_client_readable(ClientWatch& w, int fd, error_code ec) {
  w.waiting = false;
  if (ec || !w.armed) return;
  if (hung_up(fd, w.why)) {
    w.gone = true;
    // Closed, not cancelled: a cancel reaches only the operation under way,
    // and between two (a write to the target done, its handler queued
    // behind this one) there is none, so the next read would wait for the
    // target's answer with nobody left to give it to.
    if (w.target) close_target(*w.target, TargetEnd::broken);
    if (w.connecting) w.stop_connecting.emit(asio::cancellation_type::terminal);
  }
  // Otherwise the client sent more (a pipelined request, a TLS record): it
  // is still there, and this exchange does not wait on its socket again.
}

void start_client_wait(const std::shared_ptr<ClientWatch>& watch, tcp::socket& socket) {
  ClientWatch& w = *watch;
  if (w.waiting || w.gone) return;
  w.waiting = true;
  socket.async_wait(tcp::socket::wait_read,
                    [watch, fd = socket.native_handle()](error_code ec) { on_client_readable(*watch, fd, ec); });
}

// Runs the watch's delay until `until` (on the grid); then the wait begins
// if the exchange armed by then has lasted kWatchDelay, else the delay runs
// on until it has.
void delay_client_wait(const std::shared_ptr<ClientWatch>& watch, tcp::socket& socket, Clock::time_point until) {
  ClientWatch& w = *watch;
  if (!w.delay) w.delay.emplace(socket.get_executor());
  w.delaying = true;
  w.delay->expires_at(on_watch_grid(until));
  // The handler runs on the connection's executor; while the watch is
  // armed the connection and its socket are there.
  w.delay->async_wait([watch, &socket](error_code ec) {
    watch->delaying = false;
    if (ec || !watch->armed) return;
    const Clock::time_point due = watch->armed_at + kWatchDelay;
    if (Clock::now() < due) delay_client_wait(watch, socket, due);
    else start_client_wait(watch, socket);
  });
}

}  // namespace

ClientWatch::Clock::time_point on_watch_grid(ClientWatch::Clock::time_point t) {
  const Clock::rep step = std::chrono::duration_cast<Clock::duration>(kWatchGrid).count();
  const Clock::rep since = t.time_since_epoch().count();
  return Clock::time_point(Clock::duration((since / step + (since % step != 0 ? 1 : 0)) * step));
}

bool hung_up(int fd, std::string& why) {
  if (fd < 0) {
    why = "the connection was closed";
    return true;
  }
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  why = err ? os_error(err).full() : "the client closed the connection";
  return true;
}

void arm_watch(const std::shared_ptr<ClientWatch>& watch, tcp::socket& socket, AnyStream* target) {
  ClientWatch& w = *watch;
  if (!w.armed) w.armed_at = Clock::now();
  w.armed = true;
  w.target = target;
  // A delay that an earlier exchange began still runs and is followed
  // (see delay_client_wait).
  if (w.waiting || w.gone || w.delaying) return;
  delay_client_wait(watch, socket, w.armed_at + kWatchDelay);
}

}  // namespace bc::proxy::detail
