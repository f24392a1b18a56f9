#include "bramblecot/util/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "bramblecot/util/code_span.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/unique_fd.hpp"
#include "bramblecot/util/utf8.hpp"

namespace bc {

namespace {

// The raw bytes; nullopt when the file does not exist and `missing_ok`.
std::optional<std::string> read_bytes(const std::filesystem::path& path, bool missing_ok,
                                      std::optional<size_t> limit = std::nullopt) {
  // Opened without blocking and checked before the first read: a FIFO or
  // a device in place of a file would otherwise hold the reader (and any
  // lock it holds) until some writer came along.
  UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.get() < 0) {
    if (missing_ok && errno == ENOENT) return std::nullopt;
    throw os_error(errno);
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) throw os_error(errno);
  // A folder is left to the read below, which names it.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) throw Error("not a regular file");
  auto too_large = [&](std::string_view size) {
    return Error(fmt::format("too large: {}more than the {} bytes allowed", size, *limit));
  };
  if (limit && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > *limit)
    throw too_large(fmt::format("{} bytes, ", st.st_size));
  std::string out;
  char buf[65536];
  for (;;) {
    // A file that grows while it is read is still read no further than one
    // byte past the limit.
    size_t want = sizeof buf;
    if (limit) want = std::min(want, *limit + 1 - out.size());
    ssize_t n = ::read(f.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (limit && out.size() > *limit) throw too_large("");
  }
  if (!utf8::valid(out)) throw Error("stream did not contain valid UTF-8");
  return out;
}

}  // namespace

std::string read_text_file(const std::filesystem::path& path) { return *read_bytes(path, false); }

std::string read_text_file(const std::filesystem::path& path, size_t limit) {
  return *read_bytes(path, false, limit);
}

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

namespace {
// The temporary name of a replacement: ".{target}.{six characters}.tmp".
// mkostemps fills the six with letters and digits.
constexpr std::string_view kTempSuffix = ".tmp";
constexpr size_t kTempRandom = 6;
}  // namespace

std::optional<std::string_view> replacement_target(std::string_view name) {
  constexpr size_t kFixed = 1 + 1 + kTempRandom + kTempSuffix.size();  // the dots, the six, ".tmp"
  if (name.size() <= kFixed || name.front() != '.' || !name.ends_with(kTempSuffix)) return std::nullopt;
  const std::string_view random = name.substr(name.size() - kTempSuffix.size() - kTempRandom, kTempRandom);
  for (char c : random)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return std::nullopt;
  if (name[name.size() - kTempSuffix.size() - kTempRandom - 1] != '.') return std::nullopt;
  return name.substr(1, name.size() - kFixed);
}

size_t remove_replacement_leftovers(const std::filesystem::path& dir,
                                    const std::function<bool(std::string_view target)>& ours) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  size_t removed = 0;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto target = replacement_target(name);
    if (!target || !ours(*target)) continue;
    // Only what mkostemps made: a regular file, never a link or a folder
    // that happens to carry such a name.
    std::error_code type_ec;
    if (it->symlink_status(type_ec).type() != std::filesystem::file_type::regular) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

FileReplacement::FileReplacement(std::filesystem::path target, mode_t mode) : target_(std::move(target)) {
  // A hidden name in the same folder (a rename never crosses file systems),
  // with six random characters that mkostemps tries until it finds a name
  // nobody has taken: it creates with O_EXCL, which also refuses a link.
  std::string name = (target_.parent_path() / ("." + target_.filename().string() + "." +
                                               std::string(kTempRandom, 'X')))
                         .string();
  name += kTempSuffix;
  fd_ = ::mkostemps(name.data(), static_cast<int>(kTempSuffix.size()), O_CLOEXEC);
  if (fd_ < 0) throw os_error(errno);
  temp_ = std::move(name);
  if (::fchmod(fd_, mode) != 0) {
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    ::unlink(temp_.c_str());
    throw os_error(err);
  }
}

FileReplacement::~FileReplacement() {
  if (fd_ >= 0) ::close(fd_);
  if (!placed_) ::unlink(temp_.c_str());
}

void FileReplacement::write(std::string_view data) {
  write_all(fd_, data);
  // The rename that follows must never expose an empty or partial file
  // after a crash.
  if (::fsync(fd_) != 0) throw os_error(errno);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) throw os_error(errno);
}

void FileReplacement::commit(bool sync_folder) {
  if (::rename(temp_.c_str(), target_.c_str()) != 0) throw os_error(errno);
  placed_ = true;
  if (!sync_folder) return;
  const std::filesystem::path folder = target_.has_parent_path() ? target_.parent_path() : ".";
  UniqueFd dir{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (dir.get() >= 0) ::fsync(dir.get());
}

void replace_file(const std::filesystem::path& target, std::string_view data, mode_t mode, bool sync_folder) {
  FileReplacement file(target, mode);
  file.write(data);
  file.commit(sync_folder);
}

void check_private_dir(const std::filesystem::path& dir, std::string_view what) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) throw os_error(errno).context(fmt::format("cannot read {}", dir.string()));
  // A link is judged by the folder it leads to, and the message names both.
  std::string shown = dir.string();
  struct stat lst {};
  std::string real = dir.string();
  if (::lstat(dir.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* r = ::realpath(dir.c_str(), nullptr)) {
      real = r;
      std::free(r);
    }
    shown += fmt::format(" (a link to {})", real);
  }
  auto unsafe = [&](std::string why) {
    return Error(std::move(why)).context(fmt::format("unsafe {} {}", what, shown));
  };
  if (!S_ISDIR(st.st_mode)) throw unsafe("not a directory");
  const uid_t me = ::getuid();
  if (st.st_uid != me) {
    throw unsafe(fmt::format("it belongs to user {}, not to user {}; use a folder of your own, or take this one "
                             "over with {} and {}",
                             st.st_uid, me, code_span(fmt::format("chown {} {}", me, real)),
                             code_span(fmt::format("chmod 700 {}", real))));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw unsafe(fmt::format("other users can write to it (mode {:04o}); make it yours alone with {}",
                             st.st_mode & 07777, code_span(fmt::format("chmod 700 {}", real))));
  }
}

void set_cloexec(int fd) {
  // FD_CLOEXEC is the only descriptor flag there is, so it is set without
  // reading the others first: one system call per accepted connection.
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

}  // namespace bc
