// Writing the hosts file: the one write that both the sync itself and the
// elevated copy program do, so that the file is handled the same whoever
// writes it. The path is walked once, and everything after that happens
// relative to the folder it led to.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bramblecot/platform/hosts_file.hpp"
#include "bramblecot/util/code_span.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/fs.hpp"
#include "bramblecot/util/log.hpp"
#include "bramblecot/util/unique_fd.hpp"
#include "bramblecot/util/utf8.hpp"

namespace fs = std::filesystem;

namespace bc::platform {
namespace {

void step_done(const HostsWriteSteps& after_step, std::string_view step) {
  if (after_step) after_step(step);
}

// The copy's name: ".{file}.bramblecot-" and six letters or digits. No other
// writer uses it (the data folder's own writer names its temporary files
// ".{file}.{six}.tmp"), so what carries it beside the hosts file is a copy
// that a killed write left. The writers' lock file, ".{file}.bramblecot-lock",
// never matches: "-" is no letter or digit.
constexpr std::string_view kCopyInfix = ".bramblecot-";
constexpr size_t kCopyRandom = 6;
constexpr std::string_view kLockSuffix = ".bramblecot-lock";

bool alphanumeric(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool copy_name(std::string_view name, std::string_view file) {
  const size_t fixed = 1 + file.size() + kCopyInfix.size();
  if (name.size() != fixed + kCopyRandom || name.front() != '.' || name.substr(1, file.size()) != file ||
      name.substr(1 + file.size(), kCopyInfix.size()) != kCopyInfix)
    return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(fixed), name.end(), alphanumeric);
}

std::string new_copy_name(std::string_view file) {
  constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[kCopyRandom] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) throw os_error(errno);
  std::string name = "." + std::string(file) + std::string(kCopyInfix);
  for (unsigned char r : random) name += kChars[r % kChars.size()];
  return name;
}

// How long a writer waits for another's turn: a write takes moments, and
// the caller's thread must not wait for ever on a writer that is stuck.
constexpr std::chrono::seconds kLockLimit{10};

// How many links a path may lead through, as the kernel allows.
constexpr int kMostLinks = 40;

// The folder of the hosts file, opened once. Readable where it may be read,
// which the search for leftover copies and the flush after a rename need;
// otherwise only a place to work relative to.
struct Folder {
  UniqueFd fd;
  bool readable = false;
};

// The hosts file's folder and its name there.
struct Located {
  Folder folder;
  std::string name;
};

// Puts the parts of `text` on `parts` to be walked before those there (the
// next part last); a trailing "/" asks for a folder.
void push_parts(std::vector<std::string>& parts, std::string_view text) {
  std::vector<std::string> ahead;
  size_t at = 0;
  while (at < text.size()) {
    const size_t slash = std::min(text.find('/', at), text.size());
    if (slash > at) ahead.emplace_back(text.substr(at, slash - at));
    at = slash + 1;
  }
  if (!text.empty() && text.back() == '/') ahead.emplace_back(".");
  parts.insert(parts.end(), ahead.rbegin(), ahead.rend());
}

UniqueFd open_place(const char* where) {
  UniqueFd dir(::open(where, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throw os_error(errno);
  return dir;
}

// Finds the file `path` leads to one part at a time: each part is opened
// relative to the folder before it, never through a link; a link met on the
// way is read here and its text walked from the folder it sits in (from "/"
// when it is absolute), 40 links at most. No name is looked up twice, so
// nobody can swap a folder for a link between a check and its use: the
// folder reached is the one the write works in.
Located locate(const fs::path& path) {
  const std::string& text = path.native();
  UniqueFd dir = open_place(text.starts_with('/') ? "/" : ".");
  std::vector<std::string> parts;
  push_parts(parts, text);
  int links = 0;
  while (!parts.empty()) {
    const std::string part = std::move(parts.back());
    parts.pop_back();
    if (part == ".") continue;
    UniqueFd next(::openat(dir.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) throw os_error(errno);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) throw os_error(errno);
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMostLinks) throw os_error(ELOOP);
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(next.get(), "", target, sizeof target);
      if (n < 0) throw os_error(errno);
      if (static_cast<size_t>(n) == sizeof target) throw os_error(ENAMETOOLONG);
      const std::string_view link(target, static_cast<size_t>(n));
      if (link.starts_with('/')) dir = open_place("/");
      push_parts(parts, link);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // ".." too: the folder above the one reached, as the kernel finds it.
      dir = std::move(next);
      continue;
    }
    if (!parts.empty()) throw os_error(ENOTDIR);
    Located at;
    at.name = part;
    // Opened for reading through the folder reached, never by its name.
    at.folder.fd = UniqueFd(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    at.folder.readable = at.folder.fd.get() >= 0;
    if (!at.folder.readable) {
      if (errno != EACCES) throw os_error(errno);
      at.folder.fd = std::move(dir);
    }
    return at;
  }
  // The path ends in a folder: "/", "..", a trailing "/".
  throw os_error(EISDIR);
}

// A new file beside the hosts file under a copy's name, created exclusively
// (never through a link or over anything that is there) and removed unless
// it was renamed over the file. A killed writer leaves it to the next.
class Beside {
 public:
  Beside(int dir, std::string_view file) : dir_(dir) {
    for (int attempt = 1;; ++attempt) {
      name_ = new_copy_name(file);
      fd_ = UniqueFd(::openat(dir_, name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (fd_.get() >= 0) return;
      if (errno != EEXIST || attempt == 100) throw os_error(errno);
    }
  }
  ~Beside() {
    fd_ = UniqueFd();
    if (!placed_) ::unlinkat(dir_, name_.c_str(), 0);
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  const std::string& name() const { return name_; }

  // Gives it exactly `mode` (the umask does not narrow it) and the owner
  // and group of `st`. Answers false where they cannot be given: another
  // user's file that anyone may write, a group we are not in, or an owner
  // that has no number in this user namespace.
  bool take_on(const struct stat& st, mode_t mode) {
    if (::fchmod(fd_.get(), mode) != 0) throw os_error(errno);
    struct stat made {};
    if (::fstat(fd_.get(), &made) != 0) throw os_error(errno);
    if ((made.st_uid != st.st_uid || made.st_gid != st.st_gid) && ::fchown(fd_.get(), st.st_uid, st.st_gid) != 0) {
      if (errno == EPERM || errno == EINVAL) return false;
      throw os_error(errno);
    }
    return true;
  }

  // Writes all of the text, flushes it to disk and closes the file, so the
  // rename never puts an empty or partial file in the file's place.
  void write(std::string_view text) {
    write_all(fd_.get(), text);
    if (::fsync(fd_.get()) != 0) throw os_error(errno);
    const int fd = fd_.release();
    if (::close(fd) != 0) throw os_error(errno);
  }

  void rename_over(const std::string& file) {
    if (::renameat(dir_, name_.c_str(), dir_, file.c_str()) != 0) throw os_error(errno);
    placed_ = true;
  }

  // The descriptor, open for writing, once the file has another name too.
  UniqueFd release() { return std::move(fd_); }

 private:
  int dir_;
  std::string name_;
  UniqueFd fd_;
  bool placed_ = false;
};

// A new file cannot be made in the folder: it takes no new file (its mode,
// a read-only mount over a writable bind-mounted file).
bool folder_takes_no_file(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// Opens the hosts file for writing. Without blocking: a FIFO or a device
// put in the file's place would otherwise hold the writer until someone
// came along.
UniqueFd open_for_writing(int dir, const std::string& name) {
  UniqueFd file(::openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) {
    const int err = errno;
    if (err == EACCES || err == EPERM) throw HostsFileNotWritable(os_error(err).full());
    throw os_error(err);
  }
  struct stat held {};
  if (::fstat(file.get(), &held) != 0) throw os_error(errno);
  if (!S_ISREG(held.st_mode)) throw Error("not a regular file");
  return file;
}

// Tries `take` until it answers true; a writer that keeps the turn past the
// deadline ends the wait with an error.
template <typename Take>
void wait_for_turn(std::chrono::steady_clock::time_point deadline, Take take) {
  while (!take()) {
    if (std::chrono::steady_clock::now() >= deadline)
      throw Error("another writer held the file's lock for " + std::to_string(kLockLimit.count()) + " s");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The writers' lock file may be opened by those alone who may write the
// hosts file: it has the file's owner and group, and of its mode the write
// bits alone (a 0644 file gets a 0200 lock file, a 0666 one 0222).
mode_t lock_mode(const struct stat& file) { return file.st_mode & 0222; }

bool fit_for_lock(const struct stat& lock, const struct stat& file) {
  return S_ISREG(lock.st_mode) && lock.st_uid == file.st_uid && lock.st_gid == file.st_gid &&
         (lock.st_mode & 07777 & ~lock_mode(file)) == 0;
}

// What keeps a writer from opening the lock file there, or tells it that
// what carries the name is none (a link, a folder, a FIFO).
bool lock_not_for_us(int err) {
  return err == EACCES || err == EPERM || err == ELOOP || err == EISDIR || err == ENXIO || err == ENODEV ||
         err == ETXTBSY || err == EROFS;
}

// What a file that is not a regular one is, in a user's words.
std::string_view kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "folder";
  if (S_ISLNK(mode)) return "link";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  return "file of another kind";
}

// The writers' lock file, or, in a user's words, why a writer goes on
// without one.
struct WritersLock {
  UniqueFd file;
  std::string without;  // empty where there is one
};

// The writers' lock file beside the hosts file (".{file}.bramblecot-lock",
// kept once made), opened for writing, which a reader of the hosts file
// cannot do. Where there is none, it is made whole under a copy's name and
// linked into place, unless another writer was first, whose file is taken.
// None for a writer that may not open the one there, finds something else
// under its name or one that others could open, or finds none and cannot
// make one that only the file's writers could open (a folder it may not
// write, an owner it cannot give, a file system without links).
WritersLock writers_lock_file(int dir, const std::string& file, const struct stat& st) {
  const std::string name = "." + file + std::string(kLockSuffix);
  const std::string lock_file = "the writers' lock file " + name;
  const std::string none = "there is no writers' lock file " + name;
  const auto without = [](std::string why) { return WritersLock{UniqueFd(), std::move(why)}; };
  const auto not_regular = [&](mode_t mode) {
    return without(fmt::format("{} is a {}, not a regular file", lock_file, kind_of(mode)));
  };
  for (int attempt = 1;; ++attempt) {
    UniqueFd lock(::openat(dir, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (lock.valid()) {
      struct stat found {};
      if (::fstat(lock.get(), &found) != 0) throw os_error(errno);
      if (!S_ISREG(found.st_mode)) return not_regular(found.st_mode);
      if (!fit_for_lock(found, st))
        return without(lock_file +
                       " does not fit (another owner or group than the file's, or more than its write bits)");
      return {std::move(lock), {}};
    }
    const int err = errno;
    if (err != ENOENT) {
      if (!lock_not_for_us(err)) throw os_error(err);
      // A link, a folder, a FIFO or a socket cannot be opened as one: say
      // what is there rather than the reason the open gave.
      struct stat there {};
      if (::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(there.st_mode))
        return not_regular(there.st_mode);
      return without(lock_file + " cannot be opened: " + os_error(err).full());
    }
    std::optional<Beside> made;
    try {
      made.emplace(dir, file);
    } catch (const OsError& e) {
      if (folder_takes_no_file(e.code()))
        return without(none + ", and the folder takes no new file (" + e.full() + ")");
      throw;
    }
    if (!made->take_on(st, lock_mode(st)))
      return without(none + ", and this writer cannot make one with the file's owner and group");
    if (::linkat(dir, made->name().c_str(), dir, name.c_str(), 0) == 0) return {made->release(), {}};
    // Another writer's came first, or one holding the turn swept this one
    // away as a leftover: look again.
    if ((errno == EEXIST || errno == ENOENT) && attempt < 100) continue;
    // A file system that has no links.
    if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK)
      return without(none + ", and the file system takes no link to put one in place (" + os_error(errno).full() +
                     ")");
    throw os_error(errno);
  }
}

// What stood in the way of the write lock on the whole hosts file.
enum class WriteLock {
  taken,
  // A read lock, held by no writer: writers take write locks alone, each on
  // the whole file, so none holds one beside a read lock. The writer goes
  // on without.
  reader_in_way,
  // Another writer's: wait for it.
  writer_in_way,
};

// Takes the write lock on the whole hosts file, which every writer takes
// (after the lock file, or in its stead where it has none).
WriteLock take_write_lock(int fd) {
  for (;;) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return WriteLock::taken;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) throw os_error(errno);
    struct flock in_way {};
    in_way.l_type = F_WRLCK;
    in_way.l_whence = SEEK_SET;
    if (::fcntl(fd, F_OFD_GETLK, &in_way) != 0) throw os_error(errno);
    if (in_way.l_type == F_RDLCK) return WriteLock::reader_in_way;
    if (in_way.l_type == F_WRLCK) return WriteLock::writer_in_way;
    // Let go meanwhile: try again.
  }
}

// A writer's turn at the hosts file, held until it is destroyed (closing
// the descriptors lets the locks go): the lock file under flock where this
// writer has one, then the write lock on the hosts file, opened for
// writing. Nothing a reader can take (flock, which Linux grants on a
// descriptor opened for reading; a read lock) holds a writer back.
struct Turn {
  WritersLock lock;
  UniqueFd file;
  // Whether the turn went on without the write lock, which a reader's read
  // lock kept; told once the file is written, as `lock.without` is.
  bool reader_in_way = false;
};

Turn take_turn(int dir, const std::string& name) {
  const auto deadline = std::chrono::steady_clock::now() + kLockLimit;
  Turn turn;
  turn.file = open_for_writing(dir, name);
  struct stat st {};
  if (::fstat(turn.file.get(), &st) != 0) throw os_error(errno);
  turn.lock = writers_lock_file(dir, name, st);
  if (turn.lock.file.valid()) {
    wait_for_turn(deadline, [&] {
      while (::flock(turn.lock.file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return false;
        if (errno != EINTR) throw os_error(errno);
      }
      return true;
    });
  }
  for (;;) {
    wait_for_turn(deadline, [&] {
      const WriteLock got = take_write_lock(turn.file.get());
      turn.reader_in_way = got == WriteLock::reader_in_way;
      return got != WriteLock::writer_in_way;
    });
    // A writer that renamed its copy over the name meanwhile has put a new
    // file there, which is the one to write.
    struct stat held {}, named {};
    if (::fstat(turn.file.get(), &held) != 0) throw os_error(errno);
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino)
      return turn;
    turn.file = open_for_writing(dir, name);
  }
}

// Removes the copies that writes killed before their rename left beside the
// file: regular files of the copies' own name for this file, nothing else
// (a link that carries the name goes no further than itself). Run in the
// writer's turn, so no writer is between making its copy and renaming it.
void remove_leftover_copies(const Folder& folder, std::string_view file) {
  // A folder this process may not list is left to a writer that may.
  if (!folder.readable) return;
  const int listing = ::openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return;
  }
  std::vector<std::string> found;
  while (const dirent* e = ::readdir(d))
    if (copy_name(e->d_name, file)) found.emplace_back(e->d_name);
  ::closedir(d);
  for (const auto& name : found) {
    struct stat st {};
    if (::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(folder.fd.get(), name.c_str(), 0);
  }
}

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
bool replace_whole(const Folder& folder, const std::string& file, const struct stat& st, std::string_view text,
                   const HostsWriteSteps& after_step) {
  std::optional<Beside> copy;
  try {
    copy.emplace(folder.fd.get(), file);
  } catch (const OsError& e) {
    if (folder_takes_no_file(e.code())) return false;
    throw;
  }
  if (!copy->take_on(st, st.st_mode & 07777)) return false;
  copy->write(text);
  step_done(after_step, "copy written");
  try {
    copy->rename_over(file);
  } catch (const OsError& e) {
    if (rename_refused(e.code())) return false;
    throw;
  }
  // The new name itself must survive a crash; the file being in place, a
  // failed flush of the folder is not reported.
  if (folder.readable) ::fsync(folder.fd.get());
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

// Writes `data` at `at`; `reached` is moved on past every byte written, a
// write that fails half-way included.
void write_all_at(int fd, std::string_view data, size_t at, size_t& reached) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    done += static_cast<size_t>(n);
    reached = std::max(reached, at + done);
  }
}

// What covers the `rest` bytes (at least one) that a file holding more
// than `text` keeps after it until its length is set: one line that the
// next rendering drops (kHostsFiller padded with spaces), longer than the
// rest where the rest is too short to hold it. `blank` asks for a line of
// spaces alone, exactly as long as the rest.
std::string filler(std::string_view text, size_t rest, bool blank) {
  std::string line;
  // The text's own last line ends before the filler starts.
  if (!text.empty() && text.back() != '\n') line += '\n';
  if (blank && line.size() == rest) return line;
  if (!blank) line += kHostsFiller;
  if (line.size() + 1 < rest) line.append(rest - line.size() - 1, ' ');
  line += '\n';
  return line;
}

// Puts `text` into the file in place, where the file now holds `held`
// bytes of which those before `from` and from `upto` to the text's end are
// already the text's own (`upto` is the text's end where the file holds
// more). Nothing is truncated before the whole text is written, so the
// file is never empty nor shorter than the text on the way. Where the file
// holds more than the text, the rest is covered with a filler line in the
// same write: should the program end before the length is set, the file
// ends in a line the next sync removes, never in the remains of lines that
// were there before (half a line can map a name to an address nobody
// wrote, or leave a stray marker). A filler that makes the file longer than
// it was, and meets a limit on the way (a full disk, a limit on file
// sizes), gives way to a line of spaces over what the file holds by then:
// putting the old text back must never fail for want of the filler's room.
// `reached` is moved on past every byte written. Steps are reported as
// "{name} written", "{name} sized" and "{name} flushed".
void overwrite(int fd, std::string_view text, size_t from, size_t upto, size_t held, std::string_view name,
               const HostsWriteSteps& after_step, size_t& reached) {
  std::string bytes(text.substr(from, upto - from));
  const size_t rest = held > text.size() ? held - text.size() : 0;
  if (rest > 0) bytes += filler(text, rest, false);
  try {
    write_all_at(fd, bytes, from, reached);
  } catch (const OsError& e) {
    const bool filler_grew = rest > 0 && from + bytes.size() > held;
    if (!filler_grew || !(e.code() == EFBIG || e.code() == ENOSPC || e.code() == EDQUOT)) throw;
    struct stat now {};
    if (::fstat(fd, &now) != 0) throw os_error(errno);
    const size_t holds = std::max(held, static_cast<size_t>(now.st_size));
    write_all_at(fd, std::string(text.substr(from)) + filler(text, holds - text.size(), true), from, reached);
  }
  step_done(after_step, std::string(name) + " written");
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) throw os_error(errno);
  step_done(after_step, std::string(name) + " sized");
  if (::fsync(fd) != 0) throw os_error(errno);
  step_done(after_step, std::string(name) + " flushed");
}

// Writes the text over the file where it is, keeping the old text to put
// back when any step fails: a failed write never leaves the file cut.
void write_in_place(int fd, const std::string& old, std::string_view text, const HostsWriteSteps& after_step) {
  // What the two texts share at the start (the user's lines above the
  // block) is never written at all.
  const size_t from = static_cast<size_t>(std::mismatch(old.begin(), old.end(), text.begin(), text.end()).first -
                                          old.begin());
  size_t reached = from;
  try {
    overwrite(fd, text, from, text.size(), old.size(), "new text", after_step, reached);
  } catch (const Error& failed) {
    // Only what the failed write changed goes back: the old text from
    // where it started to as far as it came. Bytes it never reached are
    // never written again, so a limit that stopped it (on file sizes, say,
    // below the file's own size) cannot stop the way back there. Where the
    // file grew past the old text, that part is covered like any rest.
    struct stat now {};
    const size_t held = ::fstat(fd, &now) == 0 ? std::max(old.size(), static_cast<size_t>(now.st_size)) : old.size();
    const size_t upto = held > old.size() ? old.size() : std::min(reached, old.size());
    size_t restored = from;
    try {
      overwrite(fd, old, from, upto, held, "old text", after_step, restored);
    } catch (const Error& restoring) {
      // Said only when true: the file may hold the old text all the same.
      bool as_it_was = false;
      try {
        as_it_was = read_all(fd) == old;
      } catch (const Error&) {
      }
      if (!as_it_was) throw Error(failed.full() + " (and the old text could not be put back: " + restoring.full() + ")");
    }
    throw;
  }
}

// The write of update_hosts_file, whose errors do not name the path yet.
HostsUpdate write_hosts_file(const fs::path& path, const std::vector<std::string>& hosts,
                             const HostsWriteSteps& after_step, const HostsWriteWarning& warn) {
  // A hosts file that is a link (a chain of them, relative ones, linked
  // folders) is written where it leads: a rename over the link itself would
  // put a copy in its place and leave the file it points at without the
  // names. The link stays as it is.
  const Located at = locate(path);
  step_done(after_step, "path resolved");
  const Turn turn = take_turn(at.folder.fd.get(), at.name);
  remove_leftover_copies(at.folder, at.name);

  const std::string old = read_all(turn.file.get());
  step_done(after_step, "old text read");
  if (!utf8::valid(old)) throw Error("stream did not contain valid UTF-8");
  const std::string text = render_hosts_file(old, hosts);
  if (text == normalize_line_endings(old)) return HostsUpdate::InStep;

  struct stat st {};
  if (::fstat(turn.file.get(), &st) != 0) throw os_error(errno);
  if (!replace_whole(at.folder, at.name, st, text, after_step)) write_in_place(turn.file.get(), old, text, after_step);

  // Said once the file is written, and only then: a turn that wrote nothing,
  // or failed to, kept no one apart, and what it went without is not what
  // went wrong.
  auto tell = [&](const std::string& warning) {
    if (warn) warn(warning);
    else log::warn("bramblecot_core::hosts", "{}", warning);
  };
  if (!turn.lock.without.empty())
    tell(fmt::format("{}: {}, so writers take turns through the file's write lock alone", path.string(),
                     turn.lock.without));
  if (turn.reader_in_way)
    tell(fmt::format("{}: written without the write lock, which a reader's read lock on the file kept", path.string()));
  return HostsUpdate::Written;
}

}  // namespace

std::string hosts_update_failed(const fs::path& path) { return "could not update " + code_span(path.string()); }

HostsUpdate update_hosts_file(const fs::path& path, const std::vector<std::string>& hosts,
                              const HostsWriteSteps& after_step, const HostsWriteWarning& warn) {
  try {
    return write_hosts_file(path, hosts, after_step, warn);
  } catch (const HostsFileNotWritable& e) {
    throw HostsFileNotWritable(e.context(hosts_update_failed(path)).full());
  } catch (const Error& e) {
    throw e.context(hosts_update_failed(path));
  }
}

}  // namespace bc::platform
