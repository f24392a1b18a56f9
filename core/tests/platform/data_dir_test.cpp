/*
 * Checks where the data folder is placed, how it is created or refused, and that only one holder
 * at a time can lock it. The placement is a pure function tested from a table; the other tests
 * work below a temporary root. A lock lasts as long as the object that try_take returns, or as
 * long as its process lives. The tests with forked children show that the lock itself, not the
 * text in the lock file, decides whether the folder is taken and by whom.
 */
#include "bramblecot/platform/data_dir.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "bramblecot/util/error.hpp"
#include "fixture.hpp"

namespace bc::platform {
namespace {

namespace fs = std::filesystem;

TEST(DataDir, RuleTable) {
  struct Case {
    std::optional<std::string> xdg, home;
    fs::path expected;
  };
  // The first value counts only when it is an absolute path; unset, empty and "relative" all fall
  // through to the home folder. When that is unset or empty too, the result is relative to the
  // working directory.
  const std::vector<Case> cases = {
      {"/x/data", "/home/u", "/x/data/bramblecot"},
      {std::nullopt, "/home/u", "/home/u/.local/share/bramblecot"},
      {"", "/home/u", "/home/u/.local/share/bramblecot"},
      {"relative", "/home/u", "/home/u/.local/share/bramblecot"},
      {std::nullopt, std::nullopt, "./bramblecot"},
      {std::nullopt, "", "./bramblecot"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_dir_from(c.xdg, c.home), c.expected);
}

using TempDir = testing::TempDirTest;

TEST_F(TempDir, CreatesMissingParentsAndOwnerOnlyDirectory) {
  const fs::path dir = root_ / "a" / "b" / "bramblecot";
  create_data_dir(dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions alone to compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  create_data_dir(dir);  // an existing directory is fine
}

TEST_F(TempDir, FileInTheWayFails) {
  const fs::path dir = root_ / "bramblecot";
  std::ofstream(dir) << "x";
  try {
    create_data_dir(dir);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot create data dir " + dir.string());
    // Two entries: the message above and the underlying cause beneath it.
    EXPECT_EQ(e.chain().size(), 2u);
  }
}

TEST_F(TempDir, ExistingFolderThatOthersCanWriteToIsRefused) {
  const fs::path dir = root_ / "bramblecot";
  // The mode is set by a separate chmod because the umask would strip write bits from a mode given
  // at creation.
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0777);
  try {
    create_data_dir(dir);
    FAIL() << "an open folder was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "unsafe data folder " + dir.string() +
                            ": other users can write to it (mode 0777); make it yours alone with `chmod 700 " +
                            dir.string() + "`");
  }
  ::chmod(dir.c_str(), 0700);
  // The same folder passes once its mode is 0700, so the refusal depended on the permissions and
  // not on the folder already being there.
  create_data_dir(dir);
}

TEST_F(TempDir, OneLockPerFolderNamingItsHolder) {
  const fs::path dir = root_ / "bramblecot";
  create_data_dir(dir);
  EXPECT_EQ(DataDirLock::holder(dir), std::nullopt);
  auto first = DataDirLock::try_take(dir);
  ASSERT_TRUE(first);
  EXPECT_EQ(DataDirLock::holder(dir), static_cast<std::uint32_t>(::getpid()));
  // A second open, even in this process, finds it held.
  EXPECT_FALSE(DataDirLock::try_take(dir));
  EXPECT_EQ(already_running_text(DataDirLock::holder(dir), dir),
            "Bramblecot (pid " + std::to_string(::getpid()) + ") already runs on " + dir.string());
  EXPECT_EQ(already_running_text(std::nullopt, dir), "Bramblecot already runs on " + dir.string());
  // Destroying the object releases the lock. The next line takes it again and drops it at the end
  // of the statement.
  first.reset();
  EXPECT_TRUE(DataDirLock::try_take(dir));
}

TEST_F(TempDir, LockOfAProcessThatDiedIsFree) {
  const fs::path dir = root_ / "bramblecot";
  create_data_dir(dir);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Kept in a variable so that the lock is still held when the signal arrives; a temporary would
    // have released it already.
    auto lock = DataDirLock::try_take(dir);
    ::raise(SIGKILL);  // dies holding it; nothing is cleaned up
    ::_exit(1);
  }
  int status = 0;
  // The checks must wait for this: until the child is gone, it may still hold the lock.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The file stays, naming the dead, but nobody holds the lock.
  EXPECT_EQ(bc::test::read_file(dir / "bramblecot.lock"), std::to_string(child) + "\n");
  EXPECT_EQ(DataDirLock::holder(dir), std::nullopt);
  EXPECT_TRUE(DataDirLock::try_take(dir));
}

// The id of a process that has ended.
pid_t ended_process() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and buffered output that the child copied from the test program.
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// The holder is the process that holds the lock, whatever the file says
// meanwhile: a holder writes its id only after it has the lock, so a start
// in between reads the previous holder's, who may be long gone.
TEST_F(TempDir, TheHolderIsWhoHoldsTheLockNotWhomTheFileNames) {
  const fs::path dir = root_ / "bramblecot";
  create_data_dir(dir);
  // The file may name a dead process, hold nothing yet, or hold no number at all. In each case the
  // holder must come out as the child's id.
  const std::string cases[] = {std::to_string(ended_process()) + "\n", "", "not a pid"};
  for (const std::string& text : cases) {
    SCOPED_TRACE("the file says: " + text);
    // A child holds the claim until the pipe to it closes.
    int ready[2], release[2];
    // `ready` tells the parent that the child has tried the lock, and `release` keeps the child
    // alive until the parent closes its end.
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      auto lock = DataDirLock::try_take(dir);
      char c = lock ? 'y' : 'n';
      if (::write(ready[1], &c, 1) != 1) ::_exit(1);
      // read returns 0 only when no write end is open any more, which is why the child closed its
      // own copy of release[1] first.
      while (::read(release[0], &c, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char c = 0;
    // If the child dies before it writes, this read returns 0 and the test fails instead of
    // hanging, because the parent has closed its copy of the write end.
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(c, 'y');
    // Overwrites the file in place. Replacing it with a new file would leave the child's lock on
    // the old one.
    std::ofstream(dir / "bramblecot.lock", std::ios::trunc) << text;
    EXPECT_FALSE(DataDirLock::try_take(dir));
    EXPECT_EQ(DataDirLock::holder(dir), static_cast<std::uint32_t>(child));
    EXPECT_EQ(already_running_text(DataDirLock::holder(dir), dir),
              "Bramblecot (pid " + std::to_string(child) + ") already runs on " + dir.string());
    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The lock file is still there, but with the child gone nobody holds it, so there is no holder
    // to name.
    EXPECT_EQ(DataDirLock::holder(dir), std::nullopt);
  }
}

}  // namespace
}  // namespace bc::platform
