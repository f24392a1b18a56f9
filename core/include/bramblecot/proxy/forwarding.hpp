#pragma once
// The text rules of routing and forwarding, as pure functions over plain
// strings: the host key a request is looked up by, the headers that never
// cross the proxy, header-rule placeholders and the `location` rewrite.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "bramblecot/domains/route_table.hpp"
#include "bramblecot/records/config.hpp"
#include "bramblecot/records/status.hpp"

namespace bc::proxy {

// Visible ASCII (0x20 to 0x7E) and tab only.
bool is_visible_ascii(std::string_view text);
// A field name: one or more token characters.
bool is_valid_header_name(std::string_view name);
// A field value: no control characters other than tab (bytes 0x80 and up
// are allowed as opaque data).
bool is_valid_header_value(std::string_view value);

// A request target as the pipeline uses it. Only an origin-form target
// ("/...") or an absolute-form one is accepted, and only its path and
// query are ever sent on: the host the proxy connects to comes from the
// route alone. `authority` is set for the absolute form (the host key may
// come from it); `error` says why a target is refused.
struct RequestTarget {
  std::string path_and_query;
  std::optional<std::string> authority;
  std::optional<std::string> error;
};
RequestTarget parse_request_target(std::string_view target);

// Why a route's target ("{host}:{port}", as target_text makes it) cannot
// stand in a URL, or nullopt when it can: a host with white space, quotes
// or angle brackets, an unclosed IPv6 bracket, an empty host.
std::optional<std::string> target_url_error(std::string_view target);

// The key a request is routed by. `host_header` is the first `host` value
// as received (nullopt when absent); `authority` the authority of an
// absolute-form target (nullopt for other forms). A host header with bytes
// outside visible ASCII counts as absent. Lower-cased, without port and
// trailing dots; a bracketed IPv6 literal keeps its brackets. nullopt when
// the request names no host at all.
std::optional<std::string> host_key_of(std::optional<std::string_view> host_header,
                                       std::optional<std::string_view> authority);

using bc::is_hop_by_hop;

// A host as it stands in a URL or a `host` value: an IPv6 literal gets
// brackets, everything else is unchanged.
std::string host_for_url(std::string_view host);
// Whether host_for_url adds brackets to the host.
bool needs_brackets(std::string_view host);

// "{target_host}:{port}", the host bracketed when it is an IPv6 literal.
std::string target_text(const Route& route);

// Replaces every "{{original_host}}", then every "{{target_host}}".
std::string replace_placeholders(std::string_view value, std::string_view original_host,
                                 std::string_view target);

// The `x-forwarded-for` value sent on: the client's own first value when it
// is visible ASCII, ", " and the peer; else the peer alone.
std::string forwarded_for(std::optional<std::string_view> client_value, std::string_view peer_ip);

// The `location` a target sent, pointed back at the proxy when it names the
// target itself (target host, localhost, 127.0.0.1 or [::1] with the
// route's port and scheme). nullopt when the value is left as it is.
std::optional<std::string> rewrite_location(std::string_view location, const Route& route,
                                            std::string_view proto, std::string_view forwarded_host,
                                            const ProxyStatus& status);

}  // namespace bc::proxy
