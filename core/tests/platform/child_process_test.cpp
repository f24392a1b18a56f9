/*
 * Runs real programs through run_program and ChildProcess::spawn and checks what comes back:
 * output, exit status or signal, error text, process groups and time limits. run_program collects
 * everything in one call, while spawn returns a handle whose output is read from stdout_fd and
 * whose end is collected by wait. The last tests await until_exited on an io_context; it only
 * reports that the child ended, and wait must still reap it. Processes that a shell starts in the
 * background have no handle, so their ids travel through the script's output or a file.
 */
#include "bramblecot/platform/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>

#include "bramblecot/platform/child_exit.hpp"
#include "fixture.hpp"
#include "support/processes.hpp"

namespace bc::platform {
namespace {

// Returns only when every copy of the pipe's write end is closed, so a background process that
// inherited the output keeps it blocked. A read error ends the loop like the end of the output
// does, and what came before it is returned.
std::string read_fd(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

TEST(ChildProcess, RunsProgramsAndReportsHowTheyEnded) {
  struct Case {
    std::string script;
    std::string input;
    std::string out, err, status;
  };
  const Case cases[] = {
      {"echo hello", "", "hello\n", "", "exit status: 0"},
      {"echo oops >&2; exit 3", "", "", "oops\n", "exit status: 3"},
      {"cat; echo done >&2", "line one\nline two\n", "line one\nline two\n", "done\n", "exit status: 0"},
      {"kill -KILL $$", "", "", "", "signal: 9 (SIGKILL)"},
      // The standard input is /dev/null unless there is input.
      {"readlink /proc/self/fd/0", "", "/dev/null\n", "", "exit status: 0"},
      // Arguments are passed as they are, quotes and all.
      {"printf '%s|' \"$0\"", "", "it's a \"test\"|", "", "exit status: 0"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"-c", c.script};
    // With `sh -c`, the first argument after the script becomes $0, so only the case that prints
    // $0 gets one.
    if (c.script.find("$0") != std::string::npos) args.push_back("it's a \"test\"");
    Output r = run_program("/bin/sh", args, c.input);
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
    EXPECT_EQ(r.status.text(), c.status) << c.script;
    // The expected text also decides success: both "exit status: 3" and "signal: 9 (SIGKILL)" must
    // count as failure.
    EXPECT_EQ(r.status.success(), c.status == "exit status: 0");
  }
}

TEST(ChildProcess, LargeInputAndOutputDoNotDeadlock) {
  // 4 MiB is far more than a pipe holds, and cat writes while it reads. If the input were written
  // in full before any output was read, both sides would block on full pipes forever.
  std::string input(4 << 20, 'x');
  // A newline every 97 bytes gives the text a pattern that does not line up with power-of-two
  // blocks: 4096 leaves 22 over after division by 97, so two swapped neighbouring blocks would
  // show.
  for (size_t i = 0; i < input.size(); i += 97) input[i] = '\n';
  Output r = run_program("cat", {}, input);
  EXPECT_EQ(r.out.size(), input.size());
  // Compared inside EXPECT_TRUE, so a mismatch does not print two 4 MiB strings.
  EXPECT_TRUE(r.out == input);
}

TEST(ChildProcess, ChildThatIgnoresItsInputDoesNotKillUs) {
  // The program exits without reading, so writing 1 MiB meets a closed pipe. The SIGPIPE this
  // raises would by default end the test process itself.
  Output r = run_program("/bin/true", {}, std::string(1 << 20, 'x'));
  EXPECT_TRUE(r.status.success());
}

TEST(ChildProcess, MissingProgramIsAStartError) {
  // One name is a path, the other is looked up in PATH. Both must throw from the start itself, not
  // come back as exit status 127 as they would through a shell.
  for (const char* program : {"/nonexistent/program", "bramblecot-no-such-program"}) {
    try {
      run_program(program, {});
      ADD_FAILURE() << program;
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), "No such file or directory (os error 2)") << program;
    }
  }
  try {
    run_program("/proc", {});  // a directory cannot be run
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "Permission denied (os error 13)");
  }
}

TEST(ChildProcess, InheritsNoDescriptorsAndGetsItsOwnGroup) {
  int leaked = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  // Descriptors 0 to 2 must already be in use. Otherwise the leaked one would take a standard
  // stream's number, which the child has open anyway, and the listing would prove nothing.
  ASSERT_GE(leaked, 3);
  // ls opens the directory it lists as descriptor 3.
  Output r = run_program("/bin/ls", {"/proc/self/fd"});
  ::close(leaked);
  // Had the child inherited the leaked descriptor, ls would have opened the directory under a
  // higher number and the list would be longer.
  EXPECT_EQ(r.out, "0\n1\n2\n3\n");

  SpawnOptions o;
  o.program = "/bin/sh";
  // Field 5 of the stat file is the process group. Splitting at spaces works because the shell's
  // name, in field 2, has none. Two equal lines mean that the child leads its own group.
  o.args = {"-c", "echo $$; cut -d' ' -f5 /proc/$$/stat"};
  ChildProcess c = ChildProcess::spawn(o);
  std::istringstream lines(read_fd(c.stdout_fd()));
  std::string pid, pgid;
  lines >> pid >> pgid;
  EXPECT_EQ(pid, std::to_string(c.pid()));
  EXPECT_EQ(pgid, pid);
  EXPECT_TRUE(c.wait().success());
}

TEST(ChildProcess, EnvironmentAdditionsAndWorkingDirectory) {
  ::setenv("BC_CHILD_TEST_KEEP", "kept", 1);
  ::setenv("BC_CHILD_TEST_REPLACE", "old", 1);
  SpawnOptions o;
  o.program = "sh";
  o.args = {"-c", "echo $BC_CHILD_TEST_KEEP $BC_CHILD_TEST_REPLACE $TUNNEL_TOKEN; pwd"};
  // These entries are laid over the inherited environment: KEEP passes through untouched, REPLACE
  // turns from old to new, and TUNNEL_TOKEN is added.
  o.env = {{"BC_CHILD_TEST_REPLACE", "new"}, {"TUNNEL_TOKEN", "secret"}};
  o.cwd = "/proc";
  ChildProcess c = ChildProcess::spawn(o);
  EXPECT_EQ(read_fd(c.stdout_fd()), "kept new secret\n/proc\n");
  EXPECT_TRUE(c.wait().success());
  ::unsetenv("BC_CHILD_TEST_KEEP");
  ::unsetenv("BC_CHILD_TEST_REPLACE");
}

TEST(ChildProcess, SignalDispositionsStartAtDefault) {
  // An ignored SIGINT in this process must not carry over to the child.
  auto old = ::signal(SIGINT, SIG_IGN);
  // An ignored signal stays ignored across exec, so without a reset the shell would outlive its
  // own kill and print "survived".
  Output r = run_program("/bin/sh", {"-c", "kill -INT $$; echo survived"});
  ::signal(SIGINT, old);
  EXPECT_EQ(r.status.text(), "signal: 2 (SIGINT)");
  EXPECT_EQ(r.out, "");
}

TEST(ChildProcess, KillGroupEndsTheWholeTree) {
  SpawnOptions o;
  o.program = "/bin/sh";
  // A non-interactive shell has no job control, so the background sleep stays in the shell's
  // group, where kill_group reaches both.
  o.args = {"-c", "sleep 1000 & echo $!; wait"};
  o.err = Stdio::Null;
  ChildProcess c = ChildProcess::spawn(o);
  // Read the grandchild's pid line.
  std::string line;
  // Read byte by byte up to the newline: read_fd would wait for the end of the output, which the
  // sleeping grandchild holds open.
  char ch;
  while (::read(c.stdout_fd(), &ch, 1) == 1 && ch != '\n') line += ch;
  pid_t grandchild = std::stoi(line);
  EXPECT_FALSE(c.try_wait().has_value());
  c.kill_group(SIGTERM);
  EXPECT_EQ(c.wait().signal, SIGTERM);
  // The grandchild got the same signal; wait for the kernel to finish it.
  for (int i = 0; i < 2000 && !test::process_gone(grandchild); ++i) ::usleep(5000);
  EXPECT_TRUE(test::process_gone(grandchild));
  EXPECT_EQ(c.wait().signal, SIGTERM);  // the status is remembered
}

TEST(ChildProcess, ProgramPastItsLimitIsKilledWithItsGroup) {
  bc::test::TempDir tmp("bc-limit");
  const std::string pid_file = (tmp.path() / "grandchild").string();
  struct Case {
    std::string what;
    std::string script;  // writes its grandchild's pid to $1 when it starts one
  };
  // Each script defeats a simpler way of stopping: the first ignores SIGTERM and SIGHUP, the
  // second ends its output long before it ends itself, and the third exits with 0 at once while
  // its grandchild keeps the output open. All three must end in TimeLimitError.
  const Case cases[] = {
      {"runs on with its output open", "trap '' TERM HUP; sleep 1000 & echo $! > \"$1\"; wait"},
      {"closes its output and runs on", "exec >/dev/null 2>&1; sleep 1000 & echo $! > \"$1\"; wait"},
      {"ends, leaving a child that holds its output", "sleep 1000 & echo $! > \"$1\"; exit 0"},
  };
  for (const auto& c : cases) {
    // The limit may end the script before it has started its grandchild (a
    // loaded machine can take that long to run a shell): nothing to check
    // then, and the case runs again with a longer limit.
    pid_t grandchild = 0;
    for (const int ms : {300, 1000, 3000, 10000}) {
      // Without this, a pid left by an earlier round or case could be taken for this one's.
      std::filesystem::remove(pid_file);
      RunOptions limit;
      limit.limit = std::chrono::milliseconds(ms);
      limit.label = "probe";
      try {
        // "sh" fills $0, so that the file's path arrives as $1.
        run_program("/bin/sh", {"-c", c.script, "sh", pid_file}, {}, limit);
        ADD_FAILURE() << c.what << ": no failure";
      } catch (const TimeLimitError& e) {
        EXPECT_EQ(e.full(), "probe did not finish within " + std::to_string(ms) + " ms") << c.what;
      }
      std::ifstream in(pid_file);
      // A missing or empty file makes the extraction fail, which leads to the next, longer limit.
      if (in >> grandchild && grandchild > 0) break;
      grandchild = 0;
    }
    ASSERT_GT(grandchild, 0) << c.what << ": the script never started its grandchild";
    // At most 2000 polls of 5 ms, about 10 s, since a killed process takes a moment to disappear.
    for (int i = 0; i < 2000 && !test::process_gone(grandchild); ++i) ::usleep(5000);
    EXPECT_TRUE(test::process_gone(grandchild)) << c.what << ": the program's group outlived the limit";
  }
}

TEST(ChildProcess, LimitTextNamesTheProgramAndTheLimit) {
  RunOptions limit;
  limit.limit = std::chrono::milliseconds(200);
  try {
    run_program("/bin/sleep", {"1000"}, {}, limit);
    ADD_FAILURE() << "no failure";
  } catch (const TimeLimitError& e) {
    // With no label set, the text is the program's name without its folder, followed by its
    // arguments.
    EXPECT_EQ(e.full(), "sleep 1000 did not finish within 200 ms");
  }
  // A larger unit is used only when it divides the limit evenly: 300000 ms is "5 min", but 90000
  // ms stays "90 s" and 1500 ms stays "1500 ms".
  const std::pair<long, std::string> texts[] = {
      {10'000, "10 s"}, {300'000, "5 min"}, {250, "250 ms"}, {90'000, "90 s"}, {1500, "1500 ms"}};
  for (const auto& [ms, text] : texts) EXPECT_EQ(limit_text(std::chrono::milliseconds(ms)), text);
  EXPECT_EQ(limit_text(kShortProgramLimit), "10 s");
  EXPECT_EQ(limit_text(kPersonLimit), "5 min");
}

TEST(ChildProcess, DroppedHandleKillsARunningChild) {
  pid_t pid;
  {
    SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"1000"};
    ChildProcess c = ChildProcess::spawn(o);
    pid = c.pid();
    // Both handles are destroyed at the end of the block, but the child now belongs to `moved`,
    // whose destructor must kill and reap it.
    ChildProcess moved = std::move(c);
    EXPECT_EQ(moved.pid(), pid);
  }
  // Signal 0 only asks whether the id exists. A killed but unreaped child would still answer 0.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: the id is free again
}

TEST(ChildProcess, FindProgramUsesAbsolutePathEntriesOnly) {
  bc::test::TempDir tmp("bc-path");
  const std::filesystem::path& dir = tmp.path();
  // Both files sit in the same folder, so the execute permission alone decides which one is found.
  testing::write_file(dir / "tool", "#!/bin/sh\n", 0755);
  testing::write_file(dir / "plain", "data", 0644);
  // Copied into a string because a later setenv may invalidate the pointer that getenv returned.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ("relative:" + dir.string()).c_str(), 1);
  EXPECT_EQ(find_program("tool"), (dir / "tool").string());
  EXPECT_EQ(find_program("plain"), std::nullopt);
  EXPECT_EQ(find_program("missing"), std::nullopt);
  EXPECT_EQ(find_program("a/tool"), std::nullopt);
  ::chdir(dir.c_str());
  ::setenv("PATH", "relative:.", 1);
  // The working directory is now the folder that holds the tool, so an empty result means the
  // entry was skipped, not that the file was missing.
  EXPECT_EQ(find_program("tool"), std::nullopt);  // "." is relative
  ::chdir("/");
  // "~" as the first component of an entry is HOME.
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", dir.c_str(), 1);
  ::setenv("PATH", "~:~other", 1);
  EXPECT_EQ(find_program("tool"), dir.string() + "/tool");
  ::setenv("PATH", "~other", 1);  // another user's home is not ours to guess
  EXPECT_EQ(find_program("tool"), std::nullopt);
  ::setenv("HOME", old_home.c_str(), 1);
  ::setenv("PATH", old_path.c_str(), 1);
}

// ---- Waiting for a child on the asynchronous runtime ---------------------------

TEST(ChildExit, TheReactorSeesTheEndAndTheOwnerReaps) {
  SpawnOptions o;
  o.program = "/bin/sh";
  // The shell blocks in `read` until its input closes, which lets the test choose the moment it
  // ends.
  o.args = {"-c", "read line; exit 3"};
  o.in = Stdio::Pipe;
  o.watch_exit = true;
  ChildProcess c = ChildProcess::spawn(o);
  ASSERT_GE(c.exit_fd(), 0);
  boost::asio::io_context io;
  auto ended = boost::asio::co_spawn(io, until_exited(c.exit_fd()), boost::asio::use_future);
  // The loop needs its own thread because this one blocks on the future. run returns once the
  // coroutine is done, so the join below finishes.
  std::thread runner([&] { io.run(); });
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);  // still running
  c.close_stdin();
  ended.get();
  runner.join();
  // Ended but not reaped: the id is still held for its owner.
  EXPECT_TRUE(std::filesystem::exists("/proc/" + std::to_string(c.pid())));
  EXPECT_EQ(c.wait().code, 3);
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(c.pid())));
}

TEST(ChildExit, AWaitCanBeCancelledAndTheChildStaysOurs) {
  using namespace boost::asio::experimental::awaitable_operators;
  SpawnOptions o;
  o.program = "/bin/sleep";
  o.args = {"1000"};
  o.watch_exit = true;
  ChildProcess c = ChildProcess::spawn(o);
  boost::asio::io_context io;
  auto raced = [&]() -> boost::asio::awaitable<size_t> {
    boost::asio::steady_timer timer(io, std::chrono::milliseconds(50));
    // The first side to finish cancels the other, and the index tells which it was: 0 for the
    // child's end, 1 for the timer.
    const auto r = co_await (until_exited(c.exit_fd()) || timer.async_wait(boost::asio::use_awaitable));
    co_return r.index();
  };
  auto first = boost::asio::co_spawn(io, raced(), boost::asio::use_future);
  io.run();
  EXPECT_EQ(first.get(), 1u);  // the timer
  EXPECT_FALSE(c.try_wait().has_value());
  c.kill_group(SIGKILL);
  // The first run ended for lack of work and left the context stopped. Without a restart the
  // second run would return at once and ended.get() would block forever.
  io.restart();
  auto ended = boost::asio::co_spawn(io, until_exited(c.exit_fd()), boost::asio::use_future);
  io.run();
  ended.get();
  EXPECT_EQ(c.wait().signal, SIGKILL);
}

TEST(ChildExit, OnlyAskedForItIsThereADescriptor) {
  SpawnOptions o;
  o.program = "/bin/true";
  ChildProcess c = ChildProcess::spawn(o);
  // until_exited needs a descriptor, so watch_exit must be set before the spawn; by default there
  // is none.
  EXPECT_EQ(c.exit_fd(), -1);
  c.wait();
}

}  // namespace
}  // namespace bc::platform
