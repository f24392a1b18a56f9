#pragma once
// The answers the proxy makes itself, in the common page shell. Every text
// from outside (host names, targets, error texts, offline titles) is
// HTML-escaped before it goes into a page.
#include <optional>
#include <string>
#include <string_view>

#include "bramblecot/access/page.hpp"
#include "bramblecot/domains/route_table.hpp"
#include "bramblecot/records/status.hpp"

namespace bc::proxy {

using access::HttpAnswer;

// 404 "Unknown domain", listing the local (non-public) hosts of the exact
// map sorted byte-wise. `host_key` nullopt: the request named no host.
HttpAnswer unknown_domain_page(const std::optional<std::string>& host_key, const ProxyStatus& status,
                               const RouteTable::ExactMap& exact);

// One list item of the unknown-domain page.
std::string domain_list_item(const ProxyStatus& status, const std::string& host_key, const Route& route);

// 503 with `retry-after: 60`, no tag.
HttpAnswer offline_page(const OfflinePage& page);

// 502 for a public route whose target does not answer; names nothing.
HttpAnswer unavailable_page();

// 502 "Nothing is listening" for a local route.
HttpAnswer nothing_listening_page(std::string_view forwarded_host, std::string_view target,
                                  std::string_view failure);

// 400 "Bad request: {}".
HttpAnswer bad_request_page(std::string_view error);

// The answer to a request head refused before routing for another reason
// than a malformed message: 431 "Request header fields too large", 501
// "Not implemented: {reason}", 505 "HTTP version not supported".
HttpAnswer refusal_page(uint16_t status, std::string_view reason);

// The page for an upstream failure: the route's offline page when it has a
// non-blank one, else the public or the local 502.
HttpAnswer upstream_failure_page(const Route& route, std::string_view forwarded_host, std::string_view failure);

}  // namespace bc::proxy
