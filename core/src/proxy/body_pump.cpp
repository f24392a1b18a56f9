#include "body_pump.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <charconv>
#include <tuple>

#include "bramblecot/util/turn_end.hpp"
#include "wire.hpp"

namespace bc::proxy::detail {

namespace beast = boost::beast;

// Bodies move through one buffer of this size per direction, whatever
// their length.
constexpr std::size_t kBodyChunk = 65536;
// Bytes a body moves before its task lets the thread's other handlers run
// (yield_thread).
constexpr std::size_t kYieldBytes = 512 * 1024;

namespace {

using tcp = asio::ip::tcp;

// ---- Splicing a request body ------------------------------------------------
//
// A request body of known length that nobody records, between two plain
// sockets, goes from the client's socket to the target's through a pipe
// with splice(2): the kernel hands the pages on, and the bytes are neither
// copied into the proxy nor out of it again. Everything else (TLS, chunks,
// recording, a body of unknown length, a response) is read and written.

// Bytes a pipe holds at most; more than the usual 64 KiB lets one call
// take what the client sent at once. Asking for it may be refused (the
// user's pipe memory is limited), and the pipe then keeps its usual size.
constexpr int kPipeSize = 262144;
// One pipe for the time of one body, made for it and closed after it (a
// pipe kept for the next body would stay open while idle, and one that a
// failed body left bytes in would have to be emptied first).
struct SplicePipe {
  int r = -1;
  int w = -1;
  std::size_t held = 0;  // bytes in the pipe

  bool open() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    r = fds[0];
    w = fds[1];
    (void)::fcntl(w, F_SETPIPE_SZ, kPipeSize);
    return true;
  }
  ~SplicePipe() {
    if (r < 0) return;
    ::close(r);
    ::close(w);
  }
};

// A write to a socket through splice cannot ask for MSG_NOSIGNAL: a target
// that has gone raises SIGPIPE. Both programs ignore the signal; a program
// that does not (one embedding the core) gets the usual reads and writes.
bool sigpipe_ignored() {
  static std::atomic<bool> ignored{false};
  if (ignored.load(std::memory_order_relaxed)) return true;
  struct sigaction sa {};
  if (::sigaction(SIGPIPE, nullptr, &sa) != 0 || (sa.sa_flags & SA_SIGINFO) || sa.sa_handler != SIG_IGN) return false;
  ignored.store(true, std::memory_order_relaxed);
  return true;
}

error_code last_error() { return error_code(errno, asio::error::get_system_category()); }

// Lets the connection's other handlers run. A body whose bytes are always
// at hand on both sides (a fast client, a target that reads as fast) is
// moved without ever waiting, and would keep the thread to itself: the
// exchange would not see the target's answer, nor the other connections
// of the thread their requests, until the body ended.
asio::awaitable<void> yield_thread() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Tells the parser that `n` more bytes of its body went by. The parser of a
// body of known length only counts them, and takes bytes "read in place"
// where they lie: `scratch` is handed to it as both the body's room and its
// bytes, and nothing is copied or looked at.
void count_spliced(MessageParser<true>& p, std::uint64_t n, BodyBuffer& scratch) {
  while (n != 0 && !p.is_done()) {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, scratch.size));
    p.body_buffer(scratch.data.get(), k);
    error_code ec;
    p.put(asio::const_buffer(scratch.data.get(), k), ec);
    n -= k;
  }
}

// Whether the rest of this request body may be spliced: see above. Bytes
// still in `in_buffer` go the usual way first.
bool can_splice(AnyStream& in, const beast::flat_buffer& in_buffer, MessageParser<true>& p, AnyStream& out,
                bool chunked, const CaptureBody* capture) {
  if (chunked || capture || p.chunked() || in_buffer.size() != 0) return false;
  tcp::socket* const from = in.plain_socket();
  tcp::socket* const to = out.plain_socket();
  if (!from || !to) return false;
  const auto left = p.content_length_remaining();
  if (!left || *left <= kBodyChunk) return false;
  if (!sigpipe_ignored()) return false;
  // Only on a context that one thread runs, as every connection context
  // is; bodies on the strands of a shared context keep the usual reads and
  // writes.
  if (!runs_on_one_thread(asio::query(in.get_executor(), asio::execution::context))) return false;
  error_code ec;
  if (!from->non_blocking()) from->non_blocking(true, ec);
  if (!ec && !to->non_blocking()) to->non_blocking(true, ec);
  return !ec;
}

// Moves the rest of the body (what the parser still expects) from `in` to
// `out` through a pipe: as much as the client has sent and the pipe holds
// goes in, and out again as far as the target takes it. The proxy waits
// for the client only with an empty pipe, and for the target when it took
// nothing of what the pipe holds. Never past the body's end, so a next
// request stays unread. Errors are reported as the usual reads and
// writes report them: a client that leaves early is a message cut short.
asio::awaitable<StreamResult> splice_rest(tcp::socket& in, MessageParser<true>& p, tcp::socket& out,
                                          BodyBuffer& scratch, SplicePipe& pipe) {
  std::uint64_t left = p.content_length_remaining().value_or(0);
  std::size_t moved = 0;  // since the thread was last let go
  while (left != 0 || pipe.held != 0) {
    if (moved >= kYieldBytes) {
      moved = 0;
      co_await yield_thread();
    }
    bool client_waits = false;  // nothing came from the client (or the pipe is full)
    if (left != 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, std::size_t{1} << 30));
      const ssize_t n = ::splice(in.native_handle(), nullptr, pipe.w, nullptr, want, SPLICE_F_NONBLOCK);
      if (n > 0) {
        left -= static_cast<std::uint64_t>(n);
        pipe.held += static_cast<std::size_t>(n);
        count_spliced(p, static_cast<std::uint64_t>(n), scratch);
      } else if (n == 0) {
        co_return StreamResult{http::error::partial_message, true};
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        client_waits = true;
      } else if (errno != EINTR) {
        co_return StreamResult{last_error(), true};
      }
    }
    if (pipe.held != 0) {
      const ssize_t n = ::splice(pipe.r, nullptr, out.native_handle(), nullptr, pipe.held, SPLICE_F_NONBLOCK);
      if (n > 0) {
        pipe.held -= static_cast<std::size_t>(n);
        moved += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return StreamResult{last_error(), false};
      if (n == 0) co_return StreamResult{asio::error::broken_pipe, false};
      auto [ec] = co_await out.async_wait(tcp::socket::wait_write, kAwaitTuple);
      if (ec) co_return StreamResult{ec, false};
      continue;
    }
    if (client_waits) {
      auto [ec] = co_await in.async_wait(tcp::socket::wait_read, kAwaitTuple);
      if (ec) co_return StreamResult{ec, true};
    }
  }
  co_return StreamResult{};
}

// How a body's task ends when the target stopped taking the body (`ec`).
// A request's rest is read from the client and dropped first, within the
// bounds of drop_client_input, so that the client's connection stays in
// step for its next request: the target's answer, if one comes, then ends
// an exchange whose connection goes on, as the answer said nothing of its
// end. A rest past the bounds leaves the connection to close after the
// answer.
template <bool isRequest>
asio::awaitable<StreamResult> target_stopped(AnyStream& in, beast::flat_buffer& in_buffer,
                                             MessageParser<isRequest>& p, BodyBuffer& buf, error_code ec,
                                             DropProgress* drop) {
  if constexpr (isRequest) {
    const Dropped dropped = co_await drop_client_input(in, in_buffer, p, buf, drop);
    if (dropped.ec) co_return StreamResult{dropped.ec, true};
    co_return StreamResult{ec, false, dropped.cut};
  }
  co_return StreamResult{ec, false};
}

// One read for drop_client_input: what the stream has at once, else a
// wait for it (a read that Asio completes at once still goes through its
// event loop, which calls epoll_wait first).
asio::awaitable<std::tuple<error_code, std::size_t>> read_at_hand(AnyStream& in, asio::mutable_buffer room) {
  error_code ec;
  const std::size_t n = in.read_now(room, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) co_return co_await read_some(in, room);
  co_return std::tuple{ec, n};
}

}  // namespace

asio::awaitable<Dropped> drop_client_input(AnyStream& in, beast::flat_buffer& buffer, MessageParser<true>& p,
                                           BodyBuffer& scratch, DropProgress* progress) {
  scratch.ensure(kBodyChunk);
  std::size_t* const taken = progress ? &progress->taken : nullptr;
  if (progress) progress->under_way = true;
  auto read = [&in](asio::mutable_buffer room) { return read_at_hand(in, room); };
  // What the buffer holds of the body goes; what follows the body stays
  // there for the next request.
  co_return co_await drop_input(
      buffer, read, [&p, &scratch](beast::flat_buffer& buffer, bool ended) -> std::optional<Dropped> {
        error_code ec;
        do {
          p.body_buffer(scratch.data.get(), scratch.size);
        } while (!p.is_done() && take_buffered_body(buffer, p, ec) && !ec);
        if (ec) return Dropped{ec};
        if (p.is_done()) return Dropped{};
        if (!ended) return std::nullopt;
        p.put_eof(ec);
        if (!ec && p.is_done()) return Dropped{};
        return Dropped{ec ? ec : error_code(http::error::partial_message)};
      },
      taken);
}

template <bool isRequest>
asio::awaitable<StreamResult> stream_body(AnyStream& in, beast::flat_buffer& in_buffer, MessageParser<isRequest>& p,
                                          AnyStream& out, std::string_view head, bool chunked, CaptureBody* capture,
                                          BodyBuffer& buf, DropProgress* drop) {
  // Runs when the frame goes, however it goes: also when the program
  // stops and destroys it unfinished, so `capture` must live as long as
  // this frame (see pump_task).
  struct Finish {
    CaptureBody* capture;
    ~Finish() {
      if (capture) capture->finish();
    }
  } finish{capture};
  if (!p.is_done()) {
    std::size_t want = kBodyChunk;
    if (auto len = p.content_length_remaining(); len && *len < want) want = std::max<std::size_t>(*len, 1);
    buf.ensure(want);
  }
  // A buffer that grows for a large read keeps its size here: the
  // connection gives back what it does not keep between exchanges
  // (Connection::trim_storage), and a pooled target connection keeps it.
  bool grew = false;
  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  char size_line[24];
  bool first = true;
  std::size_t moved = 0;  // since the thread was last let go
  for (;;) {
    std::size_t got = 0;
    if constexpr (isRequest) {
      if (!first && !p.is_done() && can_splice(in, in_buffer, p, out, chunked, capture)) {
        SplicePipe pipe;
        if (pipe.open()) {
          const StreamResult r = co_await splice_rest(*in.plain_socket(), p, *out.plain_socket(), buf, pipe);
          if (!r && !r.read_side) co_return co_await target_stopped(in, in_buffer, p, buf, r.ec, drop);
          co_return r;
        }
      }
    }
    if (moved >= kYieldBytes) {
      moved = 0;
      co_await yield_thread();
    }
    if (!p.is_done()) {
      // The first pass only takes what is already buffered, so that it
      // can leave with the head.
      error_code ec;
      if (first) {
        std::tie(ec, got) = buffered_body_some(in_buffer, p, buf.data.get(), buf.size);
      } else {
        std::tie(ec, got) = co_await read_body_some(in, in_buffer, p, buf.data.get(), buf.size, grew);
      }
      if (ec) co_return StreamResult{ec, true};
      if (got == 0 && !p.is_done() && !first) continue;
    }
    const bool last = p.is_done();
    WriteBuffers w;
    auto add = [&w](std::string_view bytes) {
      if (!bytes.empty()) w.items[w.count++] = asio::buffer(bytes);
    };
    if (first) add(head);
    const std::string_view data(buf.data.get(), got);
    if (chunked && got != 0) {
      auto [end, ec] = std::to_chars(size_line, size_line + sizeof size_line - 2, got, 16);
      *end++ = '\r';
      *end++ = '\n';
      add(std::string_view(size_line, static_cast<std::size_t>(end - size_line)));
      add(data);
      add(kCrlf);
    } else {
      add(data);
    }
    if (chunked && last) add(kLastChunk);
    if (capture) {
      if (got) capture->feed(data);
      if (last) capture->finish();
      else if (first) capture->release_head();
    }
    first = false;
    moved += got;
    if (w.count != 0) {
      const error_code ec = co_await write_all(out, w);
      if (ec) co_return co_await target_stopped(in, in_buffer, p, buf, ec, drop);
    }
    if (last) co_return StreamResult{};
  }
}

template asio::awaitable<StreamResult> stream_body<true>(AnyStream&, beast::flat_buffer&, MessageParser<true>&,
                                                         AnyStream&, std::string_view, bool, CaptureBody*,
                                                         BodyBuffer&, DropProgress*);
template asio::awaitable<StreamResult> stream_body<false>(AnyStream&, beast::flat_buffer&, MessageParser<false>&,
                                                          AnyStream&, std::string_view, bool, CaptureBody*,
                                                          BodyBuffer&, DropProgress*);

asio::awaitable<void> Pump::wait() {
  while (!done) {
    wake.expires_at(asio::steady_timer::time_point::max());
    co_await wake.async_wait(kAwaitTuple);
    // (Not a co_await inside a condition: with one there, GCC 12 resumed
    // this frame at a point it did not have.)
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

asio::awaitable<void> Pump::finish() {
  using namespace asio::experimental::awaitable_operators;
  if (done) co_return;
  asio::steady_timer limit(wake.get_executor());
  limit.expires_after(kDropTime);
  co_await (wait() || limit.async_wait(kAwaitTuple));
  if (done) co_return;
  stop.emit(asio::cancellation_type::terminal);
  co_await wait();
  result = StreamResult{asio::error::operation_aborted, false, true};
}

namespace {

// The task's frames reach the pump (its buffer, its head, the capture it
// finishes even when the program stops and destroys them unfinished): the
// task holds it for as long as any of them lives, whatever order the
// frames of the program end in. The streams, the client's buffer and the
// parser are the exchange's, which waits for the task (Pump::finish)
// before any of them goes.
asio::awaitable<StreamResult> pump_task(std::shared_ptr<Pump> pump, AnyStream& client,
                                        beast::flat_buffer& client_buffer, MessageParser<true>& parser,
                                        AnyStream& target, bool chunked) {
  co_return co_await stream_body<true>(client, client_buffer, parser, target, pump->head, chunked,
                                       pump->capture.get(), pump->buffer, &pump->drop);
}

}  // namespace

// (Kept out of the coroutines: GCC 12 mishandles temporaries with
// destructors, such as a lambda holding a shared_ptr, in a full-expression
// that also awaits.)
void start_pump(const std::shared_ptr<ClientWatch>& watch, AnyStream& client, beast::flat_buffer& client_buffer,
                MessageParser<true>& parser, AnyStream& target, bool chunked, const std::shared_ptr<Pump>& pump) {
  asio::ip::tcp::socket& client_socket = client.socket();
  asio::co_spawn(client.get_executor(), pump_task(pump, client, client_buffer, parser, target, chunked),
                 asio::bind_cancellation_slot(pump->stop.slot(), [pump, watch, &client_socket, &target](
                                                                      std::exception_ptr e, StreamResult r) {
                   if (e) r.ec = asio::error::operation_aborted;
                   pump->result = r;
                   pump->done = true;
                   if (!r) {
                     // Closed for the same reason as when the client leaves
                     // (see client_watch.cpp).
                     if (r.read_side) close_target(target, TargetEnd::broken);
                   } else {
                     arm_watch(watch, client_socket, &target);
                   }
                   pump->wake.cancel();
                 }));
}

std::optional<std::string> client_failure(const ClientWatch& watch, const Pump* pump) {
  if (pump && pump->done && !pump->result && pump->result.read_side) {
    const error_code& ec = pump->result.ec;
    if (ec == http::error::partial_message) return "the client closed the connection before the request body ended";
    if (is_refusal(ec)) return "invalid request body: " + refusal_text(ec);
    return "request body: " + ec.message();
  }
  if (watch.gone) return watch.why;
  return std::nullopt;
}

}  // namespace bc::proxy::detail
