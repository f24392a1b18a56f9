/*
 * Runs the parsers for single addresses and for access-list entries over tables of text.
 * parse_ip_rule accepts an address with an optional prefix length, and tolerates outer white space
 * and brackets; parse_ip_address accepts nothing but the bare address. A good row is checked by
 * family, standard text form and prefix, a bad one only for being refused. An entry without a
 * prefix covers one address, so it gets 32 for IPv4 and 128 for IPv6.
 */
#include "bramblecot/access/ip_rule.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using bc::access::IpFamily;
using bc::access::parse_ip_address;
using bc::access::parse_ip_rule;

namespace {

struct RuleCase {
  // A std::string rather than a char pointer, because the last invalid row has a zero byte inside
  // its 8 bytes and a pointer would end the text before it.
  std::string entry;
  bool valid;
  // Invalid rows stop after the first two members, and the loop never compares these defaults.
  IpFamily family = IpFamily::V4;
  std::string address = {};  // standard text form
  int prefix = 0;
};

TEST(ParseIpRule, Table) {
  const RuleCase cases[] = {
      {"10.0.0.0/8", true, IpFamily::V4, "10.0.0.0", 8},
      {"  10.0.0.0 / 8  ", true, IpFamily::V4, "10.0.0.0", 8},
      {"192.168.1.7", true, IpFamily::V4, "192.168.1.7", 32},
      {"0.0.0.0/0", true, IpFamily::V4, "0.0.0.0", 0},
      {"1.2.3.4/32", true, IpFamily::V4, "1.2.3.4", 32},
      {"1.2.3.4/+24", true, IpFamily::V4, "1.2.3.4", 24},
      {"1.2.3.4/007", true, IpFamily::V4, "1.2.3.4", 7},
      {"::1", true, IpFamily::V6, "::1", 128},
      {"[::1]", true, IpFamily::V6, "::1", 128},
      {"[[::1]]", true, IpFamily::V6, "::1", 128},
      {"[::1]/128", true, IpFamily::V6, "::1", 128},
      {"fd00::/8", true, IpFamily::V6, "fd00::", 8},
      {"::/0", true, IpFamily::V6, "::", 0},
      {"::ffff:10.0.0.0/104", true, IpFamily::V6, "::ffff:10.0.0.0", 104},
      {"\xC2\xA0" "10.1.1.1\xE3\x80\x80", true, IpFamily::V4, "10.1.1.1", 32},  // NBSP, ideographic space
      // Invalid entries.
      {"", false},
      {"   ", false},
      {"10.0.0.0/33", false},
      {"::1/129", false},
      {"10.0.0.0/", false},
      {"10.0.0.0/+", false},
      {"10.0.0.0/++8", false},
      {"10.0.0.0/-8", false},
      {"10.0.0.0/8x", false},
      {"10.0.0.0/256", false},
      {"10.0.0.0/99999999999999999999", false},
      {"10.0.0.0/8/8", false},
      {"/8", false},
      {"10", false},  // inet_aton would take this as 0.0.0.10
      {"10.1", false},
      {"0x0a.0.0.1", false},
      {"010.0.0.1", false},
      {"1.2.3.4:80", false},
      {"[::1]:80", false},
      {"fe80::1%eth0", false},
      {"localhost", false},
      {"256.1.1.1", false},
      {std::string("1.2.3.4\0", 8), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto r = parse_ip_rule(c.entry);
    // ASSERT, not EXPECT: a wrong answer must end the test before r is dereferenced while empty.
    ASSERT_EQ(r.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(r->address.family, c.family);
    EXPECT_EQ(r->address.str(), c.address);
    EXPECT_EQ(r->prefix, c.prefix);
  }
}

TEST(ParseIpAddress, PlainFormsOnly) {
  for (const char* v4 : {"127.0.0.1", "0.0.0.0", "255.255.255.255", "10.20.100.9"}) {
    EXPECT_EQ(parse_ip_address(v4)->str(), v4);
  }
  // Output is normalised: hex letters become lower case, the five zero groups shrink to a double
  // colon, and a mapped address keeps its dotted tail.
  EXPECT_EQ(parse_ip_address("::FFFF:1.2.3.4")->str(), "::ffff:1.2.3.4");
  EXPECT_EQ(parse_ip_address("2001:db8:0:0:0:0:0:1")->str(), "2001:db8::1");
  // Brackets and outer blanks are accepted by parse_ip_rule but not here.
  EXPECT_FALSE(parse_ip_address("[::1]"));
  EXPECT_FALSE(parse_ip_address(" 1.2.3.4"));
  EXPECT_FALSE(parse_ip_address("1.2.3.4:8080"));
  EXPECT_FALSE(parse_ip_address(""));
}

}  // namespace
