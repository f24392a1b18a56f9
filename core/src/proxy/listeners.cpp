// The proxy's lifecycle: binding the two listeners with their fallback
// ports, the accept loops, the status record and its log line.
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <span>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bramblecot/certs/tls.hpp"
#include "bramblecot/net/name_resolver.hpp"
#include "bramblecot/platform/descriptors.hpp"
#include "bramblecot/util/closable_acceptor.hpp"
#include "bramblecot/util/log.hpp"
#include "state.hpp"
#include "bramblecot/util/spawn.hpp"

namespace bc::proxy {
namespace detail {

using asio::ip::tcp;
constexpr auto tok = asio::as_tuple(asio::use_awaitable);

// One of the proxy's listeners: its socket, its name in the log and, for
// HTTPS, the TLS configuration of its connections. Each connection context
// accepts for itself on its own descriptor of the one listening socket, so
// whichever thread is free takes the next connection and runs it where it
// was accepted: no thread waits on another's accepts, and no connection is
// handed across threads.
class Listener {
 public:
  Listener(ProxyState::Impl& state, tcp::acceptor bound, tcp protocol, std::string_view name,
           std::shared_ptr<asio::ssl::context> tls)
      : name_(name), tls_(std::move(tls)) {
    const auto& contexts = state.options.connection_contexts;
    if (contexts.empty()) {
      acceptors_.push_back({std::make_unique<ClosableAcceptor>(std::move(bound)), nullptr});
      return;
    }
    for (asio::io_context* ctx : contexts) {
      const int fd = ::fcntl(bound.native_handle(), F_DUPFD_CLOEXEC, 0);
      if (fd < 0) throw Error(fmt::format("cannot share the listening socket: {}", std::strerror(errno)));
      error_code ec;
      tcp::acceptor own(*ctx);
      own.assign(protocol, fd, ec);
      if (ec) {
        ::close(fd);
        throw Error(fmt::format("cannot share the listening socket: {}", ec.message()));
      }
      acceptors_.push_back({std::make_unique<ClosableAcceptor>(std::move(own)), ctx});
    }
  }

  size_t size() const { return acceptors_.size(); }

  // Accepts the next connection on acceptor `i`. On a connection context it
  // runs there; on the shared context it gets a strand of its own.
  template <class Token>
  auto async_accept(size_t i, asio::io_context& shared, Token&& token) {
    auto& a = acceptors_[i];
    asio::any_io_executor ex =
        a.context ? asio::any_io_executor(a.context->get_executor()) : asio::make_strand(shared);
    return a.acceptor->async_accept(ex, std::forward<Token>(token));
  }
  asio::any_io_executor loop_executor(size_t i, asio::io_context& shared) const {
    return acceptors_[i].context ? asio::any_io_executor(acceptors_[i].context->get_executor())
                                 : asio::any_io_executor(shared.get_executor());
  }

  bool closed(size_t i) { return acceptors_[i].acceptor->closed(); }
  // Lets go of the connections waiting on the listening socket, which all
  // the acceptors share, while no descriptor is left for them.
  size_t let_go_waiting(size_t i) {
    return acceptors_[i].acceptor->with_descriptor(platform::let_go_waiting_connections);
  }
  void close() {
    for (auto& a : acceptors_) a.acceptor->close();
  }

  std::string_view name() const { return name_; }
  const std::shared_ptr<asio::ssl::context>& tls() const { return tls_; }

  // Whether a failed accept is logged: at most once a second for all of the
  // listener's acceptors. The failure that lasts (no descriptor left) comes
  // back after every pause of every acceptor.
  bool log_failure_now() {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t last = last_logged_ms_.load(std::memory_order_relaxed);
    return now - last >= 1000 && last_logged_ms_.compare_exchange_strong(last, now, std::memory_order_relaxed);
  }

 private:
  struct Own {
    std::unique_ptr<ClosableAcceptor> acceptor;
    asio::io_context* context;  // null: the shared context
  };
  std::vector<Own> acceptors_;
  std::string_view name_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::atomic<int64_t> last_logged_ms_{std::numeric_limits<int64_t>::min() / 2};
};

namespace {

// Descriptors kept free for the rest of the program (the local API, target
// connections of exchanges under way, files) when the proxy's clients
// alone would take them all.
constexpr int kReservedDescriptors = 64;

bool out_of_descriptors(const error_code& ec) {
  return ec.category() == boost::system::system_category() && platform::out_of_descriptors(ec.value());
}

// The peer as the rules and records know it: an IPv4 client of the
// dual-stack socket comes as an IPv4-mapped IPv6 address.
tcp::endpoint plain_peer(const tcp::endpoint& peer) {
  const auto address = peer.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), peer.port()};
  return peer;
}

asio::awaitable<void> accept_loop(std::shared_ptr<Listener> listener, size_t index,
                                  std::shared_ptr<ProxyState::Impl> state) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    auto [ec, socket] = co_await listener->async_accept(index, state->io, tok);
    if (listener->closed(index)) co_return;
    tcp::endpoint peer;
    if (!ec) {
      // Nearly all descriptors are taken: the client is let go at once.
      if (platform::few_descriptors_left(socket.native_handle(), kReservedDescriptors)) {
        if (listener->log_failure_now()) {
          log::warn(kLogTarget, "{} accept: fewer than {} descriptors left, connection closed", listener->name(),
                    kReservedDescriptors);
        }
        socket.close(ec);
        continue;
      }
      platform::hold_spare_descriptor();
      peer = plain_peer(socket.remote_endpoint(ec));
      if (ec) continue;  // already gone
    }
    if (ec && out_of_descriptors(ec)) {
      // None left to accept with: the clients waiting are let go now
      // rather than served once descriptors come free, long after they
      // gave up.
      if (const size_t let_go = listener->let_go_waiting(index); let_go > 0) {
        if (listener->log_failure_now()) {
          log::warn(kLogTarget, "{} accept: {}, {} waiting connections closed", listener->name(), ec.message(),
                    let_go);
        }
        continue;
      }
    }
    if (ec) {
      if (listener->log_failure_now()) log::warn(kLogTarget, "{} accept: {}", listener->name(), ec.message());
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(tok);
      continue;
    }
    set_cloexec(socket.native_handle());
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    spawn_connection(state, std::move(socket), peer, listener->tls());
  }
}

struct Bound {
  tcp::acceptor acceptor;
  tcp protocol;
  uint16_t port;
};

// Whether an error opening or setting up an IPv6 socket says that this
// system has no IPv6 (a kernel without it, or with it turned off).
bool no_ipv6(const error_code& ec) {
  return ec == asio::error::address_family_not_supported || ec == asio::error::no_protocol_option ||
         ec == asio::error::operation_not_supported || ec == asio::error::invalid_argument;
}

// Binds the requested port, else each fallback in order, on every address
// of the machine: IPv6 and IPv4 on one dual-stack socket, so that a name
// the hosts file points at ::1 is served exactly like one at 127.0.0.1, and
// a port counts as free only when it is free in both families (one taken
// for IPv6 alone, say by a development server on [::1], moves both to the
// next candidate). A system without IPv6 gets an IPv4 socket alone.
// Address reuse is on so that a restart on the same ports is not pushed to
// a fallback by connections of the old listener still in TIME_WAIT.
Bound bind_listener(asio::io_context& io, uint16_t requested, std::span<const uint16_t> fallbacks) {
  std::string last;
  bool dual_stack = true;
  auto open = [&](tcp::acceptor& acceptor, error_code& ec) -> tcp {
    if (dual_stack) {
      acceptor.open(tcp::v6(), ec);
      if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
      if (!ec || !no_ipv6(ec)) return tcp::v6();
      dual_stack = false;
      error_code ignored;
      acceptor.close(ignored);
      ec.clear();
    }
    acceptor.open(tcp::v4(), ec);
    return tcp::v4();
  };
  auto try_port = [&](uint16_t port) -> std::optional<Bound> {
    tcp::acceptor acceptor(io);
    error_code ec;
    const tcp protocol = open(acceptor, ec);
    if (!ec) {
      set_cloexec(acceptor.native_handle());
      acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec) acceptor.bind(tcp::endpoint(protocol, port), ec);
    if (!ec) acceptor.listen(128, ec);
    if (ec) {
      last = fmt::format("{}: {}", port, ec.message());
      return std::nullopt;
    }
    // A requested port 0 lets the system pick; record what it picked.
    uint16_t bound = port;
    if (port == 0) bound = acceptor.local_endpoint(ec).port();
    return Bound{std::move(acceptor), protocol, bound};
  };
  if (auto b = try_port(requested)) return std::move(*b);
  for (uint16_t port : fallbacks) {
    if (auto b = try_port(port)) return std::move(*b);
  }
  throw Error(fmt::format("no port available ({})", last));
}

// Rust-style debug quoting of a text, as the start log line shows errors.
std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string option_text(const std::optional<uint16_t>& port) {
  return port ? fmt::format("Some({})", *port) : std::string("None");
}

void recompute_public_ports(ProxyStatus& status, bool redirected) {
  status.public_http_port = status.http_port ? std::optional<uint16_t>(redirected ? 80 : *status.http_port)
                                             : std::nullopt;
  status.public_https_port = status.https_port ? std::optional<uint16_t>(redirected ? 443 : *status.https_port)
                                               : std::nullopt;
}

std::shared_ptr<asio::ssl::context> asio_context(const std::shared_ptr<certs::TlsContext>& cfg) {
  SSL_CTX_up_ref(cfg->native_handle());  // the asio context adopts one reference
  return std::make_shared<asio::ssl::context>(cfg->native_handle());
}

// Closes every listener and empties the status; the caller holds tasks_mu.
void stop_locked(ProxyState::Impl& st) {
  for (auto& l : st.listeners) l->close();
  st.listeners.clear();
  {
    auto w = st.status_lock.write();
    st.status = ProxyStatus{};
  }
  st.changed();
}

}  // namespace
}  // namespace detail

ProxyState::Impl::Impl(boost::asio::io_context& io_, ProxyOptions options_)
    : io(io_),
      options(std::move(options_)),
      client(options.upstream_tls, options.resolver ? options.resolver : std::make_shared<net::NameResolver>(1)) {}

ProxyState::ProxyState(boost::asio::io_context& io, ProxyOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(options))) {}

ProxyState::~ProxyState() {
  {
    std::lock_guard lock(impl_->tasks_mu);
    for (auto& l : impl_->listeners) l->close();
    impl_->listeners.clear();
  }
  // The pool holds sockets of every connection context; they go now, while
  // all those contexts exist, not with the last connection task, which may
  // end only when its own context is destroyed after the others.
  impl_->client.clear();
}

void ProxyState::set_recorder(std::shared_ptr<ExchangeRecorder> recorder) {
  impl_->recorder.set(std::move(recorder));
}

void start_proxy(ProxyState& state, uint16_t http_port, uint16_t https_port) {
  using namespace detail;
  auto& st = state.impl();
  auto self = state.shared_impl();
  std::lock_guard lock(st.tasks_mu);
  stop_locked(st);

  ProxyStatus ns;
  ns.requested_http_port = http_port;
  ns.requested_https_port = https_port;
  std::vector<std::shared_ptr<Listener>> started;

  try {
    Bound b = bind_listener(st.io, http_port, HTTP_FALLBACK_PORTS);
    ns.http_port = b.port;
    started.push_back(std::make_shared<Listener>(st, std::move(b.acceptor), b.protocol, "http", nullptr));
  } catch (const Error& e) {
    ns.errors.push_back("HTTP listener: " + e.message());
  }

  std::shared_ptr<asio::ssl::context> tls;
  try {
    if (!st.options.ca) throw Error("no local certificate authority");
    tls = asio_context(certs::tls_server_config(st.options.ca));
  } catch (const Error& e) {
    ns.errors.push_back("TLS setup: " + e.full());
  } catch (const std::exception& e) {
    ns.errors.push_back(std::string("TLS setup: ") + e.what());
  }
  if (tls) {
    try {
      Bound b = bind_listener(st.io, https_port, HTTPS_FALLBACK_PORTS);
      ns.https_port = b.port;
      started.push_back(std::make_shared<Listener>(st, std::move(b.acceptor), b.protocol, "https", tls));
    } catch (const Error& e) {
      ns.errors.push_back("HTTPS listener: " + e.message());
    }
  }

  ns.running = ns.http_port || ns.https_port;
  recompute_public_ports(ns, st.ports_redirected.load());

  std::string errors = "[";
  for (size_t i = 0; i < ns.errors.size(); ++i) {
    if (i) errors += ", ";
    errors += debug_quoted(ns.errors[i]);
  }
  errors += "]";
  log::info(kLogTarget, "proxy: http={} https={} (asked for {}/{}) errors={}", option_text(ns.http_port),
            option_text(ns.https_port), http_port, https_port, errors);

  {
    auto w = st.status_lock.write();
    st.status = std::move(ns);
  }
  // Taken before the first client can take the last descriptor.
  platform::hold_spare_descriptor();
  for (auto& l : started) {
    for (size_t i = 0; i < l->size(); ++i) {
      spawn(l->loop_executor(i, st.io), accept_loop(l, i, self), "proxy accept loop");
    }
  }
  st.listeners = std::move(started);
  st.changed();
}

void stop_proxy(ProxyState& state) {
  auto& st = state.impl();
  std::lock_guard lock(st.tasks_mu);
  detail::stop_locked(st);
}

ProxyStatus read_proxy_status(const ProxyState& state) {
  const auto& st = state.impl();
  auto r = st.status_lock.read();
  return st.status;
}

void set_redirected_ports(ProxyState& state, bool redirected) {
  auto& st = state.impl();
  st.ports_redirected.store(redirected);
  {
    auto w = st.status_lock.write();
    detail::recompute_public_ports(st.status, redirected);
  }
  st.changed();
}

}  // namespace bc::proxy
