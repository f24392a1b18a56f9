#include "bramblecot/platform/data_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <system_error>
#include <thread>

#include "bramblecot/util/error.hpp"
#include "bramblecot/util/fs.hpp"

namespace bc::platform {

namespace {
constexpr const char* kLockFile = "bramblecot.lock";

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}
bool usable(const std::optional<std::string>& v) { return v && !v->empty() && (*v)[0] == '/'; }
}  // namespace

std::filesystem::path data_dir_from(const std::optional<std::string>& xdg_data_home,
                                    const std::optional<std::string>& home) {
  if (usable(xdg_data_home)) return std::filesystem::path(*xdg_data_home) / "bramblecot";
  if (usable(home)) return std::filesystem::path(*home) / ".local" / "share" / "bramblecot";
  return std::filesystem::path(".") / "bramblecot";
}

std::filesystem::path default_data_dir() { return data_dir_from(env("XDG_DATA_HOME"), env("HOME")); }

void create_data_dir(const std::filesystem::path& dir) {
  auto fail = [&](const std::error_code& ec) {
    return Error(ec.message()).context(fmt::format("cannot create data dir {}", dir.string()));
  };
  std::error_code ec;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) throw fail(ec);
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    const int err = errno;
    if (err != EEXIST || !std::filesystem::is_directory(dir, ec))
      throw fail(std::error_code(err, std::generic_category()));
  }
  check_private_dir(dir, "data folder");
}

DataDirLock::~DataDirLock() {
  if (fd_ >= 0) ::close(fd_);  // the only descriptor: closing it drops the lock
}

std::unique_ptr<DataDirLock> DataDirLock::try_take(const std::filesystem::path& dir) {
  const auto path = dir / kLockFile;
  // Never through a link; the folder is the user's alone (create_data_dir).
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw os_error(errno).context(fmt::format("cannot open {}", path.string()));
  std::unique_ptr<DataDirLock> lock(new DataDirLock(fd));
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return nullptr;
    throw os_error(errno).context(fmt::format("cannot lock {}", path.string()));
  }
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) == 0) {
    try {
      write_all(fd, pid);
    } catch (const Error&) {
      // Only the message of a second start would miss the pid.
    }
  }
  return lock;
}

namespace {
std::optional<std::uint32_t> read_holder(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char buf[32];
  const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::uint32_t pid = 0;
  const auto r = std::from_chars(buf, buf + n, pid);
  if (r.ec != std::errc() || r.ptr == buf || pid == 0 || r.ptr == buf + n || *r.ptr != '\n') return std::nullopt;
  return pid;
}
}  // namespace

std::optional<std::uint32_t> DataDirLock::holder(const std::filesystem::path& dir,
                                                 std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    if (auto pid = read_holder(dir / kLockFile)) return pid;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string already_running_text(std::optional<std::uint32_t> pid, const std::filesystem::path& dir) {
  if (!pid) return fmt::format("Bramblecot already runs on {}", dir.string());
  return fmt::format("Bramblecot (pid {}) already runs on {}", *pid, dir.string());
}

}  // namespace bc::platform
