/*
 * Brings the names announced over mDNS in line with a wanted list of hosts and ports. sync()
 * reduces the list to one port per host, withdraws what is no longer wanted, then registers what
 * is missing; a changed port goes through both steps. A host that fails its check or registration
 * is not recorded, so the next sync() tries it again.
 */
#include "bramblecot/domains/mdns.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "bramblecot/util/error.hpp"
#include "bramblecot/util/log.hpp"

namespace bc {

namespace {
constexpr const char* kTarget = "bramblecot_core::domains";
}

// Repeated endings all go: "shop.local.local" gives "shop".
std::string mdns_instance_name(std::string host) {
  while (host.ends_with(".local")) host.resize(host.size() - 6);
  return host;
}

std::map<std::string, MdnsAnnouncer::Registration> MdnsAnnouncer::registered() {
  auto g = lock_.lock();
  return registered_;
}

void MdnsAnnouncer::sync(const std::vector<std::pair<std::string, uint16_t>>& wanted_list) {
  // One announcement per host: when two domains share a `.local` host with
  // different ports, the later one wins, as it does for the route. Without
  // this the two would replace each other at every rebuild and the first
  // registration would never be withdrawn.
  std::vector<std::pair<std::string, uint16_t>> wanted;
  for (const auto& w : wanted_list) {
    const auto same = std::find_if(wanted.begin(), wanted.end(), [&](const auto& x) { return x.first == w.first; });
    if (same != wanted.end()) {
      same->second = w.second;
    } else {
      wanted.push_back(w);
    }
  }
  // A copy to compare against, so that lock_ is not held while services are checked and
  // registered.
  std::map<std::string, uint16_t> held;
  {
    auto g = lock_.lock();
    for (const auto& [host, reg] : registered_) held[host] = reg.port;
  }

  for (const auto& [host, port] : held) {
    const bool still_wanted = std::any_of(wanted.begin(), wanted.end(), [&](const auto& w) {
      return w.first == host && w.second == port;
    });
    if (still_wanted) continue;
    auto g = lock_.lock();
    // Looked up again because the lock was released after the copy was made, and the entry may be
    // gone by now.
    const auto it = registered_.find(host);
    if (it == registered_.end()) continue;
    // Moved out before the erase destroys the entry; unregister() still needs the name.
    const std::string full_name = std::move(it->second.full_name);
    registered_.erase(it);
    responder_->unregister(full_name);
    log::info(kTarget, "mDNS: withdrew {}", host);
  }

  for (const auto& [host, port] : wanted) {
    // The copy still lists hosts withdrawn above. One that moved from port 80 to 8080 is found
    // with 80, differs, and is registered again.
    if (const auto it = held.find(host); it != held.end() && it->second == port) continue;
    MdnsService service{"_http._tcp.local.", mdns_instance_name(host), host + ".", port};
    try {
      responder_->check_service(service);
    } catch (const std::exception& e) {
      log::warn(kTarget, "{}", with_context(fmt::format("invalid mDNS service for {}", host), e).full());
      continue;
    }
    std::string full_name;
    try {
      full_name = responder_->register_service(service);
    } catch (const std::exception& e) {
      log::warn(kTarget, "{}", with_context(fmt::format("cannot register {} on mDNS", host), e).full());
      continue;
    }
    {
      auto g = lock_.lock();
      registered_[host] = Registration{std::move(full_name), port};
    }
    log::info(kTarget, "mDNS: advertising {} -> :{}", host, port);
  }
}

}  // namespace bc
