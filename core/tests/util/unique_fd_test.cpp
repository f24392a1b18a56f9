#include "bramblecot/util/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace bc {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Whether another open file description can lock the file now.
bool lockable(const std::string& path) {
  const int probe = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool ok = ::flock(probe, LOCK_EX | LOCK_NB) == 0;
  ::close(probe);
  return ok;
}

// A descriptor given up by assignment is closed at once, whether the new one
// comes from a temporary or from a named owner, so the locks it held go with
// it; the named owner is left empty, owning nothing.
TEST(UniqueFd, AssignmentClosesTheDescriptorItReplaces) {
  char path[] = "/tmp/bramblecot-unique-fd-XXXXXX";
  const int made = ::mkstemp(path);
  ASSERT_GE(made, 0);
  ::close(made);
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "from a named owner" : "from a temporary");
    UniqueFd held(::open(path, O_RDONLY | O_CLOEXEC));
    const int old = held.get();
    ASSERT_EQ(::flock(old, LOCK_EX), 0);
    ASSERT_FALSE(lockable(path));
    UniqueFd source(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const int incoming = source.get();
    if (named) held = std::move(source);
    else held = UniqueFd(source.release());
    EXPECT_FALSE(is_open(old));
    EXPECT_TRUE(lockable(path));
    EXPECT_EQ(held.get(), incoming);
    EXPECT_FALSE(source.valid());
  }
  ::unlink(path);
}

// A close on the way keeps the errno of the failed open that the caller is
// about to read.
TEST(UniqueFd, ReplacingKeepsErrno) {
  UniqueFd held(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  held = UniqueFd(::open("/nonexistent/bramblecot", O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(held.valid());
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace bc
