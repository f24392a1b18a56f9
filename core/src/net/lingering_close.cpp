#include "bramblecot/net/lingering_close.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

namespace bc {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// What one read discards at most. On a TCP socket MSG_TRUNC has the kernel
// drop the bytes instead of copying them out (tcp(7)), so the buffer is
// there for its length; but the sanitizers take each read as that many
// bytes written to it, and the reactor may make the read on any thread of
// the loop. So every close has a buffer of its own, in its coroutine's
// frame, which only its own reads touch, one after the other. Small, as
// thousands of clients may linger at once; a peer that sends fast costs
// more reads, and discarding need not be fast.
constexpr std::size_t kDiscardRead = 4 * 1024;

// Reads until the peer ends its stream or reading fails; `last` follows
// when something last arrived. Each read completes through the event loop,
// so a peer that never pauses does not keep the thread from its other
// connections.
asio::awaitable<Lingered> discard(tcp::socket& socket, Clock::time_point& last, Clock::time_point deadline) {
  char sink[kDiscardRead];
  for (;;) {
    auto [ec, n] = co_await socket.async_receive(asio::buffer(sink), MSG_TRUNC, kTuple);
    if (ec == asio::error::eof) co_return Lingered::ended;
    if (ec) co_return Lingered::failed;
    last = Clock::now();
    if (last >= deadline) co_return Lingered::time_up;
  }
}

// Ends at the first of the bounds: `deadline`, or `quiet` after `last`.
// One timer for the whole close, set again only when it goes off: a read
// costs no timer of its own.
asio::awaitable<Lingered> bound(asio::steady_timer& timer, const Clock::time_point& last, Clock::time_point deadline,
                                Clock::duration quiet) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= deadline) co_return Lingered::time_up;
    if (now - last >= quiet) co_return Lingered::quiet;
    timer.expires_at(std::min(deadline, last + quiet));
    auto [ec] = co_await timer.async_wait(kTuple);
    if (ec) co_return Lingered::failed;  // cancelled: the reads ended first
  }
}

}  // namespace

asio::awaitable<Lingered> lingering_close(tcp::socket& socket, LingerBounds bounds) {
  using namespace asio::experimental::awaitable_operators;
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + bounds.total;
  Clock::time_point last = start;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const std::variant<Lingered, Lingered> how =
      co_await (discard(socket, last, deadline) || bound(timer, last, deadline, bounds.quiet));
  socket.close(ignored);
  co_return how.index() == 0 ? std::get<0>(how) : std::get<1>(how);
}

}  // namespace bc
