/*
 * Checks which route a host gets from a hand-filled table and when it gets none. Every route
 * carries its own port, so the port read back after lookup tells which insert answered.
 */
#include "bramblecot/domains/route_table.hpp"

#include <gtest/gtest.h>

namespace bc {
namespace {

Route route_to(uint16_t port) {
  Route r;
  r.target_host = "localhost";
  r.port = port;
  return r;
}

TEST(RouteTable, LookupTable) {
  RouteTable t;
  t.insert("app.test", true, route_to(1));
  t.insert("shop.local", false, route_to(2));
  t.insert("test", true, route_to(3));

  struct Case {
    const char* host;
    int port;  // 0: no route
  };
  const Case cases[] = {
      {"app.test", 1},       // exact entry of the wildcard domain
      {"api.app.test", 1},   // subdomain
      {"a.b.app.test", 1},   // deeper subdomain
      {"myapp.test", 3},     // not app.test's: falls to the "test" wildcard
      {"shop.local", 2},     {"x.shop.local", 0},  // not a wildcard
      {"other.local", 0},    {"", 0},
      {".app.test", 1},      // the suffix is preceded by "."
  };
  for (const auto& c : cases) {
    const Route* r = t.lookup(c.host);
    if (c.port == 0) {
      EXPECT_EQ(r, nullptr) << c.host;
    } else {
      ASSERT_NE(r, nullptr) << c.host;
      EXPECT_EQ(r->port, c.port) << c.host;
    }
  }
}

TEST(RouteTable, WildcardDoesNotMatchLookalikeHost) {
  RouteTable t;
  // With no "test" wildcard to fall back on, as the table test has, a null result here shows that
  // the suffix must follow a dot.
  t.insert("app.test", true, route_to(1));
  EXPECT_EQ(t.lookup("myapp.test"), nullptr);
  EXPECT_EQ(t.lookup("apptest"), nullptr);
}

TEST(RouteTable, LaterExactWinsEarlierWildcardWinsOnLookup) {
  RouteTable t;
  t.insert("app.test", true, route_to(1));
  t.insert("app.test", true, route_to(2));
  // Both wildcard entries are kept, so a subdomain finds the first one (port 1), while the name
  // itself answers with the second (port 2).
  ASSERT_EQ(t.wildcards.size(), 2u);
  EXPECT_EQ(t.lookup("app.test")->port, 2);
  EXPECT_EQ(t.lookup("api.app.test")->port, 1);
}

}  // namespace
}  // namespace bc
