/*
 * Finds the IPv4 address of an interface that carries a default route. The kernel's route table
 * yields the names of such interfaces, and the list from getifaddrs is then searched for an IPv4
 * entry under one of those names. Parsing and matching work on values passed in, so only
 * lan_address touches the system.
 */
#include "bramblecot/platform/lan_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace bc::platform {

std::vector<std::string> default_route_interfaces(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {  // "Iface Destination Gateway ..."
      header = false;
      continue;
    }
    std::istringstream fields(line);
    std::string iface, destination;
    if (!(fields >> iface >> destination)) continue;
    // Destinations are printed in hex, so this is 0.0.0.0. An interface with two such routes is
    // listed twice, which does not affect the membership test in lan_address_from.
    if (destination == "00000000") out.push_back(iface);
  }
  return out;
}

std::optional<std::string> lan_address_from(std::string_view proc_net_route,
                                            const std::vector<InterfaceAddress>& interfaces) {
  const auto defaults = default_route_interfaces(proc_net_route);
  for (const auto& iface : interfaces) {
    if (!iface.ipv4) continue;
    // The order of interfaces decides, not the order of the routes or their metric.
    if (std::find(defaults.begin(), defaults.end(), iface.name) != defaults.end()) return iface.address;
  }
  return std::nullopt;
}

std::optional<std::string> lan_address() {
  std::ifstream file("/proc/net/route");
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();

  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddress> interfaces;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr) continue;
    // Entries of other families stay in the list with ipv4 false, and lan_address_from passes over
    // them.
    InterfaceAddress entry{it->ifa_name, false, {}};
    if (it->ifa_addr->sa_family == AF_INET) {
      char buf[INET_ADDRSTRLEN] = {};
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) {
        entry.ipv4 = true;
        entry.address = buf;
      }
    }
    interfaces.push_back(std::move(entry));
  }
  freeifaddrs(list);
  return lan_address_from(text.str(), interfaces);
}

}  // namespace bc::platform
