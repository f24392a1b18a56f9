/*
 * Checks how the machine's LAN address is picked from route table text and a list of interfaces.
 * The table test passes both in as plain data, so its results do not depend on the host. A second
 * test pins the order of default-route interfaces, and the last queries the real machine, where
 * only the form of the answer can be checked.
 */
#include "bramblecot/platform/lan_address.hpp"

#include <gtest/gtest.h>

namespace bc::platform {
namespace {

constexpr const char* kHeader =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

struct Case {
  const char* name;
  std::string routes;
  std::vector<InterfaceAddress> interfaces;
  std::optional<std::string> expected;
};

TEST(LanAddress, Table) {
  // In the second case wlan0 is first in the table and has metric 50 against 600, yet eth0 wins
  // because it leads the interface list. In the tun0 case eth0 has IPv4 but no default route, so
  // it must not serve as a fallback.
  const std::vector<Case> cases = {
      {"one default route",
       std::string(kHeader) +
           "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
           "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       {{"lo", true, "127.0.0.1"}, {"eth0", false, "fe80::1"}, {"eth0", true, "192.168.1.20"}},
       "192.168.1.20"},
      {"two default routes: adapter order wins over metrics",
       std::string(kHeader) +
           "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n"
           "eth0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n",
       {{"eth0", true, "10.0.0.5"}, {"wlan0", true, "192.168.1.7"}},
       "10.0.0.5"},
      {"no default route",
       std::string(kHeader) + "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
       {{"eth0", true, "192.168.1.20"}},
       std::nullopt},
      {"default route on an interface without IPv4",
       std::string(kHeader) + "tun0\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n",
       {{"tun0", false, "fd00::2"}, {"eth0", true, "192.168.1.20"}},
       std::nullopt},
      {"empty route table text", "", {{"eth0", true, "192.168.1.20"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lan_address_from(c.routes, c.interfaces), c.expected) << c.name;
  }
}

TEST(LanAddress, DefaultRouteInterfacesKeepTableOrder) {
  // Metrics 9 then 1, and names b then a, make sorting by either one fail the test.
  const std::string text = std::string(kHeader) +
                           "b\t00000000\t0\t3\t0\t0\t9\t00000000\t0\t0\t0\n"
                           "a\t00000000\t0\t3\t0\t0\t1\t00000000\t0\t0\t0\n";
  EXPECT_EQ(default_route_interfaces(text), (std::vector<std::string>{"b", "a"}));
}

TEST(LanAddress, RealMachineAnswersWithoutFailing) {
  // Whatever the machine has, the call never throws; an answer is IPv4 text.
  const auto ip = lan_address();
  if (ip) {
    EXPECT_NE(ip->find('.'), std::string::npos);
  }
}

}  // namespace
}  // namespace bc::platform
