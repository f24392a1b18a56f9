#pragma once
// The local proxy: its shared state, the two listeners with their fallback
// ports, and the status record the rest of the program reads.
//
// The core owns one ProxyState for its whole life and runs the proxy on its
// own io_context (any number of threads). Starting and stopping only replace
// the listeners: connections accepted earlier keep being served with this
// state until they close. This header is included widely, so it names
// neither Asio nor Beast; everything asynchronous lives behind the pimpl.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "bramblecot/domains/route_table.hpp"
#include "bramblecot/records/status.hpp"

namespace boost::asio {
class io_context;
}

namespace bc::certs {
class LocalCa;
class TlsContext;
}  // namespace bc::certs

namespace bc::net {
class NameResolver;
}  // namespace bc::net

namespace bc::proxy {

class ExchangeRecorder;

// Tried in this order after the requested port.
inline constexpr std::array<uint16_t, 3> HTTP_FALLBACK_PORTS{8080, 8880, 18080};
inline constexpr std::array<uint16_t, 3> HTTPS_FALLBACK_PORTS{8443, 8444, 18443};

inline constexpr std::string_view kLogTarget = "bramblecot_core::proxy";

// What the proxy needs from its owner, as plain callbacks so the proxy does
// not depend on the core.
struct ProxyOptions {
  // The current route table; called once per request (it copies a
  // pointer). Returning nullptr means no routes.
  std::function<RouteTablePtr()> routes;
  // Sends the core event `proxy_changed`; may be empty.
  std::function<void()> proxy_changed;
  // The local authority the HTTPS listener issues certificates from. Without
  // one the HTTPS listener is not started and the status says why.
  std::shared_ptr<const certs::LocalCa> ca;
  // The client TLS configuration for HTTPS targets; when empty the proxy
  // uses certs::tls_client_config_no_verify (any certificate accepted).
  std::shared_ptr<certs::TlsContext> upstream_tls;
  // Single-threaded contexts that each accept connections for themselves,
  // each connection staying on the one that accepted it; empty: connections
  // run on the io_context the state was made with, a strand each. The
  // contexts must outlive the state.
  std::vector<boost::asio::io_context*> connection_contexts;
  // Looks up the targets named by name; when empty the proxy starts one of
  // its own, with one thread.
  std::shared_ptr<net::NameResolver> resolver;
};

class ProxyState {
 public:
  ProxyState(boost::asio::io_context& io, ProxyOptions options);
  ~ProxyState();
  ProxyState(const ProxyState&) = delete;
  ProxyState& operator=(const ProxyState&) = delete;

  // The inspector's seam. With no recorder set nothing is recorded; with
  // one set, only routes whose `inspect` is on touch it. Set it before the
  // proxy serves traffic or at any time later (it is read once per request).
  void set_recorder(std::shared_ptr<ExchangeRecorder> recorder);

  struct Impl;
  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }
  const std::shared_ptr<Impl>& shared_impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;  // shared with listener and connection tasks
};

// Stops the current listeners, then binds the HTTP listener on `http_port`
// (else HTTP_FALLBACK_PORTS) and the HTTPS listener on `https_port` (else
// HTTPS_FALLBACK_PORTS) on all IPv4 interfaces. Never fails: every problem
// is in the status's `errors`. Sends proxy_changed twice (stop and end).
// Old listening sockets are closed before the new ones are bound, with
// address reuse on, so a restart on the same ports gets the same ports. A
// requested port 0 records the port the system picked.
void start_proxy(ProxyState& state, uint16_t http_port, uint16_t https_port);

// Closes both listeners and empties the status; sends proxy_changed.
void stop_proxy(ProxyState& state);

// A copy of the status.
ProxyStatus read_proxy_status(const ProxyState& state);

// Whether the standard ports 80 and 443 are redirected to the listeners:
// the public ports then read 80 and 443. Sends proxy_changed.
void set_redirected_ports(ProxyState& state, bool redirected);

}  // namespace bc::proxy
