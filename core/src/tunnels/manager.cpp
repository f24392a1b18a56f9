// The table of launched tunnels, the launch of a client and the exit kill.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <sys/stat.h>

#include "bramblecot/platform/child_process.hpp"
#include "bramblecot/tunnels/tunnel_manager.hpp"
#include "bramblecot/util/code_span.hpp"
#include "bramblecot/util/log.hpp"
#include "process.hpp"
#include "bramblecot/util/spawn.hpp"

namespace bc {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tunnels::OutputDone;
using tunnels::StopSignal;
using tunnels::TunnelProcess;

// ---- Records ------------------------------------------------------------------

void TunnelRuntime::push_log(std::string line) {
  if (logs.size() >= kLogLines) logs.pop_front();
  logs.push_back(std::move(line));
}

bool TunnelRuntime::active() const {
  return state.type == TunnelState::Type::Starting || state.type == TunnelState::Type::Running;
}

TunnelStatus TunnelRuntime::status(const Uuid& id) const {
  return TunnelStatus{id, state, public_url, pid, started_at, restarts, std::vector<std::string>(logs.begin(), logs.end())};
}

TunnelManager::TunnelManager(std::optional<fs::path> sidecar, std::shared_ptr<BroadcastChannel<CoreEvent>> events,
                             asio::io_context& io, tunnels::TunnelSettings settings, tunnels::DnsQuery dns_query,
                             std::shared_ptr<tunnels::Clock> clock)
    : sidecar_(std::move(sidecar)),
      events_(std::move(events)),
      io_(io),
      settings_(std::move(settings)),
      dns_query_(std::move(dns_query)),
      clock_(std::move(clock)),
      quick_url_pattern_(settings_.quick_domain) {}

TunnelManager::~TunnelManager() = default;

void TunnelManager::send(CoreEvent event) {
  if (event.get<bc::event::TunnelChanged>()) {
    std::function<void()> hook;
    {
      std::lock_guard lk(on_tunnel_changed_mu_);
      hook = on_tunnel_changed_;
    }
    if (hook) hook();
  }
  if (events_) events_->send(std::move(event));
}

void TunnelManager::set_on_tunnel_changed(std::function<void()> hook) {
  std::lock_guard lk(on_tunnel_changed_mu_);
  on_tunnel_changed_ = std::move(hook);
}

TunnelRuntime* TunnelManager::record_of(const Uuid& id, uint64_t generation) {
  const auto it = tunnels_.find(id);
  if (it == tunnels_.end() || it->second.generation != generation) return nullptr;
  return &it->second;
}

void TunnelManager::set_override(std::optional<fs::path> path) {
  auto g = override_lock_.write();
  override_ = std::move(path);
}

std::optional<fs::path> TunnelManager::override_path() {
  auto g = override_lock_.read();
  return override_;
}

std::unordered_map<Uuid, TunnelStatus> TunnelManager::statuses() {
  std::unordered_map<Uuid, TunnelStatus> out;
  auto g = tunnels_lock_.lock();
  for (const auto& [id, record] : tunnels_) out.emplace(id, record.status(id));
  return out;
}

bool TunnelManager::is_active(const Uuid& id) {
  auto g = tunnels_lock_.lock();
  const auto it = tunnels_.find(id);
  return it != tunnels_.end() && it->second.active();
}

void TunnelManager::stop(const Uuid& id) {
  std::shared_ptr<StopSignal> stop;
  {
    auto g = tunnels_lock_.lock();
    const auto it = tunnels_.find(id);
    if (it == tunnels_.end()) return;
    it->second.wanted = false;
    stop = std::move(it->second.stop);
    it->second.stop.reset();
  }
  if (stop) stop->fire();
}

void TunnelManager::remove(const Uuid& id) {
  std::shared_ptr<StopSignal> stop;
  {
    auto g = tunnels_lock_.lock();
    const auto it = tunnels_.find(id);
    if (it == tunnels_.end()) return;
    stop = std::move(it->second.stop);
    tunnels_.erase(it);
  }
  // A supervisor still waiting takes the record's end as a stop.
  if (stop) stop->fire();
}

void TunnelManager::stop_all_and_kill_groups() {
  std::vector<std::shared_ptr<StopSignal>> stops;
  std::vector<std::shared_ptr<TunnelProcess>> processes;
  {
    auto g = tunnels_lock_.lock();
    for (auto& [id, record] : tunnels_) {
      record.wanted = false;
      if (record.stop) stops.push_back(std::move(record.stop));
      record.stop.reset();
      if (record.process) processes.push_back(record.process);
    }
  }
  // The processes end here and now, whether or not the context still runs
  // the supervisors; those that still run then find them ended.
  for (const auto& process : processes) process->kill_and_reap();
  for (const auto& stop : stops) stop->fire();
}

void TunnelManager::keep_client_records(const fs::path& dir) {
  client_groups_ = std::make_shared<platform::ClientGroups>(dir);
  const size_t ended = client_groups_->end_leftovers();
  if (ended > 0)
    log::info("bramblecot_core::tunnels", "ended {} process{} left by an earlier run", ended, ended == 1 ? "" : "es");
}

// ---- Launch ---------------------------------------------------------------------

fs::path TunnelManager::find_cloudflared() {
  tunnels::CloudflaredPlaces places;
  places.override_path = override_path();
  places.sidecar = sidecar_;
  places.own_dir = settings_.own_dir ? settings_.own_dir : tunnels::own_executable_dir();
  return tunnels::find_cloudflared_in(places);
}

uint64_t TunnelManager::insert_record(const TunnelConfig& tunnel, const tunnels::TunnelOrigin& origin) {
  TunnelRuntime record;
  record.config = tunnel;
  record.origin = origin.origin;
  record.host_header = origin.host_header;
  record.started_at = now();
  std::shared_ptr<StopSignal> replaced;
  uint64_t generation;
  {
    auto g = tunnels_lock_.lock();
    generation = record.generation = ++next_generation_;
    auto& slot = tunnels_[tunnel.id];
    replaced = std::move(slot.stop);
    slot = std::move(record);
  }
  if (replaced) replaced->fire();
  return generation;
}

void TunnelManager::record_failed_launch(const TunnelConfig& tunnel, const tunnels::TunnelOrigin& origin,
                                         const std::string& message) {
  TunnelRuntime record;
  record.config = tunnel;
  record.origin = origin.origin;
  record.host_header = origin.host_header;
  record.state = TunnelState::error(message);
  record.wanted = false;
  std::shared_ptr<StopSignal> replaced;
  {
    auto g = tunnels_lock_.lock();
    const auto it = tunnels_.find(tunnel.id);
    if (it != tunnels_.end()) {
      if (it->second.active()) return;
      // No client was launched: `started_at` still tells when one last was,
      // so whoever compares it can tell a tunnel that ran since from one
      // that never did.
      record.started_at = it->second.started_at;
    }
    record.generation = ++next_generation_;
    auto& slot = tunnels_[tunnel.id];
    replaced = std::move(slot.stop);
    slot = std::move(record);
  }
  if (replaced) replaced->fire();
  send(CoreEvent::tunnel_changed(tunnel.id));
}

void TunnelManager::spawn_cloudflared(const Uuid& id) {
  // 1. What the record was launched with.
  TunnelConfig config;
  tunnels::TunnelOrigin origin;
  uint64_t launched_as;
  {
    auto g = tunnels_lock_.lock();
    const auto it = tunnels_.find(id);
    if (it == tunnels_.end()) throw Error("tunnel not found");
    config = it->second.config;
    origin = {it->second.origin, it->second.host_header};
    launched_as = it->second.generation;
  }

  // Marks the record failed, when it is still the one this start was for.
  auto fail_record = [&](const std::string& message) {
    {
      auto g = tunnels_lock_.lock();
      if (TunnelRuntime* r = record_of(id, launched_as)) {
        r->state = TunnelState::error(message);
        r->pid.reset();
      }
    }
    send(CoreEvent::tunnel_changed(id));
  };

  // 2. The executable. A client that can no longer be found leaves the
  // record in error with that message, never starting with no process.
  fs::path path;
  try {
    path = find_cloudflared();
  } catch (const Error& e) {
    fail_record(e.full());
    throw;
  }

  // 3.-4. The process: an argument list, standard input on /dev/null, both
  // output streams piped, its own group, ended with this process.
  const tunnels::CloudflaredCommand command = tunnels::cloudflared_command(config, origin);
  platform::SpawnOptions options;
  options.program = path.string();
  options.args = command.args;
  options.env = command.env;
  options.in = platform::Stdio::Null;
  options.out = platform::Stdio::Pipe;
  options.err = platform::Stdio::Pipe;
  options.watch_exit = true;
  // The mark that whatever the client starts inherits, so a later start
  // can find it should this host be killed. It is on record before the
  // client starts: the client may start its own processes before spawn
  // returns here, and this host may be killed at any moment after.
  std::optional<std::pair<std::string, std::string>> mark;
  bool recorded = false;
  if (client_groups_) {
    mark = platform::ClientGroups::new_mark();
    options.env.push_back(*mark);
    try {
      client_groups_->record(mark->second);
      recorded = true;
    } catch (const Error& e) {
      log::warn("bramblecot_core::tunnels", "{}", e.full());
    }
  }
  std::optional<platform::ChildProcess> child;
  try {
    child.emplace(platform::ChildProcess::spawn(options));
  } catch (const std::exception& e) {
    if (recorded) client_groups_->forget(mark->second);
    const std::string message = fmt::format("failed to start {}: {}", code_span(path.string()), e.what());
    fail_record(message);
    throw Error(message).context("spawn cloudflared");
  }
  const int out_fd = child->release_stdout();
  const int err_fd = child->release_stderr();
  std::function<void()> reaped;
  if (recorded) {
    // The client's group too, for what it starts with its mark removed.
    try {
      client_groups_->record(mark->second, child->pid());
    } catch (const Error& e) {
      log::warn("bramblecot_core::tunnels", "{}", e.full());
    }
    reaped = [groups = client_groups_, mark = mark->second] { groups->forget(mark); };
  }
  auto process = std::make_shared<TunnelProcess>(std::move(*child), std::move(reaped));

  // 6.-7. The stop signal, and the record moved on to this process.
  auto stop = std::make_shared<StopSignal>(io_);
  std::shared_ptr<StopSignal> replaced;
  bool vanished = false;
  uint64_t generation;
  {
    auto g = tunnels_lock_.lock();
    generation = ++next_generation_;
    if (TunnelRuntime* r = record_of(id, launched_as)) {
      r->state = TunnelState::starting();
      r->pid = process->pid();
      replaced = std::move(r->stop);
      r->stop = stop;
      r->public_url.reset();
      r->generation = generation;
      r->process = process;
      r->push_log(fmt::format("starting cloudflared for {}", origin.origin));
    } else {
      vanished = true;
    }
  }
  if (replaced) replaced->fire();
  // Without a record nobody can stop this process: its supervisor ends it.
  if (vanished) stop->fire();

  // 8. The change.
  send(CoreEvent::tunnel_changed(id));

  // 9.-11. The watchers and the supervisor.
  const std::optional<std::string> known = tunnels::known_public_url(config);
  auto output = std::make_shared<OutputDone>(io_, 2);
  auto self = shared_from_this();
  spawn(io_, watch_output(self, id, generation, out_fd, known, output), "tunnel output watcher");
  spawn(io_, watch_output(self, id, generation, err_fd, known, output), "tunnel output watcher");
  spawn(io_, supervise(self, id, generation, process, stop, output), "tunnel supervisor");
}

std::optional<TunnelManager::ExecutableIdentity> TunnelManager::identity_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return TunnelManager::ExecutableIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

TunnelManager::VersionLookup TunnelManager::look_up_version() {
  VersionLookup lookup;
  fs::path path;
  try {
    path = find_cloudflared();
  } catch (const Error&) {
    return lookup;
  }
  lookup.info.path = path.string();
  const std::optional<ExecutableIdentity> identity = identity_of(path);
  lookup.run = true;
  lookup.probe = std::make_shared<tunnels::VersionProbe>();
  // Without an identity the outcome cannot be told apart from that of
  // another file later at that path: this caller's alone.
  if (!identity) return lookup;

  std::lock_guard lk(probes_mu_);
  const auto it = probes_.find(path.string());
  if (it != probes_.end() && it->second.identity == *identity) {
    // Known, or being probed for another caller: that outcome.
    lookup.run = false;
    lookup.probe = it->second.probe;
    if (auto known = lookup.probe->outcome()) lookup.info.version = *known;
    return lookup;
  }
  // A few paths at most (the setting, the search); a bound all the same.
  // A probe dropped here still settles for those who wait for it.
  if (probes_.size() >= 16) probes_.clear();
  probes_[path.string()] = KnownProbe{*identity, lookup.probe};
  return lookup;
}

void TunnelManager::run_version_probe(const VersionLookup& lookup) {
  if (!lookup.probe || !lookup.info.path) return;
  const fs::path path = *lookup.info.path;
  std::optional<std::string> version;
  bool keep = true;
  try {
    std::optional<platform::Output> out;
    try {
      // Within the short-program limit: a client whose probe never ends
      // must not hold a thread of the blocking pool for ever.
      out = platform::run_program(path.string(), {"--version"});
    } catch (const platform::TimeLimitError& e) {
      log::warn("bramblecot_core::tunnels", "version probe of {}: {}", path.string(), e.full());
    } catch (const Error&) {
      keep = false;  // not started: a later start may succeed
    }
    if (out) {
      try {
        version = tunnels::version_from_output(out->out);
      } catch (const Error&) {
        // No version printed: null, as for this executable every time.
      }
    }
  } catch (const std::exception& e) {
    log::warn("bramblecot_core::tunnels", "version probe of {}: {}", path.string(), e.what());
    keep = false;
  }
  {
    // A file changed since it was looked up may not be what answered. A
    // probe that is not kept is forgotten before its outcome is out, so a
    // caller it wakes who asks again runs one of its own.
    const std::optional<ExecutableIdentity> now = identity_of(path);
    std::lock_guard lk(probes_mu_);
    const auto it = probes_.find(path.string());
    if (it != probes_.end() && it->second.probe == lookup.probe && (!keep || now != it->second.identity)) {
      probes_.erase(it);
    }
  }
  lookup.probe->finish(std::move(version));
}

namespace tunnels {

void VersionProbe::finish(std::optional<std::string> version) {
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard lk(mu_);
    if (outcome_) return;
    outcome_ = std::move(version);
    waiting.swap(waiting_);
  }
  for (auto& done : waiting) done();
}

std::optional<std::optional<std::string>> VersionProbe::outcome() const {
  std::lock_guard lk(mu_);
  return outcome_;
}

void VersionProbe::when_done(std::function<void()> done) {
  {
    std::lock_guard lk(mu_);
    if (!outcome_) {
      waiting_.push_back(std::move(done));
      return;
    }
  }
  done();
}

}  // namespace tunnels

}  // namespace bc
