/*
 * Turns the text of an access rule, an address with an optional prefix length, into a family,
 * bytes and a bit count, and tests a visitor's address against it. Parsing goes through the C
 * library's inet_pton, so both sides hold their bytes in network order and a match is a comparison
 * of leading bits. Text that does not parse gives no value and, used as a rule, matches nobody.
 */
#include "bramblecot/access/ip_rule.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

#include "text.hpp"

namespace bc::access {

IpAddress IpAddress::v4(const std::array<uint8_t, 4>& b) {
  IpAddress a;
  a.family = IpFamily::V4;
  std::memcpy(a.bytes.data(), b.data(), 4);
  return a;
}

IpAddress IpAddress::v6(const std::array<uint8_t, 16>& b) {
  IpAddress a;
  a.family = IpFamily::V6;
  a.bytes = b;
  return a;
}

// The mapped form ::ffff:a.b.c.d has ten zero bytes, two 0xFF bytes, then the IPv4 address in
// bytes 12 to 15.
bool IpAddress::is_v4_mapped() const {
  if (family != IpFamily::V6) return false;
  for (size_t i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

bool IpAddress::is_loopback() const {
  if (family == IpFamily::V4) return bytes[0] == 127;
  if (is_v4_mapped()) return bytes[12] == 127;
  for (size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::string IpAddress::str() const {
  if (family == IpFamily::V4) {
    // The C library writes an IPv4 address through its printf machinery,
    // which costs more than the rest of recording a visitor's address.
    char buf[16];
    char* p = buf;
    for (size_t i = 0; i < 4; ++i) {
      if (i != 0) *p++ = '.';
      p = std::to_chars(p, buf + sizeof buf, bytes[i]).ptr;
    }
    return std::string(buf, p);
  }
  char buf[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::optional<IpAddress> parse_ip_address(std::string_view text) {
  // inet_pton needs a terminated string; an embedded NUL must not cut the
  // text short and make it valid.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string z(text);
  IpAddress a;
  // inet_pton (unlike inet_aton) takes only four dotted decimal parts.
  if (inet_pton(AF_INET, z.c_str(), a.bytes.data()) == 1) {
    a.family = IpFamily::V4;
    return a;
  }
  if (inet_pton(AF_INET6, z.c_str(), a.bytes.data()) == 1) {
    a.family = IpFamily::V6;
    return a;
  }
  return std::nullopt;
}

namespace {

// Decimal with at most one leading "+", value at most 255.
std::optional<unsigned> parse_prefix(std::string_view p) {
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so a long run of digits cannot overflow: "256" stops at 25 * 10 +
    // 6. The limit of the address family is left to parse_ip_rule.
    if (v > 255) return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<IpRule> parse_ip_rule(std::string_view entry) {
  std::string_view text = detail::trim(entry);
  if (text.empty()) return std::nullopt;

  std::string_view addr = text;
  std::optional<unsigned> prefix;
  if (size_t slash = text.find('/'); slash != std::string_view::npos) {
    addr = detail::trim(text.substr(0, slash));
    prefix = parse_prefix(detail::trim(text.substr(slash + 1)));
    if (!prefix) return std::nullopt;
  }
  while (!addr.empty() && (addr.front() == '[' || addr.front() == ']')) addr.remove_prefix(1);
  while (!addr.empty() && (addr.back() == '[' || addr.back() == ']')) addr.remove_suffix(1);

  auto address = parse_ip_address(addr);
  if (!address) return std::nullopt;
  unsigned full = address->family == IpFamily::V4 ? 32 : 128;
  // Without a slash each bit counts and the rule covers one address. Host bits in the entry are
  // kept, since matching ignores them.
  unsigned bits = prefix.value_or(full);
  if (bits > full) return std::nullopt;
  return IpRule{*address, static_cast<uint8_t>(bits)};
}

// Compares whole bytes first, then the leading bits of the next one. A length of 0 matches
// everything.
bool prefix_matches(std::span<const uint8_t> a, std::span<const uint8_t> b, unsigned bits) {
  size_t whole = bits / 8;
  unsigned rest = bits % 8;
  size_t need = whole + (rest ? 1 : 0);
  if (a.size() < need || b.size() < need) return false;
  if (std::memcmp(a.data(), b.data(), whole) != 0) return false;
  if (rest == 0) return true;
  // For 20 bits, whole is 2 and rest is 4, so the mask 0xF0 compares the upper half of the third
  // byte.
  auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

bool ip_rule_matches(const IpRule& rule, const IpAddress& client) {
  std::span<const uint8_t> theirs;
  if (rule.address.family == IpFamily::V4) {
    if (client.family == IpFamily::V4) {
      theirs = client.span();
    } else if (client.is_v4_mapped()) {
      theirs = std::span<const uint8_t>(client.bytes).subspan(12, 4);
    } else {
      return false;
    }
  } else {
    if (client.family != IpFamily::V6) return false;
    theirs = client.span();
  }
  return prefix_matches(rule.address.span(), theirs, rule.prefix);
}

bool ip_rule_matches(std::string_view entry, const IpAddress& client) {
  auto rule = parse_ip_rule(entry);
  return rule && ip_rule_matches(*rule, client);
}

}  // namespace bc::access
