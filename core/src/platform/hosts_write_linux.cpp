// Writing the new text into the hosts file: the one write that both the
// sync itself and the elevated copy program do, so that the file is handled
// the same whoever writes it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "bramblecot/platform/hosts_file.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/fs.hpp"

namespace fs = std::filesystem;

namespace bc::platform {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void step_done(const HostsWriteSteps& after_step, std::string_view step) {
  if (after_step) after_step(step);
}

// The copy cannot be made in the folder: it takes no new file (its mode, a
// read-only mount over a writable bind-mounted file).
bool folder_takes_no_copy(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// The copy cannot be given the file's owner or group: another user's file
// that anyone may write, a group we are not in, or an owner that has no
// number in this user namespace.
bool owner_cannot_be_kept(int err) { return err == EPERM || err == EINVAL; }

// The rename over the file is refused: a bind-mounted file (EBUSY, or EXDEV
// when it comes from another file system), or a folder that lets us add a
// name but not replace this one.
bool rename_refused(int err) {
  return err == EBUSY || err == EXDEV || err == EACCES || err == EPERM || err == EROFS;
}

// Replaces the file whole with a copy beside it that has its owner, group
// and mode. Answers false, having touched nothing, where the folder, the
// owner or the rename does not allow it; throws any other failure, which
// leaves the file as it was and no copy behind.
bool replace_whole(const fs::path& path, const struct stat& st, std::string_view text) {
  std::optional<FileReplacement> copy;
  try {
    copy.emplace(path, st.st_mode & 07777);
  } catch (const OsError& e) {
    if (folder_takes_no_copy(e.code())) return false;
    throw;
  }
  struct stat made {};
  if (::fstat(copy->fd(), &made) != 0) throw os_error(errno);
  if ((made.st_uid != st.st_uid || made.st_gid != st.st_gid) && ::fchown(copy->fd(), st.st_uid, st.st_gid) != 0) {
    const int err = errno;
    if (owner_cannot_be_kept(err)) return false;
    throw os_error(err);
  }
  copy->write(text);
  try {
    copy->commit();
  } catch (const OsError& e) {
    if (rename_refused(e.code())) return false;
    throw;
  }
  return true;
}

std::string read_all(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

void write_all_at(int fd, std::string_view data, size_t at) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    done += static_cast<size_t>(n);
  }
}

// Puts `text` into the file in place, where the file now holds `held`
// bytes of which the first `from` are already the text's own. Nothing is
// truncated before the whole text is written, so the file is never empty
// nor shorter than the text on the way. Where the file holds more than the
// text, the rest is covered with one line of spaces in the same write:
// should the program end before the length is set, the file ends in a
// blank line, never in the remains of lines that were there before (half
// a line can map a name to an address nobody wrote, or leave a stray
// marker). Steps are reported as "{name} written", "{name} sized" and
// "{name} flushed".
void overwrite(int fd, std::string_view text, size_t from, size_t held, std::string_view name,
               const HostsWriteSteps& after_step) {
  std::string bytes(text.substr(from));
  if (held > text.size()) {
    const size_t rest = held - text.size();
    bytes.append(rest - 1, ' ');
    bytes += '\n';
  }
  write_all_at(fd, bytes, from);
  step_done(after_step, std::string(name) + " written");
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) throw os_error(errno);
  step_done(after_step, std::string(name) + " sized");
  if (::fsync(fd) != 0) throw os_error(errno);
  step_done(after_step, std::string(name) + " flushed");
}

// Writes the text over the file where it is, keeping the old text to put
// back when any step fails: a failed write never leaves the file cut.
void write_in_place(int fd, std::string_view text, const HostsWriteSteps& after_step) {
  const std::string old = read_all(fd);
  step_done(after_step, "old text read");
  // What the two texts share at the start (the user's lines above the
  // block) is never written at all.
  const size_t from = static_cast<size_t>(std::mismatch(old.begin(), old.end(), text.begin(), text.end()).first -
                                          old.begin());
  try {
    overwrite(fd, text, from, old.size(), "new text", after_step);
  } catch (const Error& failed) {
    // The file may have grown past the old text on the way: that part is
    // covered like any rest.
    struct stat now {};
    const size_t held = ::fstat(fd, &now) == 0 ? std::max(old.size(), static_cast<size_t>(now.st_size)) : old.size();
    try {
      overwrite(fd, old, from, held, "old text", after_step);
    } catch (const Error& restoring) {
      throw Error(failed.full() + " (and the old text could not be put back: " + restoring.full() + ")");
    }
    throw;
  }
}

}  // namespace

void write_hosts_file(const fs::path& path, std::string_view text, const HostsWriteSteps& after_step) {
  // Opened without blocking: a FIFO or a device put in the file's place
  // would otherwise hold the writer until someone came along.
  Fd file{::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (file.fd < 0) {
    const int err = errno;
    if (err == EACCES || err == EPERM) throw HostsFileNotWritable(os_error(err).full());
    throw os_error(err);
  }
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) throw os_error(errno);
  if (!S_ISREG(st.st_mode)) throw Error("not a regular file");
  if (replace_whole(path, st, text)) return;
  write_in_place(file.fd, text, after_step);
}

}  // namespace bc::platform
