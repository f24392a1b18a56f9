/*
 * Checks which user ids own the TCP listeners that a connection to IPv4 loopback would reach,
 * using fixed IPv4 and IPv6 socket tables instead of live ones. Each table row has its own port,
 * so a lookup by port exercises one address or state rule at a time. A separate test checks
 * process liveness at the edges of the id range.
 */
#include "bramblecot/platform/socket_owner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

namespace bc::platform {
namespace {

// Tables as a little-endian kernel writes them: 127.0.0.1 is 0100007F.
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11 1\n"
    "   1: 00000000:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 12 1\n"
    "   2: 0100007F:1F92 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 13 1\n"
    "   3: 0200007F:1F93 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 14 1\n"
    "   4: 0A00000A:1F94 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 15 1\n"
    "   5: garbage\n";
// Each address is four 32-bit words with the bytes of each word reversed, so the mapped prefix
// reads FFFF0000 and ::1 ends in 01000000.
constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000000000000:1F95 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000   33        0 16 1\n"
    "   1: 0000000000000000FFFF00000100007F:1F96 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000   34        0 17 1\n"
    "   2: 00000000000000000000000001000000:1F97 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000   35        0 18 1\n";

TEST(SocketOwner, ListenersThatAConnectionToLoopbackReaches) {
  struct Case {
    uint16_t port;
    std::vector<uint32_t> uids;
  };
  // State 0A is a listener and 01 an established connection. Port 1 is in neither table.
  const Case cases[] = {
      {0x1F90, {1000}},  // 127.0.0.1
      {0x1F91, {0}},     // 0.0.0.0
      {0x1F92, {}},      // an established connection, not a listener
      {0x1F93, {}},      // 127.0.0.2 does not take 127.0.0.1's connections
      {0x1F94, {}},      // another address
      {0x1F95, {33}},    // :: takes IPv4 too
      {0x1F96, {34}},    // ::ffff:127.0.0.1
      {0x1F97, {}},      // ::1 is IPv6 only
      {1, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(loopback_listener_uids(kTcp, kTcp6, c.port), c.uids) << c.port;
  EXPECT_TRUE(loopback_listener_uids("", "", 0x1F90).empty());
}

TEST(SocketOwner, ProcessAlive) {
  EXPECT_TRUE(process_alive(static_cast<uint32_t>(::getpid())));
  // As a signed 32-bit pid, 0xFFFFFFFF is -1. POSIX kill() takes 0 and -1 as groups of processes,
  // so neither value may count as one live process.
  EXPECT_FALSE(process_alive(0));
  EXPECT_FALSE(process_alive(0xFFFFFFFFu));
}

}  // namespace
}  // namespace bc::platform
