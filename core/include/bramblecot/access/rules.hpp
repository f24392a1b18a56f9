#pragma once
// A route's access rules: allow and deny lists of IP entries, a secret link
// that leaves a cookie behind, and HTTP basic authentication. Everything
// here is a pure function over plain texts so the proxy can call it with
// whatever its HTTP library holds and tests can drive it with tables.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bramblecot/access/ip_rule.hpp"
#include "bramblecot/access/page.hpp"

namespace bc::access {

// ---- Decision ---------------------------------------------------------

struct Allow {
  friend bool operator==(const Allow&, const Allow&) = default;
};
// 302 that sets the secret cookie and sends the visitor on.
struct Redirect {
  std::string cookie;    // the set-cookie value
  std::string location;  // the location value
  friend bool operator==(const Redirect&, const Redirect&) = default;
};
// 401 basic-authentication challenge.
struct Unauthorized {
  friend bool operator==(const Unauthorized&, const Unauthorized&) = default;
};
// A proxy page with this status whose title is the message.
struct Refuse {
  uint16_t status = 403;
  std::string message;
  friend bool operator==(const Refuse&, const Refuse&) = default;
};

using AccessDecision = std::variant<Allow, Redirect, Unauthorized, Refuse>;

inline constexpr std::string_view kIpDeniedMessage = "Your IP address is not allowed to reach this address.";
inline constexpr std::string_view kSecretLinkMessage = "This address is only reachable through its secret link.";
inline constexpr std::string_view kSecretCookieName = "bc_access";
inline constexpr std::string_view kSecretParamName = "bc";

// Refuse 403 with the IP message.
Refuse ip_denied();

// ---- Inputs -------------------------------------------------------------

// The access part of a route, borrowed for one evaluation. Build it with
// access_rules_of from the route's access spec and its `public` flag.
struct AccessRules {
  std::span<const std::string> basic_auth;  // "user:password" entries
  std::span<const std::string> allow_ips;
  std::span<const std::string> deny_ips;
  std::optional<std::string_view> secret_link;  // untrimmed, as configured
  bool is_public = false;                       // the route is reached through a tunnel

  // The pipeline evaluates access only for routes with some rule: a
  // non-empty list, or a secret link of any value.
  bool any() const {
    return !basic_auth.empty() || !allow_ips.empty() || !deny_ips.empty() || secret_link.has_value();
  }
};

// Works with any access type holding basic_auth, allow_ips, deny_ips
// (vectors of strings) and secret_link (optional string), such as a
// route's AccessOptions, which must outlive the rules.
template <class Spec>
AccessRules access_rules_of(const Spec& spec, bool is_public) {
  AccessRules r;
  r.basic_auth = spec.basic_auth;
  r.allow_ips = spec.allow_ips;
  r.deny_ips = spec.deny_ips;
  if (spec.secret_link) r.secret_link = std::string_view(*spec.secret_link);
  r.is_public = is_public;
  return r;
}

// First values of the headers that name the client's address, as raw bytes;
// nullopt when the request does not carry the header.
struct AddressHeaders {
  std::optional<std::string_view> cf_connecting_ip;
  std::optional<std::string_view> x_forwarded_for;
  std::optional<std::string_view> x_real_ip;
};

// What the evaluation reads of one request. The views must outlive the call.
struct AccessRequest {
  AddressHeaders address_headers;
  std::optional<std::string_view> authorization;  // first value
  std::optional<std::string_view> cookie;         // first value
  IpAddress peer;                                 // the connection's peer
  std::string_view path_and_query;                // as received, "/" when none
};

// Header lists as plain (name, value) pairs; used by callers that hold
// their headers that way and by tests.
using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, name compared without regard to ASCII case.
std::optional<std::string_view> first_header(const HeaderPairs& headers, std::string_view name);
AddressHeaders address_headers_of(const HeaderPairs& headers);

// ---- Steps ----------------------------------------------------------------

// The client's address as text: the first usable of cf-connecting-ip,
// x-forwarded-for, x-real-ip (first value visible ASCII, text before the
// first "," non-empty after trimming; that trimmed text), else the peer in
// standard form. Also what the inspector records.
std::string client_ip_of(const AddressHeaders& headers, const IpAddress& peer);

// The address the IP rules judge: on a public route reached from a
// loopback peer (the tunnel client), client_ip_of parsed as an address;
// otherwise the peer. nullopt when the header text is not a plain address.
std::optional<IpAddress> rule_client_address(const AddressHeaders& headers, const IpAddress& peer, bool is_public);

// Value of the first "bc_access" piece of a cookie header (trimmed), or
// nullopt when there is none or the header is not visible ASCII.
std::optional<std::string_view> secret_cookie_value(std::optional<std::string_view> cookie_header);

// Raw (still encoded) value of the first "bc" query parameter, or nullopt.
std::optional<std::string_view> secret_param_value(std::string_view path_and_query);

// Form decoding: "+" is a space, "%" and two hex digits that byte, any
// other "%" stays; then invalid UTF-8 becomes U+FFFD.
std::string form_decode(std::string_view text);

// The path and query without any "bc" parameter and without empty pieces;
// the bare path when nothing is left.
std::string strip_secret_param(std::string_view path_and_query);

// Strict standard base64 (RFC 4648 alphabet): padding required, no white
// space, non-zero trailing bits refused. nullopt when not canonical.
std::optional<std::string> decode_base64_strict(std::string_view text);

// Whether an authorization header value carries one of the accepted
// "user:password" entries ("Basic " or "basic " then strict base64 of
// valid UTF-8). Entries are compared in constant time.
bool basic_auth_accepts(std::optional<std::string_view> authorization, std::span<const std::string> entries);

// The whole evaluation, in order: allow list, deny list, secret link,
// basic authentication. Call only when rules.any().
AccessDecision evaluate_access(const AccessRules& rules, const AccessRequest& request);

// ---- Answers ------------------------------------------------------------

inline constexpr std::string_view kBasicRealm = "Basic realm=\"Bramblecot\", charset=\"UTF-8\"";
inline constexpr std::string_view kUnauthorizedBody =
    "<!doctype html><title>Sign in</title><p style=\"font:15px system-ui;padding:48px\">"
    "This address asks for a username and password.</p>";

// What the proxy sends for a decision other than Allow: 302 with location,
// set-cookie and no-store; the fixed 401 challenge; the refusal page
// (403 when the status is not a valid HTTP status). Allow gives nullopt.
std::optional<HttpAnswer> answer_for(const AccessDecision& decision);

}  // namespace bc::access
