#include "bramblecot/platform/descriptors.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "bramblecot/platform/child_process.hpp"

namespace bc::platform {
namespace {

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

}  // namespace
}  // namespace bc::platform
