#pragma once
// The proxy state's inside, shared by the listeners, every connection task
// and the upgrade relays (they hold it by shared_ptr, so it outlives a
// restart and even the ProxyState handle while connections still run).
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "bramblecot/proxy/proxy.hpp"
#include "bramblecot/proxy/recorder.hpp"
#include "bramblecot/util/locks.hpp"
#include "bramblecot/util/published.hpp"
#include "upstream.hpp"

namespace boost::asio::ssl {
class context;
}

namespace bc::proxy {

namespace detail {
class Listener;
}

struct ProxyState::Impl {
  Impl(boost::asio::io_context& io, ProxyOptions options);

  boost::asio::io_context& io;
  ProxyOptions options;

  mutable NamedRwLock status_lock{"status lock"};
  ProxyStatus status;

  // The running listeners. Held for a whole start or stop, so overlapping
  // restarts cannot leave a listener running that is not in this list.
  std::mutex tasks_mu;
  std::vector<std::shared_ptr<detail::Listener>> listeners;

  std::atomic<bool> ports_redirected{false};
  Published<ExchangeRecorder> recorder{"recorder lock"};

  detail::UpstreamClient client;

  RouteTablePtr routes() const { return options.routes ? options.routes() : nullptr; }
  ProxyStatus read_status() const {
    auto r = status_lock.read();
    return status;
  }
  void changed() const {
    if (options.proxy_changed) options.proxy_changed();
  }
};

namespace detail {

// Serves one accepted connection from `peer` in its own task, until it
// closes. `tls` nullptr: plain HTTP.
void spawn_connection(std::shared_ptr<ProxyState::Impl> state, boost::asio::ip::tcp::socket socket,
                      const boost::asio::ip::tcp::endpoint& peer, std::shared_ptr<boost::asio::ssl::context> tls);

}  // namespace detail
}  // namespace bc::proxy
