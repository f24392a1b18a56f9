// The local API's HTTP/1.1 server, read top to bottom: accept, then per
// connection and per request: read the head, check the Host header and the
// token, read the body, route, answer; GET /v1/events turns the connection
// into the event stream. This is the one translation unit of the API that
// instantiates Beast.
#include "server.hpp"

#include <openssl/crypto.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <chrono>

#include "bramblecot/net/lingering_close.hpp"
#include "bramblecot/platform/descriptors.hpp"
#include "bramblecot/util/ascii.hpp"
#include "bramblecot/util/closable_acceptor.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/fs.hpp"
#include "bramblecot/util/log.hpp"
#include "bramblecot/util/spawn.hpp"
#include "bramblecot/util/time.hpp"
#include "routes.hpp"

namespace bc::api::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);
constexpr const char* kLogTarget = "bramblecot_core::api";
// A request head may grow to this size, as on the proxy; past it the
// connection is dropped.
constexpr std::size_t kHeadLimit = 417792;
constexpr auto kPingEvery = std::chrono::seconds(15);
// Event chunks taken from the subscription per write.
constexpr std::size_t kChunkQueue = 64;
// Descriptors kept free for the API's own work (the files a change saves,
// the programs a sync or a tunnel starts) when its clients would take them
// all. Half the proxy's reserve: the API still serves when the proxy's
// clients have taken all they may.
constexpr int kReservedDescriptors = 32;

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

// ---- Listener ---------------------------------------------------------------

class ApiListener {
 public:
  ApiListener(asio::io_context& io, tcp::acceptor acceptor) : io_(io), acceptor_(std::move(acceptor)) {}
  template <class Token>
  auto async_accept(Token&& token) {
    return acceptor_.async_accept(io_.get_executor(), std::forward<Token>(token));
  }
  bool closed() { return acceptor_.closed(); }
  void close() { acceptor_.close(); }
  asio::io_context& io() { return io_; }
  ClosableAcceptor& acceptor() { return acceptor_; }
  uint16_t port = 0;

 private:
  asio::io_context& io_;
  ClosableAcceptor acceptor_;
};

std::shared_ptr<ApiListener> bind_local_api(asio::io_context& io) {
  tcp::acceptor acceptor(io);
  error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (!ec) {
    set_cloexec(acceptor.native_handle());
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  }
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw os_error(ec.value()).context("cannot bind the local API");
  // Taken before the first client can take the last descriptor.
  platform::hold_spare_descriptor();
  return std::make_shared<ApiListener>(io, std::move(acceptor));
}

uint16_t bound_port(ApiListener& listener) {
  error_code ec;
  listener.port = listener.acceptor().port(ec);
  if (ec) throw os_error(ec.value());
  return listener.port;
}

void close_listener(ApiListener& listener) { listener.close(); }

// ---- Requests ---------------------------------------------------------------

namespace {

using Parser = http::request_parser<http::dynamic_body>;
using Request = http::request<http::dynamic_body>;

// The path of the request target without the query; "/" when empty.
std::string target_path(std::string_view target) {
  std::string_view path = target;
  if (!target.empty() && target.front() != '/') {
    // An absolute-form target: its path.
    if (auto url = boost::urls::parse_absolute_uri(target)) {
      std::string p(url->encoded_path());
      return p.empty() ? "/" : p;
    }
  }
  path = path.substr(0, path.find('?'));
  return path.empty() ? std::string("/") : std::string(path);
}

// A web page reached through a rebound DNS name sends its own host name:
// only the loopback names of this very port are taken.
bool host_allowed(const Request& req, uint16_t port) {
  const auto it = req.find(http::field::host);
  if (it == req.end()) return false;
  const std::string_view host = sv(it->value());
  const std::string suffix = ":" + std::to_string(port);
  if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) return false;
  const std::string_view name = host.substr(0, host.size() - suffix.size());
  return name == "127.0.0.1" || ascii::iequals(name, "localhost");
}

// The first `authorization` header: visible ASCII or tab throughout,
// "Bearer " (exactly), then the token with white space around it allowed;
// compared in constant time.
bool token_accepted(const Request& req, std::string_view token) {
  const auto it = req.find(http::field::authorization);
  if (it == req.end()) return false;
  const std::string_view value = sv(it->value());
  if (!ascii::is_visible_ascii(value)) return false;
  constexpr std::string_view kScheme = "Bearer ";
  if (value.size() < kScheme.size() || value.substr(0, kScheme.size()) != kScheme) return false;
  std::string_view given = value.substr(kScheme.size());
  while (!given.empty() && (given.front() == ' ' || given.front() == '\t')) given.remove_prefix(1);
  while (!given.empty() && (given.back() == ' ' || given.back() == '\t')) given.remove_suffix(1);
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

bool expects_continue(const Request& req) {
  const auto it = req.find(http::field::expect);
  return it != req.end() && ascii::iequals(sv(it->value()), "100-continue");
}

std::string status_line(unsigned version, uint16_t status) {
  std::string line = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  line += std::to_string(status);
  line += ' ';
  line += sv(http::obsolete_reason(http::int_to_status(status)));
  line += "\r\n";
  return line;
}

// The whole answer: head and body in one buffer. An answer to HEAD carries
// the head alone, its content-length naming the body it would have had, so
// the next answer on the connection starts where the client expects it.
std::string render(const Answer& a, unsigned version, bool keep_alive, bool head_only) {
  std::string out = status_line(version, a.status);
  out += "content-type: " + a.content_type + "\r\n";
  out += "content-length: " + std::to_string(a.body.size()) + "\r\n";
  out.append("date: ").append(http_date_now()).append("\r\n");
  if (!keep_alive) {
    out += "connection: close\r\n";
  } else if (version == 10) {
    out += "connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (!head_only) out += a.body;
  return out;
}

asio::awaitable<bool> write_all(tcp::socket& socket, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), tok);
  co_return !ec;
}

// ---- Event stream -------------------------------------------------------------

// The timer a waiting stream sleeps on until its next ping; a send on the
// core's channel cuts the sleep short.
struct StreamWake {
  explicit StreamWake(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
};

void append_chunk(std::string& out, std::string_view data, bool chunked) {
  if (chunked) {
    char size[20];
    const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    out.append(size, static_cast<size_t>(n));
  }
  out += data;
  if (chunked) out += "\r\n";
}

// ": connected" first, then one "data: " block per event and ": ping"
// every 15 seconds, until the client goes (noticed at the next write) or
// the core's channel closes. A subscriber that fell behind skips what it
// missed without a sign in the stream.
asio::awaitable<void> stream_events(tcp::socket& socket, EventChannel::Receiver rx, unsigned version) {
  const bool chunked = version != 10;
  std::string out = status_line(version, 200);
  out += "content-type: text/event-stream\r\ncache-control: no-store\r\n";
  out.append("date: ").append(http_date_now()).append("\r\n");
  out += chunked ? "transfer-encoding: chunked\r\n" : "connection: close\r\n";
  out += "\r\n";
  append_chunk(out, ": connected\n\n", chunked);
  (void)co_await write_all(socket, out);  // a client already gone shows at the next write

  const auto ex = co_await asio::this_coro::executor;
  auto wake = std::make_shared<StreamWake>(ex);
  auto next_ping = std::chrono::steady_clock::now() + kPingEvery;
  std::string data;
  data.reserve(128);
  for (;;) {
    out.clear();
    std::size_t chunks = 0;
    bool closed = false;
    while (chunks < kChunkQueue) {
      auto r = rx.try_recv();
      if (r.status == RecvStatus::Value) {
        data = "data: ";
        data += r.value->to_json();
        data += "\n\n";
        append_chunk(out, data, chunked);
        ++chunks;
      } else if (r.status == RecvStatus::Lagged) {
        continue;
      } else {
        closed = r.status == RecvStatus::Closed;
        break;
      }
    }
    if (chunks != 0) {
      if (!co_await write_all(socket, out)) co_return;
      continue;
    }
    if (closed) {
      if (chunked) (void)co_await write_all(socket, "0\r\n\r\n");
      co_return;
    }
    if (std::chrono::steady_clock::now() >= next_ping) {
      out.clear();
      append_chunk(out, ": ping\n\n", chunked);
      if (!co_await write_all(socket, out)) co_return;
      next_ping += kPingEvery;
      continue;
    }
    // Sleep until the next ping or the next send, whichever comes first.
    // The wake-up is posted to this stream's own executor, which runs this
    // task on one thread: it cannot land between here and the wait.
    wake->timer.expires_at(next_ping);
    rx.notify_when_ready([ex, w = std::weak_ptr<StreamWake>(wake)] {
      asio::post(ex, [w] {
        if (auto s = w.lock()) s->timer.cancel();
      });
    });
    (void)co_await wake->timer.async_wait(tok);
    rx.cancel_notify();
  }
}

// ---- Connection ---------------------------------------------------------------

// Ends a connection whose peer may still be sending a body that is not
// read. Closing at once would answer the unread bytes with a reset, which
// can destroy the answer before the peer has read it: the connection ends
// in a lingering close, which discards what still arrives without holding
// it, for a bounded time.
asio::awaitable<void> close_unread(tcp::socket& socket) { co_await lingering_close(socket); }

asio::awaitable<void> serve_api_connection(tcp::socket socket, std::string token, std::weak_ptr<Core> weak_core,
                                           uint16_t port) {
  beast::flat_buffer buffer;
  for (;;) {
    Parser parser;
    parser.header_limit(kHeadLimit);
    // The API's bodies have no size limit of their own; only a client that
    // passed the token check, on a route that takes a body, gets to send one.
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read_header(socket, buffer, parser, tok);
    if (ec) co_return;  // peer gone or a malformed head: dropped silently
    Request& req = parser.get();
    // HTTP/1.0 and 1.1 only (an HTTP/2 preface reads as version 2.0).
    if (req.version() != 10 && req.version() != 11) co_return;
    const unsigned version = req.version();
    bool keep_alive = parser.keep_alive();
    const bool head_only = req.method() == http::verb::head;
    // Whether the head announces a body (a length above zero, or chunks).
    const bool body_announced = !parser.is_done();

    // Everything up to the route is decided from the head alone.
    const std::string path = target_path(sv(req.target()));
    std::optional<RouteHead> route;
    std::optional<Answer> early;
    if (!host_allowed(req, port)) {
      early = error_response(403, "forbidden host");
    } else if (path != "/v1/ping" && !token_accepted(req, token)) {
      early = error_response(401, "missing or invalid token");
    } else if (route = match_route(sv(req.method_string()), path); !route) {
      const ApiError e = not_found_response();
      early = error_response(e.status, e.message);
    }
    // A body is read only for a route that takes one; any other body stays
    // unread, and the connection cannot go on after it.
    const bool read_body = !early && route->takes_body && body_announced;
    const bool body_unread = body_announced && !read_body;
    if (body_unread) keep_alive = false;
    if (early) {
      if (!co_await write_all(socket, render(*early, version, keep_alive, head_only))) co_return;
      if (body_unread) co_await close_unread(socket);
      if (!keep_alive) co_return;
      continue;
    }

    ApiRequest api;
    std::string body;
    if (read_body) {
      if (expects_continue(req) && version == 11 &&
          !co_await write_all(socket, "HTTP/1.1 100 Continue\r\n\r\n")) {
        co_return;
      }
      auto [body_ec, body_n] = co_await http::async_read(socket, buffer, parser, tok);
      if (body_ec) {
        api.body_error = body_ec.message();
        keep_alive = false;
      }
      if (!api.body_error) body = beast::buffers_to_string(req.body().data());
    }
    api.method = sv(req.method_string());
    api.path = path;
    api.body = body;

    Answer answer;
    {
      auto core = weak_core.lock();
      if (!core) co_return;  // the core has gone with its process
      try {
        answer = co_await route_api_request(api, *core);
      } catch (const ApiError& e) {
        answer = error_response(e.status, e.message);
      } catch (const std::exception& e) {
        answer = error_response(400, e.what());
      }
    }
    if (answer.events) {
      co_await stream_events(socket, std::move(*answer.events), version);
      co_return;
    }
    const bool written = co_await write_all(socket, render(answer, version, keep_alive, head_only));
    if (answer.then_shut_down) {
      if (auto core = weak_core.lock()) co_await core->shutdown();
    }
    // A body that could not be read (it broke its framing) may still be
    // coming, as an unread one may.
    if (written && (body_unread || api.body_error)) {
      co_await close_unread(socket);
      co_return;
    }
    if (!written || !keep_alive) {
      error_code ignored;
      socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

asio::awaitable<void> accept_loop(std::shared_ptr<ApiListener> listener, std::string token,
                                  std::weak_ptr<Core> core) {
  asio::steady_timer pause(listener->io());
  // A client let go for want of descriptors is logged once a second at
  // most: the want lasts, and the clients keep coming.
  std::chrono::steady_clock::time_point last_logged{};
  auto log_now = [&last_logged] {
    const auto now = std::chrono::steady_clock::now();
    if (last_logged != std::chrono::steady_clock::time_point{} && now - last_logged < std::chrono::seconds(1))
      return false;
    last_logged = now;
    return true;
  };
  for (;;) {
    auto [ec, socket] = co_await listener->async_accept(tok);
    if (listener->closed()) co_return;
    // A client that cannot be served for want of descriptors is let go at
    // once, never left waiting: a change it asked for is then made only
    // when it can still be told the outcome.
    if (!ec && platform::few_descriptors_left(socket.native_handle(), kReservedDescriptors)) {
      if (log_now()) {
        log::warn(kLogTarget, "local API accept: fewer than {} descriptors left, connection closed",
                  kReservedDescriptors);
      }
      socket.close(ec);
      continue;
    }
    if (ec && ec.category() == boost::system::system_category() && platform::out_of_descriptors(ec.value())) {
      if (const size_t let_go = listener->acceptor().with_descriptor(platform::let_go_waiting_connections);
          let_go > 0) {
        if (log_now()) {
          log::warn(kLogTarget, "local API accept: {}, {} waiting connections closed", ec.message(), let_go);
        }
        continue;
      }
    }
    if (ec) {
      pause.expires_after(std::chrono::milliseconds(50));
      co_await pause.async_wait(tok);
      continue;
    }
    platform::hold_spare_descriptor();
    set_cloexec(socket.native_handle());
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // What escapes a connection ends that connection only, and is logged.
    bc::spawn(listener->io(), serve_api_connection(std::move(socket), token, core, listener->port),
          "local API connection");
  }
}

}  // namespace

void serve_local_api(std::shared_ptr<ApiListener> listener, std::string token, std::weak_ptr<Core> core) {
  auto& io = listener->io();
  bc::spawn(io, accept_loop(std::move(listener), std::move(token), std::move(core)), "local API accept loop");
}

}  // namespace bc::api::detail
