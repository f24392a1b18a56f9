// The route rebuild and the task that rebuilds on tunnel changes.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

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

// A subscriber that falls behind a stream of other events (the inspector
// sends several per recorded exchange) would otherwise rebuild back to back:
// a rebuild lasts long enough for the channel to overrun again. Rebuilds for
// missed events are therefore at most one per kLagRebuildGap; a lag inside
// the gap makes a rebuild due when the gap ends, so a missed tunnel change
// still reaches the table, a little later at most.
constexpr std::chrono::milliseconds kLagRebuildGap{200};
// After a wake-up the task lets a burst of events collect and takes it at
// once, instead of being woken (a system call and a thread switch on the
// proxy's CPUs) for every event of the burst.
constexpr std::chrono::milliseconds kBatchPause{2};

void rebuild_on_notify(std::weak_ptr<Core> weak, EventChannel::Receiver events) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_lag_rebuild{};
  bool due = false;
  auto rebuild = [&weak] {
    if (auto core = weak.lock()) core->rebuild_routes();
  };
  auto lag_rebuild_if_allowed = [&] {
    if (Clock::now() - last_lag_rebuild < kLagRebuildGap) return false;
    due = false;
    last_lag_rebuild = Clock::now();
    rebuild();
    return true;
  };
  for (;;) {
    if (due) {
      events.wait_for(std::max(last_lag_rebuild + kLagRebuildGap - Clock::now(), Clock::duration::zero()));
    } else {
      events.wait();
    }
    std::this_thread::sleep_for(kBatchPause);
    const auto d = events.drain([](const CoreEvent& e) { return e.get<event::TunnelChanged>() != nullptr; });
    if (d.matched) {
      // This rebuild also covers whatever was missed before it.
      due = false;
      rebuild();
    } else if (d.skipped != 0) {
      if (!lag_rebuild_if_allowed()) due = true;
    }
    if (d.closed) return;
    if (due) lag_rebuild_if_allowed();
  }
}

}  // namespace bc
