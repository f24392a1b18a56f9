#pragma once
// The client of a core that runs in another process (a daemon): finds it
// through daemon.json in the data directory, checks that it answers, and
// carries out every `CoreApi` operation as one request to its local API, so
// that callers work with it exactly as with an in-process `Core`. Only the
// transport adds failures of its own:
//   "cannot reach the Bramblecot daemon on port {}" (the request could not
//   be sent), the daemon's own error text (an answer outside 2xx),
//   "unexpected response from {path}" (a success that does not decode),
//   "cannot subscribe to daemon events" / "events: HTTP {code} {reason}".
//
// The HTTP client itself stays inside the library: this header pulls in no
// Beast code.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bramblecot/records/account.hpp"
#include "bramblecot/service/core_api.hpp"

namespace bc::client {

class DaemonClient final : public CoreApi, public std::enable_shared_from_this<DaemonClient> {
 public:
  struct Impl;
  explicit DaemonClient(std::unique_ptr<Impl> impl);
  ~DaemonClient() override;
  DaemonClient(const DaemonClient&) = delete;
  DaemonClient& operator=(const DaemonClient&) = delete;

  // The record read from daemon.json: `host` and `pid` name the daemon for
  // the caller; `port` and `token` reach it.
  const DaemonInfo& info() const;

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
  // None for an id the daemon no longer holds, as in process.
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
  // The daemon's event stream; it ends when the daemon ends it, the
  // connection breaks or the stream is dropped, and is never reopened.
  Task<std::unique_ptr<CoreEventStream>> events() override;
  Task<void> shutdown() override;

 private:
  std::unique_ptr<Impl> impl_;
};

// Reads daemon.json in `data_dir` and probes the daemon it names (GET
// /v1/ping, everything within 800 ms). Gives the client, or null: at once
// when the file is missing, unreadable or not a DaemonInfo (the file then
// stays); after deleting the file when the daemon does not answer in time,
// answers something else than a success, or its port is not held by a
// listener of the current user or its process is gone (the token is then
// never sent). Never fails and logs nothing. Requests run on the calling
// task's executor, which must keep running while the client is used.
Task<std::shared_ptr<DaemonClient>> connect_daemon(std::filesystem::path data_dir);

// One event of the stream: a JSON object tagged by "type" (anywhere in it),
// with white space around it allowed; none when it does not decode.
std::optional<CoreEvent> decode_event(std::string_view text);

}  // namespace bc::client
