#include "single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include "bramblecot/util/error.hpp"
#include "support/temp_dir.hpp"

namespace bc::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SingleInstanceTest : public ::testing::Test {
 protected:
  bc::test::TempDir tmp_{"bc-instance"};
  fs::path dir_ = tmp_.path() / "run";
};

// Whether a later start waits on the claim's socket (its connection is
// pending there), waiting for that up to `bound`.
bool start_waiting(const InstanceClaim& claim, std::chrono::milliseconds bound = 30s) {
  pollfd p{claim.listen_fd(), POLLIN, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(bound.count()));
    if (n >= 0 || errno != EINTR) return n > 0;
  }
}

// Takes the first hand-over that arrives, waiting for it up to 30 seconds.
std::optional<HandOver> wait_hand_over(InstanceClaim& claim) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!start_waiting(claim, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()))) break;
    if (auto h = claim.accept_one()) return h;
  }
  return std::nullopt;
}

// The folder holds exactly `names`; a folder that is gone holds nothing.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The folder is ours alone: a directory of this user's, mode 0700.
void expect_private(const fs::path& dir) {
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SingleInstanceTest, SecondStartHandsOverItsArgumentsAndCwd) {
  auto first = claim_or_hand_over(dir_, "app", {});
  ASSERT_TRUE(first);

  auto second = std::async(std::launch::async, [&] {
    return claim_or_hand_over(dir_, "app", HandOver{{"--flag", "a b"}, "/srv/work"});
  });
  const auto handed = wait_hand_over(*first);
  ASSERT_TRUE(handed);
  EXPECT_EQ(handed->args, (std::vector<std::string>{"--flag", "a b"}));
  EXPECT_EQ(handed->cwd, "/srv/work");
  EXPECT_EQ(second.get(), nullptr);  // handed over: the caller exits 0
}

TEST_F(SingleInstanceTest, DirectoryAndSocketAreTheUsersAlone) {
  auto claim = claim_or_hand_over(dir_, "app", {});
  ASSERT_TRUE(claim);
  struct stat st {};
  ASSERT_EQ(::lstat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::lstat(claim->socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST_F(SingleInstanceTest, ReadableDirectoryOfOursIsNarrowedAndUnsafeOnesRefused) {
  fs::create_directory(dir_);
  ::chmod(dir_.c_str(), 0755);
  ensure_private_dir(dir_);
  struct stat st {};
  ASSERT_EQ(::lstat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // One that others could write to may already hold what they put there.
  ::chmod(dir_.c_str(), 0777);
  try {
    ensure_private_dir(dir_);
    FAIL() << "a directory open to all was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.full().rfind("unsafe runtime directory " + dir_.string() + ": other users can write to it", 0), 0u)
        << e.full();
  }

  // A link in its place, even to a good directory, is refused.
  const auto link = tmp_.path() / "link";
  fs::create_directory_symlink(dir_, link);
  EXPECT_THROW(ensure_private_dir(link), Error);

  if (::getuid() == 0) {
    const auto foreign = tmp_.path() / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    try {
      ensure_private_dir(foreign);
      FAIL() << "a directory of another user was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.full().rfind("unsafe runtime directory " + foreign.string() + ": it belongs to user 65534", 0), 0u)
          << e.full();
    }
  }
}

bool locked_by_another(const fs::path& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return taken;
}

TEST_F(SingleInstanceTest, ReleaseLetsTheNextStartClaimInsteadOfHandingOver) {
  auto first = claim_or_hand_over(dir_, "app", {});
  ASSERT_TRUE(first);
  first->release();
  // Nothing of the claim is left, not even the folder it made.
  EXPECT_FALSE(fs::exists(dir_));
  auto next = claim_or_hand_over(dir_, "app", {}, 200ms);
  EXPECT_TRUE(next);
  expect_private(dir_);
  first->release();  // a second release changes nothing
  EXPECT_TRUE(fs::exists(next->socket_path()));
  EXPECT_TRUE(locked_by_another(dir_ / "app.lock"));
  next->release();
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(SingleInstanceTest, ReleaseKeepsAFolderThatHoldsMore) {
  auto claim = claim_or_hand_over(dir_, "app", {});
  ASSERT_TRUE(claim);
  bc::test::write_file(dir_ / "other", "not the claim's");
  claim->release();
  EXPECT_EQ(names_in(dir_), std::vector<std::string>{"other"});
}

// A start that opened the lock file while the holder still had it gets the
// lock once the holder releases it, on the file the holder removed, in the
// folder the holder removed: it makes the folder anew, ours alone, and
// claims a fresh lock file there, so one instance holds the claim, never
// two.
TEST_F(SingleInstanceTest, AStartWaitingAsTheHolderReleasesClaimsAFreshLockFile) {
  auto first = claim_or_hand_over(dir_, "app", {});
  ASSERT_TRUE(first);
  // The holder never answers: the waiting start keeps trying the lock.
  auto waiting = std::async(std::launch::async, [&] { return claim_or_hand_over(dir_, "app", {}, 30s); });
  // It has opened the lock file, found it held and asks for the hand-over.
  ASSERT_TRUE(start_waiting(*first));
  first->release();
  auto second = waiting.get();
  ASSERT_TRUE(second);
  expect_private(dir_);
  // The file under the name is the one locked, not the removed one.
  EXPECT_TRUE(locked_by_another(dir_ / "app.lock"));
  EXPECT_EQ(names_in(dir_), (std::vector<std::string>{"app.lock", "app.sock"}));
}

TEST_F(SingleInstanceTest, StaleSocketOfACrashedHolderDoesNotBlockTheNextStart) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto claim = claim_or_hand_over(dir_, "app", {});
    ::raise(SIGKILL);  // dies holding the claim; nothing is cleaned up
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_TRUE(fs::exists(dir_ / "app.sock"));

  const auto started = std::chrono::steady_clock::now();
  auto claim = claim_or_hand_over(dir_, "app", {}, 2s);
  EXPECT_TRUE(claim);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST_F(SingleInstanceTest, HolderThatNeverListensEndsTheWaitWithAnError) {
  // Somebody holds the lock but nobody listens (a holder stuck in start-up).
  ensure_private_dir(dir_);
  const int fd = ::open((dir_ / "app.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  const auto started = std::chrono::steady_clock::now();
  try {
    claim_or_hand_over(dir_, "app", {}, 300ms);
    FAIL() << "claimed a held lock";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "the running Bramblecot does not answer");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  ::close(fd);
}

TEST_F(SingleInstanceTest, PeerOfAnotherUserIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto claim = claim_or_hand_over(dir_, "app", {});
  ASSERT_TRUE(claim);
  // Open the way for the other user so that only the peer check stands.
  ::chmod(tmp_.path().c_str(), 0755);
  ::chmod(dir_.c_str(), 0755);
  ::chmod(claim->socket_path().c_str(), 0777);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, claim->socket_path().c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(4);
    const char msg[] = "{\"args\":[],\"cwd\":\"/\"}";
    // The holder may refuse before the message is written: a hang-up here is
    // the refusal too, and must not end this child by SIGPIPE.
    if (::send(fd, msg, sizeof msg - 1, MSG_NOSIGNAL) < 0) ::_exit(errno == EPIPE || errno == ECONNRESET ? 0 : 5);
    ::shutdown(fd, SHUT_WR);
    char buf[8];
    // The holder hangs up (end of stream, or a reset for the unread
    // message) without the acknowledgement.
    ::_exit(::read(fd, buf, sizeof buf) <= 0 ? 0 : 6);
  }
  std::optional<HandOver> handed;
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
    if (auto h = claim->accept_one()) handed = h;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_FALSE(handed);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(SingleInstanceTest, GarbageFromAPeerIsNotAHandOver) {
  auto claim = claim_or_hand_over(dir_, "app", {});
  ASSERT_TRUE(claim);
  for (const std::string& msg : {std::string("not json"), std::string("[1,2]"), std::string(70000, 'x')}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, claim->socket_path().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::thread writer([fd, msg] {
      (void)!::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
    });
    std::optional<HandOver> got;
    for (int i = 0; i < 200 && !got; ++i) {
      got = claim->accept_one();
      std::this_thread::sleep_for(2ms);
    }
    writer.join();
    ::close(fd);
    EXPECT_FALSE(got) << msg.substr(0, 20);
  }
}

}  // namespace
}  // namespace bc::desktop
