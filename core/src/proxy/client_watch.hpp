#pragma once
// Watches the client while an exchange waits for or streams the target's
// answer: a client that goes away (end of stream or reset) ends the
// exchange and its target connection at once, instead of when the target
// gives up. Bytes of a next request are left where they are; the exchange
// then watches no further.
//
// The wait on the client's socket begins only once an exchange has lasted
// kWatchDelay: starting one costs a system call (the reactor re-arms the
// socket's registration), which would be one more per request for the
// short exchanges that make up nearly all traffic. The delays end on a
// grid of kWatchGrid, so that those of a thread's connections end together.
// A client that leaves is noticed kWatchDelay + kWatchGrid later at most.
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "any_stream.hpp"

namespace bc::proxy::detail {

inline constexpr auto kWatchDelay = std::chrono::milliseconds(10);
inline constexpr auto kWatchGrid = std::chrono::milliseconds(5);

// One per connection, shared with the handlers of its waits. Everything
// runs on the connection's executor.
struct ClientWatch {
  using Clock = std::chrono::steady_clock;
  bool waiting = false;  // a wait on the client's socket is outstanding
  bool armed = false;    // an exchange wants to hear of it
  bool gone = false;
  std::string why;
  AnyStream* target = nullptr;  // stopped when the client goes
  bool connecting = false;      // a connection to the target is being made
  asio::cancellation_signal stop_connecting;
  std::optional<asio::steady_timer> delay;  // until the wait begins
  bool delaying = false;
  Clock::time_point armed_at;  // when the exchange being watched armed it
};

// `t`, rounded up to the next step of kWatchGrid. A busy connection keeps
// a delay running all the time. When each delay ended at an instant of its
// own, the system's timer went off for every one of them, some thousands
// of times a second under load, each time an interrupt and a new setting
// of the timer. On the grid, the delays of a thread's connections end
// together, at most once a step.
ClientWatch::Clock::time_point on_watch_grid(ClientWatch::Clock::time_point t);

// Whether the peer of `fd` has closed its side or reset the connection;
// `why` says which.
bool hung_up(int fd, std::string& why);

// From now until disarm_watch, a client of `socket` that goes away stops
// `target` (when there is one yet). The socket must stay open while the
// watch is armed.
void arm_watch(const std::shared_ptr<ClientWatch>& watch, asio::ip::tcp::socket& socket, AnyStream* target);

// The exchange no longer needs the watch. A delay still running is left
// to run out: cancelling it and beginning another for the next exchange
// would reset the system's timer for each request.
inline void disarm_watch(ClientWatch& w) {
  w.armed = false;
  w.target = nullptr;
}

// The connection ends: nothing of its watch may outlive it.
inline void stop_watch(ClientWatch& w) {
  disarm_watch(w);
  if (w.delay) w.delay->cancel();
}

}  // namespace bc::proxy::detail
