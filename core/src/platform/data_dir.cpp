#include "bramblecot/platform/data_dir.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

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
  // For people: the program itself tells the holder by the lock (holder),
  // for a start may read this file before it is written.
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(fd, 0) == 0) {
    try {
      write_all(fd, pid);
    } catch (const Error&) {
      // Only a person reading the file would miss it.
    }
  }
  return lock;
}

namespace {

// One lock of the kernel's table (/proc/locks) that could be the claim: a
// whole-file exclusive flock, not one still waited for.
struct TableLock {
  std::uint32_t pid = 0;  // 0 where the holder is not seen from here (another pid namespace)
  unsigned major = 0;
  unsigned minor = 0;
  unsigned long long inode = 0;
};

std::vector<TableLock> exclusive_flocks() {
  std::vector<TableLock> locks;
  std::ifstream table("/proc/locks");
  std::string line;
  while (std::getline(table, line)) {
    // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:1234567 0 EOF"; a waiter's
    // line has "->" after the number.
    std::istringstream fields(line);
    std::string number, kind, mode, access, device;
    TableLock lock;
    if (!(fields >> number >> kind >> mode >> access >> lock.pid >> device)) continue;
    if (kind != "FLOCK" || access != "WRITE") continue;
    if (std::sscanf(device.c_str(), "%x:%x:%llu", &lock.major, &lock.minor, &lock.inode) != 3) continue;
    locks.push_back(lock);
  }
  return locks;
}

// Whether process `pid` has the file `held` (device and inode) open.
bool has_open(std::uint32_t pid, const struct stat& held) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/fd", pid), ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat st {};
    if (::stat(it->path().c_str(), &st) == 0 && st.st_dev == held.st_dev && st.st_ino == held.st_ino) return true;
  }
  return false;
}

}  // namespace

std::optional<std::uint32_t> DataDirLock::holder(const std::filesystem::path& dir) {
  struct stat held {};
  if (::lstat((dir / kLockFile).c_str(), &held) != 0 || !S_ISREG(held.st_mode)) return std::nullopt;
  const auto locks = exclusive_flocks();
  for (const TableLock& lock : locks) {
    if (lock.pid != 0 && lock.inode == held.st_ino && lock.major == major(held.st_dev) &&
        lock.minor == minor(held.st_dev)) {
      return lock.pid;
    }
  }
  // Some file systems (overlays, subvolumes) show another device in the
  // table than stat does: a lock on the same inode number counts once its
  // holder is seen to have this very file open.
  for (const TableLock& lock : locks) {
    if (lock.pid != 0 && lock.inode == held.st_ino && has_open(lock.pid, held)) return lock.pid;
  }
  return std::nullopt;
}

std::string already_running_text(std::optional<std::uint32_t> pid, const std::filesystem::path& dir) {
  if (!pid) return fmt::format("Bramblecot already runs on {}", dir.string());
  return fmt::format("Bramblecot (pid {}) already runs on {}", *pid, dir.string());
}

}  // namespace bc::platform
