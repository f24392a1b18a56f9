#include "bramblecot/access/rules.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>

#include "bramblecot/util/ascii.hpp"
#include "bramblecot/util/utf8.hpp"
#include "text.hpp"

namespace bc::access {
namespace {

using ascii::hex_value;
using ascii::iequals;
using ascii::is_visible_ascii;
using detail::trim;

// Equality whose running time does not depend on where the texts differ
// (nor, through the fixed-size digests, on their lengths), so a visitor
// cannot guess a secret or a password byte by byte from response times.
using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest digest_of(std::string_view s) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d.data());
  return d;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  Digest da = digest_of(a), db = digest_of(b);
  // Length compared separately so that equal digests of different texts
  // (practically impossible) still could not pass.
  bool same_len = a.size() == b.size();
  return (CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0) & same_len;
}

// Splits `text` at every `sep`, calling f(piece) for each piece (empty ones
// included); f returns false to stop.
template <class F>
void split_each(std::string_view text, char sep, F&& f) {
  while (true) {
    size_t at = text.find(sep);
    if (!f(text.substr(0, at))) return;
    if (at == std::string_view::npos) return;
    text.remove_prefix(at + 1);
  }
}

// A secret can go into the cookie only as a header value that our own
// cookie reader gives back unchanged: visible ASCII without ";".
bool secret_fits_cookie(std::string_view secret) {
  return is_visible_ascii(secret) && secret.find(';') == std::string_view::npos;
}

// The redirect must stay on this host: a path that starts with "//" or
// "/\" would be read by browsers as another host's address, so it is sent
// as "/." plus the path, which the browser resolves back to the same path.
std::string same_host_location(std::string location) {
  if (location.empty()) return "/";
  if (location.size() >= 2 && location[0] == '/' && (location[1] == '/' || location[1] == '\\')) {
    return "/." + location;
  }
  return location;
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

Refuse ip_denied() { return Refuse{403, std::string(kIpDeniedMessage)}; }

std::optional<std::string_view> first_header(const HeaderPairs& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

AddressHeaders address_headers_of(const HeaderPairs& headers) {
  return AddressHeaders{first_header(headers, "cf-connecting-ip"), first_header(headers, "x-forwarded-for"),
                        first_header(headers, "x-real-ip")};
}

std::string client_ip_of(const AddressHeaders& headers, const IpAddress& peer) {
  for (const auto& value : {headers.cf_connecting_ip, headers.x_forwarded_for, headers.x_real_ip}) {
    if (!value || !is_visible_ascii(*value)) continue;
    std::string_view first = trim(value->substr(0, value->find(',')));
    if (!first.empty()) return std::string(first);
  }
  return peer.str();
}

std::optional<IpAddress> rule_client_address(const AddressHeaders& headers, const IpAddress& peer, bool is_public) {
  // Only the tunnel client, which connects from this machine, is trusted to
  // name the real visitor; anyone else could write these headers.
  if (is_public && peer.is_loopback()) return parse_ip_address(client_ip_of(headers, peer));
  return peer;
}

std::optional<std::string_view> secret_cookie_value(std::optional<std::string_view> cookie_header) {
  if (!cookie_header || !is_visible_ascii(*cookie_header)) return std::nullopt;
  std::optional<std::string_view> found;
  split_each(*cookie_header, ';', [&](std::string_view piece) {
    piece = trim(piece);
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos || piece.substr(0, eq) != kSecretCookieName) return true;
    found = trim(piece.substr(eq + 1));
    return false;
  });
  return found;
}

std::optional<std::string_view> secret_param_value(std::string_view path_and_query) {
  size_t q = path_and_query.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::optional<std::string_view> found;
  split_each(path_and_query.substr(q + 1), '&', [&](std::string_view piece) {
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos || piece.substr(0, eq) != kSecretParamName) return true;
    found = piece.substr(eq + 1);
    return false;
  });
  return found;
}

std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return utf8::lossy(bytes);
}

std::string strip_secret_param(std::string_view path_and_query) {
  size_t q = path_and_query.find('?');
  if (q == std::string_view::npos) return std::string(path_and_query);
  std::string_view path = path_and_query.substr(0, q);
  std::string kept;
  split_each(path_and_query.substr(q + 1), '&', [&](std::string_view piece) {
    if (piece.empty() || piece.substr(0, piece.find('=')) == kSecretParamName) return true;
    if (!kept.empty()) kept += '&';
    kept += piece;
    return true;
  });
  if (kept.empty()) return std::string(path);
  std::string out(path);
  out += '?';
  out += kept;
  return out;
}

std::optional<std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + static_cast<size_t>(k)];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // A data character after padding, or padding anywhere else.
      if (pad > 0) return std::nullopt;
      v[k] = base64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                 (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    // The bits that padding leaves over must be zero (canonical encoding).
    if (pad == 2 && (v[1] & 0x0F) != 0) return std::nullopt;
    if (pad == 1 && (v[2] & 0x03) != 0) return std::nullopt;
    out += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

bool basic_auth_accepts(std::optional<std::string_view> authorization, std::span<const std::string> entries) {
  if (!authorization || !is_visible_ascii(*authorization) || authorization->size() < 6) return false;
  std::string_view scheme = authorization->substr(0, 6);
  if (scheme != "Basic " && scheme != "basic ") return false;
  auto decoded = decode_base64_strict(trim(authorization->substr(6)));
  if (!decoded || !utf8::valid(*decoded)) return false;
  // Every entry is compared, so the time taken does not tell which matched.
  bool accepted = false;
  for (const auto& entry : entries) accepted |= constant_time_equal(*decoded, entry);
  return accepted;
}

AccessDecision evaluate_access(const AccessRules& rules, const AccessRequest& request) {
  std::optional<IpAddress> client = rule_client_address(request.address_headers, request.peer, rules.is_public);

  if (!rules.allow_ips.empty()) {
    bool allowed = false;
    if (client) {
      for (const auto& entry : rules.allow_ips) {
        if (ip_rule_matches(entry, *client)) {
          allowed = true;
          break;
        }
      }
    }
    if (!allowed) return ip_denied();
  }

  if (client) {
    for (const auto& entry : rules.deny_ips) {
      if (ip_rule_matches(entry, *client)) return ip_denied();
    }
  }

  if (rules.secret_link) {
    std::string_view secret = trim(*rules.secret_link);
    if (!secret.empty()) {
      auto cookie = secret_cookie_value(request.cookie);
      bool cookie_ok = cookie && constant_time_equal(*cookie, secret);
      if (!cookie_ok) {
        auto param = secret_param_value(request.path_and_query);
        if (param && constant_time_equal(form_decode(*param), secret) && secret_fits_cookie(secret)) {
          std::string cookie_text = std::string(kSecretCookieName) + "=" + std::string(secret) +
                                    "; Path=/; HttpOnly; SameSite=Lax; Max-Age=604800";
          return Redirect{std::move(cookie_text), same_host_location(strip_secret_param(request.path_and_query))};
        }
        return Refuse{404, std::string(kSecretLinkMessage)};
      }
    }
  }

  if (!rules.basic_auth.empty() && !basic_auth_accepts(request.authorization, rules.basic_auth)) {
    return Unauthorized{};
  }
  return Allow{};
}

std::optional<HttpAnswer> answer_for(const AccessDecision& decision) {
  if (std::holds_alternative<Allow>(decision)) return std::nullopt;
  if (const auto* r = std::get_if<Redirect>(&decision)) {
    HttpAnswer a;
    a.status = 302;
    a.headers = {{"location", r->location}, {"set-cookie", r->cookie}, {"cache-control", "no-store"}};
    return a;
  }
  if (std::holds_alternative<Unauthorized>(decision)) {
    HttpAnswer a;
    a.status = 401;
    a.headers = {{"www-authenticate", std::string(kBasicRealm)},
                 {"content-type", "text/html; charset=utf-8"},
                 {"cache-control", "no-store"}};
    a.body = std::string(kUnauthorizedBody);
    return a;
  }
  const auto& refuse = std::get<Refuse>(decision);
  uint16_t status = refuse.status >= 100 && refuse.status <= 999 ? refuse.status : 403;
  return render_page(status, html_escape(refuse.message), "", true);
}

}  // namespace bc::access
