#pragma once
// Reading and writing messages on the proxy's streams: whole writes, reads
// sized like Beast's, a head read to its end (found and bounded before the
// parser sees it), and a body read piece by piece into the caller's buffer.
// Plain sockets are read and written directly: the stream's type-erased
// handlers would cost an allocation and two indirect calls per operation.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

#include "any_stream.hpp"
#include "message.hpp"
#include "turn_writes.hpp"

namespace bc::proxy::detail {

inline constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// Writes every byte of `buffers`, in as few system calls as the stream
// takes them. A short write goes at the end of the event loop's turn, with
// the turn's other writes (see turn_writes.hpp).
inline asio::awaitable<error_code> write_all(AnyStream& stream, WriteBuffers buffers) {
  asio::ip::tcp::socket* const socket = stream.plain_socket();
  std::size_t total = 0;
  for (std::size_t i = 0; i < buffers.count; ++i) total += buffers.items[i].size();
  bool in_turn = total != 0 && total <= kTurnWriteLimit;
  if (in_turn) in_turn = has_turns(co_await asio::this_coro::executor);
  while (buffers.count != 0) {
    error_code ec;
    std::size_t n = 0;
    if (std::exchange(in_turn, false)) {
      std::tie(ec, n) = co_await async_write_in_turn(stream, buffers, kAwaitTuple);
    } else {
      n = write_stream_now(stream, buffers, ec);
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (socket) {
        std::tie(ec, n) = co_await socket->async_write_some(buffers, kAwaitTuple);
      } else {
        std::tie(ec, n) = co_await stream.async_write_some(buffers, kAwaitTuple);
      }
    }
    if (ec) co_return ec;
    std::size_t done = 0;
    while (done < buffers.count && n >= buffers.items[done].size()) n -= buffers.items[done++].size();
    if (done < buffers.count) buffers.items[done] += n;
    std::copy(buffers.items.begin() + done, buffers.items.begin() + buffers.count, buffers.items.begin());
    buffers.count -= done;
  }
  co_return error_code{};
}

// (Not a coroutine of its own: the write's coroutine is handed back.)
inline asio::awaitable<error_code> write_all(AnyStream& stream, std::string_view bytes) {
  WriteBuffers buffers;
  if (!bytes.empty()) buffers.items[buffers.count++] = asio::buffer(bytes);
  return write_all(stream, buffers);
}

// One read into `space` (the operation itself, not a coroutine around it).
inline asio::awaitable<std::tuple<error_code, std::size_t>> read_some(AnyStream& stream, asio::mutable_buffer space) {
  if (asio::ip::tcp::socket* const socket = stream.plain_socket()) return socket->async_read_some(space, kAwaitTuple);
  return stream.async_read_some(space, kAwaitTuple);
}

// The room for one read into `buffer`, sized as Beast's readers size
// theirs; the caller commits what the read brought. (Read where it is
// needed rather than through a coroutine of its own, which would cost a
// frame per read.)
inline asio::mutable_buffer read_room(boost::beast::flat_buffer& buffer) {
  return buffer.prepare(boost::beast::read_size(buffer, 65536));
}

// Reads until the parser has a whole head (bytes past it stay in `buffer`).
// End of stream before any byte is `end_of_stream`, inside a head
// `partial_message`. Empty lines before a request line are passed over.
// The bytes read from the stream are added to `*got` when given.
template <bool isRequest>
asio::awaitable<error_code> read_head(AnyStream& stream, boost::beast::flat_buffer& buffer,
                                      MessageParser<isRequest>& parser, std::size_t* got = nullptr) {
  std::size_t scanned = 0;
  std::size_t skipped = 0;
  for (;;) {
    if (buffer.size() != 0) {
      std::string_view bytes(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (isRequest && scanned == 0) {
        if (const std::size_t empty = leading_empty_lines(bytes)) {
          buffer.consume(2 * empty);
          skipped += 2 * empty;
          if (skipped > kHeadLimit) co_return make_error_code(MessageError::head_too_large);
          continue;
        }
      }
      const HeadScan scan = scan_head(bytes, scanned);
      if (scan.state == HeadScan::Refused) co_return scan.error;
      if (scan.state == HeadScan::Complete) {
        error_code ec;
        const std::size_t used = parser.put(asio::buffer(bytes.data(), scan.length), ec);
        if (ec == http::error::bad_version) co_return version_refusal(bytes, isRequest);
        if (ec) co_return ec;
        if (!parser.is_header_done()) co_return http::error::partial_message;
        buffer.consume(used);
        co_return error_code{};
      }
    }
    auto [ec, n] = co_await read_some(stream, read_room(buffer));
    buffer.commit(n);
    if (got) *got += n;
    if (ec == asio::error::eof) {
      co_return (buffer.size() == 0 && skipped == 0) ? http::error::end_of_stream : http::error::partial_message;
    }
    if (ec) co_return ec;
  }
}

// Reads a target's response head, passing over interim 1xx answers other
// than 101. `parser` is made anew for each head read. The bytes read from
// the stream, interim answers included, are added to `*got` when given.
inline asio::awaitable<error_code> read_response_head(AnyStream& stream, boost::beast::flat_buffer& buffer,
                                                      std::optional<MessageParser<false>>& parser,
                                                      ResponseHead& head, bool head_request,
                                                      std::size_t* got = nullptr) {
  for (;;) {
    parser.emplace(head);
    if (head_request) parser->skip(true);
    if (error_code ec = co_await read_head(stream, buffer, *parser, got)) co_return ec;
    if (head.status >= 100 && head.status < 200 && head.status != 101) continue;
    co_return error_code{};
  }
}

// Parses what `buffer` holds of a body into the buffer the parser was
// given. True when that is as far as this piece goes (`ec` set on an
// error): something was taken, the body is done, or it failed; false when
// more must be read first.
template <bool isRequest>
bool take_buffered_body(boost::beast::flat_buffer& buffer, MessageParser<isRequest>& p, error_code& ec) {
  if (p.is_done()) return true;
  if (buffer.size() == 0) return false;
  const std::size_t used = p.put(buffer.data(), ec);
  buffer.consume(used);
  if (ec == http::error::need_more || ec == http::error::need_buffer) ec = {};
  if (ec || used != 0 || p.is_done()) return true;
  // A chunk line or a trailer section that never ends is refused before it
  // can fill the memory.
  if (buffer.size() > kHeadLimit) {
    ec = make_error_code(MessageError::body_line_too_long);
    return true;
  }
  return false;
}

// The next piece of a body that `buffer` already holds, put into `out`
// (`size` bytes at most), without reading: how much it holds. Zero bytes
// without an error when nothing was at hand, or the body is done.
template <bool isRequest>
std::pair<error_code, std::size_t> buffered_body_some(boost::beast::flat_buffer& buffer, MessageParser<isRequest>& p,
                                                      char* out, std::size_t size) {
  p.body_buffer(out, size);
  error_code ec;
  take_buffered_body(buffer, p, ec);
  return {ec, size - p.body_room()};
}

// Reads the next piece of a body into `out` (`size` bytes at most) and
// returns how much it holds. Bytes already in `buffer` are parsed first.
// Zero bytes without an error when the body is done. `grew` is set when
// the buffer had to be given room for large reads.
template <bool isRequest>
asio::awaitable<std::pair<error_code, std::size_t>> read_body_some(AnyStream& in, boost::beast::flat_buffer& buffer,
                                                                   MessageParser<isRequest>& p, char* out,
                                                                   std::size_t size, bool& grew) {
  // Reads are sized by the buffer's free capacity (at least 512 bytes); the
  // parser empties the buffer into `out` every time, so without room
  // reserved a body would be read 512 bytes per system call.
  constexpr std::size_t kRoom = 65536;
  p.body_buffer(out, size);
  for (;;) {
    {
      error_code ec;
      if (take_buffered_body(buffer, p, ec)) co_return std::pair{ec, size - p.body_room()};
    }
    // A body of known length with nothing buffered is read straight into
    // `out`, where the parser finds its bytes already in place: a large
    // body is then not copied once more on its way through `buffer`. Never
    // past the body's end, so a next message stays unread.
    std::uint64_t remaining = 0;  // of a body of known length, when read in place
    if (buffer.size() == 0 && p.is_header_done() && !p.chunked() && p.body_room() != 0) {
      if (const auto length = p.content_length_remaining()) remaining = *length;
    }
    char* const in_place = remaining != 0 ? p.body_cursor() : nullptr;
    asio::mutable_buffer space;
    if (in_place) {
      space = asio::buffer(in_place, static_cast<std::size_t>(std::min<std::uint64_t>(remaining, p.body_room())));
    } else {
      if (buffer.capacity() - buffer.size() < kRoom / 2) {
        buffer.reserve(kRoom);
        grew = true;
      }
      space = read_room(buffer);
    }
    // What is there already is read directly: a read that Asio completes at
    // once still goes through its event loop, which first calls epoll_wait
    // again. A body mostly arrives faster than it leaves, so its bytes are
    // there nearly every time.
    error_code ec;
    std::size_t n = in.read_now(space, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) std::tie(ec, n) = co_await read_some(in, space);
    if (!in_place) buffer.commit(n);
    if (ec == asio::error::eof) {
      // The end of a body that runs to the end of the stream; anywhere
      // else a message cut short.
      error_code eof_ec;
      p.put_eof(eof_ec);
      co_return std::pair{eof_ec, size - p.body_room()};
    }
    if (ec) co_return std::pair{ec, size - p.body_room()};
    if (in_place) {
      p.put(asio::const_buffer(in_place, n), ec);
      if (ec == http::error::need_more || ec == http::error::need_buffer) ec = {};
      co_return std::pair{ec, size - p.body_room()};
    }
  }
}

}  // namespace bc::proxy::detail
