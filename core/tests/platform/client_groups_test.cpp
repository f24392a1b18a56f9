#include "bramblecot/platform/client_groups.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "bramblecot/platform/child_process.hpp"
#include "bramblecot/util/error.hpp"
#include "fixture.hpp"

namespace bc::platform {
namespace {

using testing::TempDirTest;

std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  in >> id;
  return id;
}

// A process that runs until killed, with `env` added to its environment.
ChildProcess sleeper(std::vector<std::pair<std::string, std::string>> env = {}) {
  SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"1000"};
  o.env = std::move(env);
  o.out = Stdio::Null;
  o.err = Stdio::Null;
  return ChildProcess::spawn(o);
}

class ClientGroupsTest : public TempDirTest {
 protected:
  // A record as a host that is gone (or, with `owner_alive`, this very
  // process) left it, named by the client's id as earlier versions named
  // records (a host names them by their marks).
  void plant(pid_t leader, unsigned long long leader_start, const std::string& mark, bool owner_alive = false,
             const std::string& boot = boot_id()) {
    std::filesystem::create_directories(root_ / "groups");
    const unsigned long long own = *process_start_time(::getpid());
    std::ofstream(root_ / "groups" / std::to_string(leader))
        << boot << " " << ::getpid() << " " << (owner_alive ? own : own + 1) << " " << leader << " " << leader_start
        << " " << mark << "\n";
  }
  ClientGroups groups_{root_ / "groups"};
};

TEST_F(ClientGroupsTest, RecordedClientsAreKeptWhileTheirHostRunsAndForgottenWhenReaped) {
  ChildProcess client = sleeper();
  const auto mark = ClientGroups::new_mark();
  EXPECT_EQ(mark.first, "BRAMBLECOT_CLIENT_MARK");
  EXPECT_EQ(mark.second.size(), 32u);
  EXPECT_NE(ClientGroups::new_mark().second, mark.second);
  const auto record = root_ / "groups" / mark.second;
  const auto text = [&] {
    std::ifstream in(record);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string host = fmt::format("{} {} {} ", boot_id(), ::getpid(), *process_start_time(::getpid()));
  // Before the client starts, and once it has.
  groups_.record(mark.second);
  EXPECT_EQ(text(), host + "0 0 " + mark.second + "\n");
  EXPECT_EQ(std::filesystem::status(root_ / "groups").permissions(), std::filesystem::perms::owner_all);
  groups_.record(mark.second, client.pid());
  EXPECT_EQ(text(), host + fmt::format("{} {} ", client.pid(), *process_start_time(client.pid())) + mark.second + "\n");
  // Its host (this process) still runs: nothing is touched.
  EXPECT_EQ(groups_.end_leftovers(), 0u);
  EXPECT_FALSE(client.try_wait().has_value());
  EXPECT_TRUE(std::filesystem::exists(record));
  groups_.forget(mark.second);
  EXPECT_FALSE(std::filesystem::exists(record));
  EXPECT_THROW(groups_.record("../elsewhere"), Error);
}

TEST_F(ClientGroupsTest, ARecordLeftBeforeItsClientWasKnownEndsWhatCarriesTheMark) {
  // The host was killed after the record, before it learnt the client's id.
  const auto mark = ClientGroups::new_mark();
  ChildProcess descendant = sleeper({mark});
  ChildProcess stranger = sleeper();
  plant(0, 0, mark.second);
  std::filesystem::rename(root_ / "groups" / "0", root_ / "groups" / mark.second);
  EXPECT_EQ(groups_.end_leftovers(), 1u);
  EXPECT_EQ(descendant.wait().signal, SIGKILL);
  // Group 0 is no group to end: this process and its children live on.
  EXPECT_FALSE(stranger.try_wait().has_value());
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "groups"));
}

TEST_F(ClientGroupsTest, LeftoversOfAGoneHostEndAndNothingElseDoes) {
  const auto mark = ClientGroups::new_mark();
  // Started by a client: carries its mark, in a group of its own.
  ChildProcess descendant = sleeper({mark});
  // Unrelated programs: one that took the recorded leader's id, one whose
  // group a record names with another start time, one without the mark.
  ChildProcess reused = sleeper();
  ChildProcess stranger = sleeper({{"BRAMBLECOT_CLIENT_MARK", ClientGroups::new_mark().second}});
  // A group that is still whole: its leader runs as recorded.
  ChildProcess whole = sleeper();
  const auto other_mark = ClientGroups::new_mark();

  plant(9'999'999, 1, mark.second);  // the client itself is gone
  plant(reused.pid(), *process_start_time(reused.pid()) + 1, other_mark.second);
  plant(whole.pid(), *process_start_time(whole.pid()), other_mark.second);
  // From an earlier boot: dropped, nothing ended.
  plant(stranger.pid(), *process_start_time(stranger.pid()), "x", false, "another-boot");

  EXPECT_EQ(groups_.end_leftovers(), 2u);
  EXPECT_EQ(descendant.wait().signal, SIGKILL);
  EXPECT_EQ(whole.wait().signal, SIGKILL);
  EXPECT_FALSE(reused.try_wait().has_value()) << "a reused id was killed";
  EXPECT_FALSE(stranger.try_wait().has_value()) << "a process with another mark was killed";
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "groups"));
  // Nothing left to do a second time.
  EXPECT_EQ(groups_.end_leftovers(), 0u);
}

TEST_F(ClientGroupsTest, ARecordOfARunningHostIsKept) {
  const auto mark = ClientGroups::new_mark();
  ChildProcess descendant = sleeper({mark});
  plant(9'999'999, 1, mark.second, /*owner_alive=*/true);
  EXPECT_EQ(groups_.end_leftovers(), 0u);
  EXPECT_FALSE(descendant.try_wait().has_value());
  EXPECT_TRUE(std::filesystem::exists(root_ / "groups" / "9999999"));
}

TEST_F(ClientGroupsTest, NoFolderNoWork) { EXPECT_EQ(groups_.end_leftovers(), 0u); }

}  // namespace
}  // namespace bc::platform
