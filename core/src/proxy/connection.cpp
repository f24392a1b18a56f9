// One proxy connection, read top to bottom: (TLS handshake,) then for each
// request: read the head, route it, check access, forward it to the target
// with bodies streamed both ways, answer, and, after a 101, relay the raw
// bytes until both sides close. This is the one translation unit that
// instantiates Beast's HTTP code for the proxy.
//
// Every handler of a connection runs on the connection's executor, which
// runs one at a time: a single-threaded connection context, or a strand of
// the connection's own on a shared one. The few moments where two tasks
// share a connection's streams (a request body pumped beside the response,
// the relay's two directions, the watch for a client that leaves) need no
// further care.
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <chrono>
#include <ctime>

#include "bramblecot/access/rules.hpp"
#include "bramblecot/proxy/forwarding.hpp"
#include "bramblecot/proxy/pages.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/log.hpp"
#include "bramblecot/util/utf8.hpp"
#include "message.hpp"
#include "state.hpp"
#include "wire.hpp"

namespace bc::proxy::detail {
namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr auto tok = kAwaitTuple;
constexpr std::size_t kHeadBuffer = 8192;
// Bodies move through one buffer of this size per direction, whatever
// their length.
constexpr std::size_t kBodyChunk = 65536;
constexpr std::size_t kRelayBuffer = 8192;
// Field storage a connection keeps from one request to the next; what a
// larger message needed is given back after its exchange.
constexpr std::size_t kKeptFieldStorage = 16384;
// After refusing a request whose bytes it did not read, the connection
// reads and drops what the client still sends, for this long and this
// much at most, so that closing does not reset the answer away.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 1 << 20;

using RequestParser = MessageParser<true>;
using ResponseParser = MessageParser<false>;

// ---------------------------------------------------------------------------
// Small helpers

// The date of this second, formatted once per second and thread: the C
// library's conversion takes a process-wide lock, which busy threads would
// otherwise contend on for every answer.
std::string_view http_date() {
  thread_local std::time_t formatted_at = -1;
  thread_local char text[64];
  thread_local std::size_t length = 0;
  const std::time_t t = std::time(nullptr);
  if (t != formatted_at) {
    std::tm g{};
    gmtime_r(&t, &g);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &g);
    formatted_at = t;
  }
  return {text, length};
}

uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string_view decimal(char (&buf)[24], uint64_t n) {
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  return {buf, static_cast<std::size_t>(end - buf)};
}

// The fields that belong to one connection (is_hop_by_hop's list, by the
// ids Beast gives them).
bool hop_by_hop(http::field id) {
  switch (id) {
    case http::field::te:
    case http::field::trailer:
    case http::field::keep_alive:
    case http::field::proxy_connection:
    case http::field::transfer_encoding:
    case http::field::proxy_authenticate:
    case http::field::proxy_authorization:
      return true;
    default:
      return false;
  }
}

// Appends every field of `src` to `dst` in order, repeated values kept,
// except hop-by-hop fields and, unless the exchange switches protocols,
// `connection` and `upgrade`. Names keep the letter case they came in.
void copy_forward_headers(const HeaderFields& src, HeaderFields& dst, bool upgrade) {
  for (const auto& f : src) {
    if (hop_by_hop(f.id)) continue;
    if (!upgrade && (f.id == http::field::connection || f.id == http::field::upgrade)) continue;
    dst.add(f.id, src.name(f), src.value(f));
  }
}


// ---------------------------------------------------------------------------
// The connection

// Watches the client while an exchange waits for or streams the target's
// answer: a client that goes away (end of stream or reset) ends the
// exchange and its target connection at once, instead of when the target
// gives up. Bytes of a next request are left where they are; the exchange
// then watches no further.
//
// The wait on the client's socket begins only once an exchange has lasted
// kWatchDelay: starting one costs a system call (the reactor re-arms the
// socket's registration), which would be one more per request for the
// short exchanges that make up nearly all traffic. A client that leaves is
// noticed that much later at most.
constexpr auto kWatchDelay = std::chrono::milliseconds(10);

struct ClientWatch {
  bool waiting = false;  // a wait on the client's socket is outstanding
  bool armed = false;    // an exchange wants to hear of it
  bool gone = false;
  std::string why;
  AnyStream* target = nullptr;  // stopped when the client goes
  bool connecting = false;      // a connection to the target is being made
  asio::cancellation_signal stop_connecting;
  std::optional<asio::steady_timer> delay;  // until the wait begins
  bool delaying = false;
  Clock::time_point armed_at;  // when the exchange being watched armed it
};

// Whether the peer of `fd` has closed its side or reset the connection;
// `why` says which.
bool hung_up(int fd, std::string& why) {
  if (fd < 0) {
    why = "the connection was closed";
    return true;
  }
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  why = err ? os_error(err).full() : "the client closed the connection";
  return true;
}

struct Connection {
  std::shared_ptr<ProxyState::Impl> state;
  AnyStream stream;
  beast::flat_buffer buffer;
  std::string_view scheme;  // "http" or "https"
  tcp::endpoint peer;
  std::string peer_ip;     // the peer's address in standard form
  // The same, parsed once for the access rules and the records of every
  // request on the connection.
  std::optional<access::IpAddress> peer_address;
  std::string peer_text;   // address:port, for log lines
  std::string failure;     // why the connection ended, when it failed
  bool linger = false;     // the client may still be sending: drain before closing
  std::string head;        // the head being written, its storage reused
  IdlePool* pool = nullptr;  // idle target connections of this connection's context
  // Message storage, reused from one exchange to the next.
  RequestHead request;     // as the client sent it
  HeaderFields outgoing;   // the request's fields as sent on
  ResponseHead response;   // as the target sent it
  HeaderFields answer;     // the response's fields as sent to the client
  std::shared_ptr<ClientWatch> watch = std::make_shared<ClientWatch>();
  // The target of the route last served ("{target_host}:{port}") and why
  // it cannot stand in a URL, if it cannot: the same for every request to
  // that route, so worked out once for it. The table is held so that the
  // route it points into stays where it is.
  struct RouteTarget {
    RouteTablePtr table;
    const Route* route = nullptr;
    std::string text;
    std::optional<std::string> error;
    std::string pool_key;  // the key of its idle target connections
  } route_target;

  // Gives back what a large message made the storage grow to.
  void trim_storage() {
    request.fields.trim(kKeptFieldStorage);
    outgoing.trim(kKeptFieldStorage);
    response.fields.trim(kKeptFieldStorage);
    answer.trim(kKeptFieldStorage);
    if (head.capacity() > kHeadBuffer) std::string().swap(head);
  }
};

void on_client_readable(ClientWatch& w, int fd, error_code ec) {
  w.waiting = false;
  if (ec || !w.armed) return;
  if (hung_up(fd, w.why)) {
    w.gone = true;
    // Closed, not cancelled: a cancel reaches only the operation under way,
    // and between two (a write to the target done, its handler queued
    // behind this one) there is none, so the next read would wait for the
    // target's answer with nobody left to give it to.
    if (w.target) w.target->close();
    if (w.connecting) w.stop_connecting.emit(asio::cancellation_type::terminal);
  }
  // Otherwise the client sent more (a pipelined request, a TLS record): it
  // is still there, and this exchange does not look again.
}

void start_client_wait(const std::shared_ptr<ClientWatch>& watch, tcp::socket& socket) {
  ClientWatch& w = *watch;
  if (w.waiting || w.gone) return;
  w.waiting = true;
  socket.async_wait(tcp::socket::wait_read,
                    [watch, fd = socket.native_handle()](error_code ec) { on_client_readable(*watch, fd, ec); });
}

// Runs the watch's delay until `until`; then the wait begins if the exchange
// armed by then has lasted kWatchDelay, else the delay runs on until it has.
void delay_client_wait(const std::shared_ptr<ClientWatch>& watch, tcp::socket& socket, Clock::time_point until) {
  ClientWatch& w = *watch;
  if (!w.delay) w.delay.emplace(socket.get_executor());
  w.delaying = true;
  w.delay->expires_at(until);
  // The handler runs on the connection's executor; while the watch is
  // armed the connection and its socket are there.
  w.delay->async_wait([watch, &socket](error_code ec) {
    watch->delaying = false;
    if (ec || !watch->armed) return;
    const Clock::time_point due = watch->armed_at + kWatchDelay;
    if (Clock::now() < due) delay_client_wait(watch, socket, due);
    else start_client_wait(watch, socket);
  });
}

// From now until disarm_watch, a client that goes away stops `target` (when
// there is one yet).
void arm_watch(Connection& c, AnyStream* target) {
  ClientWatch& w = *c.watch;
  if (!w.armed) w.armed_at = Clock::now();
  w.armed = true;
  w.target = target;
  // A delay that an earlier exchange began still runs and is followed
  // (see delay_client_wait).
  if (w.waiting || w.gone || w.delaying) return;
  delay_client_wait(c.watch, c.stream.socket(), w.armed_at + kWatchDelay);
}

// The exchange no longer needs the watch. A delay still running is left
// to run out: cancelling it and beginning another for the next exchange
// would reset the system's timer for each request.
void disarm_watch(Connection& c) {
  c.watch->armed = false;
  c.watch->target = nullptr;
}

// The connection ends: nothing of its watch may outlive it.
void stop_watch(Connection& c) {
  disarm_watch(c);
  if (c.watch->delay) c.watch->delay->cancel();
}

// What one request derives once and later steps share.
struct Derived {
  std::string forwarded_host;
  std::string proto;
  std::string path_and_query;
  std::string target;  // "{target_host}:{port}"
  Clock::time_point start;
};

// The capture of one exchange; exists only while recording.
struct Recording {
  std::shared_ptr<ExchangeRecorder> recorder;
  uint64_t id = 0;
};

// ---------------------------------------------------------------------------
// Writing the proxy's own answers

// Sends a page or another answer of the proxy's own. The connection stays
// only when the request was read whole and the client keeps it.
asio::awaitable<bool> send_answer(Connection& c, const RequestHead& req, bool keep_alive, bool request_read,
                                  const HttpAnswer& answer) {
  HeaderFields& fields = c.answer;
  fields.clear();
  for (const auto& [name, value] : answer.headers) fields.add(name, value);
  fields.set(http::field::date, "Date", http_date());
  char digits[24];
  fields.set(http::field::content_length, "Content-Length", decimal(digits, answer.body.size()));
  const unsigned version = req.version == 10 ? 10 : 11;
  // An unread request body would be taken for the next request.
  const bool keep = keep_alive && request_read;
  if (!request_read) c.linger = true;
  if (version == 11 && !keep) fields.set(http::field::connection, "Connection", "close");
  if (version == 10 && keep) fields.set(http::field::connection, "Connection", "keep-alive");
  write_response_head(c.head, version, answer.status,
                      http::obsolete_reason(http::int_to_status(answer.status)), fields);
  WriteBuffers w;
  w.items[w.count++] = asio::buffer(c.head);
  // A HEAD request gets the length without the body.
  if (req.method != http::verb::head && !answer.body.empty()) w.items[w.count++] = asio::buffer(answer.body);
  if (error_code ec = co_await write_all(c.stream, w)) {
    c.failure = ec.message();
    co_return false;
  }
  co_return keep;
}

asio::awaitable<bool> send_answer(Connection& c, const RequestParser& parser, const HttpAnswer& answer) {
  co_return co_await send_answer(c, c.request, parser.keep_alive(), parser.is_done(), answer);
}

// The page for a request head that is refused.
HttpAnswer refusal_answer(const error_code& ec) {
  const unsigned status = refusal_status(ec);
  if (status == 400) return bad_request_page(refusal_text(ec));
  return refusal_page(static_cast<uint16_t>(status), refusal_text(ec));
}

// ---------------------------------------------------------------------------
// Streaming one body from a parser to a writer

struct StreamResult {
  error_code ec;
  bool read_side = false;  // the error came from the reading side
  explicit operator bool() const { return !ec; }
};

// Sends `head` (when not empty), then streams one body from `p` to `out`,
// in chunked framing when `chunked`. The head goes out together with
// whatever of the body is already buffered, so a small message leaves in
// one write. The capture (when recording) is finished as soon as the body
// has ended or failed. `keep_capacity`: the reading side's buffer stays
// large afterwards (pooled target connections); otherwise it is given back
// so idle keep-alive connections stay small.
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
      auto [ec, n] = co_await read_body_some(in, in_buffer, p, buf.data.get(), buf.size, !first, shrink.grew);
      if (ec) co_return StreamResult{ec, true};
      got = n;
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

// The request body runs from the client to the target in its own task, so
// that a target may answer (and stream its answer) before the upload ends.
struct Pump {
  explicit Pump(asio::any_io_executor ex) : wake(ex) {}
  BodyBuffer buffer;
  bool done = false;
  StreamResult result;
  asio::steady_timer wake;

  asio::awaitable<void> wait() {
    while (!done) {
      wake.expires_at(asio::steady_timer::time_point::max());
      co_await wake.async_wait(tok);
    }
  }
};

// Runs the request body's task on the connection's executor. When the body
// is through, the client is watched for the rest of the exchange; when
// reading it failed (the client left, or sent a body that breaks its
// framing), the target connection is stopped at once. (Kept out of the
// coroutines: GCC 12 mishandles temporaries with destructors, such as a
// lambda holding a shared_ptr, in a full-expression that also awaits.)
void start_pump(Connection& c, AnyStream& target, const std::shared_ptr<Pump>& pump,
                asio::awaitable<StreamResult> task) {
  asio::co_spawn(c.stream.get_executor(), std::move(task), [pump, &c, &target](std::exception_ptr e, StreamResult r) {
    if (e) r.ec = asio::error::operation_aborted;
    pump->result = r;
    pump->done = true;
    if (!r) {
      if (r.read_side) target.close();  // closed for the same reason as in on_client_readable
    } else {
      arm_watch(c, &target);
    }
    pump->wake.cancel();
  });
}

// Why the exchange must end without an answer: the client went away, or
// its request body broke off or broke its framing. nullopt when the client
// is still there to be answered.
std::optional<std::string> client_failure(const Connection& c, const Pump* pump) {
  if (pump && pump->done && !pump->result && pump->result.read_side) {
    const error_code& ec = pump->result.ec;
    if (ec == http::error::partial_message) return "the client closed the connection before the request body ended";
    if (is_refusal(ec)) return "invalid request body: " + refusal_text(ec);
    return "request body: " + ec.message();
  }
  if (c.watch->gone) return c.watch->why;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// The relay of a switched-protocol connection

asio::awaitable<void> copy_one_way(AnyStream& from, beast::flat_buffer& leftover, AnyStream& to, bool& failed) {
  if (leftover.size() != 0) {
    auto [ec, n] = co_await asio::async_write(to, leftover.data(), tok);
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
    if (failed) co_return;
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), tok);
    if (n != 0) {
      auto [wec, wn] = co_await asio::async_write(to, asio::buffer(buf.data(), n), tok);
      if (wec) ec = wec;
    }
    if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
      to.shutdown_send();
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

// Copies bytes both ways until both directions ended, or the first error.
// Bytes either side sent past its head are passed on first. The record is
// complete once the relay starts: it is marked upgraded and not changed
// after.
asio::awaitable<void> relay_upgraded_connection(AnyStream& client, beast::flat_buffer& client_buffer,
                                                UpstreamConn& target, const Recording* rec) {
  if (rec) rec->recorder->upgraded(rec->id);
  bool failed = false;
  co_await (copy_one_way(client, client_buffer, target.stream, failed) &&
            copy_one_way(target.stream, target.buffer, client, failed));
  client.close();
  target.stream.close();
}

// ---------------------------------------------------------------------------
// The request pipeline, in order

// Names looked up on every request (see FieldName).
const FieldName kCfConnectingIp("cf-connecting-ip");
const FieldName kCfIpCountry("cf-ipcountry");
const FieldName kXForwardedFor("x-forwarded-for");
const FieldName kXForwardedHost("x-forwarded-host");
const FieldName kXForwardedProto("x-forwarded-proto");
const FieldName kXRealIp("x-real-ip");

// The headers that may name the visitor instead of the peer.
access::AddressHeaders address_headers_of(const HeaderFields& headers) {
  access::AddressHeaders address;
  address.cf_connecting_ip = headers.find(kCfConnectingIp);
  address.x_forwarded_for = headers.find(kXForwardedFor);
  address.x_real_ip = headers.find(kXRealIp);
  return address;
}

// Step: access rules. An answer when the request is refused.
std::optional<HttpAnswer> check_access(const Connection& c, const HeaderFields& headers, const Route& route,
                                       const Derived& d) {
  const auto rules = access::access_rules_of(route.access, route.public_);
  if (!rules.any()) return std::nullopt;
  access::AccessRequest request;
  request.address_headers = address_headers_of(headers);
  request.authorization = headers.find(http::field::authorization);
  request.cookie = headers.find(http::field::cookie);
  if (c.peer_address) request.peer = *c.peer_address;
  request.path_and_query = d.path_and_query;
  return access::answer_for(access::evaluate_access(rules, request));
}

// Step: the outgoing request's fields.
void build_outgoing_request(const Connection& c, const RequestHead& req, const Route& route, const Derived& d,
                            bool upgrade, HeaderFields& out) {
  out.clear();
  copy_forward_headers(req.fields, out, upgrade);

  const std::string& host = route.options.preserve_host ? d.forwarded_host : d.target;
  if (is_valid_header_value(host)) out.set(http::field::host, "Host", host);
  if (!route.access.basic_auth.empty()) out.erase(http::field::authorization);
  if (is_valid_header_value(d.forwarded_host)) out.set(kXForwardedHost, d.forwarded_host);
  out.set(kXForwardedProto, d.proto);
  out.set(kXForwardedFor, forwarded_for(out.find(kXForwardedFor), c.peer_ip));

  for (const auto& rule : route.options.headers) {
    if (!is_valid_header_name(rule.name)) continue;
    if (rule.mode == HeaderMode::Remove) {
      out.erase(rule.name);
      continue;
    }
    const std::string value = replace_placeholders(rule.value, d.forwarded_host, d.target);
    if (!is_valid_header_value(value)) continue;
    if (rule.mode == HeaderMode::Set) out.set(rule.name, value);
    else out.add(rule.name, value);
  }
}

// Step: the framing of what is sent on, always the proxy's own: a length
// the body is known to have, else chunks.
void set_request_framing(const RequestParser& parser, HeaderFields& out) {
  out.erase(http::field::content_length);
  if (parser.chunked()) {
    out.set(http::field::transfer_encoding, "Transfer-Encoding", "chunked");
  } else if (auto len = parser.content_length()) {
    char digits[24];
    out.set(http::field::content_length, "Content-Length", decimal(digits, *len));
  }
}

// Step: capture start. Only for routes that record, with a recorder set.
std::optional<Recording> start_capture(const Connection& c, const RequestHead& req, const Route& route,
                                       const Derived& d, const HeaderFields& out, bool has_body) {
  if (!route.options.inspect) return std::nullopt;
  auto recorder = c.state->recorder.load();
  if (!recorder) return std::nullopt;
  const HeaderFields& headers = req.fields;
  ExchangeFacts f;
  f.scheme = d.proto;
  f.host = d.forwarded_host;
  f.method = std::string(req.method_string());
  f.path = d.path_and_query;
  f.target_host = route.target_host;
  f.target_port = route.port;
  f.target_tls = route.target_tls;
  if (auto h = out.find(http::field::host); h && is_visible_ascii(*h)) f.forwarded_host = std::string(*h);
  f.client_ip = access::client_ip_of(address_headers_of(headers), c.peer_address.value_or(access::IpAddress{}));
  if (auto country = headers.find(kCfIpCountry);
      country && !country->empty() && is_visible_ascii(*country) && *country != "XX") {
    std::string upper(*country);
    for (char& ch : upper) {
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
    }
    f.country = upper;
  }
  f.request_headers = collect_header_pairs(headers);
  f.endpoint = route.endpoint;
  f.public_ = route.public_;
  f.project = route.project;
  Recording rec{recorder, 0};
  rec.id = has_body ? recorder->open(std::move(f)) : recorder->open_without_body(std::move(f));
  return rec;
}

// Step: the response's fields for the client (forwarded headers, rewritten
// location, date).
void build_client_response(const Connection& c, const ResponseHead& up, const Route& route, const Derived& d,
                           HeaderFields& res) {
  res.clear();
  copy_forward_headers(up.fields, res, false);
  if (auto loc = up.fields.find(http::field::location)) {
    const ProxyStatus status = c.state->read_status();
    if (auto rewritten = rewrite_location(*loc, route, d.proto, d.forwarded_host, status);
        rewritten && is_valid_header_value(*rewritten)) {
      res.set(http::field::location, "Location", *rewritten);
    }
  }
  if (!res.contains(http::field::date)) res.set(http::field::date, "Date", http_date());
}

// The reason phrase sent for a status: the standard one, else the target's.
std::string_view reason_for(const ResponseHead& up) {
  const auto status = http::int_to_status(up.status);
  if (status == http::status::unknown) return up.reason();
  return http::obsolete_reason(status);
}

// Whether a response to this request with this status carries a body.
bool response_has_body(const RequestHead& req, unsigned status) {
  if (req.method == http::verb::head) return false;
  return !(status / 100 == 1 || status == 204 || status == 304);
}

std::string failure_text(const Error& e) { return e.full(); }

// The whole pipeline for one request. Returns whether the connection may
// serve another request.
asio::awaitable<bool> handle_proxy_request(Connection& c, RequestParser& parser) {
  const RequestHead& req = c.request;
  const RequestTarget target = parse_request_target(req.target());

  // Route lookup.
  const RouteTablePtr table = c.state->routes();
  const auto host_key = host_key_of(req.fields.find(http::field::host), target.authority);
  const Route* found = (table && host_key) ? table->lookup(*host_key) : nullptr;
  if (!found) {
    static const RouteTable::ExactMap kNoRoutes;
    const HttpAnswer page = unknown_domain_page(host_key, c.state->read_status(), table ? table->exact : kNoRoutes);
    co_return co_await send_answer(c, parser, page);
  }
  const Route& route = *found;

  // 1. Derived values.
  Derived d;
  d.forwarded_host = route.public_host ? *route.public_host : *host_key;
  d.proto = route.public_ ? "https" : std::string(c.scheme);
  Connection::RouteTarget& rt = c.route_target;
  if (rt.table != table || rt.route != &route) {
    rt.table = table;
    rt.route = &route;
    rt.text = target_text(route);
    rt.error = target_url_error(rt.text);
    UpstreamClient::write_key(rt.pool_key, route.target_host, route.port, route.target_tls);
  }
  d.target = rt.text;
  d.start = Clock::now();
  if (target.error) co_return co_await send_answer(c, parser, bad_request_page(*target.error));
  d.path_and_query = target.path_and_query;

  // 2. Access rules.
  if (auto refused = check_access(c, req.fields, route, d)) co_return co_await send_answer(c, parser, *refused);

  // 3. Upgrade intent.
  const bool upgrade = req.fields.contains(http::field::upgrade);

  // 4. Target URL: the route's target must be able to stand in one.
  if (rt.error) co_return co_await send_answer(c, parser, bad_request_page(*rt.error));

  // 5-6. The outgoing request.
  HeaderFields& out = c.outgoing;
  build_outgoing_request(c, req, route, d, upgrade, out);
  const bool has_body = !parser.is_done();
  set_request_framing(parser, out);

  // 7. Capture start. A request without a body is complete at once; one
  // with a body when the body has passed.
  std::optional<Recording> rec = start_capture(c, req, route, d, out, has_body);
  std::optional<CaptureBody> request_capture;
  if (rec && has_body) request_capture.emplace(rec->recorder, rec->id, CaptureBody::Side::Request);

  // 8. Send and await the response head. A pooled connection that the
  // target closed meanwhile is replaced once, when nothing of the request
  // body has been read yet. A client that leaves meanwhile ends it all.
  if (!c.pool) c.pool = &c.state->client.pool_of(context_of(co_await asio::this_coro::executor));
  write_request_head(c.head, req.method_string(), d.path_and_query, out);
  if (!has_body) arm_watch(c, nullptr);
  std::unique_ptr<UpstreamConn> up;
  std::optional<ResponseParser> up_parser;
  std::shared_ptr<Pump> pump;
  std::string failure;
  bool answered = false;
  for (int attempt = 0; attempt < 2 && !answered; ++attempt) {
    bool reused = false;
    if (attempt == 0) {
      up = c.pool->take(rt.pool_key);
      reused = up != nullptr;
    }
    if (!up) {
      // A client that leaves stops the connecting too (a target that does
      // not answer its SYN would otherwise hold it for minutes).
      c.watch->connecting = c.watch->armed;
      try {
        up = co_await asio::co_spawn(
            c.stream.get_executor(), c.state->client.connect(route.target_host, route.port, route.target_tls),
            asio::bind_cancellation_slot(c.watch->stop_connecting.slot(), asio::use_awaitable));
      } catch (const Error& e) {
        failure = failure_text(e);
      }
      c.watch->connecting = false;
      if (!up) break;
    }
    if (c.watch->gone) break;
    if (c.watch->armed) c.watch->target = &up->stream;
    error_code ec = co_await write_all(up->stream, c.head);
    if (!ec && has_body) {
      if (auto expect = req.fields.find(http::field::expect); expect && beast::iequals(*expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (error_code cec = co_await write_all(c.stream, kContinue)) {
          c.failure = cec.message();
          up->stream.close();
          co_return false;
        }
      }
      pump = std::make_shared<Pump>(c.stream.get_executor());
      start_pump(c, up->stream, pump,
                 stream_body<true>(c.stream, c.buffer, parser, up->stream, {}, out.contains(http::field::transfer_encoding),
                                   request_capture ? &*request_capture : nullptr, pump->buffer, false));
    }
    if (!ec) ec = co_await read_response_head(up->stream, up->buffer, up_parser, c.response, req.method == http::verb::head);
    if (!ec) {
      answered = true;
      break;
    }
    const bool retry = reused && !has_body && !c.watch->gone && !(up_parser && up_parser->got_some()) &&
                       !is_refusal(ec);
    up->stream.close();
    if (pump) co_await pump->wait();
    // The watch must not stop a connection that is about to go.
    c.watch->target = nullptr;
    if (!retry) {
      failure = Error(is_refusal(ec) ? "invalid response: " + refusal_text(ec) : ec.message())
                    .context("cannot forward the request to " + d.target)
                    .full();
      break;
    }
    up_parser.reset();
    up.reset();
  }

  // 9. Upstream failure: the record keeps the error; the client gets a page,
  // unless it is gone or broke its own request.
  if (!answered) {
    if (up) up->stream.close();
    if (pump) co_await pump->wait();
    disarm_watch(c);
    if (auto broken = client_failure(c, pump.get())) {
      if (rec) rec->recorder->failed(rec->id, *broken, elapsed_ms(d.start));
      if (upgrade) log::debug(kLogTarget, "upgrade failed: Some({}) / None", *broken);
      else c.failure = *broken;
      co_return false;
    }
    if (rec) rec->recorder->failed(rec->id, failure, elapsed_ms(d.start));
    // The record is complete before the client has its answer.
    if (request_capture) request_capture->finish();
    const HttpAnswer page = upstream_failure_page(route, d.forwarded_host, failure);
    co_return co_await send_answer(c, parser, page);
  }

  const ResponseHead& up_res = c.response;
  const unsigned status = up_res.status;

  // 10. Response head recorded: at once for a switch of protocols, else
  // with the first piece of its body (CaptureBody::hold_head).
  const uint64_t head_ms = elapsed_ms(d.start);

  // 12. Switching protocols: the 101 goes to the client with the target's
  // headers, `connection` and `upgrade` kept.
  if (status == 101) {
    if (rec) rec->recorder->response_head(rec->id, 101, head_ms, collect_header_pairs(up_res.fields));
    if (pump) co_await pump->wait();
    disarm_watch(c);
    HeaderFields& res = c.answer;
    res.clear();
    copy_forward_headers(up_res.fields, res, true);
    if (!res.contains(http::field::date)) res.set(http::field::date, "Date", http_date());
    write_response_head(c.head, req.version == 10 ? 10 : 11, 101, reason_for(up_res), res);
    if (!upgrade) {
      // A switch the client did not ask for: passed on as it came, no relay;
      // neither connection can carry another request after it.
      if (error_code ec = co_await write_all(c.stream, c.head)) c.failure = ec.message();
      up->stream.close();
      co_return false;
    }
    std::optional<std::string> client_gone = client_failure(c, pump.get());
    std::string why;
    if (!client_gone && hung_up(c.stream.native_fd(), why)) client_gone = why;
    if (!client_gone) {
      if (error_code ec = co_await write_all(c.stream, c.head)) client_gone = ec.message();
    }
    if (client_gone) {
      log::debug(kLogTarget, "upgrade failed: Some({}) / None", *client_gone);
      up->stream.close();
      co_return false;
    }
    if (request_capture) request_capture->finish();
    co_await relay_upgraded_connection(c.stream, c.buffer, *up, rec ? &*rec : nullptr);
    co_return false;
  }

  // 11. Any other status: the target's answer, body streamed, framed by the
  // proxy (the length the target gave, else chunks, else the end of the
  // connection for an HTTP/1.0 client).
  HeaderFields& res = c.answer;
  build_client_response(c, up_res, route, d, res);
  const bool body = response_has_body(req, status) && !up_parser->is_done();
  bool keep = parser.keep_alive();
  bool chunked = false;
  if (body) {
    res.erase(http::field::content_length);
    if (auto len = up_parser->content_length()) {
      char digits[24];
      res.set(http::field::content_length, "Content-Length", decimal(digits, *len));
    } else if (req.version == 11) {
      res.set(http::field::transfer_encoding, "Transfer-Encoding", "chunked");
      chunked = true;
    } else {
      keep = false;  // HTTP/1.0: the body ends with the connection
    }
  }
  if (req.version == 11 && !keep) res.set(http::field::connection, "Connection", "close");
  if (req.version == 10 && keep) res.set(http::field::connection, "Connection", "keep-alive");

  std::optional<CaptureBody> response_capture;
  if (rec) {
    response_capture.emplace(rec->recorder, rec->id, CaptureBody::Side::Response);
    response_capture->hold_head(static_cast<uint16_t>(status), head_ms, collect_header_pairs(up_res.fields));
  }
  // The head goes out with the first part of the body, in one write.
  write_response_head(c.head, req.version == 10 ? 10 : 11, status, reason_for(up_res), res);
  const StreamResult streamed = co_await stream_body<false>(up->stream, up->buffer, *up_parser, c.stream, c.head,
                                                            chunked, response_capture ? &*response_capture : nullptr,
                                                            up->body_buffer, true);

  if (!streamed) {
    // A body that breaks off cannot become a page: the client's response
    // ends here, and so does its connection.
    up->stream.close();
    if (pump) co_await pump->wait();
    disarm_watch(c);
    if (auto broken = client_failure(c, pump.get())) c.failure = *broken;
    else if (!streamed.read_side) c.failure = streamed.ec.message();
    c.stream.close();
    co_return false;
  }

  if (pump) {
    co_await pump->wait();
    if (!pump->result) {
      keep = false;
      if (auto broken = client_failure(c, pump.get())) c.failure = *broken;
    }
  }
  disarm_watch(c);
  if (request_capture) request_capture->finish();

  const bool upstream_reusable = up_parser->is_done() && up_parser->keep_alive() && !c.watch->gone &&
                                 (!pump || static_cast<bool>(pump->result)) && up->buffer.size() == 0;
  if (upstream_reusable) c.pool->put(std::move(up));
  else up->stream.close();
  co_return keep && parser.is_done() && !c.watch->gone;
}

// ---------------------------------------------------------------------------
// Serving a connection

// Reads and drops what the client still sends, for a moment, before the
// connection closes: closing with unread bytes would reset the connection
// and could take the answer just written with it.
asio::awaitable<void> linger(Connection& c) {
  c.stream.shutdown_send();
  asio::steady_timer timer(c.stream.get_executor());
  timer.expires_after(kLingerTime);
  auto drain = [](Connection& conn) -> asio::awaitable<void> {
    std::size_t total = 0;
    while (total < kLingerBytes) {
      conn.buffer.clear();
      auto [ec, n] = co_await read_into(conn.stream, conn.buffer);
      if (ec) co_return;
      total += n;
    }
  };
  co_await (drain(c) || timer.async_wait(tok));
}

asio::awaitable<void> serve(Connection c) {
  c.buffer.reserve(kHeadBuffer);
  for (;;) {
    RequestParser parser(c.request);
    if (error_code ec = co_await read_head(c.stream, c.buffer, parser)) {
      if (ec == http::error::end_of_stream) break;
      if (!is_refusal(ec)) {
        c.failure = ec.message();
        break;
      }
      c.failure = refusal_text(ec);
      // Only HTTP/1.x is served: the HTTP/2 preface ends the connection.
      // Any other head that is refused is answered, and the connection ends.
      if (ec != make_error_code(MessageError::http2_preface)) {
        co_await send_answer(c, c.request, false, false, refusal_answer(ec));
      }
      break;
    }
    const bool keep = co_await handle_proxy_request(c, parser);
    c.trim_storage();
    if (!keep) break;
  }
  stop_watch(c);
  if (!c.failure.empty()) log::debug(kLogTarget, "connection {}: {}", c.peer_text, c.failure);
  if (c.linger && c.stream.native_fd() >= 0) co_await linger(c);
  c.stream.shutdown_send();
  c.stream.close();
}

asio::awaitable<void> serve_http_connection(std::shared_ptr<ProxyState::Impl> state, tcp::socket socket,
                                            tcp::endpoint peer) {
  Connection c;
  c.state = std::move(state);
  c.scheme = "http";
  c.peer = peer;
  c.peer_ip = peer.address().to_string();
  c.peer_address = access::parse_ip_address(c.peer_ip);
  c.peer_text = fmt::format("{}:{}", c.peer_ip, peer.port());
  c.stream = AnyStream::tcp(std::move(socket));
  co_await serve(std::move(c));
}

asio::awaitable<void> serve_https_connection(std::shared_ptr<ProxyState::Impl> state, tcp::socket socket,
                                             tcp::endpoint peer, std::shared_ptr<asio::ssl::context> tls) {
  const std::string peer_ip = peer.address().to_string();
  const std::string peer_text = fmt::format("{}:{}", peer_ip, peer.port());
  auto [ec, stream] = co_await AnyStream::tls_accept(std::move(socket), *tls);
  if (ec) {
    log::debug(kLogTarget, "tls handshake from {}: {}", peer_text, ec.message());
    co_return;
  }
  Connection c;
  c.state = std::move(state);
  c.scheme = "https";
  c.peer = peer;
  c.peer_ip = peer_ip;
  c.peer_address = access::parse_ip_address(peer_ip);
  c.peer_text = peer_text;
  c.stream = std::move(stream);
  co_await serve(std::move(c));
}

}  // namespace

void spawn_connection(std::shared_ptr<ProxyState::Impl> state, tcp::socket socket,
                      std::shared_ptr<asio::ssl::context> tls) {
  error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  if (ec) return;  // already gone
  auto ex = socket.get_executor();
  if (tls) {
    asio::co_spawn(ex, serve_https_connection(std::move(state), std::move(socket), peer, std::move(tls)),
                   asio::detached);
  } else {
    asio::co_spawn(ex, serve_http_connection(std::move(state), std::move(socket), peer), asio::detached);
  }
}

}  // namespace bc::proxy::detail
