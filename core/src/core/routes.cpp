// The route rebuild and the task that rebuilds on tunnel changes.
#include <fmt/format.h>

#include "bramblecot/core/core.hpp"
#include "bramblecot/proxy/proxy.hpp"

namespace bc {

void Core::rebuild_routes() {
  // Rebuilds run one at a time, so a table built from an older snapshot can
  // never replace one built from a newer snapshot.
  std::lock_guard serial(rebuild_mu_);

  const AppConfig config = config_snapshot();
  const TunnelStatusMap statuses = tunnel_manager_->statuses();
  ProjectDefaultsMap defaults;
  {
    auto g = file_defaults_lock_.read();
    defaults = effective_project_defaults(file_defaults_, config);
  }
  route_slot_->set(std::make_shared<const RouteTable>(build_route_table(config, defaults, statuses)));

  if (mdns_) {
    const ProxyStatus status = proxy::read_proxy_status(*proxy_state_);
    mdns_->sync(wanted_announcements(config, announce_port(status, config.settings)));
  }
  send_event(CoreEvent::domains_changed());
}

RouteTablePtr Core::routes() { return route_slot_->get(); }

void rebuild_on_notify(std::weak_ptr<Core> weak, EventChannel::Receiver events) {
  for (;;) {
    auto r = events.recv();
    if (r.closed()) return;
    const bool rebuild = r.status == RecvStatus::Lagged ||
                         (r.value && r.value->get<event::TunnelChanged>() != nullptr);
    if (!rebuild) continue;
    if (auto core = weak.lock()) core->rebuild_routes();
  }
}

}  // namespace bc
