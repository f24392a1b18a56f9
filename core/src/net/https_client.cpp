/*
 * Sends one HTTP/1.1 request over a connection of its own, plain or TLS, and returns the whole
 * answer. A send first turns the URL into a Target and builds the message, so bad input is refused
 * before any network use. An Exchange then connects, does the TLS handshake for https, writes, and
 * reads the answer, in that order and on one stream. Its steps share a single deadline, and each
 * wait is armed anew with the sooner of that and the idle limit. A failed exchange is thrown as an
 * HttpError whose stage tells whether the request, the sending or the answer's body was at fault.
 */
#include "bramblecot/net/https_client.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <charconv>

#include "bramblecot/net/name_resolver.hpp"
#include "bramblecot/util/ascii.hpp"
#include "bramblecot/util/code_span.hpp"
#include "bramblecot/util/fs.hpp"

namespace bc::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Stage = HttpError::Stage;

namespace {

// Awaited operations hand back their error code in a tuple instead of throwing, so each call site
// can choose its own stage and wording.
constexpr auto tok = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void fail(Stage stage, std::string message) { throw HttpError(stage, Error(std::move(message))); }

// The cause is the inner error and the context is wrapped around it, so the underlying reason
// stays in the message.
[[noreturn]] void fail_over(Stage stage, std::string context, const std::string& cause) {
  throw HttpError(stage, Error(cause).context(std::move(context)));
}

// A field value must not be able to end its line or the head.
bool is_field_value(std::string_view s) {
  for (unsigned char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// Whole seconds are told as seconds: 30000 ms gives "30 s", 1500 ms gives "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// Where a request goes, taken from its address.
struct Target {
  bool https = false;
  std::string host;         // without brackets; what is looked up or connected to
  bool is_address = false;  // an IP address rather than a name
  uint16_t port = 0;
  std::string host_field;   // the `host` header: the host as written, with a port that is not the default
  std::string target;       // path and query
};

// Throws at Stage::Request for an address it refuses and touches no network, which is why
// check_url can use it alone. The result owns its strings, so `url` need not outlive the call.
Target parse_target(std::string_view url, PlainHttp plain_http) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    // Only picks the wording: without a colon there can be no scheme, so "example.com/a" is told
    // as relative.
    if (url.find(':') == std::string_view::npos) fail(Stage::Request, "relative URL without a base");
    fail(Stage::Request, "invalid URL");
  }
  const auto& u = *parsed;
  Target t;
  switch (u.scheme_id()) {
    case boost::urls::scheme::https:
      t.https = true;
      break;
    case boost::urls::scheme::http:
      t.https = false;
      break;
    default:
      fail(Stage::Request, fmt::format("URL scheme {} is not supported", code_span(u.scheme())));
  }
  if (!u.has_authority() || u.encoded_host().empty()) fail(Stage::Request, "empty host");
  if (u.has_userinfo()) fail(Stage::Request, "user information in a URL is not supported");
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::ipv6:
      t.is_address = true;
      t.host = u.host_address();
      break;
    case boost::urls::host_type::name:
      t.host = u.host_address();  // percent-decoded
      break;
    default:
      fail(Stage::Request, "invalid host");
  }
  // Decoding can bring in characters that could not be written raw: "a%20b" becomes "a b" and is
  // refused here. A decoded NUL would also cut the name short where it is passed on as a C string.
  if (t.host.empty() || !is_field_value(t.host) || t.host.find_first_of(" /@") != std::string::npos) {
    fail(Stage::Request, "invalid host");
  }
  t.port = t.https ? 443 : 80;
  if (u.has_port() && !u.port().empty()) {
    const std::string_view digits = u.port();
    unsigned long p = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), p);
    // The range is checked before narrowing: 65537 cast to uint16_t would pass as port 1.
    if (ec != std::errc() || end != digits.data() + digits.size() || p == 0 || p > 65535) {
      fail(Stage::Request, "invalid port number");
    }
    t.port = static_cast<uint16_t>(p);
  }
  if (!t.https) {
    const bool allowed = plain_http == PlainHttp::Allowed ||
                         (plain_http == PlainHttp::LoopbackOnly && is_loopback_host(t.host));
    if (!allowed) {
      fail(Stage::Request, plain_http == PlainHttp::LoopbackOnly
                               ? fmt::format("plain http is only for 127.0.0.1, ::1 and localhost, not {}: use https",
                                             code_span(t.host))
                               : fmt::format("plain http is not allowed for {}: use https", code_span(t.host)));
    }
  }
  t.host_field = std::string(u.encoded_host());
  if (t.port != (t.https ? 443 : 80)) t.host_field += fmt::format(":{}", t.port);
  t.target = std::string(u.encoded_target());
  if (t.target.empty() || t.target.front() != '/') t.target.insert(0, "/");
  return t;
}

http::request<http::string_body> build_request(const HttpRequest& r, const Target& t) {
  if (!ascii::is_token(r.method)) fail(Stage::Request, "invalid request method");
  http::request<http::string_body> req;
  req.method_string(r.method);
  req.target(t.target);
  req.version(11);
  req.set(http::field::host, t.host_field);
  for (const auto& [name, value] : r.headers) {
    if (!ascii::is_token(name)) fail(Stage::Request, "invalid header name");
    if (!is_field_value(value)) fail(Stage::Request, fmt::format("invalid value for header {}", code_span(name)));
    // insert, unlike set, keeps fields of the same name, so a header given twice is sent twice.
    req.insert(name, value);
  }
  if (r.body) {
    // A body that is present but empty still states its length, 0; only an absent one falls to the
    // method check below.
    req.body() = *r.body;
    req.content_length(r.body->size());
  } else if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    req.content_length(0);
  }
  return req;
}

// Keeps references to the target, the limits and the resolver, so all three must outlive it;
// send() holds them in its coroutine frame. For one request, connect() comes first, then
// handshake() for https, then run().
class Exchange {
 public:
  Exchange(const Target& t, const RequestLimits& limits, NameResolver& resolver)
      : t_(t), limits_(limits), resolver_(resolver) {
    // Fixed once, at construction, so all steps draw on the same time: with a timeout of 10 s, a
    // lookup that takes 4 s leaves 6 s for the rest.
    if (limits.timeout) deadline_ = Clock::now() + *limits.timeout;
  }

  [[noreturn]] void fail_io(Stage stage, std::string context, const error_code& ec) const {
    // Without a limit no wait timed out: an abort came from outside (a
    // cancel at shutdown) and is told as it is.
    if ((ec == beast::error::timeout || ec == asio::error::operation_aborted) &&
        (limits_.timeout || limits_.idle_timeout)) {
      // The idle limit is the one that ended the wait unless the whole
      // exchange's deadline has passed.
      if (limits_.idle_timeout && !(deadline_ && Clock::now() >= *deadline_)) {
        fail_over(stage, std::move(context),
                  fmt::format("timed out: nothing arrived for {}", duration_text(*limits_.idle_timeout)));
      }
      // `timeout` is set whenever this is reached: either there is no idle limit, so the outer
      // test found a timeout, or the deadline has passed, and a deadline exists only with a
      // timeout.
      fail_over(stage, std::move(context), timed_out_text(*limits_.timeout));
    }
    fail_over(stage, std::move(context), ec.message());
  }

  // When the wait that starts now must end: the exchange's deadline, or
  // sooner the idle limit counted from now; none without either.
  std::optional<Clock::time_point> wait_end() const {
    // With a timeout of 30 s and an idle limit of 5 s, a wait begun at once ends after 5 s, and
    // one begun at 28 s ends after 2 s.
    std::optional<Clock::time_point> end = deadline_;
    if (limits_.idle_timeout) {
      const auto idle_end = Clock::now() + *limits_.idle_timeout;
      if (!end || idle_end < *end) end = idle_end;
    }
    return end;
  }

  // The expiry is a fixed point in time and does not move as data arrives, so it has to be set
  // again before each wait that should get a fresh idle limit.
  void arm(beast::tcp_stream& tcp) const {
    if (const auto end = wait_end()) {
      tcp.expires_at(*end);
    } else {
      tcp.expires_never();
    }
  }

  // Where the client connects, quoted for messages.
  std::string where() const {
    // An IPv6 address gets its brackets back, or its last group could not be told from the port.
    return code_span(t_.is_address && t_.host.find(':') != std::string::npos ? fmt::format("[{}]:{}", t_.host, t_.port)
                                                                               : fmt::format("{}:{}", t_.host, t_.port));
  }

  asio::awaitable<void> connect(beast::tcp_stream& tcp) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> endpoints;
    if (t_.is_address) {
      endpoints.emplace_back(asio::ip::make_address(t_.host), t_.port);
    } else {
      // The system's lookup cannot be interrupted; at the deadline its
      // answer is no longer waited for.
      auto stop = std::make_shared<asio::cancellation_signal>();
      std::optional<asio::steady_timer> timer;
      if (const auto end = wait_end()) {
        timer.emplace(ex, *end);
        // Holds the signal weakly: cancelling the timer does not recall a handler that is already
        // queued, and that one may run after this block has let the signal go.
        timer->async_wait([weak = std::weak_ptr<asio::cancellation_signal>(stop)](error_code ec) {
          if (ec) return;
          if (auto s = weak.lock()) s->emit(asio::cancellation_type::terminal);
        });
      }
      auto [ec, found] =
          co_await resolver_.async_resolve(t_.host, t_.port, asio::bind_cancellation_slot(stop->slot(), tok));
      if (timer) timer->cancel();
      if (ec) fail_io(Stage::Send, fmt::format("cannot resolve {}", code_span(t_.host)), ec);
      endpoints = std::move(found);
    }
    // Armed only now, so the idle limit for connecting does not include the time the lookup took.
    arm(tcp);
    // The endpoints are tried in turn until one accepts, all within the one expiry set above.
    auto [ec, ep] = co_await tcp.async_connect(endpoints, tok);
    if (ec) fail_io(Stage::Send, fmt::format("cannot connect to {}", where()), ec);
    set_cloexec(tcp.socket().native_handle());
    error_code ignored;
    // This affects only latency, so a failure to set it does not end the request.
    tcp.socket().set_option(tcp::no_delay(true), ignored);
  }

  // Needs a connected stream. The peer must present a chain OpenSSL accepts and a certificate that
  // covers the host; otherwise the most specific reason known is thrown.
  asio::awaitable<void> handshake(beast::ssl_stream<beast::tcp_stream>& stream) {
    SSL* ssl = stream.native_handle();
    // The name goes out in the handshake for names only, as addresses are
    // not sent there.
    if (!t_.is_address) SSL_set_tlsext_host_name(ssl, t_.host.c_str());
    stream.set_verify_mode(ssl::verify_peer);
    // Shared because the callback lives in the stream while this coroutine reads the flag after
    // the handshake.
    auto mismatch = std::make_shared<bool>(false);
    stream.set_verify_callback(
        [check = ssl::host_name_verification(t_.host), mismatch](bool preverified, ssl::verify_context& ctx) mutable {
          const bool ok = check(preverified, ctx);
          // `check` also refuses when the chain itself was not accepted. Without the test of
          // `preverified`, an expired certificate would be told as one for the wrong host.
          if (preverified && !ok) *mismatch = true;
          return ok;
        });
    arm(beast::get_lowest_layer(stream));
    auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, tok);
    if (!ec) co_return;
    const std::string context = fmt::format("TLS handshake with {} failed", where());
    const long verify = SSL_get_verify_result(ssl);
    if (*mismatch) fail_over(Stage::Send, context, fmt::format("the certificate is not valid for {}", code_span(t_.host)));
    if (verify != X509_V_OK) {
      fail_over(Stage::Send, context, fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify)));
    }
    // What is left is not about the certificate: a broken connection, a protocol error or a
    // timeout.
    fail_io(Stage::Send, context, ec);
  }

  // `stream` carries the bytes and `tcp` is its lowest layer, where the expiry is set; for plain
  // http both are the same object.
  template <typename Stream>
  asio::awaitable<HttpResponse> run(Stream& stream, beast::tcp_stream& tcp, http::request<http::string_body>& req,
                                    bool head_only) {
    // Armed once for the whole write, so with an idle limit the complete request has to go out
    // within it.
    arm(tcp);
    auto [wec, written] = co_await http::async_write(stream, req, tok);
    if (wec) fail_io(Stage::Send, "cannot send the request", wec);

    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::string_body>> head;
    // Interim answers (1xx other than 101) come before the answer itself
    // and are passed over.
    do {
      // A parser takes one message only, so each interim answer needs a new one. The buffer stays
      // outside the loop, as it may already hold the start of the next answer.
      head.emplace();
      // The parser's limit has 32 bits; without the clamp a `max_head` of 2^32 would wrap to 0.
      head->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits_.max_head, UINT32_MAX)));
      head->body_limit(limits_.max_body);
      // An answer to HEAD may state a length but brings no body; the parser would otherwise wait
      // for bytes that never come.
      if (head_only) head->skip(true);
      arm(tcp);
      auto [hec, head_bytes] = co_await http::async_read_header(stream, buffer, *head, tok);
      // The body limit can already fail here, as the parser compares a stated Content-Length with
      // it when the head ends.
      if (hec == http::error::body_limit) too_large();
      if (hec == http::error::header_limit) {
        fail(Stage::Send, fmt::format("the answer's head is larger than {} bytes", limits_.max_head));
      }
      if (hec) fail_io(Stage::Send, "cannot read the answer", hec);
    } while (head->get().result_int() / 100 == 1 && head->get().result_int() != 101);
    auto& parser = *head;

    // The body is read piece by piece so that a caller can follow it.
    std::size_t reported = 0;
    const auto tell = [&] {
      if (!limits_.on_body) return;
      const std::size_t now = parser.get().body().size();
      const auto length = parser.content_length();
      // Passes on what was added since the last call: a body that grows to 1000 and then 1500
      // bytes is told as 1000 and 500. The length is empty for a chunked body or one that ends
      // with the connection.
      limits_.on_body(parser.get().result_int(), length ? std::optional<std::uint64_t>(*length) : std::nullopt,
                      now - reported);
      reported = now;
    };
    // Told once before the body is read, so a follower learns the status and length even when no
    // body comes.
    tell();
    while (!parser.is_done()) {
      // Armed for each piece, so a long body may outlast the idle limit as long as it keeps
      // arriving; the deadline still bounds the whole.
      arm(tcp);
      auto [bec, body_bytes] = co_await http::async_read_some(stream, buffer, parser, tok);
      // Only for a body with neither a length nor chunks. With either, a cut connection means
      // missing bytes and stays an error.
      if (bec == ssl::error::stream_truncated && parser.need_eof()) {
        // A body that ends with the connection: a server that closes
        // without TLS's closing message has still sent all of it.
        error_code eof_ec;
        parser.put_eof(eof_ec);
        bec = eof_ec;
      }
      if (bec == http::error::body_limit) too_large();
      if (bec) fail_io(Stage::Body, "cannot read the answer body", bec);
      // A read may consume only chunk framing and add nothing to the body; the caller is not told
      // then.
      if (parser.get().body().size() > reported) tell();
    }
    tcp.expires_never();

    auto message = parser.release();
    HttpResponse out;
    out.status = message.result_int();
    // Repeated fields stay separate entries; HttpResponse::header() returns the first of them.
    for (const auto& field : message.base()) {
      out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    out.body = std::move(message.body());
    co_return out;
  }

 private:
  [[noreturn]] void too_large() const {
    fail(Stage::Body, fmt::format("the answer's body is larger than {} bytes", limits_.max_body));
  }

  const Target& t_;
  const RequestLimits& limits_;
  NameResolver& resolver_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace

// Shared between the client and its running requests, so a client destroyed during a send leaves
// the TLS context and the resolver alive until that send ends.
struct HttpsClient::Impl {
  ssl::context tls{ssl::context::tls_client};
  std::shared_ptr<NameResolver> resolver;
};

HttpsClient::HttpsClient(std::shared_ptr<NameResolver> resolver) : impl_(std::make_shared<Impl>()) {
  // One thread is only the start: NameResolver adds more when names queue behind lookups that
  // block.
  impl_->resolver = resolver ? std::move(resolver) : std::make_shared<NameResolver>(1);
  error_code ec;
  impl_->tls.set_default_verify_paths(ec);
  // Fails the construction rather than letting each later handshake fail for want of roots.
  if (ec) throw Error(ec.message()).context("cannot load the trusted root certificates");
  impl_->tls.set_verify_mode(ssl::verify_peer);
}

HttpsClient::~HttpsClient() = default;

// Arguments are taken by value because the coroutine starts only when awaited, and the exchange
// refers to them until the end. A bad URL is therefore also thrown at the await, not at the call.
asio::awaitable<HttpResponse> HttpsClient::send(HttpRequest request, RequestLimits limits) {
  auto impl = impl_;  // kept for the whole request
  const Target target = parse_target(request.url, limits.plain_http);
  auto req = build_request(request, target);
  const bool head_only = request.method == "HEAD";
  Exchange exchange(target, limits, *impl->resolver);

  auto ex = co_await asio::this_coro::executor;
  if (!target.https) {
    beast::tcp_stream tcp(ex);
    co_await exchange.connect(tcp);
    HttpResponse response = co_await exchange.run(tcp, tcp, req, head_only);
    co_return response;
  }
  // The stream belongs to this call, so the connection closes when it returns and is not reused.
  beast::ssl_stream<beast::tcp_stream> stream(ex, impl->tls);
  co_await exchange.connect(beast::get_lowest_layer(stream));
  co_await exchange.handshake(stream);
  HttpResponse response = co_await exchange.run(stream, beast::get_lowest_layer(stream), req, head_only);
  co_return response;
}

// The first match wins, whatever its case. An absent header gives nullopt, a present but empty one
// an empty string.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (ascii::iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::string timed_out_text(std::chrono::milliseconds limit) {
  return fmt::format("timed out after {}", duration_text(limit));
}

bool is_loopback_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host == "127.0.0.1" || host == "::1" || ascii::iequals(host, "localhost");
}

// Throws the same HttpError that send() would for this URL and the same `plain_http`.
void check_url(std::string_view url, PlainHttp plain_http) { (void)parse_target(url, plain_http); }

}  // namespace bc::net
