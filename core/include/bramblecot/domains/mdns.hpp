#pragma once
// Multicast DNS announcements of the configured `.local` names. The
// responder is an interface so the real one (avahi) can be absent and tests
// can record what would have been announced.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bramblecot/util/error.hpp"
#include "bramblecot/util/locks.hpp"

namespace bc {

// One service to announce, with the responder supplying the machine's own
// addresses for `host_name` and no text properties.
struct MdnsService {
  std::string type;       // "_http._tcp.local."
  std::string instance;   // "shop" for shop.local
  std::string host_name;  // "shop.local."
  uint16_t port = 0;
};

class MdnsResponder {
 public:
  virtual ~MdnsResponder() = default;
  // Throws bc::Error when the responder refuses these values as a service.
  virtual void check_service(const MdnsService& service) = 0;
  // Registers the service; answers its full name as the responder formed
  // it. Throws bc::Error on failure.
  virtual std::string register_service(const MdnsService& service) = 0;
  // Withdraws a registered service; failures are not reported.
  virtual void unregister(const std::string& full_name) = 0;
};

// What a responder's start throws: "cannot start mDNS daemon" over the
// cause, reported as it is (any other failure gets that context added).
class MdnsStartError : public Error {
 public:
  explicit MdnsStartError(const Error& error) : Error(error) {}
};

// Starts the responder backed by the system's avahi daemon. Throws
// MdnsStartError ("cannot start mDNS daemon" around the cause) when no
// daemon answers.
std::unique_ptr<MdnsResponder> start_avahi_responder();

// What this core has announced, and the diff that keeps it in step with the
// configuration. The registry is guarded by "mdns lock".
class MdnsAnnouncer {
 public:
  struct Registration {
    std::string full_name;
    uint16_t port = 0;
  };

  explicit MdnsAnnouncer(std::unique_ptr<MdnsResponder> responder) : responder_(std::move(responder)) {}

  // Withdraws every registered name whose (host, port) is not wanted, then
  // announces every wanted (host, port) not registered with that port.
  // Failures are logged and skipped; a failed registration is retried by
  // the next call.
  void sync(const std::vector<std::pair<std::string, uint16_t>>& wanted);

  // A copy of the registry, host to registration.
  std::map<std::string, Registration> registered();

 private:
  std::unique_ptr<MdnsResponder> responder_;
  NamedMutex lock_{"mdns lock"};
  std::map<std::string, Registration> registered_;
};

// Instance name of a `.local` host: the host with every trailing ".local"
// removed.
std::string mdns_instance_name(std::string host);

}  // namespace bc
