// One proxy connection, read top to bottom: (TLS handshake,) then for each
// request: read the head, route it, check access, forward it to the target
// with bodies streamed both ways, answer, and, after a 101, relay the raw
// bytes until both sides close. The request pipeline below is a list of
// named steps in that order; the date of answers, the watch on a client
// that leaves, the body pump and the upgrade relay live in files of their
// own.
//
// Every handler of a connection runs on the connection's executor, which
// runs one at a time: a single-threaded connection context, or a strand of
// the connection's own on a shared one. The few moments where two tasks
// share a connection's streams (a request body pumped beside the response,
// the relay's two directions, the watch for a client that leaves) need no
// further care.
#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/status.hpp>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <chrono>

#include "body_pump.hpp"
#include "bramblecot/access/rules.hpp"
#include "bramblecot/net/lingering_close.hpp"
#include "bramblecot/proxy/forwarding.hpp"
#include "bramblecot/proxy/pages.hpp"
#include "bramblecot/util/ascii.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/log.hpp"
#include "bramblecot/util/spawn.hpp"
#include "bramblecot/util/time.hpp"
#include "client_watch.hpp"
#include "message.hpp"
#include "state.hpp"
#include "upgrade_relay.hpp"
#include "wire.hpp"

namespace bc::proxy::detail {
namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kHeadBuffer = 8192;
// Field storage a connection keeps from one request to the next; what a
// larger message needed is given back after its exchange.
constexpr std::size_t kKeptFieldStorage = 16384;

using RequestParser = MessageParser<true>;
using ResponseParser = MessageParser<false>;

// ---------------------------------------------------------------------------
// Small helpers

uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string_view decimal(char (&buf)[24], uint64_t n) {
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  return {buf, static_cast<std::size_t>(end - buf)};
}

// The fields that belong to one connection: the hop-by-hop names of
// kConnectionHeaders, turned once into the ids Beast gives them, so that
// the check of each field forwarded stays one look into a table.
bool hop_by_hop(http::field id) {
  static const auto table = [] {
    std::array<bool, static_cast<std::size_t>(http::field::xref) + 1> hop{};
    for (const auto& h : kConnectionHeaders) {
      const http::field f = http::string_to_field(h.name);
      // A name Beast did not know would mark every field it does not know.
      if (h.kind == ConnectionHeader::HopByHop && f != http::field::unknown) hop[static_cast<std::size_t>(f)] = true;
    }
    return hop;
  }();
  const auto i = static_cast<std::size_t>(id);
  return i < table.size() && table[i];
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

// Whether a request asks for a switch of protocols: an `upgrade` field,
// and the `upgrade` option in `connection`, which makes it one that the
// next hop is meant to act on. An `upgrade` field alone is not a request
// for a switch (it may have been left behind by a hop that does not
// know it), and the request goes on as an ordinary one.
bool asks_for_upgrade(const HeaderFields& fields) {
  return fields.contains(http::field::upgrade) &&
         any_list_element(fields, http::field::connection,
                          [](std::string_view option) { return ascii::iequals(option, "upgrade"); });
}

// ---------------------------------------------------------------------------
// The connection

// What a connection needs only while it serves a request (its read buffer,
// the storage of its messages and of the head it writes), lent to the
// thread it runs on while it waits for the next request. A connection
// kept alive then holds none of it, and one that is busy takes back what
// another one left instead of allocating anew. Past kLentStorage per
// thread the storage is freed. The answers of a turn of the event loop go
// out together (turn_writes.hpp), so their connections begin to wait
// together and are sent to together: the lent storage swings by about a
// turn's worth of connections, and a smaller store freed storage on every
// swing that the next one allocated again.
struct RequestStorage {
  beast::flat_buffer buffer;
  HeaderFields request;
  HeaderFields outgoing;
  HeaderFields response;
  HeaderFields answer;
  std::string head;
};
constexpr std::size_t kLentStorage = 32;
thread_local std::vector<RequestStorage> t_lent_storage;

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
  bool linger = false;     // the client may still be sending what was not read: a lingering close
  std::string head;        // the head being written, its storage reused
  // Where a plain connection waiting for a request reads its first bytes
  // (see serve): enough for a small request whole.
  std::array<char, 256> first_bytes;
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

  // Between requests: the storage goes to the thread (see RequestStorage).
  // Only when nothing of a next request is in the buffer.
  void lend_storage() {
    request.clear();
    response.clear();
    if (t_lent_storage.size() >= kLentStorage) {
      buffer = beast::flat_buffer();
      request.fields = HeaderFields();
      outgoing = HeaderFields();
      response.fields = HeaderFields();
      answer = HeaderFields();
      std::string().swap(head);
      return;
    }
    outgoing.clear();
    answer.clear();
    head.clear();
    t_lent_storage.push_back(RequestStorage{std::move(buffer), std::move(request.fields), std::move(outgoing),
                                            std::move(response.fields), std::move(answer), std::move(head)});
  }
  // When the next request comes: storage that some connection left, if
  // there is any.
  void borrow_storage() {
    if (t_lent_storage.empty()) return;
    RequestStorage& s = t_lent_storage.back();
    buffer = std::move(s.buffer);
    request.fields = std::move(s.request);
    outgoing = std::move(s.outgoing);
    response.fields = std::move(s.response);
    answer = std::move(s.answer);
    head = std::move(s.head);
    t_lent_storage.pop_back();
  }

  // Gives back what a large message made the storage grow to.
  void trim_storage() {
    request.fields.trim(kKeptFieldStorage);
    outgoing.trim(kKeptFieldStorage);
    response.fields.trim(kKeptFieldStorage);
    answer.trim(kKeptFieldStorage);
    if (head.capacity() > kHeadBuffer) std::string().swap(head);
    // A large head made the read buffer grow: back to its first size,
    // keeping any bytes of a next request.
    if (buffer.capacity() > kHeadBuffer && buffer.size() <= kHeadBuffer) {
      buffer.shrink_to_fit();
      buffer.reserve(kHeadBuffer);
    }
  }
};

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

// One exchange with the target, as the steps after the route lookup share
// it.
struct Exchange {
  explicit Exchange(const Route& r) : route(r) {}
  const Route& route;
  Derived d;
  bool upgrade = false;   // the client asks for a switch of protocols
  bool has_body = false;  // the request has a body still to be read
  std::optional<Recording> rec;
  std::shared_ptr<CaptureBody> request_capture;  // shared with the body's task
  std::unique_ptr<UpstreamConn> up;
  std::optional<ResponseParser> up_parser;
  std::shared_ptr<Pump> pump;  // the request body's task, when there is one
  std::string failure;         // why the target could not be reached
};

// ---------------------------------------------------------------------------
// Writing the proxy's own answers

// Sends a page or another answer of the proxy's own. The connection stays
// only when the request was read whole and the client keeps it; one whose
// request was not read whole ends in a lingering close (linger).
asio::awaitable<bool> send_answer(Connection& c, const RequestHead& req, bool keep_alive, bool request_read,
                                  const HttpAnswer& answer) {
  HeaderFields& fields = c.answer;
  fields.clear();
  for (const auto& [name, value] : answer.headers) fields.add(name, value);
  fields.set(http::field::date, "Date", http_date_now());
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
// The request pipeline, step by step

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

// Step 1: the values derived once, and the route's target worked out once
// for the route (see Connection::RouteTarget).
void derive(Connection& c, const RouteTablePtr& table, const Route& route, const std::string& host_key,
            Derived& d) {
  d.forwarded_host = route.public_host ? *route.public_host : host_key;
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
}

// Step 2: access rules. An answer when the request is refused.
std::optional<HttpAnswer> check_access(const Connection& c, const HeaderFields& headers, const Route& route,
                                       const Derived& d) {
  const auto rules = access::access_rules_of(route.options, route.public_);
  if (!rules.any()) return std::nullopt;
  access::AccessRequest request;
  request.address_headers = address_headers_of(headers);
  request.authorization = headers.find(http::field::authorization);
  request.cookie = headers.find(http::field::cookie);
  if (c.peer_address) request.peer = *c.peer_address;
  request.path_and_query = d.path_and_query;
  return access::answer_for(access::evaluate_access(rules, request));
}

// Steps 5-6: the outgoing request's fields.
void build_outgoing_request(const Connection& c, const RequestHead& req, const Route& route, const Derived& d,
                            bool upgrade, HeaderFields& out) {
  out.clear();
  copy_forward_headers(req.fields, out, upgrade);

  const std::string& host = route.options.preserve_host ? d.forwarded_host : d.target;
  if (is_valid_header_value(host)) out.set(http::field::host, "Host", host);
  if (!route.options.basic_auth.empty()) out.erase(http::field::authorization);
  if (is_valid_header_value(d.forwarded_host)) out.set(kXForwardedHost, d.forwarded_host);
  out.set(kXForwardedProto, d.proto);
  out.set(kXForwardedFor, forwarded_for(out.find(kXForwardedFor), c.peer_ip));

  for (const auto& rule : route.options.headers) {
    if (!is_valid_header_name(rule.name) || rule.names_framing()) continue;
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

// The framing of what is sent on, always the proxy's own: a length the
// body is known to have, else chunks.
void set_request_framing(const RequestParser& parser, HeaderFields& out) {
  out.erase(http::field::content_length);
  if (parser.chunked()) {
    out.set(http::field::transfer_encoding, "Transfer-Encoding", "chunked");
  } else if (auto len = parser.content_length()) {
    char digits[24];
    out.set(http::field::content_length, "Content-Length", decimal(digits, *len));
  }
}

// Step 7: capture start. Only for routes that record, with a recorder set.
// The exchange facts of step 5 are worked out here, when they are needed.
std::optional<Recording> start_capture(const Connection& c, const RequestHead& req, const Route& route,
                                       const Derived& d, const HeaderFields& out, bool has_body) {
  if (!route.options.inspect) return std::nullopt;
  auto recorder = c.state->recorder.get();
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
  if (auto h = out.find(http::field::host); h && ascii::is_visible_ascii(*h)) f.forwarded_host = std::string(*h);
  f.client_ip = access::client_ip_of(address_headers_of(headers), c.peer_address.value_or(access::IpAddress{}));
  if (auto country = headers.find(kCfIpCountry);
      country && !country->empty() && ascii::is_visible_ascii(*country) && *country != "XX") {
    std::string upper(*country);
    for (char& ch : upper) ch = ascii::upper(ch);
    f.country = std::move(upper);
  }
  f.request_headers = pack_header_fields(headers);
  f.endpoint = route.endpoint;
  f.public_ = route.public_;
  f.project = route.project;
  Recording rec{recorder, 0};
  rec.id = has_body ? recorder->open(std::move(f)) : recorder->open_without_body(std::move(f));
  return rec;
}

// How step 8 ended.
enum class Sent {
  answered,  // the target's response head is in c.response
  failed,    // the target could not be reached or did not answer (x.failure)
  broken,    // the client could not be written to; the connection ends
};

// Whether a request that failed on a reused connection before any byte of
// its answer may go again on a new one. The target may have taken it
// before the connection failed, so only a method that means the same when
// repeated does (GET, HEAD, PUT, DELETE, OPTIONS, TRACE), and only without
// a body, which is read from the client once and cannot be sent again.
bool may_send_again(http::verb method, bool has_body) {
  if (has_body) return false;
  switch (method) {
    case http::verb::get:
    case http::verb::head:
    case http::verb::put:
    case http::verb::delete_:
    case http::verb::options:
    case http::verb::trace:
      return true;
    default:
      return false;
  }
}

// Step 8: send the request and await the response head. A pooled
// connection that the target closed meanwhile is replaced once, for a
// request that may be sent twice (may_send_again). A client that leaves
// meanwhile ends it all. The request body, if any, is pumped to the target
// by a task of its own from the moment the head has gone.
asio::awaitable<Sent> send_with_retry(Connection& c, RequestParser& parser, Exchange& x) {
  const RequestHead& req = c.request;
  const Connection::RouteTarget& rt = c.route_target;
  if (!c.pool) c.pool = &c.state->client.pool_of(context_of(co_await asio::this_coro::executor));
  write_request_head(c.head, req.method_string(), x.d.path_and_query, c.outgoing);
  if (!x.has_body) arm_watch(c.watch, c.stream.socket(), nullptr);
  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    if (attempt == 0) {
      x.up = c.pool->take(rt.pool_key);
      reused = x.up != nullptr;
    }
    if (!x.up) {
      // A client that leaves stops the connecting too (a target that does
      // not answer its SYN would otherwise hold it for minutes).
      c.watch->connecting = c.watch->armed;
      try {
        x.up = co_await asio::co_spawn(
            c.stream.get_executor(), c.state->client.connect(x.route.target_host, x.route.port, x.route.target_tls),
            asio::bind_cancellation_slot(c.watch->stop_connecting.slot(), asio::use_awaitable));
      } catch (const Error& e) {
        x.failure = e.full();
      }
      c.watch->connecting = false;
      if (!x.up) co_return Sent::failed;
    }
    if (c.watch->gone) co_return Sent::failed;
    if (c.watch->armed) c.watch->target = &x.up->stream;
    error_code ec;
    if (!x.has_body) {
      ec = co_await write_all(x.up->stream, c.head);
    } else {
      if (auto expect = req.fields.find(http::field::expect); expect && ascii::iequals(*expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        if (error_code cec = co_await write_all(c.stream, kContinue)) {
          c.failure = cec.message();
          close_target(*x.up, TargetEnd::clean);
          co_return Sent::broken;
        }
      }
      // The head leaves with the body bytes already at hand, in one write.
      // Sent apart, they went as two segments, and a target that answered
      // a full listen queue with a SYN cookie reset the connection when
      // the second came before the first it had dropped. The pump keeps a
      // copy: the connection's head storage serves the answer meanwhile.
      x.pump = std::make_shared<Pump>(c.stream.get_executor());
      x.pump->head = c.head;
      x.pump->capture = x.request_capture;
      start_pump(c.watch, c.stream, c.buffer, parser, x.up->stream,
                 c.outgoing.contains(http::field::transfer_encoding), x.pump);
    }
    // Every byte read from the target for this request counts as its
    // answer begun, also a head cut short that the parser never saw: the
    // target may have run the request.
    std::size_t answered = x.up->buffer.size();
    if (!ec) {
      ec = co_await read_response_head(x.up->stream, x.up->buffer, x.up_parser, c.response,
                                       req.method == http::verb::head, &answered);
    }
    if (!ec) co_return Sent::answered;
    const bool retry = reused && may_send_again(req.method, x.has_body) && !c.watch->gone && answered == 0 &&
                       !is_refusal(ec);
    if (!retry) {
      x.failure = Error(is_refusal(ec) ? "invalid response: " + refusal_text(ec) : ec.message())
                      .context("cannot forward the request to " + x.d.target)
                      .full();
      co_return Sent::failed;
    }
    // Nothing of a body was read (there is none), so no task runs yet; the
    // watch must not stop a connection that is about to go.
    close_target(*x.up, TargetEnd::clean);
    c.watch->target = nullptr;
    x.up_parser.reset();
    x.up.reset();
  }
}

// How the target's part in an exchange ended.
enum class ExchangeEnd {
  answered,  // its answer is complete: the connection may serve another
  failed,    // it failed or broke off: the connection ends
  switched,  // it switched protocols: the connection carries the relay
};

// The one end of an exchange that went to the target: the request body's
// task is waited for, and the watch let go of. Then: why the client cannot
// be answered, if it cannot (see client_failure).
//
// A body the target has not taken whole once its answer is complete (it
// answered early) goes no further: its connection is closed, never pooled,
// and the rest the client sends is dropped within the bounds of
// drop_client_input (Pump::finish). Only a target that switched protocols
// takes the rest of the body first, as the new protocol follows it.
asio::awaitable<std::optional<std::string>> end_exchange(Connection& c, Exchange& x, ExchangeEnd how) {
  const bool body_left = x.pump && !x.pump->done;
  if (x.up && how == ExchangeEnd::failed) {
    close_target(*x.up, x.up_parser || x.pump ? TargetEnd::broken : TargetEnd::clean);
  } else if (x.up && how == ExchangeEnd::answered && body_left) {
    close_target(*x.up, TargetEnd::broken);
  }
  if (x.pump) {
    if (how == ExchangeEnd::switched) co_await x.pump->wait();
    else co_await x.pump->finish();
  }
  disarm_watch(*c.watch);
  co_return client_failure(*c.watch, x.pump.get());
}

// Step 9: upstream failure. The record keeps the error; the client gets a
// page, unless it is gone or broke its own request.
asio::awaitable<bool> answer_upstream_failure(Connection& c, RequestParser& parser, Exchange& x) {
  if (auto broken = co_await end_exchange(c, x, ExchangeEnd::failed)) {
    if (x.rec) x.rec->recorder->failed(x.rec->id, *broken, elapsed_ms(x.d.start));
    if (x.upgrade) log::debug(kLogTarget, "upgrade failed: Some({}) / None", *broken);
    else c.failure = *broken;
    co_return false;
  }
  if (x.rec) x.rec->recorder->failed(x.rec->id, x.failure, elapsed_ms(x.d.start));
  // The record is complete before the client has its answer.
  if (x.request_capture) x.request_capture->finish();
  // What the client sent of a body the target stopped taking was read and
  // dropped as far as the bounds go: within them the connection goes on;
  // past them the page says it ends, and it ends in a lingering close (see
  // send_answer), so that a client still sending the body gets the page.
  const HttpAnswer page = upstream_failure_page(x.route, x.d.forwarded_host, x.failure);
  co_return co_await send_answer(c, parser, page);
}

// The response's fields for the client (forwarded headers, rewritten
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
  if (!res.contains(http::field::date)) res.set(http::field::date, "Date", http_date_now());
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

// Whether a request body can still leave the client's connection in step
// for another request, as the answer's head goes out: the connection
// closes after an answer whose request body the client broke, or whose
// rest went unread past the bounds of drop_client_input, and the head
// must say so (RFC 9112, 9.6). A body still coming may meet those bounds
// once the answer ends before the target took it all, or it meets them
// already (the target stopped taking it, and its rest is being dropped);
// the head says the connection closes whenever the rest could not be
// dropped within them in bytes: a rest longer than what the bound leaves,
// or one of a length not known (chunks). The bound in time cannot be known
// ahead: a client that does not send a rest within it is let go after an
// answer that did not say so.
bool body_may_end_in_step(const Pump& pump, const RequestParser& parser, const beast::flat_buffer& buffer) {
  if (pump.done) return pump.result || !(pump.result.read_side || pump.result.rest_unread);
  if (parser.is_done()) return true;
  if (parser.chunked()) return false;
  const auto left = parser.content_length_remaining();
  if (!left) return false;
  // A drop to come counts what the buffer holds when it begins; until
  // then the pump reads no further than the body's end (its length being
  // known), so neither the buffer nor the rest of the body grows meanwhile.
  if (!pump.drop.under_way) return std::max<std::uint64_t>(*left, buffer.size()) <= kDropBytes;
  // One under way has counted what it took so far, and must still read
  // what the buffer does not hold of the body.
  const std::uint64_t unread = *left > buffer.size() ? *left - buffer.size() : 0;
  return unread <= kDropBytes - std::min(pump.drop.taken, kDropBytes);
}

// Step 11: any status but 101. The target's answer, body streamed, framed
// by the proxy (the length the target gave, else chunks, else the end of
// the connection for an HTTP/1.0 client). Its head is recorded with the
// first piece of its body (CaptureBody::hold_head). Returns whether the
// connection may serve another request.
asio::awaitable<bool> stream_answer(Connection& c, RequestParser& parser, Exchange& x, uint64_t head_ms) {
  const RequestHead& req = c.request;
  const ResponseHead& up_res = c.response;
  const unsigned status = up_res.status;
  HeaderFields& res = c.answer;
  build_client_response(c, up_res, x.route, x.d, res);
  const bool body = response_has_body(req, status) && !x.up_parser->is_done();
  bool keep = parser.keep_alive();
  bool chunked = false;
  if (body) {
    res.erase(http::field::content_length);
    if (auto len = x.up_parser->content_length()) {
      char digits[24];
      res.set(http::field::content_length, "Content-Length", decimal(digits, *len));
    } else if (req.version == 11) {
      res.set(http::field::transfer_encoding, "Transfer-Encoding", "chunked");
      chunked = true;
    } else {
      keep = false;  // HTTP/1.0: the body ends with the connection
    }
  }
  if (x.pump && !body_may_end_in_step(*x.pump, parser, c.buffer)) keep = false;
  if (req.version == 11 && !keep) res.set(http::field::connection, "Connection", "close");
  if (req.version == 10 && keep) res.set(http::field::connection, "Connection", "keep-alive");

  std::optional<CaptureBody> response_capture;
  if (x.rec) {
    response_capture.emplace(x.rec->recorder, x.rec->id, CaptureBody::Side::Response);
    response_capture->hold_head(static_cast<uint16_t>(status), head_ms, pack_header_fields(up_res.fields));
  }
  // The head goes out with the first part of the body, in one write.
  write_response_head(c.head, req.version == 10 ? 10 : 11, status, reason_for(up_res), res);
  const StreamResult streamed =
      co_await stream_body<false>(x.up->stream, x.up->buffer, *x.up_parser, c.stream, c.head, chunked,
                                  response_capture ? &*response_capture : nullptr, x.up->body_buffer);
  // A body that breaks off ends the target connection.
  const std::optional<std::string> broken =
      co_await end_exchange(c, x, streamed ? ExchangeEnd::answered : ExchangeEnd::failed);

  if (!streamed) {
    // A body that breaks off cannot become a page: the client's response
    // ends here, and so does its connection.
    if (broken) c.failure = *broken;
    else if (!streamed.read_side) c.failure = streamed.ec.message();
    c.stream.close();
    co_return false;
  }
  // A body the target stopped taking was still read to its end, within
  // the drop bounds (the client's connection goes on); one the client
  // broke, or whose rest was left unread past the bounds, ends it.
  if (x.pump && !x.pump->result) {
    if (x.pump->result.read_side || x.pump->result.rest_unread) keep = false;
    // The client may still be sending the rest: the answer must not be
    // lost to a reset when the connection closes.
    if (x.pump->result.rest_unread) c.linger = true;
    if (broken) c.failure = *broken;
  }
  if (x.request_capture) x.request_capture->finish();

  // The pool takes the connection back only when the target left nothing
  // on it (IdlePool::put).
  const bool exchange_ended_cleanly = x.up_parser->is_done() && x.up_parser->keep_alive() && !c.watch->gone &&
                                      (!x.pump || static_cast<bool>(x.pump->result));
  if (exchange_ended_cleanly) c.pool->put(std::move(x.up), keep_alive_of(up_res.fields));
  else close_target(*x.up, x.up_parser->is_done() && (!x.pump || x.pump->result) ? TargetEnd::clean : TargetEnd::broken);
  co_return keep && parser.is_done() && !c.watch->gone;
}

// Step 12: switching protocols. The 101 goes to the client with the
// target's headers, `connection` and `upgrade` kept, its head recorded at
// once; then the relay runs until both sides have closed.
asio::awaitable<bool> relay_upgrade(Connection& c, Exchange& x, uint64_t head_ms) {
  const RequestHead& req = c.request;
  const ResponseHead& up_res = c.response;
  if (x.rec) x.rec->recorder->response_head(x.rec->id, 101, head_ms, pack_header_fields(up_res.fields));
  std::optional<std::string> client_gone = co_await end_exchange(c, x, ExchangeEnd::switched);
  HeaderFields& res = c.answer;
  res.clear();
  copy_forward_headers(up_res.fields, res, true);
  if (!res.contains(http::field::date)) res.set(http::field::date, "Date", http_date_now());
  write_response_head(c.head, req.version == 10 ? 10 : 11, 101, reason_for(up_res), res);
  if (!x.upgrade) {
    // A switch the client did not ask for: passed on as it came, no relay;
    // neither connection can carry another request after it.
    if (error_code ec = co_await write_all(c.stream, c.head)) c.failure = ec.message();
    close_target(*x.up, TargetEnd::clean);
    co_return false;
  }
  std::string why;
  if (!client_gone && hung_up(c.stream.native_fd(), why)) client_gone = why;
  if (!client_gone) {
    if (error_code ec = co_await write_all(c.stream, c.head)) client_gone = ec.message();
  }
  if (client_gone) {
    log::debug(kLogTarget, "upgrade failed: Some({}) / None", *client_gone);
    close_target(*x.up, TargetEnd::clean);
    co_return false;
  }
  if (x.request_capture) x.request_capture->finish();
  co_await relay_upgraded_connection(c.stream, c.buffer, *x.up, x.rec ? x.rec->recorder.get() : nullptr,
                                     x.rec ? x.rec->id : 0);
  co_return false;
}

// The whole pipeline for one request, in the order of its steps. Returns
// whether the connection may serve another request.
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
  Exchange x(*found);

  // 1. Derived values.
  derive(c, table, x.route, *host_key, x.d);
  if (target.error) co_return co_await send_answer(c, parser, bad_request_page(*target.error));
  x.d.path_and_query = target.path_and_query;

  // 2. Access rules.
  if (auto refused = check_access(c, req.fields, x.route, x.d)) co_return co_await send_answer(c, parser, *refused);

  // 3. Upgrade intent.
  x.upgrade = asks_for_upgrade(req.fields);

  // 4. Target URL: the route's target must be able to stand in one.
  if (c.route_target.error) co_return co_await send_answer(c, parser, bad_request_page(*c.route_target.error));

  // 5-6. The outgoing request.
  build_outgoing_request(c, req, x.route, x.d, x.upgrade, c.outgoing);
  x.has_body = !parser.is_done();
  set_request_framing(parser, c.outgoing);

  // 7. Capture start. A request without a body is complete at once; one
  // with a body when the body has passed.
  x.rec = start_capture(c, req, x.route, x.d, c.outgoing, x.has_body);
  if (x.rec && x.has_body)
    x.request_capture = std::make_shared<CaptureBody>(x.rec->recorder, x.rec->id, CaptureBody::Side::Request);

  // 8. Send and await the response head.
  const Sent sent = co_await send_with_retry(c, parser, x);
  if (sent == Sent::broken) co_return false;

  // 9. Upstream failure.
  if (sent == Sent::failed) co_return co_await answer_upstream_failure(c, parser, x);

  // 10. Response head: its time is taken now; it is recorded by step 11 or
  // 12.
  const uint64_t head_ms = elapsed_ms(x.d.start);

  // 11. Any other status than 101.
  if (c.response.status != 101) co_return co_await stream_answer(c, parser, x, head_ms);

  // 12. Switching protocols.
  co_return co_await relay_upgrade(c, x, head_ms);
}

// ---------------------------------------------------------------------------
// Serving a connection

// Closes a connection whose client may still be sending what was not read
// (a request answered unread, the rest of a body past the drop bounds) in a
// lingering close: closing with unread bytes would reset the connection,
// and a client that does not read while it sends would lose the answer
// just written. Over TLS the close_notify goes first; what is still in
// the buffer goes with the connection.
asio::awaitable<void> linger(Connection& c) {
  co_await c.stream.shutdown_send();
  co_await lingering_close(c.stream.socket());
}

// Serves the connection's requests one after the other.
//
// Between two requests, when nothing of the next one is at hand (none was
// sent behind the last), its first bytes are read before read_head reads
// the rest of its head:
// - What the stream itself holds (a TLS record read ahead) is read at once
//   with read_now: a read that Asio completes at once still goes through
//   its event loop, which calls epoll_wait first.
// - While it waits, a connection kept alive holds no request storage: it
//   lends its storage to the thread (lend_storage, see RequestStorage) and
//   borrows storage again when the client sends (borrow_storage). A plain
//   socket is read into `first_bytes`, an array of the connection's own
//   that takes a small request whole; over TLS the socket is waited for
//   and OpenSSL is read again with read_now.
// All of it is written out in serve() rather than as a coroutine of its
// own, which would cost a coroutine frame per request.
asio::awaitable<void> serve(Connection& c) {
  for (;;) {
    // The next request's first bytes (see above).
    if (c.buffer.size() == 0) {
      error_code ec = asio::error::would_block;
      std::size_t n = 0;
      if (c.stream.holds_input()) {
        c.buffer.reserve(kHeadBuffer);
        n = c.stream.read_now(read_room(c.buffer), ec);
      }
      if (ec == asio::error::would_block) {
        c.lend_storage();
        if (tcp::socket* const socket = c.stream.plain_socket()) {
          std::tie(ec, n) = co_await socket->async_read_some(asio::buffer(c.first_bytes), kAwaitTuple);
          c.borrow_storage();
          c.buffer.reserve(kHeadBuffer);
          std::memcpy(c.buffer.prepare(n).data(), c.first_bytes.data(), n);
          // More may follow: read at once what is there, else the head's
          // read waits for it.
          if (!ec && n == c.first_bytes.size()) {
            c.buffer.commit(n);
            n = c.stream.read_now(read_room(c.buffer), ec);
          }
        } else {
          std::tie(ec) = co_await c.stream.socket().async_wait(tcp::socket::wait_read, kAwaitTuple);
          if (ec) {
            c.failure = ec.message();
            break;
          }
          c.borrow_storage();
          c.buffer.reserve(kHeadBuffer);
          n = c.stream.read_now(read_room(c.buffer), ec);
        }
      }
      c.buffer.commit(n);
      // Still nothing (the stream must wait for something else, or the
      // wake was not for data), or some bytes and then an error: the
      // head's read goes on as usual and meets it. Else the connection
      // ends here, as the head's read would have ended it.
      if (ec && ec != asio::error::would_block && ec != asio::error::try_again && c.buffer.size() == 0) {
        if (ec != asio::error::eof) c.failure = ec.message();
        break;
      }
    }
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
  stop_watch(*c.watch);
  if (!c.failure.empty()) log::debug(kLogTarget, "connection {}: {}", c.peer_text, c.failure);
  if (c.linger && c.stream.native_fd() >= 0) co_await linger(c);
  co_await c.stream.shutdown_send();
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
  co_await serve(c);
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
  co_await serve(c);
}

}  // namespace

void spawn_connection(std::shared_ptr<ProxyState::Impl> state, tcp::socket socket, const tcp::endpoint& peer,
                      std::shared_ptr<asio::ssl::context> tls) {
  auto ex = socket.get_executor();
  if (tls) {
    spawn(ex, serve_https_connection(std::move(state), std::move(socket), peer, std::move(tls)),
          "https connection");
  } else {
    spawn(ex, serve_http_connection(std::move(state), std::move(socket), peer), "http connection");
  }
}

}  // namespace bc::proxy::detail
