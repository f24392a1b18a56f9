#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <cstring>

#include "bramblecot/platform/child_process.hpp"
#include "bramblecot/platform/descriptors.hpp"
#include "bramblecot/platform/file_size_signal.hpp"

extern char** environ;

namespace bc::platform {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Descriptor pairs made close-on-exec from the start, so that a fork on
// another thread never carries our pipe ends into its child.
void make_pipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw os_error(errno);
}

// Everything from here to execve runs in the forked child of a possibly
// multi-threaded parent: only async-signal-safe calls, no allocation.
[[noreturn]] void child_fail(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

void close_from(int first, int keep, int fd_limit) {
  // Every descriptor from `first` up, except `keep` (the close-on-exec
  // report pipe, which execve closes by itself).
  if (keep > first && ::syscall(SYS_close_range, first, keep - 1, 0) != 0)
    for (int fd = first; fd < keep; ++fd) ::close(fd);
  if (::syscall(SYS_close_range, keep + 1, ~0U, 0) != 0)
    for (int fd = keep + 1; fd < fd_limit; ++fd) ::close(fd);
}

bool place(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;  // keep it across execve
  return ::dup2(fd, target) == target;
}

}  // namespace

bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string ExitStatus::text() const {
  if (signal == 0) return "exit status: " + std::to_string(code);
  std::string s = "signal: " + std::to_string(signal);
  if (const char* abbrev = ::sigabbrev_np(signal)) s += std::string(" (SIG") + abbrev + ")";
  return s;
}

std::optional<std::string> find_program(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* path = std::getenv("PATH");
  const char* home_env = std::getenv("HOME");
  const std::string home = home_env ? home_env : "";
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    // "~" as the first component is the home directory.
    std::string candidate = std::string(dir);
    if ((dir == "~" || dir.starts_with("~/")) && !home.empty()) candidate = home + candidate.substr(1);
    // A relative entry would make the result depend on the working directory.
    if (candidate.empty() || candidate.front() != '/') continue;
    if (candidate.back() != '/') candidate += '/';
    candidate += name;
    if (executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

ChildProcess ChildProcess::spawn(const SpawnOptions& o) {
  std::string path;
  if (o.program.find('/') != std::string::npos) {
    path = o.program;
  } else if (auto found = find_program(o.program)) {
    path = *found;
  } else {
    throw os_error(ENOENT);
  }

  // Everything the child needs is built before the fork.
  std::vector<std::string> arg_store;
  arg_store.push_back(o.program);
  arg_store.insert(arg_store.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view key = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& [k, v] : o.env) replaced = replaced || k == key;
    if (!replaced) env_store.emplace_back(entry);
  }
  for (const auto& [k, v] : o.env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  struct rlimit rl {};
  int fd_limit = 4096;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < (1u << 20))
    fd_limit = static_cast<int>(rl.rlim_cur);

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  int null_fd = -1;
  auto cleanup = [&] {
    for (int* p : {in, out, err, report}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
    close_fd(null_fd);
  };
  try {
    if (o.in == Stdio::Pipe) make_pipe(in);
    if (o.out == Stdio::Pipe) make_pipe(out);
    if (o.err == Stdio::Pipe) make_pipe(err);
    make_pipe(report);
    if (o.in == Stdio::Null || o.out == Stdio::Null || o.err == Stdio::Null) {
      null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null_fd < 0) throw os_error(errno);
    }
  } catch (...) {
    cleanup();
    throw;
  }
  const char* cwd = o.cwd ? o.cwd->c_str() : nullptr;
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    cleanup();
    throw os_error(e);
  }
  if (pid == 0) {
    int rep = report[1];
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s)
      if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
    restore_file_size_signal();
    ::setpgid(0, 0);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(rep, errno);
    if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    int fd_in = o.in == Stdio::Pipe ? in[0] : null_fd;
    int fd_out = o.out == Stdio::Pipe ? out[1] : null_fd;
    int fd_err = o.err == Stdio::Pipe ? err[1] : null_fd;
    // Move the sources out of 0..2 first so that placing one cannot
    // overwrite another that is still to be placed.
    auto lift = [&](int& fd) {
      if (fd >= 0 && fd <= 2) {
        int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
        if (moved < 0) child_fail(rep, errno);
        fd = moved;
      }
    };
    if (o.in != Stdio::Inherit) lift(fd_in);
    if (o.out != Stdio::Inherit) lift(fd_out);
    if (o.err != Stdio::Inherit) lift(fd_err);
    if (o.in != Stdio::Inherit && !place(fd_in, 0)) child_fail(rep, errno);
    if (o.out != Stdio::Inherit && !place(fd_out, 1)) child_fail(rep, errno);
    if (o.err != Stdio::Inherit && !place(fd_err, 2)) child_fail(rep, errno);
    close_from(3, rep, fd_limit);
    restore_descriptor_limit_in_child();
    if (cwd && ::chdir(cwd) != 0) child_fail(rep, errno);
    ::execve(path.c_str(), argv.data(), envp.data());
    child_fail(rep, errno);
  }

  // Set the group from this side too, so kill_group works even before the
  // child has run; refused once the child has called execve, which is fine.
  ::setpgid(pid, pid);
  close_fd(report[1]);
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  close_fd(null_fd);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    cleanup();
    throw os_error(child_errno);
  }
  ChildProcess c;
  c.pid_ = pid;
  c.in_ = in[1];
  c.out_ = out[0];
  c.err_ = err[0];
  if (o.watch_exit) {
    // The child is not reaped yet, so its id still names it. Process
    // descriptors are close-on-exec from the start.
    c.exit_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (c.exit_fd_ < 0) {
      const int e = errno;
      c.reset();  // kills, reaps and closes the pipes
      throw os_error(e);
    }
  }
  return c;
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::exchange(o.in_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      exit_fd_(std::exchange(o.exit_fd_, -1)),
      status_(std::move(o.status_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    reset();
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    exit_fd_ = std::exchange(o.exit_fd_, -1);
    status_ = std::move(o.status_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reset(); }

void ChildProcess::reset() {
  close_all();
  if (pid_ > 0 && !status_) {
    kill_group(SIGKILL);
    try {
      wait();
    } catch (const Error&) {
    }
  }
  close_fd(exit_fd_);
  pid_ = -1;
  status_.reset();
}

void ChildProcess::close_all() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void ChildProcess::close_stdin() { close_fd(in_); }

void ChildProcess::kill_group(int sig) {
  // Once reaped, the id may already belong to someone else.
  if (pid_ > 0 && !status_) ::kill(-pid_, sig);
}

namespace {
ExitStatus decode(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}
}  // namespace

ExitStatus ChildProcess::wait() {
  if (status_) return *status_;
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0) {
    if (errno != EINTR) throw os_error(errno);
  }
  status_ = decode(st);
  return *status_;
}

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (status_) return status_;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) throw os_error(errno);
  if (r == 0) return std::nullopt;
  status_ = decode(st);
  return status_;
}

std::string limit_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms >= 60'000 && ms % 60'000 == 0) return std::to_string(ms / 60'000) + " min";
  if (ms >= 1000 && ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

Output run_program(const std::string& program, const std::vector<std::string>& args, std::string_view input,
                   const RunOptions& options) {
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  SpawnOptions o;
  o.program = program;
  o.args = args;
  o.in = input.empty() ? Stdio::Null : Stdio::Pipe;
  // The end is watched beside the pipes: a child that closes its output
  // early and runs on still meets the limit.
  o.watch_exit = true;
  ChildProcess child = ChildProcess::spawn(o);
  Output result;

  // A child that exits without reading its input must not kill us with
  // SIGPIPE: block it on this thread and swallow the one our write raises.
  sigset_t pipe_set, old_mask, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  bool broke_pipe = false;

  int in = child.stdin_fd();
  if (in >= 0) ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  size_t written = 0;
  int out = child.stdout_fd(), err = child.stderr_fd(), ended = child.exit_fd();
  bool timed_out = false;
  int poll_error = 0;
  while (in >= 0 || out >= 0 || err >= 0 || ended >= 0) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd fds[4];
    int n = 0;
    if (in >= 0) fds[n++] = {in, POLLOUT, 0};
    if (out >= 0) fds[n++] = {out, POLLIN, 0};
    if (err >= 0) fds[n++] = {err, POLLIN, 0};
    // Only once the output is read to its end: the pipes may still hold
    // what the child wrote just before it ended.
    const bool watch_end = out < 0 && err < 0 && in < 0;
    if (watch_end) fds[n++] = {ended, POLLIN, 0};
    const int timeout = static_cast<int>(std::min<long long>(left.count(), 60'000));
    const int ready = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      poll_error = errno;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      int fd = fds[i].fd;
      if (watch_end && fd == ended) {
        ended = -1;
      } else if (fd == in) {
        ssize_t w = ::write(in, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
          if (w < 0 && errno == EPIPE) broke_pipe = true;
          child.close_stdin();
          in = -1;
        }
      } else {
        char buf[8192];
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r > 0) {
          (fd == out ? result.out : result.err).append(buf, static_cast<size_t>(r));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          (fd == out ? out : err) = -1;
        }
      }
    }
  }
  if (timed_out || poll_error != 0) {
    // The whole group goes, so nothing the program started keeps a pipe
    // (or the pool thread behind this call) busy.
    child.kill_group(SIGKILL);
    child.close_stdin();
  }
  if (broke_pipe && !was_pending) {
    struct timespec zero {};
    ::sigtimedwait(&pipe_set, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  result.status = child.wait();
  if (poll_error != 0) throw os_error(poll_error);
  if (timed_out) {
    std::string label = options.label;
    if (label.empty()) {
      label = std::filesystem::path(program).filename().string();
      for (const auto& a : args) label += " " + a;
    }
    throw TimeLimitError(label + " did not finish within " + limit_text(options.limit));
  }
  return result;
}

}  // namespace bc::platform
