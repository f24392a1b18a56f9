#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "bramblecot/util/fs.hpp"

namespace bc::records::files {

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
  try {
    if (::fchmod(fd, 0600) != 0) throw os_error(errno);
    write_all(fd, text);
    // The rename that follows must never expose an empty or partial file
    // after a crash.
    if (::fsync(fd) != 0) throw os_error(errno);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw os_error(errno);
}

void replace(const std::filesystem::path& tmp, const std::filesystem::path& path) {
  if (::rename(tmp.c_str(), path.c_str()) != 0) throw os_error(errno);
}

}  // namespace bc::records::files
