#pragma once
// Input that is read only to be dropped: what a peer still sends once its
// answer is settled (the rest of a body nobody takes). It is read so that
// the connection, where the input has an end that is waited for, goes on
// in step. Bounded in bytes and in time, so that a body of a usual size
// passes and the connection is kept; past the bounds the connection
// closes, in a lingering close (lingering_close.hpp), which takes what
// still comes without a bound in bytes.
//
// The one bounded drop of the proxy. Included only by the code that
// serves connections (it brings in Asio's coroutine and timer headers).
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <tuple>

namespace bc {

// The bounds: a body of a usual size passes whole, so the connection stays
// in step and may go on.
inline constexpr std::size_t kDropBytes = std::size_t{1} << 20;
inline constexpr std::chrono::seconds kDropTime{2};
// The most one read takes.
inline constexpr std::size_t kDropRead = 65536;

// How dropping ended.
struct Dropped {
  boost::system::error_code ec;  // reading failed (the peer left, or broke its framing)
  bool cut = false;              // the bounds came first
};

// Reads what the peer still sends into `buffer` and hands it to `settle`
// until `settle` says the input is over, reading fails, or the bounds are
// reached (cut).
// - `read(room)`: one read into `room`, as an awaitable of
//   (error_code, bytes).
// - `settle(buffer, ended)`: takes out of `buffer` what it drops (what it
//   leaves there stays for whoever reads the connection next) and answers
//   a Dropped once dropping is over, nullopt while more is wanted; `ended`
//   says the peer ended its stream, after which nothing more comes (a
//   nullopt then is taken for the end of the stream, as an error).
// At most kDropBytes come off the connection: what `buffer` holds at the
// call counts, framing and all, and the last read is made no larger than
// what the bound leaves. The clock is looked at between reads (a peer that
// keeps sending is read without waiting), and a wait ends kDropTime after
// the call. `*taken`, when given, follows what counts so far, for whoever
// must judge meanwhile whether the rest can still pass.
template <class Read, class Settle>
boost::asio::awaitable<Dropped> drop_input(boost::beast::flat_buffer& buffer, Read read, Settle settle,
                                           std::size_t* taken = nullptr) {
  namespace asio = boost::asio;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + kDropTime;
  std::size_t own = 0;
  if (!taken) taken = &own;
  *taken = buffer.size();
  auto reads = [](boost::beast::flat_buffer& buffer, Read& read, Settle& settle, Clock::time_point deadline,
                  std::size_t& taken) -> asio::awaitable<Dropped> {
    bool ended = false;  // the peer ended its stream
    for (;;) {
      if (std::optional<Dropped> over = settle(buffer, ended)) co_return *over;
      if (ended) co_return Dropped{asio::error::eof};
      if (taken >= kDropBytes || Clock::now() >= deadline) co_return Dropped{{}, true};
      const asio::mutable_buffer room = buffer.prepare(std::min(kDropRead, kDropBytes - taken));
      auto [ec, n] = co_await read(room);
      buffer.commit(n);
      taken += n;
      if (ec == asio::error::eof) {
        ended = true;
        continue;
      }
      if (ec) co_return Dropped{ec};
    }
  };
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor);
  limit.expires_at(deadline);
  auto ended = co_await (reads(buffer, read, settle, deadline, *taken) ||
                         limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (ended.index() == 0) co_return std::get<0>(ended);
  co_return Dropped{{}, true};
}

}  // namespace bc
