#pragma once
// The lingering close of a connection whose peer may still be sending what
// nobody will read: the rest of a request body past the bounded drop
// (drop_input.hpp), whatever follows a request answered unread. Closed at
// once with input unread, the connection is reset by the kernel, and a peer
// that does not read while it sends (most HTTP clients) then fails its next
// write and never reads the answer written just before it (RFC 9112, 9.6).
// So the sending side ends first, which gives the peer the answer and the
// end of the stream, and what the peer still sends is read and discarded
// until it ends its own side (it has read the answer), stops sending, or
// the time is up; only then does the connection close. Bounded in time
// only, never in bytes: a body of any size that is sent on without pause
// passes.
//
// The one lingering close of the proxy and of the local API. Included only
// by the code that serves connections (it brings in Asio's coroutine
// headers).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

namespace bc {

struct LingerBounds {
  // From the end of the sending side to the close, at most.
  std::chrono::milliseconds total;
  // With nothing arriving, at most: a peer that has sent all it meant to
  // and keeps its connection open is let go this long after its last byte.
  std::chrono::milliseconds quiet;
};
inline constexpr LingerBounds kLinger{std::chrono::seconds(30), std::chrono::seconds(5)};

// How a lingering close ended.
enum class Lingered {
  ended,    // the peer ended its stream
  failed,   // reading failed (the peer reset the connection)
  quiet,    // nothing arrived for `quiet`
  time_up,  // `total` had passed
};

// Ends the sending side of `socket`, reads and discards what arrives until
// the peer ends its stream, reading fails, or one of `bounds` is reached,
// then closes `socket`. A TLS stream sends its close_notify before (the
// caller's part): what arrives afterwards is read as bytes, records or not.
boost::asio::awaitable<Lingered> lingering_close(boost::asio::ip::tcp::socket& socket,
                                                 LingerBounds bounds = kLinger);

}  // namespace bc
