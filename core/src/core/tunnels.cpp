// Launching a configured tunnel and the tunnel client's path and version.
#include <fmt/format.h>

#include <algorithm>

#include "bramblecot/core/core.hpp"
#include "bramblecot/proxy/proxy.hpp"
#include "bramblecot/tunnels/tunnel_manager.hpp"
#include "bramblecot/util/code_span.hpp"
#include "bramblecot/util/spawn.hpp"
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

  // 4.-5. Not twice, and not without a client to run. A tunnel whose client
  // cannot be found says so in its state, as one whose client cannot be
  // started does, for whoever looks at it later.
  if (tunnel_manager_->is_active(id)) throw Error(fmt::format("tunnel {} is already running", code_span(tunnel.name)));
  try {
    tunnel_manager_->find_cloudflared();
  } catch (const Error& e) {
    tunnel_manager_->record_failed_launch(tunnel, origin, e.full());
    throw;
  }

  // 6.-7. A fresh record and its first process.
  tunnel_manager_->insert_record(tunnel, origin);
  tunnel_manager_->spawn_cloudflared(id);

  // 8. A tunnel through the proxy has a route of its own.
  rebuild_routes();
}

Task<CloudflaredInfo> Core::cloudflared_info() { co_return co_await cloudflared(true); }

Task<CloudflaredInfo> Core::cloudflared(bool join) {
  // The search reads the file system and the probe runs the client: both
  // belong on the pool for blocking work. The probe takes one thread of it
  // for every distinct executable, however many ask; those who ask while
  // it runs wait for its outcome holding none.
  // Named jobs: GCC 12 can destroy lambda temporaries of a co_await
  // expression twice.
  using Lookup = TunnelManager::VersionLookup;
  std::function<Lookup()> look = [manager = tunnel_manager_] { return manager->look_up_version(); };
  Lookup found = co_await run_on_pool<Lookup>(runtime_->pool, std::move(look));
  if (found.run) {
    // Nobody in particular awaits the probe itself, so it runs on when an
    // asker goes away. A probe that never runs (the pool stopped first)
    // still ends its askers' wait: its handler settles it when it goes.
    struct Settle {
      explicit Settle(std::shared_ptr<tunnels::VersionProbe> p) : probe(std::move(p)) {}
      Settle(const Settle&) = delete;
      Settle& operator=(const Settle&) = delete;
      ~Settle() { probe->finish(std::nullopt); }
      std::shared_ptr<tunnels::VersionProbe> probe;
    };
    asio::post(runtime_->pool, [manager = tunnel_manager_, found, settle = std::make_shared<Settle>(found.probe)] {
      try {
        manager->run_version_probe(found);
      } catch (...) {
        log_escaped("cloudflared version probe", std::current_exception());
      }
    });
  }
  if (!found.probe) co_return found.info;
  if ((found.run || join) && !found.probe->outcome()) {
    std::function<void(std::function<void()>)> arm = [probe = found.probe](std::function<void()> wake) {
      probe->when_done(std::move(wake));
    };
    co_await until_woken(std::move(arm));
  }
  found.info.version = found.probe->outcome().value_or(std::nullopt);
  co_return found.info;
}

}  // namespace bc
