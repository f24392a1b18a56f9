// The in-process operations of the service interface that do not change the
// configuration, and the event stream.
#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <type_traits>

#include "bramblecot/certs/local_ca.hpp"
#include "bramblecot/certs/trust_store.hpp"
#include "bramblecot/inspector/inspector.hpp"
#include "bramblecot/platform/hosts_file.hpp"
#include "bramblecot/platform/texts.hpp"
#include "bramblecot/proxy/proxy.hpp"
#include "bramblecot/proxy/replay.hpp"
#include "runtime.hpp"

namespace bc {

namespace {

std::vector<std::string> domain_hosts(const AppConfig& config) {
  std::vector<std::string> hosts;
  hosts.reserve(config.domains.size());
  for (const auto& d : config.domains) hosts.push_back(d.host);
  return hosts;
}

// An `events` subscription as an asynchronous stream. Between events it
// holds no thread: an empty wait leaves a notifier with the receiver, and
// the next send (or the close) posts the awaiting coroutine back to its own
// executor, which then takes what arrived.
class InProcessEventStream final : public CoreEventStream {
 public:
  explicit InProcessEventStream(EventChannel::Receiver rx) : rx_(std::move(rx)) {}

  // The next event; none once the channel is closed. A lag is skipped
  // silently: the stream goes on with the oldest event still held.
  Task<std::optional<CoreEvent>> next() override {
    for (;;) {
      auto r = rx_.try_recv();
      switch (r.status) {
        case RecvStatus::Value:
          co_return std::move(r.value);
        case RecvStatus::Closed:
          co_return std::nullopt;
        case RecvStatus::Lagged:
          continue;
        default:  // Empty
          co_await ready();
      }
    }
  }

 private:
  // Completes once something waits for this receiver or the channel is
  // closed, on the awaiting coroutine's executor, never inside the send.
  Task<void> ready() {
    // Named, not a temporary of the co_await expression: GCC 12 can destroy
    // those twice.
    std::function<void(std::function<void()>)> arm = [this](std::function<void()> wake) {
      rx_.notify_when_ready(std::move(wake));
    };
    co_await until_woken(std::move(arm));
  }

  EventChannel::Receiver rx_;
};

}  // namespace

certs::TrustStore Core::trust_store() const {
  return options_.trust_store ? *options_.trust_store : certs::TrustStore::for_current_user();
}

Task<StateSnapshot> Core::state() {
  StateSnapshot s;
  s.version = kVersion;
  s.tunnels = tunnel_views();
  s.domains = domain_views();
  s.proxy = proxy::read_proxy_status(*proxy_state_);
  s.settings = settings();
  s.system = collect_system_info();
  s.ca = co_await ca_info();
  // Not joined to a probe that another caller started: a client whose
  // probe hangs holds the callers that ask for its version, not every
  // state answer meanwhile.
  s.cloudflared = co_await cloudflared(false);
  s.hosts_in_sync = co_await hosts_in_sync();
  s.daemon = daemon_info();
  co_return s;
}

Task<std::vector<TunnelView>> Core::list_tunnels() { co_return tunnel_views(); }

Task<void> Core::remove_tunnel(Uuid id) { co_await remove_tunnel_and_url(id); }

Task<void> Core::start_tunnel(Uuid id) {
  launch_tunnel(id);
  co_return;
}

Task<void> Core::stop_tunnel(Uuid id) {
  tunnel_manager_->stop(id);
  co_return;
}

Task<std::vector<DomainConfig>> Core::list_domains() { co_return domain_views(); }

Task<ProxyStatus> Core::proxy_status() { co_return proxy::read_proxy_status(*proxy_state_); }

Task<ProxyStatus> Core::restart_proxy() {
  start_proxy();
  co_return proxy::read_proxy_status(*proxy_state_);
}

void Core::start_proxy() {
  const Settings s = settings();
  if (s.proxy_enabled) {
    proxy::start_proxy(*proxy_state_, s.http_port, s.https_port);
  } else {
    proxy::stop_proxy(*proxy_state_);
  }
  rebuild_routes();
  spawn_url_sync();
}

Task<CaInfo> Core::ca_info() {
  // The trust check reads the NSS database from disk: blocking work, so it
  // runs on the pool, never on a worker.
  // The job is a named local: GCC 12 mishandles lambda temporaries inside
  // a co_await expression (they can be destroyed twice).
  std::function<CaInfo()> job = [self = strong_self()] {
    return certs::ca_info_check(*self->local_ca_, self->trust_store());
  };
  CaInfo info = co_await run_on_pool<CaInfo>(runtime_->pool, std::move(job));
  co_return info;
}

Task<std::string> Core::install_ca() {
  std::function<std::string()> job = [self = strong_self()] {
    return certs::install_ca_blocking(*self->local_ca_, self->trust_store());
  };
  std::string report = co_await run_on_pool<std::string>(runtime_->pool, std::move(job));
  co_return report;
}

Task<std::string> Core::sync_hosts() {
  std::function<std::string()> job = [self = strong_self()] {
    platform::HostsSyncOptions opts;
    opts.hosts_path = self->options_.hosts_path;
    opts.data_dir = self->data_dir_;
    opts.elevation_program = self->options_.hosts_elevation_program;
    return platform::sync_hosts_blocking(domain_hosts(self->config_snapshot()), opts);
  };
  std::string report = co_await run_on_pool<std::string>(runtime_->pool, std::move(job));
  co_return report;
}

Task<bool> Core::hosts_in_sync() {
  // Reading the hosts file is blocking work.
  std::function<bool()> job = [self = strong_self()] {
    return platform::hosts_in_sync(self->options_.hosts_path, domain_hosts(self->config_snapshot()));
  };
  const bool in_sync = co_await run_on_pool<bool>(runtime_->pool, std::move(job));
  co_return in_sync;
}

Task<Settings> Core::get_settings() { co_return settings(); }

Task<SystemInfo> Core::system_info() { co_return collect_system_info(); }

Task<std::vector<CapturedRequest>> Core::list_requests() { co_return inspector_->list(); }

Task<std::vector<CapturedSummary>> Core::list_request_summaries() { co_return inspector_->summaries(); }

Task<std::optional<CapturedRequest>> Core::get_request(uint64_t id) { co_return inspector_->get(id); }

Task<void> Core::clear_requests() {
  inspector_->clear();
  co_return;
}

Task<uint64_t> Core::replay_request(uint64_t id) {
  auto self = strong_self();  // the replay may outlive the caller's hold
  const uint64_t new_id = co_await proxy::replay_request(proxy_state_, inspector_, id);
  co_return new_id;
}

Task<std::vector<std::string>> Core::links() { co_return linked_dirs(); }

Task<PortsStatus> Core::ports_status() {
  if (settings().ports_redirected) {
    {
      auto g = config_lock_.write();
      app_config_.settings.ports_redirected = false;
      try {
        save_config(app_config_, config_path_);
      } catch (const std::exception&) {
        // The flag is cleared in memory either way; a failed save is
        // ignored here.
      }
    }
    proxy::set_redirected_ports(*proxy_state_, false);
    rebuild_routes();
  }
  PortsStatus status;
  status.enabled = true;
  status.method = std::string(platform::texts::kPortsMethod);
  status.redirected = settings().ports_redirected;
  status.can_enable = false;
  status.restart_required = false;
  status.hint = std::string(platform::texts::kPortsHint);
  co_return status;
}

Task<std::string> Core::enable_ports() {
  std::function<std::string()> job = [self = strong_self()]() -> std::string {
    throw Error(std::string(platform::texts::kNothingToEnable));
  };
  std::string report = co_await run_on_pool<std::string>(runtime_->pool, std::move(job));
  co_return report;
}

Task<std::unique_ptr<CoreEventStream>> Core::events() {
  co_return std::make_unique<InProcessEventStream>(subscribe());
}

}  // namespace bc
