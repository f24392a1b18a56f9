#include "upstream.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <array>
#include <charconv>

#include "bramblecot/certs/tls.hpp"
#include "bramblecot/proxy/forwarding.hpp"
#include "bramblecot/util/error.hpp"
#include "plain_reads.hpp"

namespace bc::proxy::detail {
namespace {

// Enough for every connection of a busy client to keep its own target
// connection; a smaller pool makes a new connection for most requests
// once more requests run at once than it holds.
constexpr std::size_t kMaxIdlePerTarget = 512;
constexpr auto tok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kResponseHeadRoom = 4096;
constexpr std::size_t kAskedAtOnce = 8;

std::string strip_brackets(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

struct UpstreamClient::Tls {
  std::shared_ptr<certs::TlsContext> owner;
  std::shared_ptr<asio::ssl::context> ctx;
};

UpstreamClient::UpstreamClient(std::shared_ptr<certs::TlsContext> tls) : tls_(std::make_unique<Tls>()) {
  // Targets are the developer's own servers: any certificate is accepted.
  if (!tls) tls = certs::tls_client_config_no_verify();
  SSL_CTX_up_ref(tls->native_handle());  // the asio context adopts one reference
  tls_->ctx = std::make_shared<asio::ssl::context>(tls->native_handle());
  tls_->owner = std::move(tls);
}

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

void IdlePool::drop_unclean(std::vector<std::unique_ptr<UpstreamConn>>& list) {
  std::array<pollfd, kAskedAtOnce> asked;
  const std::size_t n = std::min(list.size(), kAskedAtOnce);
  const std::size_t first = list.size() - n;
  // The newest are taken first: only as many as a turn usually takes are
  // polled, each costing the kernel a check of the socket.
  for (std::size_t k = 0; k < n; ++k) asked[k] = pollfd{list[first + k]->stream.native_fd(), POLLIN | POLLRDHUP, 0};
  // An idle connection is usable when nothing can be read from it: a target
  // that closed it (or sent anything unasked) makes it readable. A closed
  // descriptor (-1) is passed over by poll() and dropped here.
  const int ready = ::poll(asked.data(), n, 0);
  for (std::size_t k = 0; k < n; ++k) {
    const bool clean = ready >= 0 && asked[k].fd >= 0 && asked[k].revents == 0 && list[first + k]->buffer.size() == 0;
    if (!clean) list[first + k].reset();
  }
  std::erase(list, nullptr);
}

std::unique_ptr<UpstreamConn> IdlePool::take(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  while (!list.empty()) {
    const std::size_t unpolled = list.size() - std::min(list.size(), kAskedAtOnce);
    drop_unclean(list);
    // Every connection polled was dropped: the older ones are asked next.
    if (list.size() == unpolled) continue;
    auto conn = std::move(list.back());
    list.pop_back();
    return conn;
  }
  return nullptr;
}

void IdlePool::put(std::unique_ptr<UpstreamConn> conn) {
  std::lock_guard lock(mu_);
  auto it = idle_.find(std::string_view(conn->key));
  if (it == idle_.end()) it = idle_.try_emplace(conn->key).first;
  auto& list = it->second;
  if (list.size() >= kMaxIdlePerTarget) list.erase(list.begin());
  list.push_back(std::move(conn));
}

void IdlePool::clear() {
  decltype(idle_) idle;
  {
    std::lock_guard lock(mu_);
    idle.swap(idle_);
  }
}

IdlePool& UpstreamClient::pool_of(const void* context) {
  {
    std::shared_lock lock(mu_);
    if (auto it = pools_.find(context); it != pools_.end()) return *it->second;
  }
  std::unique_lock lock(mu_);
  auto& pool = pools_[context];
  if (!pool) pool = std::make_unique<IdlePool>();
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
  // resolver (which runs on a thread of its own and reads the system's
  // resolver files each time).
  error_code addr_ec;
  const asio::ip::address addr = asio::ip::make_address(name, addr_ec);
  if (!addr_ec) {
    const asio::ip::tcp::endpoint ep(addr, port);
    auto [cec] = co_await socket.async_connect(ep, tok);
    if (cec) throw Error(cec.message()).context("cannot connect to " + target);
  } else {
    asio::ip::tcp::resolver resolver(ex);
    const std::string service = std::to_string(port);
    auto [rec, results] = co_await resolver.async_resolve(name, service, tok);
    if (rec) throw Error(rec.message()).context("cannot resolve " + name);
    // Name resolution cannot be stopped midway; a stop asked for meanwhile
    // is honoured here, before a connection is made.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      throw Error(error_code(asio::error::operation_aborted).message()).context("cannot connect to " + target);
    }
    auto [cec, ep] = co_await asio::async_connect(socket, results, tok);
    if (cec) throw Error(cec.message()).context("cannot connect to " + target);
  }
  set_cloexec(socket.native_handle());
  error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  if (!tls) enable_drain_reports(socket);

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
  auto stream = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(socket), *tls_->ctx);
  // The server name goes out for names only; addresses are not sent.
  if (addr_ec) SSL_set_tlsext_host_name(stream->native_handle(), name.c_str());
  auto [hec] = co_await stream->async_handshake(asio::ssl::stream_base::client, tok);
  if (hec) throw Error(hec.message()).context("TLS handshake with " + target + " failed");
  conn->stream = AnyStream::tls(std::move(stream));
  co_return conn;
}

}  // namespace bc::proxy::detail
