#pragma once
// The in-process core: owns the configuration, the account credentials, the
// tunnel runtime, the proxy state, the request inspector, the local
// certificate authority, the mDNS announcements and the change-event
// channel, and carries out every operation of `CoreApi`.
//
// Built once per process by `Core::start`, shared by reference count. The
// mutable state sits behind named locks; each operation holds one at a time
// and never across a co_await. Derived state (the route table) is rebuilt
// whole and swapped in.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bramblecot/certs/trust_store.hpp"
#include "bramblecot/domains/mdns.hpp"
#include "bramblecot/domains/route_table.hpp"
#include "bramblecot/domains/routes.hpp"
#include "bramblecot/projects/loading.hpp"
#include "bramblecot/records/account.hpp"
#include "bramblecot/records/config.hpp"
#include "bramblecot/records/event.hpp"
#include "bramblecot/service/core_api.hpp"
#include "bramblecot/tunnels/tunnel_manager.hpp"
#include "bramblecot/util/channel.hpp"
#include "bramblecot/util/locks.hpp"
#include "bramblecot/util/published.hpp"

namespace boost::asio {
class io_context;
}

namespace bc::certs {
class LocalCa;
}
namespace bc::inspector {
class Inspector;
}
namespace bc::net {
class HttpsClient;
}
namespace bc::account {
struct Answer;
}
namespace bc::proxy {
class ProxyState;
}

namespace bc {

inline constexpr const char* kVersion = "0.1.1";
inline constexpr size_t kEventSlots = 256;
// The maker's online service when neither account.json nor BRAMBLECOT_API
// names one.
inline constexpr const char* kDefaultApiBase = "https://api.bramblecot.com";

using EventChannel = BroadcastChannel<CoreEvent>;

// Where a persistent URL's tunnel delivers requests on this machine.
struct UrlOrigin {
  uint16_t port = 0;
  std::optional<std::string> host_header;
};

// The route table in place, behind "routes lock". Shared with the proxy,
// which takes the table once per request.
struct RouteSlot : Published<const RouteTable> {
  RouteSlot() : Published("routes lock", std::make_shared<const RouteTable>()) {}
};

// What the host may set besides the data directory; tests point every
// platform facility at temporary stand-ins.
struct CoreOptions {
  // The system hosts file (never the real one in tests); empty means the
  // platform's hosts file.
  std::filesystem::path hosts_path;
  // Overrides the elevation program of the hosts-file sync (tests).
  std::optional<std::string> hosts_elevation_program;
  // The user's certificate store; none means the current user's own.
  std::optional<certs::TrustStore> trust_store;
  // Starts the mDNS responder; throws when none can start. Empty means
  // the system's avahi daemon.
  std::function<std::unique_ptr<MdnsResponder>()> start_mdns;
  // Threads of the asynchronous runtime; 0 picks the number of CPUs (at
  // least 2).
  unsigned worker_threads = 0;
  // The tunnel runtime's own settings (quick-tunnel domain, resolver,
  // durations); none means the defaults with their environment overrides.
  // Tests shorten the durations here.
  std::optional<tunnels::TunnelSettings> tunnel_settings;
  // Sends the public-address wait's DNS query; empty means the
  // DNS-over-HTTPS resolver of the settings.
  tunnels::DnsQuery tunnel_dns_query;
  // The caller holds the data folder's claim (platform::DataDirLock), so no
  // other core writes there: the start then removes the temporary files
  // that saves interrupted by a kill left in the folders the core writes.
  bool data_dir_claimed = false;
};

class Core final : public CoreApi {
 public:
  struct Runtime;  // io_context, its threads and the blocking pool

  // Builds the core from the data directory; starts no listener and no
  // task. Throws bc::Error ("cannot create data dir {}", "cannot read {}",
  // "invalid config {}", or the certificate authority's error).
  static std::shared_ptr<Core> start(const std::filesystem::path& data_dir,
                                     std::optional<std::filesystem::path> cloudflared_path,
                                     CoreOptions options = {});
  ~Core() override;
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // ---- Shared read-only views ----------------------------------------
  AppConfig config_snapshot();
  Settings settings();
  std::vector<DomainConfig> domain_views();
  std::vector<TunnelView> tunnel_views();
  SystemInfo collect_system_info();
  std::vector<ProjectView> project_views();
  std::vector<std::string> linked_dirs();
  std::optional<DaemonInfo> daemon_info();
  void set_daemon_info(std::optional<DaemonInfo> info);
  // A strong reference for work that outlives an operation; the core being
  // gone here is a fatal fault.
  std::shared_ptr<Core> strong_self();
  // The service base address in effect.
  std::string api_base();
  const std::optional<std::string>& env_api_base() const { return env_api_base_; }

  // ---- Checks shared by the configuration changes --------------------
  // The trimmed name, or "a project needs a name" / "{} already exists".
  std::string check_new_project_name(const std::string& name);
  // "no project called {}" unless the project is none, the entry comes
  // from a project file, or a project of exactly that name exists.
  void ensure_project_exists(const std::optional<std::string>& project, const std::optional<std::string>& source);

  // ---- Routes, projects, tunnels -------------------------------------
  // Builds and installs a new route table, brings the mDNS announcements in
  // step and sends domains_changed. Rebuilds are serialised.
  void rebuild_routes();
  // The table in place; the proxy copies this pointer per request.
  RouteTablePtr routes();
  // Reads every project file and replaces the file-declared entries.
  ReloadReport load_projects();
  // load_projects, then applies the result to tunnels, routes and
  // announcements. Reloads run one at a time, so an older load never
  // replaces a newer one. Blocking: reads files.
  ReloadReport reload();
  // The folder "projects" inside the data directory.
  std::filesystem::path projects_dir() const { return data_dir_ / "projects"; }
  // The stamps of every project file as they are now.
  std::vector<ProjectFileStamp> project_file_stamps_now();
  // One pass of the project-file watcher: when the stamps differ from
  // `kept`, keeps the new ones, reloads, logs the counts and the problems
  // and sends projects_reloaded. True when it reloaded. Blocking.
  bool check_project_files(std::vector<ProjectFileStamp>& kept);
  // The project-file watcher: a first pass at once, against the stamps
  // taken before the start's load (start_stamps_), then a pass every
  // `interval`, each on the blocking pool. Holds the core only during a
  // pass and ends once the core is gone.
  Task<void> watch_project_files(std::chrono::milliseconds interval = std::chrono::seconds(2));
  // Starts the watcher as a detached task on the core's runtime.
  void spawn_project_watcher(std::chrono::milliseconds interval = std::chrono::seconds(2));
  // Starts a configured tunnel's client.
  void launch_tunnel(const Uuid& id);
  // Removes a tunnel and saves; a tunnel bound to a persistent URL releases
  // it at the service first, and stays when that fails (a URL the service
  // no longer knows counts as released).
  Task<void> remove_tunnel_and_url(Uuid id);
  // (Re)starts the proxy listeners from the settings, then rebuilds routes.
  void start_proxy();
  // Starts the persistent-URL pass as a detached task.
  void spawn_url_sync();

  // ---- The online service ----------------------------------------------
  // A copy of the stored account key, or none.
  std::optional<std::string> account_key();
  // One request to the service at the effective base address; with
  // `with_auth` the stored key goes with it, and without one stored the
  // call fails at once with the sign-in-required error.
  Task<account::Answer> authed_backend_request(std::string method, std::string path,
                                               std::optional<json::Value> body, bool with_auth);
  // The account behind `key` (not necessarily the stored one).
  Task<AccountState> refresh_account(std::string key);
  // The proxy's HTTP port and the tunnel's internal host name when the
  // tunnel goes through a proxy that listens for HTTP now, else the
  // tunnel's own port and no host header.
  UrlOrigin persistent_url_origin(const Uuid& tunnel_id, uint16_t port, bool via_proxy);
  Task<std::vector<PersistentUrl>> list_persistent_urls_at_backend();
  // One re-pointing pass that logs its outcome; holds the core while it
  // runs.
  static Task<void> sync_persistent_urls_at_start(std::shared_ptr<Core> core);

  // ---- Services and shutdown -----------------------------------------
  // Brings the started core to life, in this order: the proxy listeners
  // (only when `proxy_enabled`), the routes, the persistent-URL pass, the
  // project-file watcher, the tunnel manager's route rebuild on each
  // tunnel change, and the tunnels marked for automatic start. Never fails: a listener problem stands in the proxy status and a
  // tunnel that cannot start is logged, and the next step runs.
  Task<void> start_services();
  // Completes once a shutdown was requested, also one requested before the
  // wait began. The caller keeps the core alive while it waits.
  Task<void> wait_for_shutdown();
  bool shutdown_requested() const { return shutdown_requested_.load(); }
  // Ends the core's work for a process about to exit: every tunnel client
  // stopped, the event channel closed, the runtime's threads and blocking
  // pool joined, and the tasks still waiting destroyed together with the
  // references to the core they held. The caller holds a reference of its
  // own; once it drops the last one, nothing of the core runs any more, so
  // the process's static objects can go. No operation may follow. Safe to
  // call more than once.
  void stop();

  // ---- Events ----------------------------------------------------------
  void send_event(CoreEvent event);
  EventChannel::Receiver subscribe();

  // ---- Parts owned by the core ---------------------------------------
  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::filesystem::path& config_path() const { return config_path_; }
  const std::filesystem::path& account_path() const { return account_path_; }
  const std::filesystem::path& hosts_path() const { return options_.hosts_path; }
  bool mdns_available() const { return mdns_ != nullptr; }
  MdnsAnnouncer* mdns() { return mdns_.get(); }
  const std::shared_ptr<TunnelManager>& tunnel_manager() const { return tunnel_manager_; }
  const std::shared_ptr<proxy::ProxyState>& proxy_state() const { return proxy_state_; }
  const std::shared_ptr<inspector::Inspector>& inspector() const { return inspector_; }
  const std::shared_ptr<certs::LocalCa>& local_ca() const { return local_ca_; }
  // The outgoing client for services outside the machine (the online
  // service, DNS-over-HTTPS lookups); its trusted roots are loaded at start.
  const std::shared_ptr<net::HttpsClient>& https_client() const { return https_client_; }
  boost::asio::io_context& io_context();

  // ---- CoreApi --------------------------------------------------------
  Task<StateSnapshot> state() override;
  Task<std::vector<TunnelView>> list_tunnels() override;
  Task<TunnelConfig> add_tunnel(NewTunnel request) override;
  Task<void> update_tunnel(TunnelConfig tunnel) override;
  Task<void> remove_tunnel(Uuid id) override;
  Task<void> start_tunnel(Uuid id) override;
  Task<void> stop_tunnel(Uuid id) override;
  Task<std::vector<ProjectView>> list_projects() override;
  Task<void> create_project(std::string name) override;
  Task<void> rename_project(std::string name, std::string new_name) override;
  Task<void> delete_project(std::string name) override;
  Task<void> set_project_defaults(std::string name, ProjectDefaults defaults) override;
  Task<std::vector<DomainConfig>> list_domains() override;
  Task<DomainConfig> add_domain(NewDomain request) override;
  Task<void> update_domain(DomainConfig domain) override;
  Task<void> remove_domain(Uuid id) override;
  Task<ProxyStatus> proxy_status() override;
  Task<ProxyStatus> restart_proxy() override;
  Task<CaInfo> ca_info() override;
  Task<std::string> install_ca() override;
  Task<std::string> sync_hosts() override;
  Task<bool> hosts_in_sync() override;
  Task<Settings> get_settings() override;
  Task<void> update_settings(Settings settings) override;
  Task<SystemInfo> system_info() override;
  Task<CloudflaredInfo> cloudflared_info() override;
  Task<std::vector<CapturedRequest>> list_requests() override;
  Task<std::vector<CapturedSummary>> list_request_summaries() override;
  Task<std::optional<CapturedRequest>> get_request(uint64_t id) override;
  Task<void> clear_requests() override;
  Task<uint64_t> replay_request(uint64_t id) override;
  Task<AccountState> account() override;
  Task<AccountState> account_signup(std::string email) override;
  Task<AccountState> account_login(std::string key) override;
  Task<void> account_logout() override;
  Task<void> account_set_api_base(std::optional<std::string> base) override;
  Task<std::vector<PersistentUrl>> list_persistent_urls() override;
  Task<TunnelConfig> create_persistent_url(NewPersistentUrl request) override;
  Task<void> release_persistent_url(Uuid tunnel_id) override;
  Task<uint64_t> sync_persistent_urls() override;
  Task<SnapshotRef> create_snapshot(NewSnapshot request) override;
  Task<std::vector<SnapshotRef>> list_snapshots() override;
  Task<void> delete_snapshot(std::string id) override;
  Task<std::vector<std::string>> links() override;
  Task<ReloadReport> link_dir(std::string path) override;
  Task<ReloadReport> unlink_dir(std::string path) override;
  Task<ReloadReport> reload_projects() override;
  Task<PortsStatus> ports_status() override;
  Task<std::string> enable_ports() override;
  Task<std::unique_ptr<CoreEventStream>> events() override;
  Task<void> shutdown() override;

 private:
  friend struct CoreTestAccess;  // tests reach the change pattern directly
  Core() = default;
  // The shared pointer's deleter: the last reference may be dropped on one
  // of the core's own threads, which cannot tear down the runtime it runs
  // on; the teardown then moves to a thread of its own.
  static void destroy(Core* core);
  // The watcher's loop; holds only `core` (weak) between passes.
  static Task<void> watch_loop(std::weak_ptr<Core> core, std::chrono::milliseconds interval);
  // Waits for the next signal of the shutdown notification; a wake-up kept
  // from an earlier signal is taken at once.
  Task<void> next_shutdown_signal();
  // The client's path and version, the outcome of its version probe: known
  // already, or of the probe this call starts when the executable has none.
  // A probe that another caller started and that still runs is awaited
  // only with `join`; without, the version is none meanwhile.
  Task<CloudflaredInfo> cloudflared(bool join);

  // Changes `app_config_` under the write side of "config lock" and saves.
  // `change` may throw a bc::Error of its own (a search that failed under
  // the lock): the save still runs, and its failure wins. Nothing is rolled
  // back in memory.
  void change_and_save(const std::function<void(AppConfig&)>& change);
  certs::TrustStore trust_store() const;
  // Changes the credentials under the write side of "account lock" and
  // rewrites account.json; the write's failure ("cannot write {path}") is
  // thrown after the lock is released, the change staying in memory.
  void store_credentials(const std::function<void(Credentials&)>& change);
  // The re-pointing pass over the bound tunnels (a stored key assumed).
  Task<uint64_t> repoint_persistent_urls(std::vector<TunnelConfig> bound);

  CoreOptions options_;
  std::unique_ptr<Runtime> runtime_;

  std::filesystem::path account_path_;
  std::optional<std::string> env_api_base_;
  NamedRwLock account_lock_{"account lock"};
  Credentials credentials_;
  std::filesystem::path data_dir_;
  std::filesystem::path config_path_;
  std::unique_ptr<MdnsAnnouncer> mdns_;
  std::shared_ptr<TunnelManager> tunnel_manager_;
  std::shared_ptr<proxy::ProxyState> proxy_state_;
  std::shared_ptr<inspector::Inspector> inspector_;
  std::shared_ptr<certs::LocalCa> local_ca_;
  std::shared_ptr<net::HttpsClient> https_client_;
  std::shared_ptr<EventChannel> events_;
  std::weak_ptr<Core> self_ref_;
  NamedRwLock config_lock_{"config lock"};
  AppConfig app_config_;
  NamedRwLock daemon_lock_{"daemon lock"};
  std::optional<DaemonInfo> daemon_record_;
  NamedRwLock file_defaults_lock_{"file defaults lock"};
  ProjectDefaultsMap file_defaults_;
  std::shared_ptr<RouteSlot> route_slot_;
  std::mutex rebuild_mu_;  // serialises whole rebuilds
  // Builds and installs the table from a fresh snapshot; rebuild_mu_ held.
  AppConfig install_route_table_locked();
  // Builds and installs a new route table only (serialised with the full
  // rebuild): at the start, where the listeners must find the routes before
  // any announcement can be made, and after a tunnel change, which moves
  // neither an announcement nor a domain.
  void rebuild_route_table();
  std::mutex reload_mu_;   // serialises whole reloads of the project files
  // The project files' stamps taken just before the start's load, set
  // once in `start` and only read afterwards: the watcher's first pass
  // compares with them, so a file changed between that load and the
  // watcher's first look is still reloaded.
  std::vector<ProjectFileStamp> start_stamps_;
  // The shutdown notification: the waiters to wake and the one wake-up
  // kept for a waiter that comes later, behind shutdown_mu_.
  std::mutex shutdown_mu_;
  std::vector<std::function<void()>> shutdown_waiters_;
  bool shutdown_permit_ = false;
  std::atomic<bool> shutdown_requested_{false};
};

// Reads BRAMBLECOT_API's value: trimmed, every trailing "/" removed; an
// empty result, an unset variable or text that is not UTF-8 gives none.
std::optional<std::string> api_base_from_env(const char* value);

}  // namespace bc
