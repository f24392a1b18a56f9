// fuzz-links: bc_records Boost::url
// fuzz-sources: core/src/proxy/forwarding.cpp
// Feeds arbitrary text to the functions that turn a client's request into
// what the proxy sends on: the request target, the host key, the check of a
// route's target, header-rule placeholders and values, the forwarded-for
// value and the location rewrite. Whatever goes on must never carry a line
// break or name another host than the route's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bramblecot/proxy/forwarding.hpp"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Up to four pieces separated by NUL: target, host header, rule value,
  // location.
  std::string_view parts[4];
  for (auto& part : parts) {
    const std::size_t nul = text.find('\0');
    part = text.substr(0, nul);
    text = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
  }

  const bc::proxy::RequestTarget target = bc::proxy::parse_request_target(parts[0]);
  if (!target.error) {
    // Only a path and query go on, always origin-form, on one line.
    check(!target.path_and_query.empty() && target.path_and_query.front() == '/');
    check(!has_line_break(target.path_and_query));
    check(target.path_and_query.find(' ') == std::string::npos);
  }

  const auto key = bc::proxy::host_key_of(parts[1], target.authority);
  if (key) {
    for (char c : *key) check(!(c >= 'A' && c <= 'Z'));
    check(key->empty() || key->back() != '.');
  }

  bc::Route route;
  route.target_host = std::string(parts[1]);
  route.port = 3000;
  const std::string target_text = bc::proxy::target_text(route);
  if (!bc::proxy::target_url_error(target_text)) check(!has_line_break(target_text) && !route.target_host.empty());

  const std::string value = bc::proxy::replace_placeholders(parts[2], key ? *key : "", target_text);
  if (parts[2].find("{{") == std::string_view::npos) check(value == parts[2]);
  if (bc::proxy::is_valid_header_value(value)) check(!has_line_break(value));
  if (bc::proxy::is_valid_header_name(parts[2])) check(!parts[2].empty() && !has_line_break(parts[2]));

  const std::string forwarded = bc::proxy::forwarded_for(parts[2], "127.0.0.1");
  check(forwarded.ends_with("127.0.0.1"));
  if (bc::proxy::is_visible_ascii(parts[2])) check(!has_line_break(forwarded));

  bc::ProxyStatus status;
  status.http_port = 8080;
  if (auto rewritten = bc::proxy::rewrite_location(parts[3], route, "http", key ? *key : "app.test", status)) {
    check(rewritten->starts_with("http://"));
    check(!has_line_break(*rewritten));
  }
  return 0;
}
