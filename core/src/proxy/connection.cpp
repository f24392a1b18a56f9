// One proxy connection, read top to bottom: (TLS handshake,) then for each
// request: read the head, route it, check access, forward it to the target
// with bodies streamed both ways, answer, and, after a 101, relay the raw
// bytes until both sides close. This is the one translation unit that
// instantiates Beast's HTTP code.
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <charconv>
#include <chrono>
#include <ctime>

#include "bramblecot/access/rules.hpp"
#include "bramblecot/proxy/forwarding.hpp"
#include "bramblecot/proxy/pages.hpp"
#include "bramblecot/util/log.hpp"
#include "bramblecot/util/utf8.hpp"
#include "field_alloc.hpp"
#include "state.hpp"

namespace bc::proxy::detail {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr auto tok = asio::as_tuple(asio::use_awaitable);
// A request or response head may grow to this size; past it the head is
// refused.
constexpr std::size_t kHeadLimit = 417792;
constexpr std::size_t kHeadBuffer = 8192;
// Bodies move through one buffer of this size per direction, whatever
// their length.
constexpr std::size_t kBodyChunk = 65536;
constexpr std::size_t kRelayBuffer = 8192;

// Header fields of the forwarding path come from the field cache.
using Fields = http::basic_fields<FieldAlloc<char>>;
using RequestParser = http::request_parser<http::buffer_body, FieldAlloc<char>>;
using ResponseParser = http::response_parser<http::buffer_body, FieldAlloc<char>>;
using InRequest = http::request<http::buffer_body, Fields>;
using InResponse = http::response<http::buffer_body, Fields>;
using OutRequest = InRequest;
using OutResponse = InResponse;
template <bool isRequest>
using Parser = http::parser<isRequest, http::buffer_body, FieldAlloc<char>>;

// ---------------------------------------------------------------------------
// Small helpers

bool iequals(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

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

std::optional<std::string_view> first_value(const Fields& fields, std::string_view name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::optional<std::string_view> first_value(const Fields& fields, http::field name) {
  auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Appends every field of `src` to `dst` in order, repeated values kept,
// except hop-by-hop fields and, unless the exchange switches protocols,
// `connection` and `upgrade`. Names keep the letter case they came in.
void copy_forward_headers(const Fields& src, Fields& dst, bool upgrade) {
  for (const auto& f : src) {
    const std::string_view name(f.name_string().data(), f.name_string().size());
    if (is_hop_by_hop(name)) continue;
    if (!upgrade && (f.name() == http::field::connection || f.name() == http::field::upgrade)) continue;
    dst.insert(f.name(), name, f.value());
  }
}

// (name, value) pairs, one per value, values as UTF-8 with invalid bytes
// replaced; what the inspector records.
HeaderList collect_header_pairs(const Fields& fields) {
  HeaderList out;
  for (const auto& f : fields) {
    out.emplace_back(std::string(f.name_string()), utf8::lossy(std::string_view(f.value().data(), f.value().size())));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Heads on the wire. The forwarding path writes its heads itself, into one
// buffer: a head then leaves in one piece, and the per-field buffer
// sequences of a general serializer cost more than the copy.

void append_fields(std::string& out, const Fields& fields) {
  for (const auto& f : fields) {
    out.append(f.name_string().data(), f.name_string().size());
    out.append(": ", 2);
    out.append(f.value().data(), f.value().size());
    out.append("\r\n", 2);
  }
  out.append("\r\n", 2);
}

void write_head(std::string& out, const OutRequest& m) {
  out.clear();
  out.append(m.method_string().data(), m.method_string().size());
  out += ' ';
  out.append(m.target().data(), m.target().size());
  out.append(m.version() == 10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
  append_fields(out, m.base());
}

void write_head(std::string& out, const OutResponse& m) {
  out.clear();
  out.append(m.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  char code[4];
  const unsigned status = m.result_int();
  code[0] = static_cast<char>('0' + status / 100 % 10);
  code[1] = static_cast<char>('0' + status / 10 % 10);
  code[2] = static_cast<char>('0' + status % 10);
  code[3] = ' ';
  out.append(code, 4);
  const auto reason = m.reason();
  out.append(reason.data(), reason.size());
  out.append("\r\n", 2);
  append_fields(out, m.base());
}

// Plain sockets are read and written directly on the forwarding path: the
// stream's type-erased handlers would cost an allocation and two indirect
// calls per operation.

// Writes every byte of `buffers`, in as few system calls as the stream
// takes them.
asio::awaitable<error_code> write_all(AnyStream& stream, WriteBuffers buffers) {
  asio::ip::tcp::socket* const socket = stream.plain_socket();
  while (buffers.count != 0) {
    error_code ec;
    std::size_t n = 0;
    if (socket) {
      std::tie(ec, n) = co_await socket->async_write_some(buffers, tok);
    } else {
      std::tie(ec, n) = co_await stream.async_write_some(buffers, tok);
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

asio::awaitable<error_code> write_all(AnyStream& stream, std::string_view bytes) {
  WriteBuffers buffers;
  if (!bytes.empty()) buffers.items[buffers.count++] = asio::buffer(bytes);
  co_return co_await write_all(stream, buffers);
}

// One read into `buffer`, sized as Beast's readers size theirs.
asio::awaitable<std::pair<error_code, std::size_t>> read_into(AnyStream& stream, beast::flat_buffer& buffer) {
  const auto space = buffer.prepare(beast::read_size(buffer, 65536));
  error_code ec;
  std::size_t n = 0;
  if (asio::ip::tcp::socket* const socket = stream.plain_socket()) {
    std::tie(ec, n) = co_await socket->async_read_some(space, tok);
  } else {
    std::tie(ec, n) = co_await stream.async_read_some(space, tok);
  }
  buffer.commit(n);
  co_return std::pair{ec, n};
}

// Reads until the parser has a whole head (bytes past it stay in `buffer`).
// End of stream before any byte is `end_of_stream`, inside a head
// `partial_message`, as with Beast's own readers.
template <bool isRequest>
asio::awaitable<error_code> read_head(AnyStream& stream, beast::flat_buffer& buffer, Parser<isRequest>& parser) {
  for (;;) {
    if (buffer.size() != 0) {
      error_code ec;
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (parser.is_header_done()) co_return error_code{};
      if (ec && ec != http::error::need_more) co_return ec;
    }
    auto [ec, n] = co_await read_into(stream, buffer);
    if (ec == asio::error::eof) {
      if (!parser.got_some()) co_return http::error::end_of_stream;
      error_code eof_ec;
      parser.put_eof(eof_ec);
      co_return eof_ec ? eof_ec : error_code(http::error::partial_message);
    }
    if (ec) co_return ec;
  }
}

// ---------------------------------------------------------------------------
// The connection

struct Connection {
  std::shared_ptr<ProxyState::Impl> state;
  AnyStream stream;
  beast::flat_buffer buffer;
  std::string_view scheme;  // "http" or "https"
  tcp::endpoint peer;
  std::string peer_ip;     // the peer's address in standard form
  std::string peer_text;   // address:port, for log lines
  std::string failure;     // why the connection ended, when it failed
  std::string head;        // the head being written, its storage reused
  std::string pool_key;    // the target's pool key, its storage reused
  IdlePool* pool = nullptr;  // idle target connections of this connection's context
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

// Keeps the first kBodyCaptureLimit bytes of a body and counts the rest;
// hands them to the recorder once, at the end or when dropped.
class BodyTap {
 public:
  BodyTap(const Recording& rec, bool response) : rec_(rec), response_(response) {}
  BodyTap(const BodyTap&) = delete;
  BodyTap& operator=(const BodyTap&) = delete;
  ~BodyTap() { finish(); }

  void data(const char* p, std::size_t n) {
    body_.total += n;
    const std::size_t room = kBodyCaptureLimit - std::min<std::size_t>(body_.bytes.size(), kBodyCaptureLimit);
    if (room < n) body_.truncated = true;
    body_.bytes.append(p, std::min(n, room));
  }

  void finish() {
    if (done_) return;
    done_ = true;
    if (response_) rec_.recorder->response_body(rec_.id, std::move(body_));
    else rec_.recorder->request_body(rec_.id, std::move(body_));
  }

 private:
  Recording rec_;
  bool response_;
  bool done_ = false;
  CapturedBody body_;
};

// ---------------------------------------------------------------------------
// Writing the proxy's own answers

asio::awaitable<bool> send_answer(Connection& c, RequestParser& parser, const HttpAnswer& answer) {
  const auto& req = parser.get();
  http::response<http::string_body> res;
  res.version(req.version() == 10 ? 10 : 11);
  res.result(answer.status);
  for (const auto& [name, value] : answer.headers) res.insert(name, value);
  res.set(http::field::date, http_date());
  res.body() = answer.body;
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();  // the length stays
  // An unread request body would be taken for the next request.
  const bool keep = parser.keep_alive() && parser.is_done();
  res.keep_alive(keep);
  auto [ec, n] = co_await http::async_write(c.stream, res, tok);
  if (ec) {
    c.failure = ec.message();
    co_return false;
  }
  co_return keep;
}

// ---------------------------------------------------------------------------
// Streaming one body from a parser to a serializer

struct StreamResult {
  error_code ec;
  bool read_side = false;  // the error came from the reading side
  explicit operator bool() const { return !ec; }
};

// Sends `head` (when not empty), then streams one body from `p` to `out`,
// in chunked framing when `chunked`. The head goes out together with
// whatever of the body is already buffered, so a small message leaves in
// one write. `keep_capacity`: the reading side's buffer stays large
// afterwards (pooled target connections); otherwise it is given back so
// idle keep-alive connections stay small.
template <bool isRequest>
asio::awaitable<StreamResult> stream_body(AnyStream& in, beast::flat_buffer& in_buffer, Parser<isRequest>& p,
                                          AnyStream& out, std::string_view head, bool chunked, BodyTap* tap,
                                          BodyBuffer& buf, bool keep_capacity) {
  if (!p.is_done()) {
    std::size_t want = kBodyChunk;
    if (auto len = p.content_length_remaining(); len && *len < want) want = std::max<std::size_t>(*len, 1);
    buf.ensure(want);
  }
  // Reads are sized by the buffer's free capacity (at least 512 bytes); the
  // parser empties the buffer into `buf` every time, so without room
  // reserved a body would be read 512 bytes per system call.
  struct Shrink {
    beast::flat_buffer& b;
    bool active;
    ~Shrink() {
      if (active) b.shrink_to_fit();
    }
  } shrink{in_buffer, false};
  static constexpr std::string_view kCrlf = "\r\n";
  static constexpr std::string_view kLastChunk = "0\r\n\r\n";
  char size_line[24];
  bool first = true;
  for (;;) {
    std::size_t got = 0;
    if (!p.is_done()) {
      auto& body = p.get().body();
      body.data = buf.data.get();
      body.size = buf.size;
      // Parse what is buffered; read when it holds nothing more of the
      // body. The first pass only takes what is already buffered.
      for (;;) {
        if (in_buffer.size() != 0) {
          error_code ec;
          const std::size_t used = p.put(in_buffer.data(), ec);
          in_buffer.consume(used);
          if (ec == http::error::need_more || ec == http::error::need_buffer) ec = {};
          if (ec) co_return StreamResult{ec, true};
          if (used != 0 || p.is_done()) break;
        }
        if (first) break;
        if (in_buffer.capacity() - in_buffer.size() < kBodyChunk / 2) {
          in_buffer.reserve(kBodyChunk);
          shrink.active = !keep_capacity;
        }
        auto [ec, n] = co_await read_into(in, in_buffer);
        if (ec == asio::error::eof) {
          // The end of a body that runs to the end of the stream; anywhere
          // else a message cut short.
          error_code eof_ec;
          p.put_eof(eof_ec);
          if (eof_ec) co_return StreamResult{eof_ec, true};
          break;
        }
        if (ec) co_return StreamResult{ec, true};
      }
      got = buf.size - body.size;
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
    if (tap && got) tap->data(data.data(), got);
    first = false;
    if (w.count != 0) {
      if (error_code ec = co_await write_all(out, w)) co_return StreamResult{ec, false};
    }
    if (last) co_return StreamResult{};
  }
}

// The request body runs from the client to the target in its own task, so
// that a target may answer (and stream its answer) before the upload ends.
// Both tasks run on the exchange's strand.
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

// Runs the request body's task on the exchange's strand. (Kept out of the
// coroutines: GCC 12 mishandles temporaries with destructors, such as a
// lambda holding a shared_ptr, in a full-expression that also awaits.)
void start_pump(const asio::any_io_executor& ex, const std::shared_ptr<Pump>& pump,
                asio::awaitable<StreamResult> task) {
  asio::co_spawn(ex, std::move(task), [pump](std::exception_ptr e, StreamResult r) {
    if (e) r.ec = asio::error::operation_aborted;
    pump->result = r;
    pump->done = true;
    pump->wake.cancel();
  });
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
// Bytes either side sent past its head are passed on first.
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

struct RequestTarget {
  std::string path_and_query;
  std::optional<std::string> authority;  // absolute form only
  std::optional<std::string> error;
};

// Only an origin-form target ("/...") or an absolute-form one is accepted,
// and only its path and query are ever sent on: the host the proxy
// connects to comes from the route alone.
RequestTarget parse_request_target(std::string_view target) {
  RequestTarget out;
  if (target.starts_with('/')) {
    for (unsigned char ch : target) {
      if (ch <= 0x20 || ch >= 0x7F || ch == '#') {
        out.error = "invalid request target";
        return out;
      }
    }
    out.path_and_query = std::string(target);
    return out;
  }
  auto parsed = urls::parse_absolute_uri(target);
  if (!parsed) {
    out.error = "invalid request target";
    return out;
  }
  const auto& u = *parsed;
  if (u.has_authority()) out.authority = std::string(u.encoded_authority());
  std::string path(u.encoded_path());
  if (path.empty()) path = "/";
  if (path.front() != '/') {
    out.error = "invalid request target";
    return out;
  }
  out.path_and_query = path;
  if (u.has_query()) out.path_and_query += "?" + std::string(u.encoded_query());
  return out;
}

// Step: access rules. An answer when the request is refused.
std::optional<HttpAnswer> check_access(const Connection& c, const Fields& headers, const Route& route,
                                       const Derived& d) {
  const auto rules = access::access_rules_of(route.access, route.public_);
  if (!rules.any()) return std::nullopt;
  access::AccessRequest request;
  request.address_headers.cf_connecting_ip = first_value(headers, "cf-connecting-ip");
  request.address_headers.x_forwarded_for = first_value(headers, "x-forwarded-for");
  request.address_headers.x_real_ip = first_value(headers, "x-real-ip");
  request.authorization = first_value(headers, http::field::authorization);
  request.cookie = first_value(headers, http::field::cookie);
  if (auto peer = access::parse_ip_address(c.peer_ip)) request.peer = *peer;
  request.path_and_query = d.path_and_query;
  return access::answer_for(access::evaluate_access(rules, request));
}

// Step: the outgoing request's head (method, target, headers).
void build_outgoing_request(const Connection& c, const InRequest& req, const Route& route,
                            const Derived& d, bool upgrade, OutRequest& out) {
  out.method_string(req.method_string());
  out.target(d.path_and_query);
  out.version(11);
  copy_forward_headers(req.base(), out.base(), upgrade);

  const std::string host = route.options.preserve_host ? d.forwarded_host : d.target;
  if (is_valid_header_value(host)) out.set(http::field::host, host);
  if (!route.access.basic_auth.empty()) out.erase(http::field::authorization);
  if (is_valid_header_value(d.forwarded_host)) out.set("x-forwarded-host", d.forwarded_host);
  out.set("x-forwarded-proto", d.proto);
  out.set("x-forwarded-for", forwarded_for(first_value(out.base(), "x-forwarded-for"), c.peer_ip));

  for (const auto& rule : route.options.headers) {
    if (!is_valid_header_name(rule.name)) continue;
    if (rule.mode == HeaderMode::Remove) {
      out.erase(rule.name);
      continue;
    }
    const std::string value = replace_placeholders(rule.value, d.forwarded_host, d.target);
    if (!is_valid_header_value(value)) continue;
    if (rule.mode == HeaderMode::Set) out.set(rule.name, value);
    else out.insert(rule.name, value);
  }
}

// Step: capture start. Only for routes that record, with a recorder set.
std::optional<Recording> start_capture(const Connection& c, const InRequest& req,
                                       const Route& route, const Derived& d, const OutRequest& out) {
  if (!route.options.inspect) return std::nullopt;
  auto recorder = c.state->recorder.load();
  if (!recorder) return std::nullopt;
  const auto& headers = req.base();
  ExchangeFacts f;
  f.scheme = d.proto;
  f.host = d.forwarded_host;
  f.method = std::string(req.method_string());
  f.path = d.path_and_query;
  f.target_host = route.target_host;
  f.target_port = route.port;
  f.target_tls = route.target_tls;
  if (auto h = first_value(out.base(), http::field::host); h && is_visible_ascii(*h)) f.forwarded_host = std::string(*h);
  access::AddressHeaders address;
  address.cf_connecting_ip = first_value(headers, "cf-connecting-ip");
  address.x_forwarded_for = first_value(headers, "x-forwarded-for");
  address.x_real_ip = first_value(headers, "x-real-ip");
  access::IpAddress peer;
  if (auto p = access::parse_ip_address(c.peer_ip)) peer = *p;
  f.client_ip = access::client_ip_of(address, peer);
  if (auto country = first_value(headers, "cf-ipcountry");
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
  rec.id = recorder->open(std::move(f));
  return rec;
}

// Step: the response head for the client (status, forwarded headers,
// rewritten location, framing).
void build_client_response(const Connection& c, const InRequest& req,
                           const InResponse& up, const Route& route, const Derived& d,
                           OutResponse& res) {
  res.version(req.version() == 10 ? 10 : 11);
  res.result(up.result_int());
  if (http::int_to_status(up.result_int()) == http::status::unknown) res.reason(up.reason());
  copy_forward_headers(up.base(), res.base(), false);
  if (auto loc = first_value(up.base(), http::field::location)) {
    const ProxyStatus status = c.state->read_status();
    if (auto rewritten = rewrite_location(*loc, route, d.proto, d.forwarded_host, status);
        rewritten && is_valid_header_value(*rewritten)) {
      res.set(http::field::location, *rewritten);
    }
  }
  if (res.find(http::field::date) == res.end()) res.set(http::field::date, http_date());
}

// Whether a response to this request with this status carries a body.
bool response_has_body(const InRequest& req, unsigned status) {
  if (req.method() == http::verb::head) return false;
  return !(status / 100 == 1 || status == 204 || status == 304);
}

// Reads the target's response head, skipping interim 1xx answers other
// than 101.
asio::awaitable<error_code> read_response_head(UpstreamConn& up, std::optional<ResponseParser>& parser, bool head) {
  for (;;) {
    parser.emplace();
    parser->header_limit(kHeadLimit);
    parser->body_limit(boost::none);
    if (head) parser->skip(true);
    if (error_code ec = co_await read_head(up.stream, up.buffer, *parser)) co_return ec;
    const unsigned status = parser->get().result_int();
    if (status >= 100 && status < 200 && status != 101) continue;
    co_return error_code{};
  }
}

std::string failure_text(const Error& e) { return e.full(); }

// The whole pipeline for one request. Returns whether the connection may
// serve another request.
asio::awaitable<bool> handle_proxy_request(Connection& c, RequestParser& parser) {
  auto& req = parser.get();
  const RequestTarget target = parse_request_target(std::string_view(req.target().data(), req.target().size()));

  // Route lookup.
  const RouteTablePtr table = c.state->routes();
  const auto host_key = host_key_of(first_value(req.base(), http::field::host), target.authority);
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
  d.target = target_text(route);
  d.start = Clock::now();
  if (target.error) {
    const HttpAnswer page = bad_request_page(*target.error);
    co_return co_await send_answer(c, parser, page);
  }
  d.path_and_query = target.path_and_query;

  // 2. Access rules.
  if (auto refused = check_access(c, req.base(), route, d)) co_return co_await send_answer(c, parser, *refused);

  // 3. Upgrade intent.
  const bool upgrade = req.find(http::field::upgrade) != req.end();

  // 4-6. Target URL and the outgoing request.
  OutRequest out;
  build_outgoing_request(c, req, route, d, upgrade, out);
  const bool has_body = !parser.is_done();
  if (parser.chunked()) {
    out.erase(http::field::content_length);
    out.chunked(true);
  } else if (auto len = parser.content_length()) {
    out.content_length(*len);
  }

  // 7. Capture start.
  std::optional<Recording> rec = start_capture(c, req, route, d, out);
  std::optional<BodyTap> request_tap;
  if (rec) request_tap.emplace(*rec, false);

  // 8. Send and await the response head. A pooled connection that the
  // target closed meanwhile is replaced once, when nothing of the request
  // body has been read yet.
  UpstreamClient::write_key(c.pool_key, route.target_host, route.port, route.target_tls);
  if (!c.pool) c.pool = &c.state->client.pool_of(context_of(co_await asio::this_coro::executor));
  write_head(c.head, out);
  std::unique_ptr<UpstreamConn> up;
  std::optional<ResponseParser> up_parser;
  std::shared_ptr<Pump> pump;
  std::string failure;
  for (int attempt = 0; attempt < 2 && !up_parser; ++attempt) {
    bool reused = false;
    if (attempt == 0) {
      up = c.pool->take(c.pool_key);
      reused = up != nullptr;
    }
    if (!up) {
      try {
        up = co_await c.state->client.connect(route.target_host, route.port, route.target_tls);
      } catch (const Error& e) {
        failure = failure_text(e);
        break;
      }
    }
    error_code ec = co_await write_all(up->stream, c.head);
    if (!ec && has_body) {
      if (auto expect = first_value(req.base(), http::field::expect); expect && iequals(*expect, "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [cec, n] = co_await asio::async_write(c.stream, asio::buffer(kContinue), tok);
        if (cec) {
          c.failure = cec.message();
          co_return false;
        }
      }
      const asio::any_io_executor ex = co_await asio::this_coro::executor;
      pump = std::make_shared<Pump>(ex);
      start_pump(ex, pump,
                 stream_body<true>(c.stream, c.buffer, parser, up->stream, {}, out.chunked(),
                                   request_tap ? &*request_tap : nullptr, pump->buffer, false));
    }
    if (!ec) ec = co_await read_response_head(*up, up_parser, req.method() == http::verb::head);
    if (!ec) break;
    const bool retry = reused && !has_body && !(up_parser && up_parser->got_some());
    up->stream.close();
    if (pump) co_await pump->wait();
    up_parser.reset();
    if (!retry) {
      failure = Error(ec.message()).context("cannot forward the request to " + d.target).full();
      break;
    }
    up.reset();
  }

  // 9. Upstream failure: the record keeps the error; the client gets a page.
  if (!up_parser) {
    if (up) up->stream.close();
    if (pump) co_await pump->wait();
    if (rec) rec->recorder->failed(rec->id, failure, elapsed_ms(d.start));
    // The record is complete before the client has its answer.
    if (request_tap) request_tap->finish();
    const HttpAnswer page = upstream_failure_page(route, d.forwarded_host, failure);
    const bool keep = co_await send_answer(c, parser, page);
    co_return keep;
  }

  auto& up_res = up_parser->get();
  const unsigned status = up_res.result_int();

  // 10. Response head recorded.
  if (rec) rec->recorder->response_head(rec->id, static_cast<uint16_t>(status), elapsed_ms(d.start),
                                        collect_header_pairs(up_res.base()));

  // 12. Switching protocols: answer 101 and relay the raw connection.
  if (status == 101 && upgrade) {
    http::response<http::empty_body, Fields> res;
    res.version(req.version() == 10 ? 10 : 11);
    res.result(http::status::switching_protocols);
    copy_forward_headers(up_res.base(), res.base(), true);
    if (res.find(http::field::date) == res.end()) res.set(http::field::date, http_date());
    if (pump) co_await pump->wait();
    http::response_serializer<http::empty_body, Fields> rsr(res);
    auto [ec, n] = co_await http::async_write(c.stream, rsr, tok);
    if (ec) {
      log::debug(kLogTarget, "upgrade failed: Some({}) / None", ec.message());
      up->stream.close();
      co_return false;
    }
    co_await relay_upgraded_connection(c.stream, c.buffer, *up, rec ? &*rec : nullptr);
    co_return false;
  }

  // 11. Any other status: the target's answer, body streamed.
  OutResponse res;
  build_client_response(c, req, up_res, route, d, res);
  const bool body = response_has_body(req, status) && !up_parser->is_done();
  bool keep = parser.keep_alive();
  if (status == 101) keep = false;  // a switch the client did not ask for ends the connection
  if (body) {
    if (up_parser->content_length()) {
      res.content_length(*up_parser->content_length());
    } else if (res.version() == 11) {
      res.chunked(true);
    } else {
      keep = false;  // HTTP/1.0: the body ends with the connection
    }
  }
  res.keep_alive(keep);

  std::optional<BodyTap> response_tap;
  if (rec) response_tap.emplace(*rec, true);
  // The head goes out with the first part of the body, in one write.
  write_head(c.head, res);
  const StreamResult streamed = co_await stream_body<false>(up->stream, up->buffer, *up_parser, c.stream, c.head,
                                                            body && res.chunked(),
                                                            response_tap ? &*response_tap : nullptr,
                                                            up->body_buffer, true);
  if (c.head.capacity() > kHeadBuffer) std::string().swap(c.head);
  if (response_tap) response_tap->finish();

  if (!streamed) {
    // A body that breaks off cannot become a page: the client's response
    // ends here, and so does its connection.
    up->stream.close();
    if (!streamed.read_side) c.failure = streamed.ec.message();
    c.stream.close();
    if (pump) co_await pump->wait();
    co_return false;
  }

  if (pump) {
    co_await pump->wait();
    if (!pump->result) {
      keep = false;
      if (pump->result.read_side) c.failure = pump->result.ec.message();
    }
  }
  if (request_tap) request_tap->finish();

  const bool upstream_reusable = up_parser->is_done() && up_parser->keep_alive() && status != 101 &&
                                 (!pump || static_cast<bool>(pump->result)) && up->buffer.size() == 0;
  if (upstream_reusable) c.pool->put(std::move(up));
  else up->stream.close();
  co_return keep && parser.is_done();
}

// ---------------------------------------------------------------------------
// Serving a connection

// Whether an exchange may run two tasks at once on its streams: a request
// body is pumped beside the response, an upgrade relays both ways. Every
// other exchange is one task from start to end and needs no strand.
bool needs_strand(const RequestParser& parser) {
  return !parser.is_done() || parser.get().find(http::field::upgrade) != parser.get().end();
}

asio::awaitable<void> serve(Connection c) {
  c.buffer.reserve(kHeadBuffer);
  for (;;) {
    RequestParser parser;
    parser.header_limit(kHeadLimit);
    parser.body_limit(boost::none);
    if (error_code ec = co_await read_head(c.stream, c.buffer, parser)) {
      if (ec != http::error::end_of_stream && ec != asio::error::eof) c.failure = ec.message();
      break;
    }
    const unsigned version = parser.get().version();
    if (version != 10 && version != 11) {
      // Only HTTP/1.x is served; this is also how the HTTP/2 preface ends.
      c.failure = fmt::format("unsupported HTTP version {}.{}", version / 10, version % 10);
      break;
    }
    bool keep = false;
    if (needs_strand(parser)) {
      // Two tasks will share this exchange's streams (request body pump,
      // upgrade relay): the exchange runs on a strand of its own.
      auto strand = asio::make_strand(c.stream.get_executor());
      auto task = handle_proxy_request(c, parser);
      keep = co_await asio::co_spawn(strand, std::move(task), asio::use_awaitable);
    } else {
      keep = co_await handle_proxy_request(c, parser);
    }
    if (!keep) break;
  }
  if (!c.failure.empty()) log::debug(kLogTarget, "connection {}: {}", c.peer_text, c.failure);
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
  c.peer_text = fmt::format("{}:{}", c.peer_ip, peer.port());
  c.stream = AnyStream::tcp(std::move(socket));
  co_await serve(std::move(c));
}

asio::awaitable<void> serve_https_connection(std::shared_ptr<ProxyState::Impl> state, tcp::socket socket,
                                             tcp::endpoint peer, std::shared_ptr<asio::ssl::context> tls) {
  const std::string peer_ip = peer.address().to_string();
  const std::string peer_text = fmt::format("{}:{}", peer_ip, peer.port());
  auto stream = std::make_unique<asio::ssl::stream<tcp::socket>>(std::move(socket), *tls);
  auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::server, tok);
  if (ec) {
    log::debug(kLogTarget, "tls handshake from {}: {}", peer_text, ec.message());
    co_return;
  }
  Connection c;
  c.state = std::move(state);
  c.scheme = "https";
  c.peer = peer;
  c.peer_ip = peer_ip;
  c.peer_text = peer_text;
  c.stream = AnyStream::tls(std::move(stream));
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
