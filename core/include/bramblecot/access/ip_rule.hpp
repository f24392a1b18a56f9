#pragma once
// Allow and deny entries of a route's access options ("10.0.0.0/8",
// "[::1]", "192.168.1.7") and the client addresses they are judged against.
// Entries are kept as the user wrote them and parsed when used, so a bad
// entry never fails anything: it simply matches nobody.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace bc::access {

enum class IpFamily : uint8_t { V4, V6 };

// An IPv4 address uses bytes[0..4); the rest stay zero.
struct IpAddress {
  IpFamily family = IpFamily::V4;
  std::array<uint8_t, 16> bytes{};

  static IpAddress v4(const std::array<uint8_t, 4>& b);
  static IpAddress v6(const std::array<uint8_t, 16>& b);

  size_t size() const { return family == IpFamily::V4 ? 4 : 16; }
  std::span<const uint8_t> span() const { return {bytes.data(), size()}; }
  // 127.0.0.0/8, ::1, or an IPv4-mapped 127.0.0.0/8 address (what a
  // dual-stack socket reports for a loopback IPv4 peer).
  bool is_loopback() const;
  // ::ffff:a.b.c.d: ten zero bytes, two 0xFF bytes, then the IPv4 address.
  bool is_v4_mapped() const;
  // Standard text form: dotted decimal, or RFC 5952 IPv6 without brackets.
  std::string str() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// Parses a plain IPv4 dotted-decimal or IPv6 address (no brackets, no port,
// no zone, no surrounding white space).
std::optional<IpAddress> parse_ip_address(std::string_view text);

struct IpRule {
  IpAddress address;
  uint8_t prefix = 0;  // at most 32 for IPv4, 128 for IPv6

  friend bool operator==(const IpRule&, const IpRule&) = default;
};

// Reads one allow or deny entry: trimmed; "address" or "address/prefix"
// with both parts trimmed again; brackets around the address ignored; the
// prefix a decimal number with an optional leading "+", no larger than the
// family's length. Without "/" the rule covers that one address.
// Returns nothing for an invalid entry.
std::optional<IpRule> parse_ip_rule(std::string_view entry);

// True when the first `bits` bits of a and b are equal (both must hold at
// least bits/8 rounded up bytes). Zero bits always match.
bool prefix_matches(std::span<const uint8_t> a, std::span<const uint8_t> b, unsigned bits);

// Whether an allow or deny entry covers the client. An invalid entry
// matches nothing. An IPv4 entry also covers the IPv4-mapped IPv6 form of
// its addresses; an IPv6 entry covers only IPv6 clients.
bool ip_rule_matches(std::string_view entry, const IpAddress& client);
bool ip_rule_matches(const IpRule& rule, const IpAddress& client);

}  // namespace bc::access
