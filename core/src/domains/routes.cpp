/*
 * Turns the configuration into a route table for the proxy and a list of names to announce over
 * mDNS. Project defaults from the two sources are combined first, then merged into the access
 * options of each domain and tunnel as its route is built. Domains enter the table before tunnels,
 * so a tunnel keyed by its own hostname yields to a domain already there. Results depend on the
 * arguments alone, so a change in configuration or tunnel status shows only after a rebuild.
 */
#include "bramblecot/domains/routes.hpp"

#include "bramblecot/projects/validate.hpp"
#include "bramblecot/util/ascii.hpp"
#include "bramblecot/util/utf8.hpp"

namespace bc {

// Where both sources know a project, the configured defaults replace the file's as a whole, not
// field by field. Empty configured defaults leave the file's in place.
ProjectDefaultsMap effective_project_defaults(const ProjectDefaultsMap& file_defaults, const AppConfig& config) {
  ProjectDefaultsMap out = file_defaults;
  for (const auto& project : config.projects) {
    if (!project.defaults.is_empty()) out[project.name] = project.defaults;
  }
  return out;
}

// The entry's own values win and the defaults fill the gaps, except for headers, which are joined.
// An empty list counts as a gap, so it cannot be used to switch off a project's default list.
AccessOptions merge_project_defaults(const ProjectDefaultsMap& defaults, const std::optional<std::string>& project,
                                     const AccessOptions& options) {
  AccessOptions out = options;
  if (!project) return out;
  const auto it = defaults.find(*project);
  if (it == defaults.end()) return out;
  const ProjectDefaults& d = it->second;
  if (!d.headers.empty()) {
    // Defaults come first and the entry's own headers after them; a header present in both appears
    // twice.
    out.headers = d.headers;
    out.headers.insert(out.headers.end(), options.headers.begin(), options.headers.end());
  }
  if (out.basic_auth.empty()) out.basic_auth = d.basic_auth;
  if (out.allow_ips.empty()) out.allow_ips = d.allow_ips;
  if (out.deny_ips.empty()) out.deny_ips = d.deny_ips;
  if (!out.secret_link) out.secret_link = d.secret_link;
  if (!out.offline) out.offline = d.offline;
  return out;
}

std::optional<std::string> named_tunnel_host(const TunnelConfig& tunnel) {
  if (!tunnel.kind.is_named()) return std::nullopt;
  // Trimmed like every other text the user typed: Unicode white space,
  // not just ASCII.
  const auto host = utf8::trim(tunnel.kind.hostname);
  if (host.empty()) return std::nullopt;
  return ascii::to_lower(host);
}

// Built from the id alone, so renaming the tunnel does not change its key.
std::string tunnel_internal_host(const Uuid& id) { return id.simple() + ".tunnel.bramblecot"; }

std::optional<std::string> public_url_host(std::string_view url) {
  if (const auto p = url.find("://"); p != std::string_view::npos) url.remove_prefix(p + 3);
  if (const auto p = url.find_first_of("/?#"); p != std::string_view::npos) url = url.substr(0, p);
  if (const auto p = url.find(':'); p != std::string_view::npos) url = url.substr(0, p);
  if (url.empty()) return std::nullopt;
  return ascii::to_lower(url);
}

RouteTable build_route_table(const AppConfig& config, const ProjectDefaultsMap& defaults,
                             const TunnelStatusMap& statuses) {
  RouteTable table;
  for (const auto& domain : config.domains) {
    if (!domain.proxy) continue;
    Route route;
    route.target_host = normalize_loopback_host(domain.target_host);
    route.port = domain.port;
    route.target_tls = domain.target_tls;
    route.options = merge_project_defaults(defaults, domain.project, domain.access);
    route.endpoint = domain.host;
    route.project = domain.project;
    route.public_ = false;
    table.insert(domain.host, domain.wildcard, std::move(route));
  }
  for (const auto& tunnel : config.tunnels) {
    if (!tunnel.via_proxy) continue;
    const auto own_host = named_tunnel_host(tunnel);
    // Such a tunnel is keyed by its internal host even when it has a hostname, which then serves
    // only as the route's public_host.
    const bool internal = tunnel.kind.is_quick() || tunnel.url_id.has_value();
    std::string key;
    if (internal) {
      key = tunnel_internal_host(tunnel.id);
    } else if (own_host) {
      // A domain or an earlier tunnel that already serves this host keeps it.
      if (table.exact.contains(*own_host)) continue;
      key = *own_host;
    } else {
      // With neither an internal key nor a hostname there is no host to find this tunnel by, so it
      // gets no route.
      continue;
    }
    Route route;
    route.target_host = "localhost";
    route.port = tunnel.port;
    route.target_tls = false;
    route.options = merge_project_defaults(defaults, tunnel.project, tunnel.access);
    route.endpoint = tunnel.name;
    route.project = tunnel.project;
    // A configured hostname is preferred to the reported URL. Without either, public_host stays
    // unset until a rebuild after the status has gained a URL.
    if (own_host) {
      route.public_host = own_host;
    } else if (const auto it = statuses.find(tunnel.id); it != statuses.end() && it->second.public_url) {
      route.public_host = public_url_host(*it->second.public_url);
    }
    route.public_ = true;
    table.insert(key, false, std::move(route));
  }
  return table;
}

// The configured port is only the last resort, for when the status knows neither port. With a
// public port of 80 and an HTTP port of 8080 the result is 80.
uint16_t announce_port(const ProxyStatus& status, const Settings& settings) {
  if (status.public_http_port) return *status.public_http_port;
  if (status.http_port) return *status.http_port;
  return settings.http_port;
}

// A proxied domain is announced with the given port, a direct one with its own, and the latter
// only if its target is the default host. The announcement carries this machine's addresses, so it
// would mislead for a target elsewhere.
std::optional<std::pair<std::string, uint16_t>> mdns_endpoint_of(uint16_t port, const DomainConfig& domain) {
  if (!domain.host.ends_with(".local")) return std::nullopt;
  if (domain.proxy) return std::make_pair(domain.host, port);
  if (normalize_loopback_host(domain.target_host) == default_target_host()) {
    return std::make_pair(domain.host, domain.port);
  }
  return std::nullopt;
}

// Keeps configuration order and any repeated hosts; MdnsAnnouncer::sync() relies on that order to
// let the later port win.
std::vector<std::pair<std::string, uint16_t>> wanted_announcements(const AppConfig& config, uint16_t port) {
  std::vector<std::pair<std::string, uint16_t>> out;
  for (const auto& domain : config.domains) {
    if (auto e = mdns_endpoint_of(port, domain)) out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace bc
