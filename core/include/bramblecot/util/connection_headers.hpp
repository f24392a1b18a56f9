#pragma once
// The header fields that belong to one connection or frame one message: the
// proxy sets them for each hop itself, so it never passes them on as they
// came, and no header rule may name them. Every place that needs to know
// (the forwarding and its per-field table of Beast ids, the replay, the
// checks of header rules) asks this one list.
#include <array>
#include <optional>
#include <string_view>

#include "bramblecot/util/ascii.hpp"

namespace bc {

enum class ConnectionHeader {
  // Belongs to one connection and is never forwarded.
  HopByHop,
  // `connection` and `upgrade`: forwarded only by an exchange that switches
  // protocols, which needs them on both hops.
  Switching,
  // `content-length`: the proxy frames what it sends by what it sends.
  Length,
};

struct ConnectionHeaderName {
  std::string_view name;  // lower case
  ConnectionHeader kind;
};

inline constexpr std::array<ConnectionHeaderName, 10> kConnectionHeaders{{
    {"te", ConnectionHeader::HopByHop},
    {"trailer", ConnectionHeader::HopByHop},
    {"keep-alive", ConnectionHeader::HopByHop},
    {"proxy-connection", ConnectionHeader::HopByHop},
    {"transfer-encoding", ConnectionHeader::HopByHop},
    {"proxy-authenticate", ConnectionHeader::HopByHop},
    {"proxy-authorization", ConnectionHeader::HopByHop},
    {"connection", ConnectionHeader::Switching},
    {"upgrade", ConnectionHeader::Switching},
    {"content-length", ConnectionHeader::Length},
}};

// What the list says of `name` (compared without regard to ASCII case);
// none for any other header.
constexpr std::optional<ConnectionHeader> connection_header(std::string_view name) {
  for (const auto& h : kConnectionHeaders) {
    if (ascii::iequals(h.name, name)) return h.kind;
  }
  return std::nullopt;
}

// The list's hop-by-hop headers: "te", "trailer", "keep-alive",
// "proxy-connection", "transfer-encoding", "proxy-authenticate",
// "proxy-authorization". `connection` and `upgrade` are handled separately
// by the forwarding.
constexpr bool is_hop_by_hop(std::string_view name) {
  return connection_header(name) == ConnectionHeader::HopByHop;
}

}  // namespace bc
