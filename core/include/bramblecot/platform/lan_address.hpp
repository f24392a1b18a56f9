#pragma once
// The machine's LAN address: the IPv4 address of an interface that carries
// a default route. Split into a pure function over the route table text and
// the interface list, so tests can feed fixtures, and a reader of the real
// ones.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bc::platform {

// One address of one interface, in the order the system lists them.
struct InterfaceAddress {
  std::string name;
  bool ipv4 = false;
  std::string address;  // dotted decimal for IPv4
};

// Interface names of the default routes (destination 0.0.0.0) in table
// order, from the text of /proc/net/route; masks and metrics are ignored.
std::vector<std::string> default_route_interfaces(std::string_view proc_net_route);

// Walks the interfaces in list order; the first IPv4 address of an
// interface that carries a default route wins, whatever the metrics say.
std::optional<std::string> lan_address_from(std::string_view proc_net_route,
                                            const std::vector<InterfaceAddress>& interfaces);

// Reads /proc/net/route and getifaddrs; every failure gives none.
std::optional<std::string> lan_address();

}  // namespace bc::platform
