#pragma once
// Building the proxy's route table and the list of `.local` names to
// announce from configuration snapshots. Everything here is a pure function
// of its arguments; the core takes the snapshots and installs the results.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bramblecot/domains/route_table.hpp"
#include "bramblecot/records/config.hpp"
#include "bramblecot/records/status.hpp"
#include "bramblecot/records/tunnel_view.hpp"

namespace bc {

// Project name to its defaults.
using ProjectDefaultsMap = std::map<std::string, ProjectDefaults>;
// Tunnel id to its run-time status.
using TunnelStatusMap = std::unordered_map<Uuid, TunnelStatus>;

// A copy of the project files' defaults, then every configured project with
// non-empty defaults set under its name (replacing a file's defaults of the
// same name).
ProjectDefaultsMap effective_project_defaults(const ProjectDefaultsMap& file_defaults, const AppConfig& config);

// The entry's options with its project's defaults filled in: project header
// rules first, lists and optional members taken from the project only where
// the entry has none; `preserve_host` and `inspect` always the entry's own.
AccessOptions merge_project_defaults(const ProjectDefaultsMap& defaults, const std::optional<std::string>& project,
                                     const AccessOptions& options);

// The loopback rule for a route's target host (exactly "::1", "[::1]",
// "0.0.0.0" and "127.0.0.1" become "localhost") is the field validators'
// `normalize_loopback_host`, which route building calls.

// A named tunnel's hostname, trimmed and ASCII lower-cased, when not blank.
std::optional<std::string> named_tunnel_host(const TunnelConfig& tunnel);

// The internal host name of a tunnel: its id as 32 lower-case hexadecimal
// digits followed by ".tunnel.bramblecot".
std::string tunnel_internal_host(const Uuid& id);

// The host part of a public address: after the first "://", cut before the
// first "/", "?" or "#", then before the first ":", ASCII lower case; none
// when that leaves nothing.
std::optional<std::string> public_url_host(std::string_view url);

// The whole table for one configuration snapshot, the effective defaults and
// the tunnels' run-time statuses.
RouteTable build_route_table(const AppConfig& config, const ProjectDefaultsMap& defaults,
                             const TunnelStatusMap& statuses);

// The port `.local` names of proxied domains are announced with: the public
// HTTP port, else the bound HTTP port, else the configured one.
uint16_t announce_port(const ProxyStatus& status, const Settings& settings);

// (host, port) to announce for one domain: its `.local` host with the
// announce port when proxied, with its own port when not proxied but aimed
// at a loopback name; none otherwise. The ".local" test is on the stored
// text, letter case included.
std::optional<std::pair<std::string, uint16_t>> mdns_endpoint_of(uint16_t port, const DomainConfig& domain);

// Every domain's endpoint, in configuration order.
std::vector<std::pair<std::string, uint16_t>> wanted_announcements(const AppConfig& config, uint16_t port);

}  // namespace bc
