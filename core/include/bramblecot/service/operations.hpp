#pragma once
// The wire form of the service interface: one row per operation, with the
// method and path of its request on the local API and whether it sends a
// body. The server's router picks its route from these rows and the daemon
// client builds its requests from them, so a new operation is one row here,
// one `CoreApi` method, and the two places the compiler then points at (the
// router's case and the client's method).
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bc::service {

// The operations in the order of `CoreApi`, after the one route that is
// not an operation (the liveness probe).
enum class Op : uint8_t {
  ping,
  state,
  list_tunnels,
  add_tunnel,
  update_tunnel,
  remove_tunnel,
  start_tunnel,
  stop_tunnel,
  list_projects,
  create_project,
  rename_project,
  delete_project,
  set_project_defaults,
  list_domains,
  add_domain,
  update_domain,
  remove_domain,
  proxy_status,
  restart_proxy,
  ca_info,
  install_ca,
  sync_hosts,
  hosts_in_sync,
  get_settings,
  update_settings,
  system_info,
  cloudflared_info,
  list_requests,
  list_request_summaries,
  get_request,
  clear_requests,
  replay_request,
  account,
  account_signup,
  account_login,
  account_logout,
  account_set_api_base,
  list_persistent_urls,
  create_persistent_url,
  release_persistent_url,
  sync_persistent_urls,
  create_snapshot,
  list_snapshots,
  delete_snapshot,
  links,
  link_dir,
  unlink_dir,
  reload_projects,
  ports_status,
  enable_ports,
  events,
  shutdown,
};

// A path is "/v1/..." whose segments are either fixed text or a parameter
// written "{...}": {id} a UUID, {n} a captured-request number, {name} a
// project name, {snapshot} a snapshot id.
struct Operation {
  Op op;
  std::string_view name;
  std::string_view method;
  std::string_view path;
  bool takes_body = false;
};

// Every row, in the order of `Op`. Where two rows could match one path the
// earlier wins, so the fixed "/v1/requests/summary" stands before
// "/v1/requests/{n}".
std::span<const Operation> operations();
const Operation& operation(Op op);

// The segments of a path: leading and trailing "/" removed, split at each
// "/", empty middle segments kept.
std::vector<std::string_view> split_segments(std::string_view path);

// The row whose method and path a request has, with its parameter
// segments in path order exactly as they arrived (still encoded). Methods
// and fixed segments compare byte for byte.
struct Match {
  const Operation* row = nullptr;
  std::vector<std::string_view> params;
};
std::optional<Match> match_operation(std::string_view method, std::string_view path);

// The request path of `op` with its parameters in path order, each
// percent-encoded as one segment.
std::string operation_path(Op op, std::initializer_list<std::string_view> params = {});

}  // namespace bc::service
