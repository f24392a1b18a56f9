#pragma once
// The access part of a set of access options, as the validators see it:
// the four rules that decide whether a request may pass at all.
#include <optional>
#include <string>
#include <vector>

namespace bc {

struct AccessSpec {
  std::vector<std::string> basic_auth;  // "user:password" entries
  std::vector<std::string> allow_ips;
  std::vector<std::string> deny_ips;
  std::optional<std::string> secret_link;

  friend bool operator==(const AccessSpec&, const AccessSpec&) = default;
};

// The access part of any options type holding those four members (the
// records' AccessOptions), copied out.
template <class Options>
AccessSpec access_spec_of(const Options& o) {
  return AccessSpec{o.basic_auth, o.allow_ips, o.deny_ips, o.secret_link};
}

}  // namespace bc
