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
#include "bramblecot/util/drop_input.hpp"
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

// What a client still sends of a body once its answer is settled (the
// rest of a body the target stopped taking) is read and dropped within the
// bounds of bc::drop_input: a body of a usual size passes, so the
// connection stays in step and goes on. Past them the connection closes,
// in a lingering close (bc::lingering_close).
using bc::Dropped;
using bc::kDropBytes;
using bc::kDropTime;

// How far the dropping of a request body's rest has come, for the exchange
// to judge, while it runs, whether the rest can still pass.
struct DropProgress {
  bool under_way = false;
  std::size_t taken = 0;  // what counts against the bound so far
};

// Reads and drops the rest of `p`'s body from `in`, within the bounds above
// (what `buffer` holds counts; its bytes go first, read through `scratch`),
// so that the next request stays unread. `progress`, when given, follows
// it.
asio::awaitable<Dropped> drop_client_input(AnyStream& in, boost::beast::flat_buffer& buffer, MessageParser<true>& p,
                                           BodyBuffer& scratch, DropProgress* progress = nullptr);

// Sends `head` (when not empty), then streams one body from `p` to `out`,
// in chunked framing when `chunked`. The head goes out together with
// whatever of the body is already buffered, so a small message leaves in
// one write. The capture (when recording) is finished as soon as the body
// has ended or failed, and when the frame is destroyed unfinished: it
// must live as long as the frame. A request body's rest that the target
// stopped taking is dropped (drop_client_input), followed by `drop` when
// given.
template <bool isRequest>
asio::awaitable<StreamResult> stream_body(AnyStream& in, boost::beast::flat_buffer& in_buffer,
                                          MessageParser<isRequest>& p, AnyStream& out, std::string_view head,
                                          bool chunked, CaptureBody* capture, BodyBuffer& buf,
                                          DropProgress* drop = nullptr);

// The request body's task, as the exchange sees it. Shared by the exchange
// and the task, so that what the task touches lives as long as the task.
struct Pump {
  explicit Pump(asio::any_io_executor ex) : wake(std::move(ex)) {}
  std::string head;  // the request's head, sent with the first of its body
  BodyBuffer buffer;
  std::shared_ptr<CaptureBody> capture;  // the request body's record, when recording
  bool done = false;
  StreamResult result;
  DropProgress drop;  // of the rest, once the target stopped taking the body
  asio::steady_timer wake;
  asio::cancellation_signal stop;  // ends the task where it waits

  // Until the task has ended, or the wait is cancelled.
  asio::awaitable<void> wait();

  // Until the task has ended, once the target's part in the exchange is
  // over (its answer is complete, or it failed) and its connection is
  // closed if it has not taken the whole body: what the client still
  // sends goes nowhere. The task reads and drops it within the bounds of
  // drop_client_input, measured from now; past them it is stopped, and
  // its result says the rest was left unread.
  asio::awaitable<void> finish();
};

// Runs the request body's task: the body `parser` reads from `client`
// (bytes in `client_buffer` first) goes to `target`, after the pump's head,
// in chunked framing when `chunked`. The streams, the buffer and the
// parser must stay until the task has ended. When the body is through, the
// client is watched for the rest of the exchange; when reading it failed
// (the client left, or sent a body that breaks its framing), the target
// connection is stopped at once.
void start_pump(const std::shared_ptr<ClientWatch>& watch, AnyStream& client, boost::beast::flat_buffer& client_buffer,
                MessageParser<true>& parser, AnyStream& target, bool chunked, const std::shared_ptr<Pump>& pump);

// Why the exchange must end without an answer: the client went away, or
// its request body broke off or broke its framing. nullopt when the client
// is still there to be answered.
std::optional<std::string> client_failure(const ClientWatch& watch, const Pump* pump);

}  // namespace bc::proxy::detail
