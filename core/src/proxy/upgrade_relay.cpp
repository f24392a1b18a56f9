/*
 * Runs two copy loops side by side over one pair of streams, joined by a `failed` flag: an end of
 * stream finishes one loop and leaves the other running, while an error sets the flag and closes
 * both streams.
 */
#include "upgrade_relay.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <array>

#include "wire.hpp"

namespace bc::proxy::detail {
namespace {

namespace beast = boost::beast;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kRelayBuffer = 8192;

asio::awaitable<void> copy_one_way(AnyStream& from, beast::flat_buffer& leftover, AnyStream& to, bool& failed) {
  if (leftover.size() != 0) {
    auto [ec, n] = co_await asio::async_write(to, leftover.data(), kAwaitTuple);
    leftover.consume(leftover.size());
    if (ec) {
      failed = true;
      from.close();
      to.close();
      co_return;
    }
  }
  std::array<char, kRelayBuffer> buf;
  for (;;) {
    // The other direction may have failed and closed both streams while this one was writing.
    if (failed) co_return;
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kAwaitTuple);
    // Bytes can come with an error, so they go out before `ec` is judged: 100 bytes read with eof
    // are written, then sending is shut down. A failed write replaces the read's result.
    if (n != 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kAwaitTuple);
      if (wec) ec = wec;
    }
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      co_await to.shutdown_send();
      co_return;
    }
    if (ec) {
      // The first error ends both directions.
      failed = true;
      from.close();
      to.close();
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> relay_upgraded_connection(AnyStream& client, beast::flat_buffer& client_buffer,
                                                UpstreamConn& target, ExchangeRecorder* recorder, uint64_t id) {
  if (recorder) recorder->upgraded(id);
  bool failed = false;
  // Waits for both loops, so `failed`, which they hold by reference, outlives them.
  co_await (copy_one_way(client, client_buffer, target.stream, failed) &&
            copy_one_way(target.stream, target.buffer, client, failed));
  client.close();
  close_target(target, failed ? TargetEnd::broken : TargetEnd::clean);
}

}  // namespace bc::proxy::detail
