// Core start-up, the shared read-only views, the daemon record and the event
// channel.
#include "bramblecot/core/core.hpp"

#include <unistd.h>

#include <algorithm>
#include <fmt/format.h>
#include <system_error>

#include "bramblecot/certs/local_ca.hpp"
#include "bramblecot/inspector/inspector.hpp"
#include "bramblecot/net/https_client.hpp"
#include "bramblecot/platform/client_groups.hpp"
#include "bramblecot/platform/data_dir.hpp"
#include "bramblecot/platform/hosts_file.hpp"
#include "bramblecot/platform/lan_address.hpp"
#include "bramblecot/platform/texts.hpp"
#include "bramblecot/proxy/proxy.hpp"
#include "bramblecot/util/fs.hpp"
#include "bramblecot/util/json.hpp"
#include "bramblecot/util/log.hpp"
#include "bramblecot/util/spawn.hpp"
#include "bramblecot/util/utf8.hpp"
#include "inspector_recorder.hpp"
#include "runtime.hpp"

namespace bc {

namespace {
constexpr const char* kTarget = "bramblecot_core";

// The inspector's announcements made on an event-loop thread, waiting for
// the end of the loop's current turn (TurnEnd). Every recorded exchange
// announces twice, from both proxy threads at once: sent one by one, they
// made the two threads meet on the channel's lock and ring for each, which
// cost a recorded exchange more than its own work. Sent together at the end
// of a turn, one meeting serves every exchange of the turn; each change is
// still announced, after the record changed, in the order of its thread.
// A loop shut down with announcements waiting drops them with its thread.
struct PendingAnnouncements {
  std::shared_ptr<EventChannel> channel;
  std::vector<std::pair<CoreEvent, size_t>> events;
};
thread_local PendingAnnouncements pending_announcements;

void send_pending_announcements(void*) {
  PendingAnnouncements& p = pending_announcements;
  if (p.events.empty()) return;
  p.channel->send_batch(p.events);
  p.events.clear();
  p.channel.reset();
}

void announce_at_turn_end(const std::shared_ptr<EventChannel>& channel, CoreEvent e, size_t times) {
  TurnEnd* const turns = TurnEnd::of_this_thread();
  if (!turns) {
    channel->send(std::move(e), times);
    return;
  }
  PendingAnnouncements& p = pending_announcements;
  // A thread serves one core, so this is for tests that run several.
  if (p.channel && p.channel != channel) send_pending_announcements(nullptr);
  const bool first = p.events.empty();
  p.channel = channel;
  p.events.emplace_back(std::move(e), times);
  if (first) turns->at_end(send_pending_announcements, nullptr);
}

// Removes the temporary files that the replacements of the core's own files
// (bc::FileReplacement) left when a kill interrupted them: each save takes
// a fresh name, so nothing else ever removes them. Only those names go, in
// the folders of the data folder where the core replaces files; never
// anything beside the system hosts file, which is not the program's.
void remove_interrupted_saves(const std::filesystem::path& data_dir) {
  auto one_of = [](std::initializer_list<std::string_view> names) {
    return [names = std::vector<std::string_view>(names)](std::string_view target) {
      return std::find(names.begin(), names.end(), target) != names.end();
    };
  };
  const std::pair<std::filesystem::path, std::function<bool(std::string_view)>> folders[] = {
      {data_dir, one_of({"config.json", "account.json", "daemon.json", "hosts.new"})},
      {data_dir / "ca", one_of({certs::kCaCertFile, certs::kCaKeyFile})},
      {data_dir / "tunnel-clients", platform::ClientGroups::is_record_name},
  };
  size_t removed = 0;
  for (const auto& [dir, ours] : folders) removed += remove_replacement_leftovers(dir, ours);
  if (removed > 0)
    log::info(kTarget, "removed {} temporary files of interrupted saves from {}", removed, data_dir.string());
}

}  // namespace

// ---- Runtime ----------------------------------------------------------------

Core::Runtime::Runtime(unsigned n) : work(asio::make_work_guard(io)) {
  if (n == 0) n = std::max(2u, std::thread::hardware_concurrency());
  try {
    // The pool's threads are started here rather than by the pool, which,
    // when one of them cannot start, waits for those it started for ever.
    for (unsigned i = 0; i < kPoolThreads; ++i) pool_threads.emplace_back([this] {
        current_runtime = &pool;
        run_until_stopped(pool);
      });
    // Lookups wait rather than work: a few threads serve every loop, and
    // a name whose lookup hangs holds one of them, not a loop's lookups.
    resolver = std::make_shared<net::NameResolver>(kResolverThreads);
    // One thread runs `io`; each of the others runs a connection context of
    // its own.
    threads.emplace_back([this] {
      current_runtime = this;
      LoopOfThisThread loop(io);
      run_until_stopped(io);
    });
    for (unsigned i = 1; i < n; ++i) {
      auto& ctx = *connection_contexts.emplace_back(std::make_unique<ConnectionContext>());
      threads.emplace_back([this, &ctx] {
        current_runtime = this;
        LoopOfThisThread loop(ctx.io);
        run_until_stopped(ctx.io);
      });
    }
  } catch (const std::system_error& e) {
    stop();
    throw Error(e.code().message()).context("cannot start the core's threads");
  } catch (...) {
    stop();
    throw;
  }
}

Core::Runtime::~Runtime() { stop(); }

void Core::Runtime::stop() {
  work.reset();
  io.stop();
  for (auto& ctx : connection_contexts) {
    ctx->work.reset();
    ctx->io.stop();
  }
  pool_work.reset();
  pool.stop();
  // The last reference to the core may be dropped on one of its own
  // threads; that one cannot join itself and is left to finish on its own.
  bool all_joined = true;
  for (auto* group : {&threads, &pool_threads}) {
    for (auto& t : *group) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
        all_joined = false;
      } else if (t.joinable()) {
        t.join();
      }
    }
  }
  // Every asker of a lookup still under way is taken out of it, and its
  // wait let go here, on this thread, while the loops still exist; a
  // lookup thread that comes back from the system later drops only its own
  // lookup and touches nothing of the loops, which go next.
  if (resolver) resolver->stop();
  if (!all_joined) return;
  // No thread runs the loops any more: the tasks they still queue (a pass
  // waiting for the service, a supervisor, a connection) are destroyed
  // here. The pool first, as its finished jobs queue their results on the
  // loops.
  pool.shutdown();
  for (auto& ctx : connection_contexts) ctx->io.shutdown();
  io.shutdown();
}

// ---- Start-up ------------------------------------------------------------------

std::optional<std::string> api_base_from_env(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view v(value);
  if (!utf8::valid(v)) return std::nullopt;
  v = utf8::trim(v);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::shared_ptr<Core> Core::start(const std::filesystem::path& data_dir,
                                  std::optional<std::filesystem::path> cloudflared_path, CoreOptions options) {
  // 1. The data directory, owner-only because it holds keys and tokens.
  platform::create_data_dir(data_dir);
  // With the folder claimed no other core can be in the middle of a save
  // there: whatever temporary file of a save is found was left by a kill.
  if (options.data_dir_claimed) remove_interrupted_saves(data_dir);

  // 2. The configuration. Only a missing file means the defaults; any other
  // failure to read it stops start-up, so a passing I/O error can never
  // lead to a save that wipes the user's configuration.
  const auto config_path = data_dir / "config.json";
  AppConfig config;
  try {
    if (auto loaded = load_config(config_path)) config = std::move(*loaded);
  } catch (const json::JsonError& e) {
    throw e.context(fmt::format("invalid config {}", config_path.string()));
  }

  // 3. The event channel: the core holds only the sending end.
  auto events = std::make_shared<EventChannel>(kEventSlots);

  // 4. The local certificate authority; its error ends start-up unchanged.
  auto ca = certs::LocalCa::load_or_create(data_dir / "ca");

  // 5. The inspector.
  auto inspector = std::make_shared<inspector::Inspector>([events](CoreEvent e, int times) {
    announce_at_turn_end(events, std::move(e), static_cast<size_t>(times));
  });

  std::shared_ptr<Core> core(new Core(), &Core::destroy);
  core->options_ = std::move(options);
  if (core->options_.hosts_path.empty()) core->options_.hosts_path = platform::hosts_file_path();
  core->runtime_ = std::make_unique<Runtime>(core->options_.worker_threads);
  core->route_slot_ = std::make_shared<RouteSlot>();

  // 6. The proxy state around the inspector and the authority; its route
  // table starts empty.
  proxy::ProxyOptions popts;
  popts.routes = [slot = core->route_slot_] { return slot->get(); };
  popts.proxy_changed = [events] { events->send(CoreEvent::proxy_changed()); };
  popts.ca = ca;
  popts.resolver = core->runtime_->resolver;
  // Connections are spread over every thread's context, the shared one too.
  popts.connection_contexts.push_back(&core->runtime_->io);
  for (auto& ctx : core->runtime_->connection_contexts) popts.connection_contexts.push_back(&ctx->io);
  auto proxy_state = std::make_shared<proxy::ProxyState>(core->runtime_->io, std::move(popts));
  proxy_state->set_recorder(make_inspector_recorder(inspector));

  // The outgoing HTTPS client, shared by the online service and the
  // tunnels' public-address wait.
  auto https_client = std::make_shared<net::HttpsClient>(core->runtime_->resolver);

  // 7.-8. The tunnel runtime, its tasks on the core's own context.
  tunnels::TunnelSettings tunnel_settings =
      core->options_.tunnel_settings ? *core->options_.tunnel_settings : tunnels::TunnelSettings::from_env();
  tunnels::DnsQuery dns_query = core->options_.tunnel_dns_query
                                    ? core->options_.tunnel_dns_query
                                    : tunnels::doh_dns_query(tunnel_settings.doh_endpoint, https_client);
  auto tunnels = std::make_shared<TunnelManager>(cloudflared_path, events, core->runtime_->io,
                                                 std::move(tunnel_settings), std::move(dns_query));
  // Whatever the clients of an earlier, killed run on this folder started
  // ends before any client of this run starts.
  tunnels->keep_client_records(data_dir / "tunnel-clients");

  // 9. The mDNS responder; the core runs without one when it cannot start.
  std::unique_ptr<MdnsResponder> responder;
  try {
    responder = core->options_.start_mdns ? core->options_.start_mdns() : start_avahi_responder();
  } catch (const MdnsStartError& e) {
    log::warn(kTarget, "mDNS unavailable: {}", e.what());
  } catch (const std::exception& e) {
    log::warn(kTarget, "mDNS unavailable: {}", with_context("cannot start mDNS daemon", e).what());
  }

  // 10.-11. The account and the service base address from the environment.
  core->account_path_ = data_dir / "account.json";
  core->credentials_ = read_credentials_file(core->account_path_);
  core->env_api_base_ = api_base_from_env(std::getenv("BRAMBLECOT_API"));

  // 12. The outgoing HTTPS client made above.
  core->https_client_ = std::move(https_client);

  // 13. The core itself.
  core->data_dir_ = data_dir;
  core->config_path_ = config_path;
  if (responder) core->mdns_ = std::make_unique<MdnsAnnouncer>(std::move(responder));
  core->tunnel_manager_ = std::move(tunnels);
  core->proxy_state_ = std::move(proxy_state);
  core->inspector_ = std::move(inspector);
  core->local_ca_ = std::move(ca);
  core->events_ = std::move(events);
  core->self_ref_ = core;
  core->app_config_ = std::move(config);

  // 14.-15. Stored settings the runtime and the proxy need from the start.
  const Settings settings = core->settings();
  core->tunnel_manager_->set_override(settings.cloudflared_path
                                          ? std::optional<std::filesystem::path>(*settings.cloudflared_path)
                                          : std::nullopt);
  proxy::set_redirected_ports(*core->proxy_state_, settings.ports_redirected);

  // 16. The project files. Their stamps go first: a change made while
  // they load differs from these and the watcher's first pass reloads it.
  core->start_stamps_ = core->project_file_stamps_now();
  for (const auto& problem : core->load_projects().errors) log::warn(kTarget, "projects: {}", problem);
  return core;
}

void Core::destroy(Core* core) {
  const void* here = current_runtime;
  const bool own_thread =
      core->runtime_ && (here == core->runtime_.get() || here == static_cast<const void*>(&core->runtime_->pool));
  if (own_thread) {
    try {
      std::thread([core] { delete core; }).detach();
    } catch (const std::system_error& e) {
      // Ended on one of its own threads, it would destroy the loop that
      // runs that thread: it stays.
      log::error(kTarget, "the core is not ended: cannot start a thread: {}", e.code().message());
    }
  } else {
    delete core;
  }
}

Core::~Core() {
  // No tunnel client outlives the core; a host that stopped them already
  // finds nothing left to do here.
  if (tunnel_manager_) tunnel_manager_->stop_all_and_kill_groups();
  // Subscribers see the end of the stream once the core is gone.
  if (events_) events_->close();
  // Stop the runtime's threads before the objects its tasks use go away;
  // the io_context itself goes last (runtime_ is the first member), after
  // the proxy's listeners and pooled connections that hold its sockets.
  if (runtime_) runtime_->stop();
}

void Core::stop() {
  if (tunnel_manager_) tunnel_manager_->stop_all_and_kill_groups();
  if (events_) events_->close();
  if (runtime_) runtime_->stop();
}

boost::asio::io_context& Core::io_context() { return runtime_->io; }

// ---- Views ------------------------------------------------------------------

AppConfig Core::config_snapshot() {
  auto g = config_lock_.read();
  return app_config_;
}

Settings Core::settings() { return config_snapshot().settings; }

std::vector<DomainConfig> Core::domain_views() { return config_snapshot().domains; }

std::vector<std::string> Core::linked_dirs() {
  auto g = config_lock_.read();
  return app_config_.links;
}

std::vector<TunnelView> Core::tunnel_views() {
  const auto statuses = tunnel_manager_->statuses();
  const AppConfig config = config_snapshot();
  std::vector<TunnelView> out;
  out.reserve(config.tunnels.size());
  for (const auto& tunnel : config.tunnels) {
    TunnelView view{tunnel, {}};
    if (const auto it = statuses.find(tunnel.id); it != statuses.end()) {
      view.status = it->second;
    } else {
      view.status.id = tunnel.id;  // never run: stopped, no address, 0 restarts
    }
    out.push_back(std::move(view));
  }
  return out;
}

SystemInfo Core::collect_system_info() {
  SystemInfo info;
  info.data_dir = data_dir_.string();
  info.config_path = config_path_.string();
  info.lan_ip = platform::lan_address();
  info.mdns_available = mdns_available();
  info.mdns_resolves_locally = info.mdns_available;
  info.hosts_path = options_.hosts_path.string();
  info.platform = std::string(platform::texts::kPlatformName);
  return info;
}

std::optional<DaemonInfo> Core::daemon_info() {
  auto g = daemon_lock_.read();
  return daemon_record_;
}

void Core::set_daemon_info(std::optional<DaemonInfo> info) {
  auto g = daemon_lock_.write();
  daemon_record_ = std::move(info);
}

std::shared_ptr<Core> Core::strong_self() {
  auto self = self_ref_.lock();
  if (!self) {
    std::fputs("fatal: core is alive while its methods run\n", stderr);
    std::abort();
  }
  return self;
}

std::string Core::api_base() {
  {
    auto g = account_lock_.read();
    if (credentials_.api_base) return *credentials_.api_base;
  }
  if (env_api_base_) return *env_api_base_;
  return kDefaultApiBase;
}

// ---- Events -----------------------------------------------------------------

void Core::send_event(CoreEvent event) { events_->send(std::move(event)); }

EventChannel::Receiver Core::subscribe() { return events_->subscribe(); }

}  // namespace bc
