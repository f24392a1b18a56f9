// Bringing a started core to life (listeners, background work, tunnels
// marked for automatic start) and its shutdown request and wait.
#include <fmt/format.h>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include "bramblecot/core/core.hpp"
#include "bramblecot/proxy/proxy.hpp"
#include "bramblecot/util/log.hpp"
#include "runtime.hpp"

namespace bc {

namespace {
constexpr const char* kTarget = "bramblecot_core";
}  // namespace

// ---- Services ---------------------------------------------------------------

Task<void> Core::start_services() {
  // 1. Only the settings of this snapshot matter here.
  const Settings settings = config_snapshot().settings;

  // 2. The proxy listeners. A port that cannot be bound or a TLS set-up
  // that fails stands in the proxy status; with the proxy disabled the
  // status stays as the start left it: not running, no ports. The table
  // goes in first: a request that arrives as soon as the ports are open
  // must find its route, not the unknown-domain page.
  rebuild_route_table();
  if (settings.proxy_enabled) proxy::start_proxy(*proxy_state_, settings.http_port, settings.https_port);

  // 3. The routes again, whether or not the proxy runs, now with the
  // announcements, which need the ports the listeners got.
  rebuild_routes();

  // 4.-5. The one-time persistent-URL pass and the project-file watcher,
  // both detached.
  spawn_url_sync();
  spawn_project_watcher();

  // 6. A running tunnel's route follows its state: every change the tunnel
  // manager reports (started, running, a public address, stopped, failed)
  // rebuilds the route table where it happens. Only the table: tunnels
  // change neither the announcements nor the domains. The manager is the
  // core's own, so it holds the core only weakly; once the core is going
  // away there is nothing left to route.
  tunnel_manager_->set_on_tunnel_changed([weak = std::weak_ptr<Core>(strong_self())] {
    if (auto core = weak.lock()) core->rebuild_route_table();
  });

  // 7. The tunnels marked for automatic start, from a fresh snapshot, in
  // configuration order. One that cannot start does not keep the next
  // from starting; each started tunnel runs in its own background work.
  for (const auto& tunnel : config_snapshot().tunnels) {
    if (!tunnel.autostart) continue;
    try {
      launch_tunnel(tunnel.id);
    } catch (const std::exception& e) {
      log::warn(kTarget, "autostart of tunnel {} failed: {}", tunnel.name, e.what());
    }
  }
  co_return;
}

// ---- Shutdown ---------------------------------------------------------------

Task<void> Core::shutdown() {
  // The flag goes first, so a waiter that tests it after this point stops;
  // one that tested it just before and has not registered yet finds the
  // kept wake-up instead.
  shutdown_requested_.store(true);
  std::vector<std::function<void()>> woken;
  {
    std::lock_guard lk(shutdown_mu_);
    woken.swap(shutdown_waiters_);
    shutdown_permit_ = true;
  }
  for (auto& wake : woken) wake();
  co_return;
}

Task<void> Core::wait_for_shutdown() {
  for (;;) {
    if (shutdown_requested_.load()) co_return;
    co_await next_shutdown_signal();
  }
}

Task<void> Core::next_shutdown_signal() {
  // Named, not a temporary of the co_await expression: GCC 12 can destroy
  // those twice. The waiter resumes on its own executor, never inside
  // shutdown().
  std::function<void(std::function<void()>)> arm = [this](std::function<void()> wake) {
    std::unique_lock lk(shutdown_mu_);
    if (shutdown_permit_) {
      shutdown_permit_ = false;
      lk.unlock();
      wake();
      return;
    }
    shutdown_waiters_.push_back(std::move(wake));
  };
  co_await until_woken(std::move(arm));
}

}  // namespace bc
