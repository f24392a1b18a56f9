#pragma once
// Field validators shared by project files and the configuration changes of
// the service interface, so that a value refused in one place is refused in
// the other with the same message. Each throws bc::Error carrying exactly
// the message the user sees ("port must be between 1 and 65535").
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bramblecot/access/spec.hpp"
#include "bramblecot/records/config.hpp"
#include "bramblecot/util/domain_name.hpp"
#include "bramblecot/util/uuid.hpp"

namespace bc {

// A validated development-server target.
struct ServiceTarget {
  std::string host;  // after the loopback rule; letter case kept
  uint16_t port = 0;
  bool tls = false;

  friend bool operator==(const ServiceTarget&, const ServiceTarget&) = default;
};

// "localhost": the one source of the default target host.
std::string default_target_host();

// "localhost" for exactly "::1", "[::1]", "0.0.0.0" and "127.0.0.1";
// any other text unchanged.
std::string normalize_loopback_host(std::string_view host);

// A bare port ("3000", "+3000"), or an optional "http://" / "https://", a
// host (IPv6 in brackets) and an optional ":port".
ServiceTarget validate_service_target(std::string_view target);

// Basic-auth entries need a ":" (the entry itself never enters the
// message), allow and deny entries must be IP addresses or CIDR blocks, and
// a secret link that is set must not be blank.
void validate_access_spec(const AccessSpec& spec);

// "Name: value" sets, "+Name: value" appends, "-Name" removes.
HeaderRule parse_header_line(std::string_view line);
// The rules in line order; the first bad line's message is the error.
std::vector<HeaderRule> parse_header_lines(const std::vector<std::string>& lines);
// ASCII letters, digits, "-" and "_", at least one.
void validate_header_name(std::string_view name);
// What every header rule must satisfy to be saved: neither its name nor its
// value holds a carriage return, a line feed or a NUL, which no header can
// carry, and it names no header that frames the message or belongs to one
// connection (HeaderRule::names_framing). The proxy would have to drop such
// a rule at every request.
void validate_header_rules(const std::vector<HeaderRule>& rules);
// Why a rule naming such a header is not taken: "header `{name}` frames the
// request, which the proxy does alone", and what becomes of the rule. A
// project file keeps the entry and lists ": the rule is not applied" among
// its errors; a change of the configuration is refused with ": a header
// rule cannot change it".
enum class FramingRule { NotApplied, Refused };
std::string framing_rule_message(std::string_view name, FramingRule outcome);

// The last two non-empty pieces of a file label split at "/" and "\",
// joined by "/": "projects/shop.yml", or "shop/bramblecot.yml" for the
// file of a linked directory.
std::string short_source(std::string_view label);

// The stable id of an entry declared in a project file: the name-based
// (version 5) UUID of "{path}:{service_key}:{index}" in the namespace whose
// sixteen bytes are the ASCII text "bramblecot-projs".
Uuid project_entry_id(std::string_view path, std::string_view service_key, size_t index);

}  // namespace bc
