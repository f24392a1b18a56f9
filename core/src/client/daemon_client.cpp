// The daemon client: the probe of a daemon named by daemon.json, the one
// request routine with its decoding rules, every operation of the service
// interface as one request, and the reader of the event stream. This is the
// one translation unit of the client that instantiates Beast.
#include "bramblecot/client/daemon_client.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/dynamic_body.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <mutex>

#include "bramblecot/net/https_client.hpp"
#include "bramblecot/platform/socket_owner.hpp"
#include "bramblecot/records/member_table.hpp"
#include "bramblecot/service/operations.hpp"
#include "bramblecot/util/ascii.hpp"
#include "bramblecot/util/fs.hpp"
#include "bramblecot/util/spawn.hpp"
#include "bramblecot/util/utf8.hpp"

namespace bc::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
using records::Ctx;
using service::Op;

namespace {

constexpr auto tok = asio::as_tuple(asio::use_awaitable);
// A pooled connection idle for this long is not used again.
constexpr auto kIdleLimit = std::chrono::seconds(90);
// The whole probe: connecting, sending, the answer's head and body.
constexpr auto kProbeDeadline = std::chrono::milliseconds(800);
constexpr std::size_t kEventQueue = 64;
// The event stream's blocks are split at "\n\n"; a block that grows past
// this without one is dropped up to the next "\n\n", so a stream that never
// sends a blank line cannot grow memory without bound.
constexpr std::size_t kMaxBlock = 1 << 20;

// ---- Errors ----------------------------------------------------------------

Error daemon_unreachable(const error_code& ec, uint16_t port) {
  return Error(ec.message()).context("cannot reach the Bramblecot daemon on port " + std::to_string(port));
}

// The answer's "error" text when it is a JSON object with a string "error";
// else the body as text.
std::string answer_error_text(const std::string& body) {
  try {
    const json::Value v = json::parse(body);
    if (v.is_object())
      if (const json::Value* e = v.find("error"); e != nullptr && e->is_string()) return e->as_string();
  } catch (const json::JsonError&) {
  }
  return utf8::lossy(body);
}

// ---- Answers ----------------------------------------------------------------

struct Raw {
  unsigned status = 0;
  std::optional<std::string> content_type;
  std::string body;
};

template <class T>
using Reader = T (*)(const json::Value&, const Ctx&);

// A success is decoded by the first case that applies: a plain-text answer
// as a JSON string, a non-empty body as JSON text, an empty body as null.
// Only the JSON text case adds "unexpected response from {path}".
template <class T>
T decode_answer(const Raw& raw, const std::string& path, Reader<T> read) {
  if (raw.status < 200 || raw.status > 299) throw Error(answer_error_text(raw.body));
  if (raw.content_type && raw.content_type->starts_with("text/plain")) {
    return read(json::Value::string(utf8::lossy(raw.body)), Ctx::value());
  }
  if (!raw.body.empty()) {
    try {
      return read(json::parse(raw.body), Ctx::text());
    } catch (const json::JsonError& e) {
      throw e.context("unexpected response from " + path);
    }
  }
  return read(json::Value::null(), Ctx::value());
}

json::Value read_value(const json::Value& v, const Ctx&) { return v; }
std::string read_text(const json::Value& v, const Ctx&) { return json::get_string(v); }
template <class R>
R read_record(const json::Value& v, const Ctx& ctx) {
  return R::decode(v, ctx);
}
template <class R>
std::vector<R> read_list(const json::Value& v, const Ctx& ctx) {
  return records::detail::Codec<std::vector<R>>::read(v, ctx);
}

// ---- Connections --------------------------------------------------------------

struct Connection {
  explicit Connection(const asio::any_io_executor& ex) : stream(ex) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  Clock::time_point idle_since{};
};

// A pooled connection is reused only while the daemon has neither closed
// it nor written anything unasked on it.
bool still_usable(Connection& c) {
  if (c.buffer.size() != 0 || Clock::now() - c.idle_since >= kIdleLimit) return false;
  const int fd = c.stream.socket().native_handle();
  pollfd p{fd, POLLIN, 0};
  const int n = ::poll(&p, 1, 0);
  return n == 0;
}

}  // namespace

struct DaemonClient::Impl {
  asio::any_io_executor executor;
  DaemonInfo info;
  std::mutex pool_mu;
  std::vector<std::unique_ptr<Connection>> idle;

  std::unique_ptr<Connection> take_idle() {
    std::lock_guard lock(pool_mu);
    while (!idle.empty()) {
      auto c = std::move(idle.back());
      idle.pop_back();
      if (still_usable(*c)) return c;
    }
    return nullptr;
  }

  void put_idle(std::unique_ptr<Connection> c) {
    c->stream.expires_never();
    c->idle_since = Clock::now();
    std::lock_guard lock(pool_mu);
    idle.push_back(std::move(c));
  }

  // The request's head and body as they go on the wire. Fails like an HTTP
  // library that refuses to build it.
  std::string build(std::string_view method, const std::string& path, const std::string* body, bool accept) const {
    for (unsigned char c : path)
      if (c <= 32 || c == 127) throw Error("invalid uri character");
    if (!ascii::is_visible_ascii(info.token)) throw Error("failed to parse header value");
    std::string out;
    out.reserve(256 + (body ? body->size() : 0));
    out.append(method);
    out += ' ';
    out += path;
    out += " HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(info.port) + "\r\n";
    out += "authorization: Bearer " + info.token + "\r\n";
    if (accept) out += "accept: application/json\r\n";
    if (body) out += "content-type: application/json\r\n";
    out += "content-length: " + std::to_string(body ? body->size() : 0) + "\r\n\r\n";
    if (body) out += *body;
    return out;
  }

  // A pooled connection or a new one, with the request written on it.
  Task<std::unique_ptr<Connection>> send(const std::string& wire, std::optional<Clock::time_point> deadline) {
    auto conn = take_idle();
    if (!conn) {
      conn = std::make_unique<Connection>(executor);
      if (deadline) conn->stream.expires_at(*deadline);
      const tcp::endpoint at(asio::ip::address_v4::loopback(), info.port);
      auto [ec] = co_await conn->stream.async_connect(at, tok);
      if (ec) throw daemon_unreachable(ec, info.port);
      error_code ignored;
      conn->stream.socket().set_option(tcp::no_delay(true), ignored);
    } else if (deadline) {
      conn->stream.expires_at(*deadline);
    }
    auto [ec, n] = co_await asio::async_write(conn->stream, asio::buffer(wire), tok);
    if (ec) throw daemon_unreachable(ec, info.port);
    co_return conn;
  }

  // One whole exchange; the answer is read whole before it is decoded.
  Task<Raw> exchange(std::string_view method, const std::string& path, const std::string* body,
                     std::optional<Clock::time_point> deadline = std::nullopt) {
    const std::string wire = build(method, path, body, true);
    auto conn = co_await send(wire, deadline);
    http::response_parser<http::dynamic_body> parser;
    parser.body_limit(boost::none);
    {
      auto [ec, n] = co_await http::async_read_header(conn->stream, conn->buffer, parser, tok);
      if (ec) throw daemon_unreachable(ec, info.port);  // closed before an answer
    }
    {
      auto [ec, n] = co_await http::async_read(conn->stream, conn->buffer, parser, tok);
      if (ec) throw Error(ec.message());
    }
    auto& res = parser.get();
    Raw raw;
    raw.status = res.result_int();
    if (auto it = res.find(http::field::content_type); it != res.end()) {
      const std::string_view v(it->value().data(), it->value().size());
      if (ascii::is_visible_ascii(v)) raw.content_type = std::string(v);
    }
    raw.body = beast::buffers_to_string(res.body().data());
    if (parser.keep_alive()) put_idle(std::move(conn));
    co_return raw;
  }

  template <class T>
  Task<T> call(std::string_view method, std::string path, std::optional<std::string> body, Reader<T> read) {
    const Raw raw = co_await exchange(method, path, body ? &*body : nullptr);
    co_return decode_answer<T>(raw, path, read);
  }

  // The request of `op` as its row of the operation table gives it, with
  // the one path parameter its path may hold (encoded there) filled in
  // before the call starts.
  template <class T>
  Task<T> request(Op op, std::optional<std::string_view> param, std::optional<std::string> body, Reader<T> read) {
    std::string path = param ? service::operation_path(op, {*param}) : service::operation_path(op);
    return call<T>(service::operation(op).method, std::move(path), std::move(body), read);
  }

  template <class R>
  Task<R> record(Op op, std::optional<std::string_view> param = {}, std::optional<std::string> body = {}) {
    return request<R>(op, param, std::move(body), &read_record<R>);
  }

  template <class R>
  Task<std::vector<R>> list(Op op) {
    return request<std::vector<R>>(op, {}, {}, &read_list<R>);
  }

  Task<std::string> text(Op op) { return request<std::string>(op, {}, {}, &read_text); }

  Task<json::Value> value(Op op, std::optional<std::string_view> param = {}, std::optional<std::string> body = {}) {
    return request<json::Value>(op, param, std::move(body), &read_value);
  }
};

// ---- Small helpers ---------------------------------------------------------------

namespace {

std::string one_member(std::string_view name, const std::optional<std::string>& text) {
  json::Writer w;
  w.begin_object().key(name);
  if (text) w.string(*text);
  else w.null();
  w.end_object();
  return w.take();
}

std::string one_member(std::string_view name, const std::string& text) {
  return one_member(name, std::optional<std::string>(text));
}

std::optional<uint64_t> u64_member(const json::Value& v, std::string_view name) {
  if (!v.is_object()) return std::nullopt;
  const json::Value* m = v.find(name);
  if (m == nullptr || !m->is_number() || m->number().kind != json::Number::U64) return std::nullopt;
  return m->number().u;
}


}  // namespace

std::optional<CoreEvent> decode_event(std::string_view text) {
  try {
    const json::Value v = json::parse(text);
    if (!v.is_object()) return std::nullopt;
    return CoreEvent::decode(v, Ctx::text());
  } catch (const json::JsonError&) {
    return std::nullopt;
  }
}

// ---- The client ----------------------------------------------------------------

DaemonClient::DaemonClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DaemonClient::~DaemonClient() = default;

const DaemonInfo& DaemonClient::info() const { return impl_->info; }

Task<std::shared_ptr<DaemonClient>> connect_daemon(std::filesystem::path data_dir) {
  const auto path = data_dir / "daemon.json";
  DaemonInfo info;
  try {
    info = read_daemon_file(path);
  } catch (const std::exception&) {
    co_return nullptr;  // none, unreadable or not a record: left alone
  }
  auto impl = std::make_unique<DaemonClient::Impl>();
  impl->executor = co_await asio::this_coro::executor;
  impl->info = info;

  bool answered = false;
  // The token goes only to a listener of this user whose daemon still
  // lives; another user's program on a freed port never sees it.
  if (platform::process_alive(info.pid) && platform::loopback_port_held_by_current_user(info.port)) {
    try {
      const auto& probe = service::operation(Op::ping);
      const std::string probe_path(probe.path);
      const Raw raw = co_await impl->exchange(probe.method, probe_path, nullptr, Clock::now() + kProbeDeadline);
      decode_answer<json::Value>(raw, probe_path, &read_value);
      answered = true;
    } catch (const std::exception&) {
    }
  }
  if (!answered) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    co_return nullptr;
  }
  co_return std::make_shared<DaemonClient>(std::move(impl));
}

Task<StateSnapshot> DaemonClient::state() { return impl_->record<StateSnapshot>(Op::state); }

Task<std::vector<TunnelView>> DaemonClient::list_tunnels() { return impl_->list<TunnelView>(Op::list_tunnels); }

Task<TunnelConfig> DaemonClient::add_tunnel(NewTunnel request) {
  json::Writer w;
  w.begin_object().key("name").string(request.name).key("port").u64(request.port);
  request.kind.write_members(w);
  w.key("autostart").boolean(request.autostart).end_object();
  return impl_->record<TunnelConfig>(Op::add_tunnel, std::nullopt, w.take());
}

Task<void> DaemonClient::update_tunnel(TunnelConfig tunnel) {
  co_await impl_->value(Op::update_tunnel, tunnel.id.str(), tunnel.to_json());
}

Task<void> DaemonClient::remove_tunnel(Uuid id) { co_await impl_->value(Op::remove_tunnel, id.str()); }

Task<void> DaemonClient::start_tunnel(Uuid id) { co_await impl_->value(Op::start_tunnel, id.str()); }

Task<void> DaemonClient::stop_tunnel(Uuid id) { co_await impl_->value(Op::stop_tunnel, id.str()); }

Task<std::vector<ProjectView>> DaemonClient::list_projects() { return impl_->list<ProjectView>(Op::list_projects); }

Task<void> DaemonClient::create_project(std::string name) {
  co_await impl_->value(Op::create_project, std::nullopt, one_member("name", name));
}

Task<void> DaemonClient::rename_project(std::string name, std::string new_name) {
  co_await impl_->value(Op::rename_project, name, one_member("name", new_name));
}

Task<void> DaemonClient::delete_project(std::string name) { co_await impl_->value(Op::delete_project, name); }

Task<void> DaemonClient::set_project_defaults(std::string name, ProjectDefaults defaults) {
  co_await impl_->value(Op::set_project_defaults, name, defaults.to_json());
}

Task<std::vector<DomainConfig>> DaemonClient::list_domains() { return impl_->list<DomainConfig>(Op::list_domains); }

Task<DomainConfig> DaemonClient::add_domain(NewDomain request) {
  json::Writer w;
  w.begin_object().key("host").string(request.host).key("target").string(request.target).end_object();
  return impl_->record<DomainConfig>(Op::add_domain, std::nullopt, w.take());
}

Task<void> DaemonClient::update_domain(DomainConfig domain) {
  co_await impl_->value(Op::update_domain, domain.id.str(), domain.to_json());
}

Task<void> DaemonClient::remove_domain(Uuid id) { co_await impl_->value(Op::remove_domain, id.str()); }

Task<ProxyStatus> DaemonClient::proxy_status() { return impl_->record<ProxyStatus>(Op::proxy_status); }

Task<ProxyStatus> DaemonClient::restart_proxy() { return impl_->record<ProxyStatus>(Op::restart_proxy); }

Task<CaInfo> DaemonClient::ca_info() { return impl_->record<CaInfo>(Op::ca_info); }

Task<std::string> DaemonClient::install_ca() { return impl_->text(Op::install_ca); }

Task<std::string> DaemonClient::sync_hosts() { return impl_->text(Op::sync_hosts); }

Task<bool> DaemonClient::hosts_in_sync() {
  const json::Value v = co_await impl_->value(Op::hosts_in_sync);
  if (v.is_object())
    if (const json::Value* m = v.find("in_sync"); m != nullptr && m->is_bool()) co_return m->as_bool();
  co_return false;
}

Task<Settings> DaemonClient::get_settings() { return impl_->record<Settings>(Op::get_settings); }

Task<void> DaemonClient::update_settings(Settings settings) {
  co_await impl_->value(Op::update_settings, std::nullopt, settings.to_json());
}

Task<SystemInfo> DaemonClient::system_info() { return impl_->record<SystemInfo>(Op::system_info); }

Task<CloudflaredInfo> DaemonClient::cloudflared_info() { return impl_->record<CloudflaredInfo>(Op::cloudflared_info); }

Task<std::vector<CapturedRequest>> DaemonClient::list_requests() {
  return impl_->list<CapturedRequest>(Op::list_requests);
}

Task<std::vector<CapturedSummary>> DaemonClient::list_request_summaries() {
  return impl_->list<CapturedSummary>(Op::list_request_summaries);
}

Task<std::optional<CapturedRequest>> DaemonClient::get_request(uint64_t id) {
  try {
    CapturedRequest r = co_await impl_->record<CapturedRequest>(Op::get_request, std::to_string(id));
    co_return r;
  } catch (const Error& e) {
    // The daemon no longer holds it: none, as in process.
    if (e.chain().size() != 1 || e.message() != "not found") throw;
  }
  co_return std::nullopt;
}

Task<void> DaemonClient::clear_requests() { co_await impl_->value(Op::clear_requests); }

Task<uint64_t> DaemonClient::replay_request(uint64_t id) {
  const json::Value v = co_await impl_->value(Op::replay_request, std::to_string(id));
  const auto n = u64_member(v, "id");
  if (!n) throw Error("replay returned no id");
  co_return *n;
}

Task<AccountState> DaemonClient::account() { return impl_->record<AccountState>(Op::account); }

Task<AccountState> DaemonClient::account_signup(std::string email) {
  return impl_->record<AccountState>(Op::account_signup, std::nullopt, one_member("email", email));
}

Task<AccountState> DaemonClient::account_login(std::string key) {
  return impl_->record<AccountState>(Op::account_login, std::nullopt, one_member("account_key", key));
}

Task<void> DaemonClient::account_logout() { co_await impl_->value(Op::account_logout); }

Task<void> DaemonClient::account_set_api_base(std::optional<std::string> base) {
  co_await impl_->value(Op::account_set_api_base, std::nullopt, one_member("base", base));
}

Task<std::vector<PersistentUrl>> DaemonClient::list_persistent_urls() {
  return impl_->list<PersistentUrl>(Op::list_persistent_urls);
}

Task<TunnelConfig> DaemonClient::create_persistent_url(NewPersistentUrl request) {
  json::Writer w;
  w.begin_object().key("name").string(request.name).key("port").u64(request.port);
  w.key("via_proxy").boolean(request.via_proxy).key("autostart").boolean(request.autostart).end_object();
  return impl_->record<TunnelConfig>(Op::create_persistent_url, std::nullopt, w.take());
}

Task<void> DaemonClient::release_persistent_url(Uuid tunnel_id) {
  co_await impl_->value(Op::release_persistent_url, tunnel_id.str());
}

Task<uint64_t> DaemonClient::sync_persistent_urls() {
  const json::Value v = co_await impl_->value(Op::sync_persistent_urls);
  co_return u64_member(v, "changed").value_or(0);
}

Task<SnapshotRef> DaemonClient::create_snapshot(NewSnapshot request) {
  return impl_->record<SnapshotRef>(Op::create_snapshot, std::nullopt, request.to_json());
}

Task<std::vector<SnapshotRef>> DaemonClient::list_snapshots() { return impl_->list<SnapshotRef>(Op::list_snapshots); }

Task<void> DaemonClient::delete_snapshot(std::string id) { co_await impl_->value(Op::delete_snapshot, id); }

Task<std::vector<std::string>> DaemonClient::links() { return impl_->list<std::string>(Op::links); }

Task<ReloadReport> DaemonClient::link_dir(std::string path) {
  return impl_->record<ReloadReport>(Op::link_dir, std::nullopt, one_member("path", path));
}

Task<ReloadReport> DaemonClient::unlink_dir(std::string path) {
  return impl_->record<ReloadReport>(Op::unlink_dir, std::nullopt, one_member("path", path));
}

Task<ReloadReport> DaemonClient::reload_projects() { return impl_->record<ReloadReport>(Op::reload_projects); }

Task<PortsStatus> DaemonClient::ports_status() { return impl_->record<PortsStatus>(Op::ports_status); }

Task<std::string> DaemonClient::enable_ports() { return impl_->text(Op::enable_ports); }

Task<void> DaemonClient::shutdown() { co_await impl_->value(Op::shutdown); }

// ---- Events ----------------------------------------------------------------------

namespace {

using EventQueue = asio::experimental::concurrent_channel<void(error_code, CoreEvent)>;

// What the reading task and the consumer's stream share: the queue and the
// connection, which the consumer closes when it drops the stream.
struct StreamShared {
  StreamShared(const asio::any_io_executor& ex, std::unique_ptr<Connection> c)
      : queue(ex, kEventQueue), conn(std::move(c)) {}
  EventQueue queue;
  std::unique_ptr<Connection> conn;
};

// Splits the body into blocks at "\n\n" and queues each "data: " line
// that decodes; everything else is skipped without a word. Ends at the end
// of the body, on a read error, or once the consumer has gone.
asio::awaitable<void> read_event_stream(std::shared_ptr<StreamShared> shared,
                                        std::unique_ptr<http::response_parser<http::buffer_body>> parser) {
  auto& conn = *shared->conn;
  std::string pending;
  bool skipping = false;  // inside a block that grew past kMaxBlock
  char chunk[8192];
  while (!parser->is_done()) {
    parser->get().body().data = chunk;
    parser->get().body().size = sizeof chunk;
    // Whatever has arrived, not a full buffer: events are small and come
    // one at a time.
    auto [ec, n] = co_await http::async_read_some(conn.stream, conn.buffer, *parser, tok);
    if (ec && ec != http::error::need_buffer) break;
    const std::size_t got = sizeof chunk - parser->get().body().size;
    pending.append(chunk, got);
    for (;;) {
      const auto end = pending.find("\n\n");
      if (end == std::string::npos) break;
      std::string block = pending.substr(0, end + 2);
      pending.erase(0, end + 2);
      if (skipping) {
        skipping = false;
        continue;
      }
      const std::string text = utf8::lossy(block);
      std::string_view rest = text;
      while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with("data: ")) continue;
        auto event = decode_event(line.substr(6));
        if (!event) continue;
        auto [send_ec] = co_await shared->queue.async_send(error_code{}, std::move(*event), tok);
        if (send_ec) co_return;  // the consumer has gone
      }
    }
    if (pending.size() > kMaxBlock) {
      // Keep the last byte: it may be the first half of the "\n\n".
      pending.erase(0, pending.size() - 1);
      skipping = true;
    }
  }
  // The end goes through the queue behind the events already in it.
  (void)co_await shared->queue.async_send(asio::error::eof, CoreEvent{}, tok);
}

class RemoteEventStream final : public CoreEventStream {
 public:
  explicit RemoteEventStream(std::shared_ptr<StreamShared> shared) : shared_(std::move(shared)) {}
  ~RemoteEventStream() override {
    // The reader may be waiting on the connection: close it there.
    shared_->queue.close();
    asio::post(shared_->conn->stream.get_executor(), [s = shared_] {
      error_code ignored;
      s->conn->stream.socket().close(ignored);
    });
  }

  Task<std::optional<CoreEvent>> next() override {
    if (ended_) co_return std::nullopt;
    auto [ec, event] = co_await shared_->queue.async_receive(tok);
    if (ec) {
      ended_ = true;
      co_return std::nullopt;
    }
    co_return std::move(event);
  }

 private:
  std::shared_ptr<StreamShared> shared_;
  bool ended_ = false;
};

}  // namespace

Task<std::unique_ptr<CoreEventStream>> DaemonClient::events() {
  const auto& row = service::operation(Op::events);
  const std::string wire = impl_->build(row.method, std::string(row.path), nullptr, false);
  std::unique_ptr<Connection> conn;
  try {
    conn = co_await impl_->send(wire, std::nullopt);
  } catch (const Error& e) {
    throw Error(e.chain().back()).context("cannot subscribe to daemon events");
  }
  auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
  parser->body_limit(boost::none);
  auto [ec, n] = co_await http::async_read_header(conn->stream, conn->buffer, *parser, tok);
  if (ec) throw Error(ec.message()).context("cannot subscribe to daemon events");
  const unsigned status = parser->get().result_int();
  if (status != 200) throw Error("events: HTTP " + net::status_text(status));
  auto shared = std::make_shared<StreamShared>(impl_->executor, std::move(conn));
  bc::spawn(impl_->executor, read_event_stream(shared, std::move(parser)), "daemon event reader");
  co_return std::make_unique<RemoteEventStream>(std::move(shared));
}

}  // namespace bc::client
