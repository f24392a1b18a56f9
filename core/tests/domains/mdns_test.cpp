/*
 * Checks how the announcer turns a wanted list of host names and ports into calls on a responder,
 * and how the Avahi responder reports a missing daemon. Each announcer test passes one or more
 * full lists to sync; the announcer compares a list with what it has registered, and the fake's
 * log shows the calls that followed.
 */
#include "bramblecot/domains/mdns.hpp"

#include <gtest/gtest.h>

#include "domains/fake_mdns.hpp"

namespace bc {
namespace {

using Wanted = std::vector<std::pair<std::string, uint16_t>>;

// The log is declared before the announcer because members are initialised in that order and the
// responder is built from it.
struct AnnouncerTest : ::testing::Test {
  std::shared_ptr<testing::FakeMdnsLog> log = std::make_shared<testing::FakeMdnsLog>();
  MdnsAnnouncer announcer{std::make_unique<testing::FakeMdnsResponder>(log)};
};

TEST_F(AnnouncerTest, AdvertisesWithInstanceAndHostNames) {
  announcer.sync({{"shop.local", 80}});
  ASSERT_EQ(log->registered.size(), 1u);
  const auto& s = log->registered[0];
  EXPECT_EQ(s.type, "_http._tcp.local.");
  EXPECT_EQ(s.instance, "shop");
  EXPECT_EQ(s.host_name, "shop.local.");
  EXPECT_EQ(s.port, 80);
  // The full name is the one the responder returned, kept because withdrawing needs it later.
  EXPECT_EQ(announcer.registered().at("shop.local").full_name, "shop._http._tcp.local");
}

TEST_F(AnnouncerTest, UnchangedSyncCallsNothing) {
  announcer.sync({{"shop.local", 80}, {"api.local", 80}});
  const size_t before = log->calls();
  announcer.sync({{"shop.local", 80}, {"api.local", 80}});
  EXPECT_EQ(log->calls(), before);
}

TEST_F(AnnouncerTest, PortChangeWithdrawsThenAdvertises) {
  announcer.sync({{"shop.local", 80}});
  announcer.sync({{"shop.local", 8080}});
  ASSERT_EQ(log->unregistered.size(), 1u);
  EXPECT_EQ(log->unregistered[0], "shop._http._tcp.local");
  ASSERT_EQ(log->registered.size(), 2u);
  EXPECT_EQ(log->registered[1].port, 8080);
  EXPECT_EQ(announcer.registered().at("shop.local").port, 8080);
}

TEST_F(AnnouncerTest, RemovedNameIsWithdrawn) {
  announcer.sync({{"shop.local", 80}, {"api.local", 80}});
  announcer.sync({{"api.local", 80}});
  EXPECT_EQ(log->unregistered, std::vector<std::string>{"shop._http._tcp.local"});
  EXPECT_EQ(announcer.registered().count("shop.local"), 0u);
}

TEST_F(AnnouncerTest, FailuresAreSkippedAndRetried) {
  // The two names fail at different steps: bad is refused by check_service, flaky passes it and
  // fails in register_service. Neither may stop good from being registered.
  log->reject_check = {"bad"};
  log->reject_register = {"flaky"};
  announcer.sync({{"bad.local", 80}, {"flaky.local", 80}, {"good.local", 80}});
  EXPECT_EQ(announcer.registered().size(), 1u);
  // A failed name is not kept as registered, so the next sync tries it again, and flaky now
  // succeeds.
  log->reject_register.clear();
  announcer.sync({{"bad.local", 80}, {"flaky.local", 80}, {"good.local", 80}});
  EXPECT_EQ(announcer.registered().count("flaky.local"), 1u);
}

TEST_F(AnnouncerTest, SameHostTwiceIsAnnouncedOnceAndStaysQuiet) {
  const Wanted wanted = {{"dup.local", 3000}, {"dup.local", 4000}};
  announcer.sync(wanted);
  // The later entry wins, 4000 over 3000. If both were compared in turn, every sync would see a
  // port change and announce again.
  EXPECT_EQ(announcer.registered().at("dup.local").port, 4000);
  const size_t before = log->calls();
  announcer.sync(wanted);
  EXPECT_EQ(log->calls(), before);
}

TEST(MdnsNames, InstanceName) {
  EXPECT_EQ(mdns_instance_name("shop.local"), "shop");
  // Repeated .local endings are all removed, while a name with another ending stays whole.
  EXPECT_EQ(mdns_instance_name("a.b.local.local"), "a.b");
  EXPECT_EQ(mdns_instance_name("shop.test"), "shop.test");
}

TEST(AvahiResponder, UnavailableDaemonIsReported) {
  // No avahi daemon runs in the test environment unless a test starts one
  // in its own network namespace; then the start is simply skipped here.
  try {
    auto r = start_avahi_responder();
    GTEST_SKIP() << "an avahi daemon answers on this machine";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot start mDNS daemon");
    EXPECT_GE(e.chain().size(), 2u);
    // Without a daemon (no system bus either, here) the reason says how to
    // start one and what works meanwhile.
    if (e.chain().back().starts_with("Daemon not running")) {
      EXPECT_EQ(e.full(),
                "cannot start mDNS daemon: Daemon not running (start it with `sudo systemctl start avahi-daemon`, "
                "then start Bramblecot again; until then .local names resolve on this machine alone, through the "
                "hosts file once it is synced)");
    }
  }
}

}  // namespace
}  // namespace bc
