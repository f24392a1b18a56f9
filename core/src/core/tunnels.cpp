// Launching a configured tunnel and the tunnel client's path and version.
#include <fmt/format.h>

#include <algorithm>

#include "bramblecot/core/core.hpp"
#include "bramblecot/proxy/proxy.hpp"
#include "runtime.hpp"

namespace bc {

void Core::launch_tunnel(const Uuid& id) {
  // 1. The tunnel as configured now.
  const AppConfig config = config_snapshot();
  const auto it = std::find_if(config.tunnels.begin(), config.tunnels.end(), [&](const TunnelConfig& t) { return t.id == id; });
  if (it == config.tunnels.end()) throw Error("tunnel not found");
  const TunnelConfig& tunnel = *it;

  // 2.-3. Where its client sends visitors: the proxy's HTTP port for a
  // quick tunnel through the proxy, the tunnel's own port otherwise.
  const ProxyStatus status = proxy::read_proxy_status(*proxy_state_);
  const tunnels::TunnelOrigin origin = tunnels::tunnel_origin(tunnel, status.http_port);

  // 4.-5. Not twice, and not without a client to run.
  if (tunnel_manager_->is_active(id)) throw Error(fmt::format("tunnel `{}` is already running", tunnel.name));
  tunnel_manager_->find_cloudflared();

  // 6.-7. A fresh record and its first process.
  tunnel_manager_->insert_record(tunnel, origin);
  tunnel_manager_->spawn_cloudflared(id);

  // 8. A tunnel through the proxy has a route of its own.
  rebuild_routes();
}

Task<CloudflaredInfo> Core::cloudflared_info() {
  // The search reads the file system and the probe runs the client: both
  // belong on the pool for blocking work.
  // A named job: GCC 12 can destroy lambda temporaries of a co_await
  // expression twice.
  std::function<CloudflaredInfo()> job = [manager = tunnel_manager_] { return manager->cloudflared_info(); };
  co_return co_await run_on_pool<CloudflaredInfo>(runtime_->pool, std::move(job));
}

}  // namespace bc
