// The route rebuild.
#include <fmt/format.h>

#include "bramblecot/core/core.hpp"
#include "bramblecot/proxy/proxy.hpp"

namespace bc {

AppConfig Core::install_route_table_locked() {
  const AppConfig config = config_snapshot();
  const TunnelStatusMap statuses = tunnel_manager_->statuses();
  ProjectDefaultsMap defaults;
  {
    auto g = file_defaults_lock_.read();
    defaults = effective_project_defaults(file_defaults_, config);
  }
  route_slot_->set(std::make_shared<const RouteTable>(build_route_table(config, defaults, statuses)));
  return config;
}

void Core::rebuild_route_table() {
  std::lock_guard serial(rebuild_mu_);
  install_route_table_locked();
}

void Core::rebuild_routes() {
  // Rebuilds run one at a time, so a table built from an older snapshot can
  // never replace one built from a newer snapshot.
  std::lock_guard serial(rebuild_mu_);
  const AppConfig config = install_route_table_locked();

  if (mdns_) {
    const ProxyStatus status = proxy::read_proxy_status(*proxy_state_);
    mdns_->sync(wanted_announcements(config, announce_port(status, config.settings)));
  }
  send_event(CoreEvent::domains_changed());
}

RouteTablePtr Core::routes() { return route_slot_->get(); }

}  // namespace bc
