#pragma once
// The core's one service interface. Every user-visible action is one
// asynchronous operation here, in a fixed order. `Core` carries them out in
// process; a client of a core in another process implements the same
// interface with one HTTP request per operation, so both look the same to
// their callers.
//
// Operations are C++20 coroutines on Boost.Asio (`awaitable<T>`); a failure
// is thrown as bc::Error and surfaces at the caller's co_await. Any number
// of operations may run at once.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bramblecot/records/account.hpp"
#include "bramblecot/records/captured.hpp"
#include "bramblecot/records/config.hpp"
#include "bramblecot/records/event.hpp"
#include "bramblecot/records/status.hpp"
#include "bramblecot/records/tunnel_view.hpp"
#include "bramblecot/util/uuid.hpp"

namespace bc {

template <typename T>
using Task = boost::asio::awaitable<T>;

// Argument records that only this interface uses.
struct NewDomain {
  std::string host;
  std::string target;
};

struct NewTunnel {
  std::string name;
  uint16_t port = 0;
  bool autostart = false;
  TunnelKind kind;
};

struct NewPersistentUrl {
  std::string name;
  uint16_t port = 0;
  bool via_proxy = false;
  bool autostart = false;
};

// The change events sent after the subscription, in sending order. A
// subscriber that falls more than the channel's capacity behind silently
// skips what it missed. `next` answers none once the core is gone.
class CoreEventStream {
 public:
  virtual ~CoreEventStream() = default;
  virtual Task<std::optional<CoreEvent>> next() = 0;
};

class CoreApi {
 public:
  virtual ~CoreApi() = default;

  virtual Task<StateSnapshot> state() = 0;                                            // 1
  virtual Task<std::vector<TunnelView>> list_tunnels() = 0;                           // 2
  virtual Task<TunnelConfig> add_tunnel(NewTunnel request) = 0;                       // 3
  virtual Task<void> update_tunnel(TunnelConfig tunnel) = 0;                          // 4
  virtual Task<void> remove_tunnel(Uuid id) = 0;                                      // 5
  virtual Task<void> start_tunnel(Uuid id) = 0;                                       // 6
  virtual Task<void> stop_tunnel(Uuid id) = 0;                                        // 7
  virtual Task<std::vector<ProjectView>> list_projects() = 0;                         // 8
  virtual Task<void> create_project(std::string name) = 0;                            // 9
  virtual Task<void> rename_project(std::string name, std::string new_name) = 0;      // 10
  virtual Task<void> delete_project(std::string name) = 0;                            // 11
  virtual Task<void> set_project_defaults(std::string name, ProjectDefaults d) = 0;   // 12
  virtual Task<std::vector<DomainConfig>> list_domains() = 0;                         // 13
  virtual Task<DomainConfig> add_domain(NewDomain request) = 0;                       // 14
  virtual Task<void> update_domain(DomainConfig domain) = 0;                          // 15
  virtual Task<void> remove_domain(Uuid id) = 0;                                      // 16
  virtual Task<ProxyStatus> proxy_status() = 0;                                       // 17
  virtual Task<ProxyStatus> restart_proxy() = 0;                                      // 18
  virtual Task<CaInfo> ca_info() = 0;                                                 // 19
  virtual Task<std::string> install_ca() = 0;                                         // 20
  virtual Task<std::string> sync_hosts() = 0;                                         // 21
  virtual Task<bool> hosts_in_sync() = 0;                                             // 22
  virtual Task<Settings> get_settings() = 0;                                          // 23
  virtual Task<void> update_settings(Settings settings) = 0;                          // 24
  virtual Task<SystemInfo> system_info() = 0;                                         // 25
  virtual Task<CloudflaredInfo> cloudflared_info() = 0;                               // 26
  virtual Task<std::vector<CapturedRequest>> list_requests() = 0;                     // 27
  virtual Task<std::vector<CapturedSummary>> list_request_summaries() = 0;            // 28
  virtual Task<std::optional<CapturedRequest>> get_request(uint64_t id) = 0;          // 29
  virtual Task<void> clear_requests() = 0;                                            // 30
  virtual Task<uint64_t> replay_request(uint64_t id) = 0;                             // 31
  virtual Task<AccountState> account() = 0;                                           // 32
  virtual Task<AccountState> account_signup(std::string email) = 0;                   // 33
  virtual Task<AccountState> account_login(std::string key) = 0;                      // 34
  virtual Task<void> account_logout() = 0;                                            // 35
  virtual Task<void> account_set_api_base(std::optional<std::string> base) = 0;       // 36
  virtual Task<std::vector<PersistentUrl>> list_persistent_urls() = 0;                // 37
  virtual Task<TunnelConfig> create_persistent_url(NewPersistentUrl request) = 0;     // 38
  virtual Task<void> release_persistent_url(Uuid tunnel_id) = 0;                      // 39
  virtual Task<uint64_t> sync_persistent_urls() = 0;                                  // 40
  virtual Task<SnapshotRef> create_snapshot(NewSnapshot request) = 0;                 // 41
  virtual Task<std::vector<SnapshotRef>> list_snapshots() = 0;                        // 42
  virtual Task<void> delete_snapshot(std::string id) = 0;                             // 43
  virtual Task<std::vector<std::string>> links() = 0;                                 // 44
  virtual Task<ReloadReport> link_dir(std::string path) = 0;                          // 45
  virtual Task<ReloadReport> unlink_dir(std::string path) = 0;                        // 46
  virtual Task<ReloadReport> reload_projects() = 0;                                   // 47
  virtual Task<PortsStatus> ports_status() = 0;                                       // 48
  virtual Task<std::string> enable_ports() = 0;                                       // 49
  virtual Task<std::unique_ptr<CoreEventStream>> events() = 0;                        // 50
  virtual Task<void> shutdown() = 0;                                                  // 51
};

}  // namespace bc
