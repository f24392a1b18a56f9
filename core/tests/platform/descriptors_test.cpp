#include "bramblecot/platform/descriptors.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "bramblecot/platform/child_process.hpp"
#include "support/loopback.hpp"

namespace bc::platform {
namespace {

using bc::test::connect_to;

// Started with the soft limit a session gives (1024), the program runs with
// the hard limit, and its children see the limit it started with.
TEST(Descriptors, TheSoftLimitIsRaisedForTheProgramAndNotForItsChildren) {
  rlimit at_start{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &at_start), 0);
  if (at_start.rlim_max <= 1024) GTEST_SKIP() << "the hard limit is " << at_start.rlim_max;
  rlimit low = at_start;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  EXPECT_EQ(raise_descriptor_limit(), at_start.rlim_max);
  EXPECT_EQ(descriptor_limit(), at_start.rlim_max);
  EXPECT_EQ(raise_descriptor_limit(), at_start.rlim_max);  // a second call changes nothing
  const Output child = run_program("/bin/sh", {"-c", "ulimit -Sn; ulimit -Hn"});
  EXPECT_EQ(child.out, "1024\n" + std::to_string(at_start.rlim_max) + "\n");

  ::setrlimit(RLIMIT_NOFILE, &at_start);
}

// Whether the server has ended the connection `fd` (an end or a reset),
// waiting up to five seconds.
bool ended(int fd) {
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// With no descriptor left, an accept fails and the connections stay in the
// listener's queue. They are let go at once: each client sees its
// connection end. The spare descriptor is taken again, so the connections
// that come later are let go too, and no descriptor is lost on the way.
TEST(Descriptors, WithNoneLeftWaitingConnectionsAreLetGoAtOnce) {
  hold_spare_descriptor();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  const uint16_t port = ntohs(at.sin_port);
  std::vector<int> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connect_to(port));
  // A spare for the client that comes later, given up for it then.
  int for_later = ::dup(listener);

  // Every descriptor under a limit a little above those open is taken.
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  const int lowest_free = ::dup(listener);
  ::close(lowest_free);
  rlimit low = before;
  low.rlim_cur = static_cast<rlim_t>(lowest_free) + 8;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(listener)) >= 0;) fillers.push_back(fd);
  const int accept_error = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) < 0 ? errno : 0;
  const size_t first = let_go_waiting_connections(listener);
  const size_t none_waiting = let_go_waiting_connections(listener);
  ::close(for_later);
  const int late = connect_to(port);  // in the place of for_later
  const size_t later = let_go_waiting_connections(listener);
  const int after_error = ::dup(listener) < 0 ? errno : 0;

  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_EQ(accept_error, EMFILE);
  EXPECT_EQ(first, 3u);
  EXPECT_EQ(none_waiting, 0u);
  ASSERT_GE(late, 0);
  EXPECT_EQ(later, 1u);
  EXPECT_EQ(after_error, EMFILE);
  for (int fd : clients) {
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(ended(fd));
    ::close(fd);
  }
  EXPECT_TRUE(ended(late));
  ::close(late);
  ::close(listener);
}

// The spare can be lost: its number, given up to let the clients go, is
// out of reach by the time it is taken again (another thread took it, or,
// here, a limit lowered below it). Nothing is let go then; the spare is
// taken again at the next chance, when a descriptor comes free, and the
// clients waiting are let go at the next try. Run in a program of its own,
// where no spare is held yet; the exit status tells the outcome.
int lose_the_spare_and_take_it_again() {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) != 0)
    return 10;
  std::vector<int> clients;
  for (int i = 0; i < 2; ++i) clients.push_back(connect_to(ntohs(at.sin_port)));

  // The spare at the limit, every number below it taken.
  std::vector<int> below;
  for (int i = 0; i < 4; ++i) below.push_back(::dup(listener));
  hold_spare_descriptor();
  const int spare_number = ::dup(listener) - 1;
  ::close(spare_number + 1);
  for (int fd : below) ::close(fd);
  rlimit low{};
  ::getrlimit(RLIMIT_NOFILE, &low);
  low.rlim_cur = static_cast<rlim_t>(spare_number);
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return 11;
  std::vector<int> fillers;
  for (int fd; (fd = ::dup(listener)) >= 0;) fillers.push_back(fd);
  if (fillers.empty()) return 12;
  if (let_go_waiting_connections(listener) != 0) return 13;

  // A descriptor comes free: the next accept that leaves room takes the
  // spare first, and with none left again the clients go.
  ::close(fillers.back());
  hold_spare_descriptor();
  if (::dup(listener) >= 0 || errno != EMFILE) return 14;
  if (let_go_waiting_connections(listener) != 2) return 15;
  for (int fd : clients)
    if (fd < 0 || !ended(fd)) return 16;
  return 0;
}

TEST(DescriptorsDeathTest, ALostSpareIsTakenAgainAtTheNextChance) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(lose_the_spare_and_take_it_again()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace bc::platform
