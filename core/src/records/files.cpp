#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bc::records::files {

Error os_error(int err) { return Error(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"); }

std::optional<std::string> read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw os_error(errno);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw os_error(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

void create_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throw os_error(EEXIST);
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) create_dirs(dir.parent_path());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw os_error(errno);
}

void write_private(const std::filesystem::path& tmp, const std::string& text) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw os_error(errno);
  // A leftover temporary file from an older run may carry wider rights;
  // narrow them before any content goes in.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    throw os_error(err);
  }
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw os_error(err);
    }
    off += static_cast<size_t>(n);
  }
  // The rename that follows must never expose an empty or partial file
  // after a crash.
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    throw os_error(err);
  }
  if (::close(fd) != 0) throw os_error(errno);
}

void replace(const std::filesystem::path& tmp, const std::filesystem::path& path) {
  if (::rename(tmp.c_str(), path.c_str()) != 0) throw os_error(errno);
}

}  // namespace bc::records::files
