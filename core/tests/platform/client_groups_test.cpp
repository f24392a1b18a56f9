#include "bramblecot/platform/client_groups.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "bramblecot/platform/child_process.hpp"
#include "bramblecot/util/error.hpp"
#include "fixture.hpp"
#include "support/processes.hpp"

namespace bc::platform {
namespace {

using testing::TempDirTest;

std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  in >> id;
  return id;
}

using test::proc_state;
using test::wait_until;

// Whether the process has become `sleep` and sleeps: its exec is done
// (inside it, the environment can be unreadable or still the old one).
bool runs_sleep(pid_t pid) {
  return test::read_file(fmt::format("/proc/{}/comm", pid)) == "sleep\n" && proc_state(pid) == 'S';
}

// The signal that ends `child`: it is sent SIGTERM, so anything else shows
// that it was killed before (a pending SIGKILL decides the end whatever
// comes after it). Called for a process that must have been spared, the
// answer SIGTERM is the event after which nothing can still kill it.
int ending_signal(ChildProcess& child) {
  if (!child.try_wait()) ::kill(child.pid(), SIGTERM);
  return child.wait().signal;
}

// The same for a process no ChildProcess holds: a child this test forked
// itself, or one left behind by a process group's leader, which comes to
// this process as the subreaper once its parent is gone. -1 when it never
// came.
int ending_signal_of_orphan(pid_t pid) {
  int status = 0;
  pid_t got = 0;
  const bool reaped = wait_until([&] {
    if (proc_state(pid) && proc_state(pid) != 'Z') ::kill(pid, SIGTERM);
    got = ::waitpid(pid, &status, WNOHANG);
    return got == pid;
  });
  if (!reaped || !WIFSIGNALED(status)) return -1;
  return WTERMSIG(status);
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
    const unsigned long long own = *process_start_time(::getpid());
    plant_as(std::to_string(leader), boot, ::getpid(), owner_alive ? own : own + 1, leader, leader_start, mark);
  }
  // A record named `name`, left by the host `owner` started at `owner_start`.
  void plant_as(const std::string& name, const std::string& boot, pid_t owner, unsigned long long owner_start,
                pid_t leader, unsigned long long leader_start, const std::string& mark) {
    std::filesystem::create_directories(root_ / "groups");
    std::ofstream(root_ / "groups" / name)
        << boot << " " << owner << " " << owner_start << " " << leader << " " << leader_start << " " << mark << "\n";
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
  EXPECT_EQ(ending_signal(stranger), SIGTERM);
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
  // A group that is still whole: its leader runs as recorded, with its mark.
  const auto other_mark = ClientGroups::new_mark();
  ChildProcess whole = sleeper({other_mark});

  plant(9'999'999, 1, mark.second);  // the client itself is gone
  plant(reused.pid(), *process_start_time(reused.pid()) + 1, other_mark.second);
  plant(whole.pid(), *process_start_time(whole.pid()), other_mark.second);
  // From an earlier boot: dropped, nothing ended.
  plant(stranger.pid(), *process_start_time(stranger.pid()), "x", false, "another-boot");

  EXPECT_EQ(groups_.end_leftovers(), 2u);
  EXPECT_EQ(descendant.wait().signal, SIGKILL);
  EXPECT_EQ(whole.wait().signal, SIGKILL);
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "groups"));
  // Nothing left to do a second time.
  EXPECT_EQ(groups_.end_leftovers(), 0u);
  EXPECT_EQ(ending_signal(reused), SIGTERM) << "a reused id was killed";
  EXPECT_EQ(ending_signal(stranger), SIGTERM) << "a process with another mark was killed";
}

TEST_F(ClientGroupsTest, ARecordOfARunningHostIsKept) {
  const auto mark = ClientGroups::new_mark();
  ChildProcess descendant = sleeper({mark});
  plant(9'999'999, 1, mark.second, /*owner_alive=*/true);
  EXPECT_EQ(groups_.end_leftovers(), 0u);
  EXPECT_TRUE(std::filesystem::exists(root_ / "groups" / "9999999"));
  EXPECT_EQ(ending_signal(descendant), SIGTERM);
}

TEST_F(ClientGroupsTest, AHostThatEndedButIsNotReapedIsGone) {
  // A killed host whose parent has not reaped it yet: its id and start
  // time are still there, but it serves no client any more.
  SpawnOptions o;
  o.program = "/bin/true";
  o.out = Stdio::Null;
  o.err = Stdio::Null;
  ChildProcess host = ChildProcess::spawn(o);
  ASSERT_TRUE(wait_until([&] { return proc_state(host.pid()) == 'Z'; }));
  const auto mark = ClientGroups::new_mark();
  ChildProcess descendant = sleeper({mark});
  plant_as(mark.second, boot_id(), host.pid(), *process_start_time(host.pid()), 0, 0, mark.second);
  EXPECT_EQ(groups_.end_leftovers(), 1u);
  EXPECT_EQ(ending_signal(descendant), SIGKILL);
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "groups"));
}

TEST_F(ClientGroupsTest, ARecordThatNamesAnotherSessionEndsNothing) {
  // Someone else's program in a session of its own, as a record written by
  // hand (or left over with a reused id) could name it: its id and start
  // time match, the mark is not in it.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    ::setsid();
    ::execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(wait_until([&] { return process_start_time(other) && ::getsid(other) == other; }));
  const auto mark = ClientGroups::new_mark();
  plant(other, *process_start_time(other), mark.second);
  EXPECT_EQ(groups_.end_leftovers(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "groups"));
  EXPECT_EQ(ending_signal_of_orphan(other), SIGTERM);
}

// Process groups as a client leaves them: a leader (running, or ended and
// not reaped) and processes of its own, some carrying the mark and some
// with their environment cleared. This process is their subreaper, so the
// ones the leader leaves behind come to it and tell how they ended.
class ClientGroupShapes : public ClientGroupsTest {
 protected:
  ClientGroupShapes() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~ClientGroupShapes() override { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST_F(ClientGroupShapes, AGroupEndsWholeOnlyWhenItsLeaderCarriesTheMark) {
  struct Member {
    const char* name;
    bool marked;
  };
  struct Case {
    const char* what;
    bool leader_marked;
    bool leader_ends;  // exits and stays unreaped
    std::vector<Member> members;
    bool group_ends;  // the whole group, else only the marked members
  };
  const Case cases[] = {
      {"a running leader with the mark", true, false, {{"cleared", false}}, true},
      {"a leader that ended unreaped, a member with the mark", true, true, {{"marked", true}, {"cleared", false}},
       true},
      {"a running leader without the mark", false, false, {{"marked", true}, {"cleared", false}}, false},
      {"a leader that ended unreaped, no member with the mark", true, true, {{"cleared", false}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto mark = ClientGroups::new_mark();
    const auto dir = root_ / "pids";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::string script;
    for (const auto& m : c.members) {
      script += fmt::format("{} /bin/sleep 1000 & echo $! > {}/{}.tmp; mv {}/{}.tmp {}/{}; ",
                            m.marked ? fmt::format("env {}={}", mark.first, mark.second) : std::string("env -i"),
                            dir.string(), m.name, dir.string(), m.name, dir.string(), m.name);
    }
    script += c.leader_ends ? "exit 0" : "exec /bin/sleep 1000";
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", script};
    if (c.leader_marked) o.env = {mark};
    o.out = Stdio::Null;
    o.err = Stdio::Null;
    ChildProcess leader = ChildProcess::spawn(o);
    std::vector<pid_t> members;
    for (const auto& m : c.members) {
      ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(dir / m.name); }));
      members.push_back(std::stoi(test::read_file(dir / m.name)));
      // Until it runs `sleep`, a member still has the shell's environment.
      ASSERT_TRUE(wait_until([&] { return runs_sleep(members.back()); }));
    }
    if (c.leader_ends) {
      ASSERT_TRUE(wait_until([&] { return proc_state(leader.pid()) == 'Z'; }));
    } else {
      // Not caught inside its exec, when its environment cannot be read.
      ASSERT_TRUE(wait_until([&] { return runs_sleep(leader.pid()); }));
    }
    plant_as(mark.second, boot_id(), ::getpid(), *process_start_time(::getpid()) + 1, leader.pid(),
             *process_start_time(leader.pid()), mark.second);

    groups_.end_leftovers();
    EXPECT_TRUE(std::filesystem::is_empty(root_ / "groups"));
    if (c.leader_ends) {
      EXPECT_EQ(leader.wait().code, 0);
    } else {
      EXPECT_EQ(ending_signal(leader), c.group_ends ? SIGKILL : SIGTERM);
    }
    for (size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(ending_signal_of_orphan(members[i]), c.group_ends || c.members[i].marked ? SIGKILL : SIGTERM)
          << c.members[i].name;
    }
  }
}

TEST_F(ClientGroupsTest, NoFolderNoWork) { EXPECT_EQ(groups_.end_leftovers(), 0u); }

}  // namespace
}  // namespace bc::platform
