#pragma once
// Child processes. Every child runs in a process group of its own (so the
// whole tree can be ended with one kill of the group), is sent SIGKILL when
// the thread that started it dies (PR_SET_PDEATHSIG: spawn from long-lived
// threads), inherits no descriptor but the three standard ones, starts with
// default signal dispositions (SIGXFSZ as the program started with it,
// file_size_signal.hpp) and an empty signal mask, and reads standard input
// from /dev/null unless a pipe is asked for. Programs run from an
// argument list; nothing goes through a shell.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bramblecot/util/error.hpp"

namespace bc::platform {

enum class Stdio { Null, Pipe, Inherit };

struct SpawnOptions {
  // A path with a "/" is used as it is; a bare name is looked up in PATH.
  std::string program;
  std::vector<std::string> args;  // after the program name
  // Added to (or replacing in) the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  std::optional<std::string> cwd;
  Stdio in = Stdio::Null;
  Stdio out = Stdio::Pipe;
  Stdio err = Stdio::Pipe;
  // Opens a process descriptor (pidfd) for the child, which becomes
  // readable once it ends: what an asynchronous exit wait watches
  // (child_exit.hpp). A system that cannot open one fails the start.
  bool watch_exit = false;
};

// How a child ended.
struct ExitStatus {
  int code = -1;   // the exit code, or -1 when a signal ended it
  int signal = 0;  // the signal that ended it, or 0
  bool success() const { return code == 0; }
  // "exit status: 1" or "signal: 9 (SIGKILL)".
  std::string text() const;
};

// A regular file (symbolic links followed) that we may execute.
bool executable_file(const std::string& path);

// PATH lookup: only absolute entries (an entry whose first component is
// "~" starts in HOME), only executable regular files.
std::optional<std::string> find_program(std::string_view name);

class ChildProcess {
 public:
  // Starts the program. Throws bc::Error with the system's reason when it
  // cannot be started ("No such file or directory (os error 2)").
  static ChildProcess spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running when its handle goes away is killed with its
  // group and reaped.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The pipe ends, -1 when not piped. The handle keeps ownership: close one
  // early with close_stdin() (to send end of file) or take it with release_*.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_stdin();
  int release_stdout() { return std::exchange(out_, -1); }
  int release_stderr() { return std::exchange(err_, -1); }
  // The process descriptor asked for with `watch_exit`, else -1. It stays
  // valid after the child is reaped.
  int exit_fd() const { return exit_fd_; }

  // Sends `sig` to the child's whole process group. Does nothing once the
  // child is reaped: its id, and so its group's, may then name others.
  void kill_group(int sig);
  // Blocks until the child ends; later calls return the same status.
  ExitStatus wait();
  // Like wait, without blocking: none while the child runs.
  std::optional<ExitStatus> try_wait();

 private:
  ChildProcess() = default;
  void close_all();
  void reset();
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1, exit_fd_ = -1;
  std::optional<ExitStatus> status_;
};

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// How long a short program (a version probe, a certificate tool) may run:
// no such call may hold its caller, or a thread of a pool, for ever.
inline constexpr std::chrono::milliseconds kShortProgramLimit{10'000};
// How long a program that waits for a person (a password prompt) may run.
inline constexpr std::chrono::milliseconds kPersonLimit{5 * 60'000};

struct RunOptions {
  // Past this the child's whole process group is killed and the call
  // fails with "{label} did not finish within {limit}".
  std::chrono::milliseconds limit = kShortProgramLimit;
  // How the program is named in that text; empty: the program's file name
  // and its arguments ("cloudflared --version").
  std::string label;
};

// The failure of a program that ran past its limit (its group killed).
class TimeLimitError : public Error {
 public:
  using Error::Error;
};

// Runs a program to its end with `input` on standard input and both output
// streams captured. Throws like ChildProcess::spawn, and TimeLimitError when the
// program (or anything of its group that holds its output open) is still
// running at the limit.
Output run_program(const std::string& program, const std::vector<std::string>& args, std::string_view input = {},
                   const RunOptions& options = {});

// "10 s", "5 min", "250 ms": a limit as the failure text shows it.
std::string limit_text(std::chrono::milliseconds limit);

}  // namespace bc::platform
