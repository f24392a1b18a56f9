#pragma once
// The proxy's host table. It is rebuilt whole from configuration snapshots
// and swapped in as a `std::shared_ptr<const RouteTable>` under "routes
// lock", so a request holds one whole table (util/published.hpp: each
// thread takes it again when it has changed) and never a half-built one.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bramblecot/records/config.hpp"

namespace bc {

// Everything the proxy needs to serve one host. A route owns copies of all
// its texts and lists.
struct Route {
  std::string target_host;
  uint16_t port = 0;
  bool target_tls = false;
  AccessOptions options;  // merged with the project's defaults; the access rules too
  std::string endpoint;   // the domain's host, or the tunnel's name
  std::optional<std::string> project;
  std::optional<std::string> public_host;  // tunnels: forwarded host
  bool public_ = false;                    // reached through a tunnel

  friend bool operator==(const Route&, const Route&) = default;
};

struct RouteTable {
  struct HostHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using ExactMap = std::unordered_map<std::string, Route, HostHash, std::equal_to<>>;

  // One entry per wildcard domain, in configuration order; the suffix is
  // the domain's host.
  std::vector<std::pair<std::string, Route>> wildcards;
  // One entry per distinct key.
  ExactMap exact;

  // With `wildcard` set, first appends (key, a copy of route) to
  // `wildcards`; then always stores the route in `exact` under the key,
  // replacing any route already there.
  void insert(const std::string& key, bool wildcard, Route route);

  // Exact match first; then the first wildcard entry whose suffix is
  // strictly shorter than `host`, ends it and is preceded by ".". So a
  // wildcard for app.test serves api.app.test and a.b.app.test, never
  // myapp.test. Nullptr when nothing matches. The pointer lives as long
  // as the table.
  const Route* lookup(std::string_view host) const;

};

using RouteTablePtr = std::shared_ptr<const RouteTable>;

}  // namespace bc
