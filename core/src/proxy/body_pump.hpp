#pragma once
// Bodies on their way through the proxy: one body streamed from a parser
// to a writer, and the task that pumps a request body to the target beside
// the exchange, so that a target may answer (and stream its answer) before
// the upload ends.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "any_stream.hpp"
#include "bramblecot/proxy/recorder.hpp"
#include "client_watch.hpp"
#include "message.hpp"
#include "upstream.hpp"

namespace bc::proxy::detail {

struct StreamResult {
  error_code ec;
  bool read_side = false;    // the error came from the reading side
  bool rest_unread = false;  // a request body the target stopped taking was not read to its end
  explicit operator bool() const { return !ec; }
};

// What a client still sends once its answer is settled (the rest of a body
// the target stopped taking, or whatever follows a request refused unread)
// is read and dropped within these bounds: a body of a usual size passes,
// so the connection stays in step and goes on, and nobody holds the proxy
// with a body that does not end or a client that stops sending. Past them
// the connection closes.
inline constexpr std::size_t kDropBytes = std::size_t{1} << 20;
inline constexpr std::chrono::seconds kDropTime{2};

// How dropping ended.
struct Dropped {
  error_code ec;     // reading failed (the client left, or broke its framing)
  bool cut = false;  // the bounds came first
};

// Reads and drops what the client sends on `in`, within the bounds above:
// the rest of `p`'s body when `p` is given (bytes in `buffer` first, read
// through `scratch`), so that the next request stays unread, else
// everything up to the end of the stream.
asio::awaitable<Dropped> drop_client_input(AnyStream& in, boost::beast::flat_buffer& buffer, MessageParser<true>* p,
                                           BodyBuffer& scratch);

// Sends `head` (when not empty), then streams one body from `p` to `out`,
// in chunked framing when `chunked`. The head goes out together with
// whatever of the body is already buffered, so a small message leaves in
// one write. The capture (when recording) is finished as soon as the body
// has ended or failed. `keep_capacity`: the reading side's buffer stays
// large afterwards (pooled target connections); otherwise it is given back
// so idle keep-alive connections stay small.
template <bool isRequest>
asio::awaitable<StreamResult> stream_body(AnyStream& in, boost::beast::flat_buffer& in_buffer,
                                          MessageParser<isRequest>& p, AnyStream& out, std::string_view head,
                                          bool chunked, CaptureBody* capture, BodyBuffer& buf, bool keep_capacity);

// The request body's task, as the exchange sees it.
struct Pump {
  explicit Pump(asio::any_io_executor ex) : wake(std::move(ex)) {}
  std::string head;  // the request's head, sent with the first of its body
  BodyBuffer buffer;
  bool done = false;
  StreamResult result;
  asio::steady_timer wake;
  asio::cancellation_signal stop;  // ends the task where it waits

  // Until the task has ended, or the wait is cancelled.
  asio::awaitable<void> wait();

  // Until the task has ended, once the exchange is over. While `target`
  // (when given) may still take the body (the target keeps the connection
  // and has neither written nor closed since), the task runs as long as the
  // client sends. Once the target takes no more, what the client still
  // sends goes nowhere: it is dropped within the bounds of
  // drop_client_input, past which the task is stopped and its result says
  // the rest was left unread.
  asio::awaitable<void> finish(AnyStream* target);
};

// Runs the request body's task on `ex`, the connection's executor. When
// the body is through, the client of `client_socket` is watched for the
// rest of the exchange; when reading it failed (the client left, or sent a
// body that breaks its framing), the target connection is stopped at once.
void start_pump(const asio::any_io_executor& ex, const std::shared_ptr<ClientWatch>& watch,
                asio::ip::tcp::socket& client_socket, AnyStream& target, const std::shared_ptr<Pump>& pump,
                asio::awaitable<StreamResult> task);

// Why the exchange must end without an answer: the client went away, or
// its request body broke off or broke its framing. nullopt when the client
// is still there to be answered.
std::optional<std::string> client_failure(const ClientWatch& watch, const Pump* pump);

}  // namespace bc::proxy::detail
