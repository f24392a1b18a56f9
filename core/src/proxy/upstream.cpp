#include "upstream.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <charconv>

#include "bramblecot/certs/tls.hpp"
#include "bramblecot/net/name_resolver.hpp"
#include "bramblecot/proxy/forwarding.hpp"
#include "bramblecot/util/ascii.hpp"
#include "bramblecot/util/error.hpp"
#include "message.hpp"

namespace bc::proxy::detail {
namespace {

// Enough for every connection of a busy client to keep its own target
// connection; a smaller pool makes a new connection for most requests
// once more requests run at once than it holds.
constexpr std::size_t kMaxIdlePerTarget = 512;
constexpr auto tok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kResponseHeadRoom = 4096;

std::string strip_brackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// A Keep-Alive parameter's value as a whole number, bare or quoted. Larger
// values than any limit needs stay at this one.
constexpr std::uint64_t kLargestAnnounced = 1'000'000'000;
std::optional<std::uint64_t> announced_number(std::string_view v) {
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : v) {
    if (!ascii::is_digit(c)) return std::nullopt;
    n = std::min<std::uint64_t>(n * 10 + static_cast<std::uint64_t>(c - '0'), kLargestAnnounced);
  }
  return n;
}

IdlePool::Clock::time_point steady_now() { return IdlePool::Clock::now(); }

}  // namespace

void close_target(AnyStream& stream, TargetEnd end) {
  if (!stream) return;
  if (end == TargetEnd::clean) stream.close_clean();
  else stream.close();
}

void read_keep_alive(std::string_view value, KeepAlive& into) {
  while (!value.empty()) {
    // The parameter runs to the first separator outside a quoted string.
    std::size_t end = 0;
    bool quoted = false;
    for (; end < value.size(); ++end) {
      const char c = value[end];
      if (quoted && c == '\\') {
        ++end;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && (c == ',' || c == ';')) {
        break;
      }
    }
    const std::string_view item = trim_ows(value.substr(0, end));
    value = end >= value.size() ? std::string_view() : value.substr(end + 1);
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = trim_ows(item.substr(0, eq));
    const bool timeout = ascii::iequals(name, "timeout");
    if (!timeout && !ascii::iequals(name, "max")) continue;
    const std::optional<std::uint64_t> n = announced_number(trim_ows(item.substr(eq + 1)));
    if (!n) continue;
    if (timeout) {
      const std::chrono::seconds t(*n);
      into.timeout = into.timeout ? std::min(*into.timeout, t) : t;
    } else {
      into.max = into.max ? std::min(*into.max, *n) : *n;
    }
  }
}

KeepAlive parse_keep_alive(std::string_view value) {
  KeepAlive out;
  read_keep_alive(value, out);
  return out;
}

KeepAlive keep_alive_of(const HeaderFields& fields) {
  KeepAlive out;
  for (const auto& f : fields) {
    if (f.id == http::field::keep_alive) read_keep_alive(fields.value(f), out);
  }
  return out;
}

bool holds_nothing(UpstreamConn& conn, bool ask_kernel) {
  if (conn.buffer.size() != 0 || conn.stream.holds_input()) return false;
  if (!ask_kernel) return conn.stream.native_fd() >= 0;
  // Anything that can be read (bytes, the end of the stream, a reset)
  // makes the socket readable. (A poll rather than a peek: a peek takes a
  // pending error from the socket.) A closed descriptor (-1) is passed
  // over by poll() and counts as unusable.
  pollfd p{conn.stream.native_fd(), POLLIN | POLLRDHUP, 0};
  return p.fd >= 0 && ::poll(&p, 1, 0) == 0;
}

UpstreamClient::UpstreamClient(std::shared_ptr<certs::TlsContext> tls, std::shared_ptr<net::NameResolver> resolver)
    // Targets are the developer's own servers: any certificate is accepted.
    : tls_(tls ? std::move(tls) : certs::tls_client_config_no_verify()), resolver_(std::move(resolver)) {}

UpstreamClient::~UpstreamClient() = default;

std::string UpstreamClient::key_of(const std::string& host, uint16_t port, bool tls) {
  std::string key;
  write_key(key, host, port, tls);
  return key;
}

void UpstreamClient::write_key(std::string& out, std::string_view host, uint16_t port, bool tls) {
  out.assign(tls ? "https://" : "http://");
  const bool bracket = needs_brackets(host);
  if (bracket) out += '[';
  out += host;
  if (bracket) out += ']';
  out += ':';
  char digits[8];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, port);
  out.append(digits, end);
}

const void* context_of(const asio::any_io_executor& ex) {
  return &asio::query(ex, asio::execution::context);
}

IdlePool::IdlePool(Clock::duration idle_limit, Now now) : idle_limit_(idle_limit), now_(now ? now : steady_now) {}

IdlePool::~IdlePool() { clear(); }

std::unique_ptr<UpstreamConn> IdlePool::take(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = idle_.find(key);
  if (it == idle_.end() || it->second.empty()) return nullptr;
  List& list = it->second;
  const Clock::time_point now = now_();
  // The newest first: the oldest are the first to reach the idle limit.
  while (!list.empty()) {
    std::unique_ptr<UpstreamConn> conn = std::move(list.back());
    list.pop_back();
    *conn->idle_watch = 0;
    if (now < conn->idle_until && holds_nothing(*conn)) return conn;
    close_target(*conn, TargetEnd::clean);
  }
  return nullptr;
}

void IdlePool::put(std::unique_ptr<UpstreamConn> conn, const KeepAlive& announced) {
  if (announced.max == 0u || (announced.timeout && *announced.timeout <= kAnnouncedTimeoutMargin)) {
    return close_target(*conn, TargetEnd::clean);
  }
  Clock::duration keep_for = idle_limit_;
  if (announced.timeout) keep_for = std::min(keep_for, Clock::duration(*announced.timeout - kAnnouncedTimeoutMargin));
  if (!holds_nothing(*conn, false)) return close_target(*conn, TargetEnd::clean);
  const asio::any_io_executor ex = conn->stream.get_executor();
  std::lock_guard lock(mu_);
  auto it = idle_.find(std::string_view(conn->key));
  if (it == idle_.end()) it = idle_.try_emplace(conn->key).first;
  List& list = it->second;
  if (list.size() >= kMaxIdlePerTarget) {
    *list.front()->idle_watch = 0;
    close_target(*list.front(), TargetEnd::clean);
    list.erase(list.begin());
  }
  const Clock::time_point until = now_() + keep_for;
  conn->idle_until = until;
  watch(*conn);
  list.push_back(std::move(conn));
  sweep_by(ex, until);
}

// (Under the lock.)
void IdlePool::watch(UpstreamConn& conn) {
  const std::uint64_t id = ++next_watch_;
  *conn.idle_watch = id;
  // Asio's wait registers the socket with epoll anew, which reports input
  // that came before the wait began as well.
  conn.stream.socket().async_wait(
      asio::socket_base::wait_read,
      [pool = weak_from_this(), mark = conn.idle_watch, c = &conn, id](error_code ec) {
        // Cancelled or closed: the connection is gone or in use.
        if (ec == asio::error::operation_aborted) return;
        if (auto p = pool.lock()) {
          std::lock_guard lock(p->mu_);
          // Still waiting in the pool under this very watch (else `c` may
          // be gone): the watch speaks of it.
          if (*mark == id) p->on_input(c);
        }
      });
}

// (Under the lock.) The input that ended the watch may have been read
// already by the exchange before the connection came back: it is closed
// only when something is still there, and watched again otherwise.
void IdlePool::on_input(UpstreamConn* conn) {
  if (holds_nothing(*conn)) return watch(*conn);
  auto it = idle_.find(std::string_view(conn->key));
  if (it == idle_.end()) return;
  List& list = it->second;
  auto found = std::find_if(list.begin(), list.end(), [conn](const auto& c) { return c.get() == conn; });
  if (found == list.end()) return;
  *conn->idle_watch = 0;
  close_target(*conn, TargetEnd::clean);
  list.erase(found);
}

// (Under the lock.) Brings the sweep forward to `at` when it would run
// later (or not at all). Setting the timer anew cancels the wait for the
// later time.
void IdlePool::sweep_by(const asio::any_io_executor& ex, Clock::time_point at) {
  if (at >= sweep_at_) return;
  if (!sweeper_) sweeper_ = std::make_unique<asio::steady_timer>(ex);
  sweep_at_ = at;
  // Measured on the pool's clock.
  sweeper_->expires_after(at - now_());
  sweeper_->async_wait([pool = weak_from_this()](error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (auto p = pool.lock()) p->sweep();
  });
}

// Closes every connection that expired, whatever its place in its list
// (each has a limit of its own), and sets the sweep for the first of the
// rest.
void IdlePool::sweep() {
  std::lock_guard lock(mu_);
  sweep_at_ = Clock::time_point::max();
  if (!sweeper_) return;  // cleared meanwhile
  const Clock::time_point now = now_();
  Clock::time_point next = Clock::time_point::max();
  for (auto& [key, list] : idle_) {
    std::erase_if(list, [&](const std::unique_ptr<UpstreamConn>& c) {
      if (now < c->idle_until) {
        next = std::min(next, c->idle_until);
        return false;
      }
      *c->idle_watch = 0;
      close_target(*c, TargetEnd::clean);
      return true;
    });
  }
  if (next != Clock::time_point::max()) sweep_by(sweeper_->get_executor(), next);
}

void IdlePool::clear() {
  decltype(idle_) idle;
  std::unique_ptr<asio::steady_timer> sweeper;
  {
    std::lock_guard lock(mu_);
    idle.swap(idle_);
    sweeper.swap(sweeper_);
    sweep_at_ = Clock::time_point::max();
    for (auto& [key, list] : idle) {
      for (auto& c : list) *c->idle_watch = 0;
    }
  }
  for (auto& [key, list] : idle) {
    for (auto& c : list) close_target(*c, TargetEnd::clean);
  }
}

std::size_t IdlePool::size() {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [key, list] : idle_) n += list.size();
  return n;
}

IdlePool& UpstreamClient::pool_of(const void* context) {
  {
    std::shared_lock lock(mu_);
    if (auto it = pools_.find(context); it != pools_.end()) return *it->second;
  }
  std::unique_lock lock(mu_);
  auto& pool = pools_[context];
  if (!pool) pool = std::make_shared<IdlePool>();
  return *pool;
}

void UpstreamClient::clear() {
  std::shared_lock lock(mu_);
  for (auto& [context, pool] : pools_) pool->clear();
}

asio::awaitable<std::unique_ptr<UpstreamConn>> UpstreamClient::connect(const std::string& host, uint16_t port,
                                                                      bool tls) {
  auto ex = co_await asio::this_coro::executor;
  const std::string target = host_for_url(host) + ":" + std::to_string(port);
  const std::string name = strip_brackets(host);

  asio::ip::tcp::socket socket(ex);
  // An address is connected to as it is; only names go through the
  // resolver (whose threads run the system's lookup, which reads the
  // system's resolver files each time).
  error_code addr_ec;
  const asio::ip::address addr = asio::ip::make_address(name, addr_ec);
  if (!addr_ec) {
    const asio::ip::tcp::endpoint ep(addr, port);
    auto [cec] = co_await socket.async_connect(ep, tok);
    if (cec) throw Error(cec.message()).context("cannot connect to " + target);
  } else {
    auto [rec, results] = co_await resolver_->async_resolve(name, port, tok);
    // A stop asked for during the lookup ends the wait for it, or is
    // honoured here, before a connection is made.
    if (rec == asio::error::operation_aborted ||
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      throw Error(error_code(asio::error::operation_aborted).message()).context("cannot connect to " + target);
    }
    if (rec) throw Error(rec.message()).context("cannot resolve " + name);
    auto [cec, ep] = co_await asio::async_connect(socket, results, tok);
    if (cec) throw Error(cec.message()).context("cannot connect to " + target);
  }
  set_cloexec(socket.native_handle());
  error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);

  auto conn = std::make_unique<UpstreamConn>();
  conn->key = key_of(host, port, tls);
  // Room for a whole response head in one read: reads are sized by the
  // buffer's free room, at least 512 bytes, and the heads of most web
  // frameworks are longer than that.
  conn->buffer.reserve(kResponseHeadRoom);
  if (!tls) {
    conn->stream = AnyStream::tcp(std::move(socket));
    co_return conn;
  }
  // The server name goes out for names only; addresses are not sent.
  const std::string server_name = addr_ec ? name : std::string();
  auto [hec, stream] = co_await AnyStream::tls_connect(std::move(socket), tls_->native_handle(), server_name);
  if (hec) throw Error(hec.message()).context("TLS handshake with " + target + " failed");
  conn->stream = std::move(stream);
  co_return conn;
}

}  // namespace bc::proxy::detail
