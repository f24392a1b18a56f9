/*
 * Ties each operation to an HTTP method and a path pattern in one table that is used in both
 * directions. match_operation goes from a request's method and path to a row and its parameters,
 * and operation_path goes from an Op and parameter values to a path. Both cut patterns up with
 * split_segments and ask is_param which segments are parameters, so they agree on the shape of a
 * pattern.
 */
#include "bramblecot/service/operations.hpp"

#include <stdexcept>

#include "bramblecot/util/percent.hpp"

namespace bc::service {

namespace {

constexpr bool kBody = true;

// The order also settles which pattern wins, as the first match is taken: list_request_summaries
// stands before get_request, so GET /v1/requests/summary is not read as a request whose {n} is
// "summary".
constexpr Operation kOperations[] = {
    {Op::ping, "ping", "GET", "/v1/ping"},
    {Op::state, "state", "GET", "/v1/state"},
    {Op::list_tunnels, "list_tunnels", "GET", "/v1/tunnels"},
    {Op::add_tunnel, "add_tunnel", "POST", "/v1/tunnels", kBody},
    {Op::update_tunnel, "update_tunnel", "PUT", "/v1/tunnels/{id}", kBody},
    {Op::remove_tunnel, "remove_tunnel", "DELETE", "/v1/tunnels/{id}"},
    {Op::start_tunnel, "start_tunnel", "POST", "/v1/tunnels/{id}/start"},
    {Op::stop_tunnel, "stop_tunnel", "POST", "/v1/tunnels/{id}/stop"},
    {Op::list_projects, "list_projects", "GET", "/v1/projects"},
    {Op::create_project, "create_project", "POST", "/v1/projects", kBody},
    {Op::rename_project, "rename_project", "PUT", "/v1/projects/{name}", kBody},
    {Op::delete_project, "delete_project", "DELETE", "/v1/projects/{name}"},
    {Op::set_project_defaults, "set_project_defaults", "PUT", "/v1/projects/{name}/defaults", kBody},
    {Op::list_domains, "list_domains", "GET", "/v1/domains"},
    {Op::add_domain, "add_domain", "POST", "/v1/domains", kBody},
    {Op::update_domain, "update_domain", "PUT", "/v1/domains/{id}", kBody},
    {Op::remove_domain, "remove_domain", "DELETE", "/v1/domains/{id}"},
    {Op::proxy_status, "proxy_status", "GET", "/v1/proxy"},
    {Op::restart_proxy, "restart_proxy", "POST", "/v1/proxy/restart"},
    {Op::ca_info, "ca_info", "GET", "/v1/ca"},
    {Op::install_ca, "install_ca", "POST", "/v1/ca/install"},
    {Op::sync_hosts, "sync_hosts", "POST", "/v1/hosts/sync"},
    {Op::hosts_in_sync, "hosts_in_sync", "GET", "/v1/hosts"},
    {Op::get_settings, "get_settings", "GET", "/v1/settings"},
    {Op::update_settings, "update_settings", "PUT", "/v1/settings", kBody},
    {Op::system_info, "system_info", "GET", "/v1/system"},
    {Op::cloudflared_info, "cloudflared_info", "GET", "/v1/cloudflared"},
    {Op::list_requests, "list_requests", "GET", "/v1/requests"},
    {Op::list_request_summaries, "list_request_summaries", "GET", "/v1/requests/summary"},
    {Op::get_request, "get_request", "GET", "/v1/requests/{n}"},
    {Op::clear_requests, "clear_requests", "DELETE", "/v1/requests"},
    {Op::replay_request, "replay_request", "POST", "/v1/requests/{n}/replay"},
    {Op::account, "account", "GET", "/v1/account"},
    {Op::account_signup, "account_signup", "POST", "/v1/account/signup", kBody},
    {Op::account_login, "account_login", "POST", "/v1/account/login", kBody},
    {Op::account_logout, "account_logout", "POST", "/v1/account/logout"},
    {Op::account_set_api_base, "account_set_api_base", "PUT", "/v1/account/api-base", kBody},
    {Op::list_persistent_urls, "list_persistent_urls", "GET", "/v1/urls"},
    {Op::create_persistent_url, "create_persistent_url", "POST", "/v1/urls", kBody},
    {Op::release_persistent_url, "release_persistent_url", "DELETE", "/v1/urls/{id}"},
    {Op::sync_persistent_urls, "sync_persistent_urls", "POST", "/v1/urls/sync"},
    {Op::create_snapshot, "create_snapshot", "POST", "/v1/snapshots", kBody},
    {Op::list_snapshots, "list_snapshots", "GET", "/v1/snapshots"},
    {Op::delete_snapshot, "delete_snapshot", "DELETE", "/v1/snapshots/{snapshot}"},
    {Op::links, "links", "GET", "/v1/links"},
    {Op::link_dir, "link_dir", "POST", "/v1/links", kBody},
    {Op::unlink_dir, "unlink_dir", "DELETE", "/v1/links", kBody},
    {Op::reload_projects, "reload_projects", "POST", "/v1/reload"},
    {Op::ports_status, "ports_status", "GET", "/v1/ports"},
    {Op::enable_ports, "enable_ports", "POST", "/v1/ports/enable"},
    {Op::events, "events", "GET", "/v1/events"},
    {Op::shutdown, "shutdown", "POST", "/v1/shutdown"},
};

// operation() indexes the table by Op.
constexpr bool rows_in_op_order() {
  for (std::size_t i = 0; i < std::size(kOperations); ++i)
    if (static_cast<std::size_t>(kOperations[i].op) != i) return false;
  // The loop alone would accept a table that stops early. Tying the count to shutdown catches
  // that, and means shutdown has to stay the last Op.
  return static_cast<std::size_t>(Op::shutdown) + 1 == std::size(kOperations);
}
static_assert(rows_in_op_order(), "one row per Op, in the order of Op");

constexpr bool is_param(std::string_view segment) { return segment.starts_with('{'); }

}  // namespace

std::span<const Operation> operations() { return kOperations; }

const Operation& operation(Op op) { return kOperations[static_cast<std::size_t>(op)]; }

// The segments are views into path and must not outlive its text. Outer slashes are dropped but
// inner empty segments stay: "/v1//tunnels/" gives "v1", "" and "tunnels". An empty path or "/"
// gives one empty segment, never an empty vector.
std::vector<std::string_view> split_segments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> out;
  for (;;) {
    const auto slash = path.find('/');
    // Without a further slash, substr takes the whole rest, so the last segment is stored before
    // the loop ends.
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Parameters come back as they stand in the path, with any percent-encoding still in place. An
// empty result covers both an unknown path and a known path asked for with another method.
std::optional<Match> match_operation(std::string_view method, std::string_view path) {
  const auto segments = split_segments(path);
  for (const auto& row : kOperations) {
    if (row.method != method) continue;
    const auto want = split_segments(row.path);
    if (want.size() != segments.size()) continue;
    // A fresh Match for each row, so parameters gathered before a literal segment differs are
    // dropped with that row.
    Match m{&row, {}};
    bool same = true;
    for (std::size_t i = 0; i < want.size() && same; ++i) {
      if (is_param(want[i])) m.params.push_back(segments[i]);
      else same = want[i] == segments[i];
    }
    if (same) return m;
  }
  return std::nullopt;
}

// Values fill the pattern's parameters from left to right and their count must be exact, or a
// logic_error is thrown. For start_tunnel with "7" the result is /v1/tunnels/7/start.
std::string operation_path(Op op, std::initializer_list<std::string_view> params) {
  const Operation& row = operation(op);
  std::string out;
  auto next = params.begin();
  for (const auto segment : split_segments(row.path)) {
    out += '/';
    if (!is_param(segment)) {
      out += segment;
    } else if (next != params.end()) {
      // A raw slash in a value would split it in two and change the segment count that
      // match_operation compares.
      out += percent::encode_segment(*next++);
    } else {
      throw std::logic_error("missing parameter for " + std::string(row.path));
    }
  }
  if (next != params.end()) throw std::logic_error("extra parameter for " + std::string(row.path));
  return out;
}

}  // namespace bc::service
