#include "body_pump.hpp"

#include <boost/asio/co_spawn.hpp>
#include <algorithm>
#include <charconv>
#include <tuple>

#include "wire.hpp"

namespace bc::proxy::detail {

namespace beast = boost::beast;

// Bodies move through one buffer of this size per direction, whatever
// their length.
constexpr std::size_t kBodyChunk = 65536;

template <bool isRequest>
asio::awaitable<StreamResult> stream_body(AnyStream& in, beast::flat_buffer& in_buffer, MessageParser<isRequest>& p,
                                          AnyStream& out, std::string_view head, bool chunked, CaptureBody* capture,
                                          BodyBuffer& buf, bool keep_capacity) {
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
  // A buffer that had to grow for this body is given back at its end.
  struct Shrink {
    beast::flat_buffer& b;
    bool grew = false;
    bool keep;
    ~Shrink() {
      if (grew && !keep) b.shrink_to_fit();
    }
  } shrink{in_buffer, false, keep_capacity};
  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  char size_line[24];
  bool first = true;
  for (;;) {
    std::size_t got = 0;
    if (!p.is_done()) {
      // The first pass only takes what is already buffered, so that it
      // can leave with the head.
      error_code ec;
      if (first) {
        std::tie(ec, got) = buffered_body_some(in_buffer, p, buf.data.get(), buf.size);
      } else {
        std::tie(ec, got) = co_await read_body_some(in, in_buffer, p, buf.data.get(), buf.size, shrink.grew);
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
    if (w.count != 0) {
      if (error_code ec = co_await write_all(out, w)) co_return StreamResult{ec, false};
    }
    if (last) co_return StreamResult{};
  }
}

template asio::awaitable<StreamResult> stream_body<true>(AnyStream&, beast::flat_buffer&, MessageParser<true>&,
                                                         AnyStream&, std::string_view, bool, CaptureBody*,
                                                         BodyBuffer&, bool);
template asio::awaitable<StreamResult> stream_body<false>(AnyStream&, beast::flat_buffer&, MessageParser<false>&,
                                                          AnyStream&, std::string_view, bool, CaptureBody*,
                                                          BodyBuffer&, bool);

asio::awaitable<void> Pump::wait() {
  while (!done) {
    wake.expires_at(asio::steady_timer::time_point::max());
    co_await wake.async_wait(kAwaitTuple);
  }
}

// (Kept out of the coroutines: GCC 12 mishandles temporaries with
// destructors, such as a lambda holding a shared_ptr, in a full-expression
// that also awaits.)
void start_pump(const asio::any_io_executor& ex, const std::shared_ptr<ClientWatch>& watch,
                asio::ip::tcp::socket& client_socket, AnyStream& target, const std::shared_ptr<Pump>& pump,
                asio::awaitable<StreamResult> task) {
  asio::co_spawn(ex, std::move(task),
                 [pump, watch, &client_socket, &target](std::exception_ptr e, StreamResult r) {
                   if (e) r.ec = asio::error::operation_aborted;
                   pump->result = r;
                   pump->done = true;
                   if (!r) {
                     // Closed for the same reason as when the client leaves
                     // (see client_watch.cpp).
                     if (r.read_side) target.close();
                   } else {
                     arm_watch(watch, client_socket, &target);
                   }
                   pump->wake.cancel();
                 });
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
