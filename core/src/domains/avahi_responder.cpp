// The mDNS responder backed by the system's avahi daemon, reached over the
// avahi client library. Each announced name is one entry group holding the
// service and the address records of the name on the machine's interfaces.
#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <fmt/format.h>
#include <map>
#include <mutex>

#include "bramblecot/domains/mdns.hpp"
#include "bramblecot/util/error.hpp"

namespace bc {

namespace {

// Why the client could not start. Without the daemon the warning also says
// how to start it, and that the names then still resolve on this machine
// through the hosts file: the responder is only tried at start.
std::string client_failure(int err) {
  std::string reason = avahi_strerror(err);
  if (err == AVAHI_ERR_NO_DAEMON) {
    reason +=
        " (start it with `sudo systemctl start avahi-daemon`, then start Bramblecot again; until then .local names "
        "resolve on this machine alone, through the hosts file once it is synced)";
  }
  return reason;
}

// Holds the event loop's lock for one scope. The loop runs in a thread of its own, so once it has
// started, calls on the client and its groups from other threads must be made under this lock.
struct PollLock {
  explicit PollLock(AvahiThreadedPoll* p) : p_(p) { avahi_threaded_poll_lock(p_); }
  ~PollLock() { avahi_threaded_poll_unlock(p_); }
  AvahiThreadedPoll* p_;
};

void on_group(AvahiEntryGroup*, AvahiEntryGroupState, void*) {}
void on_client(AvahiClient*, AvahiClientState, void*) {}

// "_http._tcp.local." -> ("_http._tcp", "local")
std::pair<std::string, std::string> split_type(const std::string& full) {
  std::string t = full;
  // The closing dot goes first; otherwise rfind would stop at it and leave the domain empty. Only
  // the last label becomes the domain.
  if (t.ends_with(".")) t.pop_back();
  const auto last = t.rfind('.');
  if (last == std::string::npos) return {t, "local"};
  return {t.substr(0, last), t.substr(last + 1)};
}

struct LocalAddress {
  AvahiIfIndex index;
  AvahiProtocol proto;
  AvahiAddress address;
};

// Gives one entry per address, not per interface: an interface with one IPv4 and two IPv6
// addresses yields three. When the system's list cannot be read the result is empty, and
// register_service() then publishes the service without address records.
std::vector<LocalAddress> local_addresses() {
  std::vector<LocalAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || !it->ifa_name || (it->ifa_flags & IFF_LOOPBACK) || !(it->ifa_flags & IFF_UP)) continue;
    const auto index = static_cast<AvahiIfIndex>(if_nametoindex(it->ifa_name));
    // Zero means that the name has no index, as when the interface went away after the list was
    // taken.
    if (index <= 0) continue;
    LocalAddress a{index, AVAHI_PROTO_INET, {}};
    if (it->ifa_addr->sa_family == AF_INET) {
      a.address.proto = AVAHI_PROTO_INET;
      // Both sides use network byte order, so the value is copied without conversion.
      a.address.data.ipv4.address = reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr;
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      a.proto = AVAHI_PROTO_INET6;
      a.address.proto = AVAHI_PROTO_INET6;
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      std::memcpy(a.address.data.ipv6.address, &sin6->sin6_addr, 16);
    } else {
      // Other families, such as the link-layer entries Linux lists, hold nothing an address record
      // can carry.
      continue;
    }
    out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

// Owns the event loop, the client attached to it and one entry group per registered service name.
// Groups depend on the client and the client on the loop, which fixes the order of every teardown
// here.
class AvahiResponder final : public MdnsResponder {
 public:
  // The destructor does not run when a constructor throws, so each failing step frees what the
  // steps before it made.
  AvahiResponder() {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) throw MdnsStartError(Error("cannot create the avahi event loop").context("cannot start mDNS daemon"));
    int err = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), on_client, nullptr, &err);
    if (!client_) {
      avahi_threaded_poll_free(poll_);
      throw MdnsStartError(Error(client_failure(err)).context("cannot start mDNS daemon"));
    }
    // Started last: until here no second thread exists, so the client can be created without the
    // poll lock.
    if (avahi_threaded_poll_start(poll_) < 0) {
      avahi_client_free(client_);
      avahi_threaded_poll_free(poll_);
      throw MdnsStartError(Error("cannot start the avahi event loop").context("cannot start mDNS daemon"));
    }
  }

  ~AvahiResponder() override {
    // Stopping ends the loop's thread, so the frees below need no PollLock. The loop itself goes
    // last because the client still uses it.
    avahi_threaded_poll_stop(poll_);
    for (auto& [name, group] : groups_) avahi_entry_group_free(group);
    avahi_client_free(client_);  // frees any group left
    avahi_threaded_poll_free(poll_);
  }

  // Checks the texts alone and throws at the first bad one; MdnsAnnouncer::sync() then skips that
  // host before anything is registered.
  void check_service(const MdnsService& s) override {
    const auto [type, domain] = split_type(s.type);
    if (!avahi_is_valid_service_name(s.instance.c_str())) throw Error(fmt::format("invalid service name {}", s.instance));
    if (!avahi_is_valid_service_type_strict(type.c_str())) throw Error(fmt::format("invalid service type {}", s.type));
    if (!avahi_is_valid_domain_name(domain.c_str())) throw Error(fmt::format("invalid domain {}", domain));
    if (!avahi_is_valid_fqdn(s.host_name.c_str())) throw Error(fmt::format("invalid host name {}", s.host_name));
  }

  // Fills a new entry group with the address records and the service, then commits it; nothing is
  // published before the commit. The returned name is the key that unregister() expects.
  std::string register_service(const MdnsService& s) override {
    const auto [type, domain] = split_type(s.type);
    std::string host = s.host_name;
    if (host.ends_with(".")) host.pop_back();
    char full[AVAHI_DOMAIN_NAME_MAX] = {};
    // Avahi does the joining because dots inside the instance must be escaped: instance "api.shop"
    // gives "api\.shop._http._tcp.local".
    if (avahi_service_name_join(full, sizeof full, s.instance.c_str(), type.c_str(), domain.c_str()) < 0) {
      throw Error(fmt::format("cannot form the service name of {}", s.instance));
    }

    // Taken before mu_, as in unregister(). With the order reversed in one of them, the two could
    // deadlock.
    PollLock lock(poll_);
    AvahiEntryGroup* group = avahi_entry_group_new(client_, on_group, nullptr);
    if (!group) throw Error(avahi_strerror(avahi_client_errno(client_)));
    // Until the commit succeeds the group is not in groups_, so a failing step has to free it here
    // or it would linger until the client is freed.
    auto fail = [&](int rc) {
      avahi_entry_group_free(group);
      return Error(avahi_strerror(rc));
    };
    for (const auto& a : local_addresses()) {
      // No reverse records: the addresses already belong to the machine's
      // own host name.
      int rc = avahi_entry_group_add_address(group, a.index, a.proto, AVAHI_PUBLISH_NO_REVERSE, host.c_str(),
                                             &a.address);
      // A collision on one address is let pass and the loop goes on; any other error gives up the
      // whole registration.
      if (rc < 0 && rc != AVAHI_ERR_COLLISION) throw fail(rc);
    }
    // The service is offered on every interface and protocol, while each address record above is
    // tied to the interface it came from. The final null ends the list of TXT strings, which is
    // empty.
    int rc = avahi_entry_group_add_service(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                           s.instance.c_str(), type.c_str(), domain.c_str(), host.c_str(), s.port,
                                           nullptr);
    if (rc < 0) throw fail(rc);
    rc = avahi_entry_group_commit(group);
    if (rc < 0) throw fail(rc);
    std::lock_guard g(mu_);
    // A group already held under this name is freed before its pointer is overwritten, since
    // nothing could withdraw it by name afterwards.
    if (auto it = groups_.find(full); it != groups_.end()) avahi_entry_group_free(it->second);
    groups_[full] = group;
    return full;
  }

  // Freeing the group withdraws its service and address records together. An unknown name is
  // ignored.
  void unregister(const std::string& full_name) override {
    PollLock lock(poll_);
    std::lock_guard g(mu_);
    if (auto it = groups_.find(full_name); it != groups_.end()) {
      avahi_entry_group_free(it->second);
      groups_.erase(it);
    }
  }

 private:
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  std::mutex mu_;
  // Keyed by the full name as register_service() returned it, escapes included, and guarded by
  // mu_.
  std::map<std::string, AvahiEntryGroup*> groups_;
};

}  // namespace

std::unique_ptr<MdnsResponder> start_avahi_responder() { return std::make_unique<AvahiResponder>(); }

}  // namespace bc
