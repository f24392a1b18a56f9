/*
 * Finds the route for a host: an exact entry wins, then the first inserted wildcard that fits.
 */
#include "bramblecot/domains/route_table.hpp"

namespace bc {

void RouteTable::insert(const std::string& key, bool wildcard, Route route) {
  if (wildcard) wildcards.emplace_back(key, route);
  exact.insert_or_assign(key, std::move(route));
}

const Route* RouteTable::lookup(std::string_view host) const {
  if (auto it = exact.find(host); it != exact.end()) return &it->second;
  for (const auto& [suffix, route] : wildcards) {
    // The byte before the suffix must be a dot: "shop.test" covers "api.shop.test" but neither
    // "myshop.test" nor, through this loop, itself.
    if (suffix.size() < host.size() && host.ends_with(suffix) && host[host.size() - suffix.size() - 1] == '.') {
      return &route;
    }
  }
  return nullptr;
}

}  // namespace bc
