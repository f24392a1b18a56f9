/*
 * Checks and rewrites the parts of a proxied message that carry hosts and addresses: header names
 * and values, the request target, the host key, the forwarded-for chain and redirect locations.
 * The functions share no state; each works from its arguments alone. Both target_text and
 * rewrite_location build hosts through host_for_url, so an IPv6 target is spelled the same way in
 * each.
 */
#include "bramblecot/proxy/forwarding.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <boost/url/parse.hpp>

#include "bramblecot/util/ascii.hpp"
#include "bramblecot/util/code_span.hpp"
#include "bramblecot/util/utf8.hpp"

namespace bc::proxy {
namespace {

// `from` must not be empty, since an empty text is found at every position and the loop would not
// end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Goes on behind the inserted text, so a `to` that contains `from` is not replaced again.
    pos += to.size();
  }
}

}  // namespace

bool is_visible_ascii(std::string_view text) { return ascii::is_visible_ascii(text); }

bool is_valid_header_name(std::string_view name) { return ascii::is_token(name); }

bool is_valid_header_value(std::string_view value) {
  // Eight bytes at a time while none is below 0x20 (it borrows in the
  // subtraction) and none is 0x7F (zero after the xor); bytes above 0x7F
  // are allowed and never set a flag. A word that sets one, a tab
  // included, is looked at byte by byte from there on.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; value.size() - i >= 8; i += 8) {
    uint64_t w;
    // Copied rather than cast, as the text may start at any alignment.
    std::memcpy(&w, value.data() + i, sizeof w);
    const uint64_t del = w ^ (0x7F * kOnes);
    // A borrow can also flag the next higher byte, such as a space after a tab. That only ends the
    // fast loop early; the byte loop below gives the verdict.
    if (((w - 0x20 * kOnes) & ~w & kHigh) || ((del - kOnes) & ~del & kHigh)) break;
  }
  for (; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

RequestTarget parse_request_target(std::string_view target) {
  RequestTarget out;
  if (target.starts_with('/')) {
    for (unsigned char ch : target) {
      if (ch <= 0x20 || ch >= 0x7F || ch == '#') {
        out.error = "invalid request target";
        return out;
      }
    }
    out.path_and_query = std::string(target);
    return out;
  }
  // Absolute form, whose grammar has no fragment, so '#' is refused here as it is above.
  auto parsed = boost::urls::parse_absolute_uri(target);
  if (!parsed) {
    out.error = "invalid request target";
    return out;
  }
  const auto& u = *parsed;
  if (u.has_authority()) out.authority = std::string(u.encoded_authority());
  std::string path(u.encoded_path());
  if (path.empty()) path = "/";
  // "localhost:80" parses as scheme "localhost" with path "80" and is refused here.
  if (path.front() != '/') {
    out.error = "invalid request target";
    return out;
  }
  out.path_and_query = path;
  if (u.has_query()) out.path_and_query += "?" + std::string(u.encoded_query());
  return out;
}

// An empty result means the target is good: "api.test:8080" passes, while "api.test" has no port
// and ":80" no host.
std::optional<std::string> target_url_error(std::string_view target) {
  // The authority of "{scheme}://{target}{path}"; the path was checked
  // when the request target was read.
  auto parsed = boost::urls::parse_authority(target);
  if (parsed && !parsed->encoded_host().empty() && parsed->has_port()) return std::nullopt;
  return "invalid target " + code_span(target);
}

// The header wins over the authority unless it is absent or not visible ASCII. "Example.COM.:8080"
// is cut at the colon, loses its final dot and becomes "example.com"; ":80" gives an empty key,
// which is distinct from no key.
std::optional<std::string> host_key_of(std::optional<std::string_view> host_header,
                                       std::optional<std::string_view> authority) {
  // Worked out on views of the request, so that the key is the only string
  // made (a request asks for it every time).
  std::string_view text;
  if (host_header && is_visible_ascii(*host_header)) {
    text = *host_header;
  } else if (authority) {
    text = *authority;
    if (auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  } else {
    return std::nullopt;
  }
  text = utf8::trim_ascii(text);
  bool close_bracket = false;
  if (!text.empty() && text.front() == '[') {
    // Colons inside the brackets belong to the address, so "[::1]:80" is cut after the bracket.
    // Without a closing one the whole text stays, dots included, and the bracket is added at the
    // end.
    if (auto close = text.find(']'); close != std::string_view::npos) text = text.substr(0, close + 1);
    else close_bracket = true;
  } else if (auto colon = text.find(':'); colon != std::string_view::npos) {
    text = text.substr(0, colon);
  }
  if (!close_bracket) {
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  }
  std::string key(text);
  ascii::lower_in_place(key);
  if (close_bracket) key += ']';
  return key;
}

// Expects a host without a port, as any colon counts as part of an IPv6 address.
bool needs_brackets(std::string_view host) {
  return host.find(':') != std::string_view::npos && !host.starts_with('[');
}

std::string host_for_url(std::string_view host) {
  if (needs_brackets(host)) {
    return "[" + std::string(host) + "]";
  }
  return std::string(host);
}

std::string target_text(const Route& route) {
  return host_for_url(route.target_host) + ":" + std::to_string(route.port);
}

std::string replace_placeholders(std::string_view value, std::string_view original_host,
                                 std::string_view target) {
  std::string out(value);
  replace_all(out, "{{original_host}}", original_host);
  replace_all(out, "{{target_host}}", target);
  return out;
}

// A client value that is not visible ASCII is dropped, and the chain then starts at the peer.
std::string forwarded_for(std::optional<std::string_view> client_value, std::string_view peer_ip) {
  if (client_value && is_visible_ascii(*client_value)) {
    return std::string(*client_value) + ", " + std::string(peer_ip);
  }
  return std::string(peer_ip);
}

std::optional<std::string> rewrite_location(std::string_view location, const Route& route,
                                            std::string_view proto, std::string_view forwarded_host,
                                            const ProxyStatus& status) {
  if (!is_visible_ascii(location)) return std::nullopt;
  const std::string ts = route.target_tls ? "https" : "http";
  const std::string port = std::to_string(route.port);
  // Compared literally, so a location matches only with its port written out.
  const std::array<std::string, 4> candidates{
      ts + "://" + host_for_url(route.target_host) + ":" + port,
      ts + "://localhost:" + port,
      ts + "://127.0.0.1:" + port,
      ts + "://[::1]:" + port,
  };
  std::optional<std::string_view> rest;
  for (const auto& c : candidates) {
    if (!location.starts_with(c)) continue;
    std::string_view after = location.substr(c.size());
    if (after.empty() || after.front() == '/' || after.front() == '?' || after.front() == '#') {
      rest = after;
      break;
    }
  }
  if (!rest) return std::nullopt;

  std::string suffix;
  // The suffix is added to forwarded_host as it stands, so that must carry no port here.
  if (!route.public_) {
    std::optional<uint16_t> p;
    if (proto == "https") p = status.public_https_port ? status.public_https_port : status.https_port;
    else p = status.public_http_port ? status.public_http_port : status.http_port;
    // The scheme's default port is left out: https on 443 adds nothing, https on 8443 adds
    // ":8443".
    if (p && !((proto == "https" && *p == 443) || (proto == "http" && *p == 80))) {
      suffix = ":" + std::to_string(*p);
    }
  }
  std::string out;
  out.reserve(proto.size() + 3 + forwarded_host.size() + suffix.size() + rest->size());
  out.append(proto).append("://").append(forwarded_host).append(suffix).append(*rest);
  return out;
}

}  // namespace bc::proxy
