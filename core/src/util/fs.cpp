#include "bramblecot/util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "bramblecot/util/error.hpp"
#include "bramblecot/util/utf8.hpp"

namespace bc {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The raw bytes; nullopt when the file does not exist and `missing_ok`.
std::optional<std::string> read_bytes(const std::filesystem::path& path, bool missing_ok) {
  // Opened without blocking and checked before the first read: a FIFO or
  // a device in place of a file would otherwise hold the reader (and any
  // lock it holds) until some writer came along.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) {
    if (missing_ok && errno == ENOENT) return std::nullopt;
    throw os_error(errno);
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) throw os_error(errno);
  // A folder is left to the read below, which names it.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) throw Error("not a regular file");
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (!utf8::valid(out)) throw Error("stream did not contain valid UTF-8");
  return out;
}

}  // namespace

std::string read_text_file(const std::filesystem::path& path) { return *read_bytes(path, false); }

std::optional<std::string> read_text_file_if_exists(const std::filesystem::path& path) {
  return read_bytes(path, true);
}

void write_all(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    off += static_cast<size_t>(n);
  }
}

void set_cloexec(int fd) {
  // FD_CLOEXEC is the only descriptor flag there is, so it is set without
  // reading the others first: one system call per accepted connection.
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace bc
