#include "bramblecot/platform/socket_owner.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>

#include "bramblecot/util/ascii.hpp"
#include "bramblecot/util/fs.hpp"

namespace bc::platform {

namespace {

constexpr std::string_view kListen = "0A";

std::optional<uint32_t> hex32(std::string_view text) {
  // Eight digits fill 32 bits; with more, the shift below would silently drop the leading ones.
  if (text.empty() || text.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    const int d = ascii::hex_value(c);
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  return v;
}

// The kernel prints each 32-bit word of an address as the number it holds
// in memory, so the bytes come back in network order by storing it natively.
template <size_t N>
std::optional<std::array<uint8_t, N>> address_bytes(std::string_view hex) {
  if (hex.size() != N * 2) return std::nullopt;
  std::array<uint8_t, N> out{};
  for (size_t word = 0; word < N / 4; ++word) {
    const auto v = hex32(hex.substr(word * 8, 8));
    if (!v) return std::nullopt;
    std::memcpy(out.data() + word * 4, &*v, 4);
  }
  return out;
}

bool reaches_loopback_v4(const std::array<uint8_t, 4>& a) {
  const bool loopback = a[0] == 127 && a[1] == 0 && a[2] == 0 && a[3] == 1;
  const bool any = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
  return loopback || any;
}

bool reaches_loopback_v6(const std::array<uint8_t, 16>& a) {
  bool zero_prefix = true;
  for (size_t i = 0; i < 10; ++i) zero_prefix = zero_prefix && a[i] == 0;
  if (!zero_prefix) return false;
  bool rest_zero = true;
  for (size_t i = 10; i < 16; ++i) rest_zero = rest_zero && a[i] == 0;
  if (rest_zero) return true;  // ::, which also takes IPv4 unless v6-only
  if (a[10] != 0xff || a[11] != 0xff) return false;
  return reaches_loopback_v4({a[12], a[13], a[14], a[15]});
}

// Table rows: "sl local rem st tx:rx tr:when retrnsmt uid ...".
template <size_t N, class Reaches>
void collect(std::string_view table, uint16_t port, Reaches reaches, std::vector<uint32_t>& out) {
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (state != kListen) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    // The port is in hex too: 1F90 is 8080.
    const auto p = hex32(std::string_view(local).substr(colon + 1));
    if (!p || *p != port) continue;
    const auto addr = address_bytes<N>(std::string_view(local).substr(0, colon));
    if (!addr || !reaches(*addr)) continue;
    char* end = nullptr;
    const unsigned long u = std::strtoul(uid.c_str(), &end, 10);
    // strtoul gives 0 when it finds no digits, which would pass for root without the check on end.
    if (end == uid.c_str() || *end != '\0' || u > UINT32_MAX) continue;
    out.push_back(static_cast<uint32_t>(u));
  }
}

}  // namespace

std::vector<uint32_t> loopback_listener_uids(std::string_view proc_net_tcp, std::string_view proc_net_tcp6,
                                             uint16_t port) {
  std::vector<uint32_t> out;
  collect<4>(proc_net_tcp, port, reaches_loopback_v4, out);
  collect<16>(proc_net_tcp6, port, reaches_loopback_v6, out);
  return out;
}

bool loopback_port_held_by_current_user(uint16_t port) {
  std::string tcp, tcp6;
  try {
    tcp = read_text_file("/proc/net/tcp");
  } catch (const std::exception&) {
    return false;
  }
  try {
    tcp6 = read_text_file("/proc/net/tcp6");
  } catch (const std::exception&) {
    // A kernel without IPv6 has no such table.
  }
  const auto uids = loopback_listener_uids(tcp, tcp6, port);
  // Without this, a port nobody listens on would fall through the loop and count as held.
  if (uids.empty()) return false;
  const uint32_t me = static_cast<uint32_t>(::geteuid());
  for (uint32_t u : uids)
    if (u != me) return false;
  return true;
}

bool process_alive(uint32_t pid) {
  // kill takes 0 and negative ids as process groups, and a value above INT_MAX would turn negative
  // in the cast.
  if (pid == 0 || pid > static_cast<uint32_t>(INT_MAX)) return false;
  // Signal 0 only checks the target. EPERM means the process exists but may not be signalled by
  // this user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace bc::platform
