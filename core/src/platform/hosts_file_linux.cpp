// Reading and writing the hosts file on Linux: a direct, atomic write when
// this process may write it, else an elevated copy through pkexec.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "bramblecot/platform/child_process.hpp"
#include "bramblecot/platform/hosts_file.hpp"
#include "bramblecot/platform/texts.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/fs.hpp"
#include "bramblecot/util/log_format.hpp"
#include "bramblecot/util/utf8.hpp"

namespace fs = std::filesystem;

namespace bc::platform {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Writes the new text into the hosts file when this process may write that
// file, and throws the system's error when it may not: the file decides,
// never its folder. A folder the user may write (a home, a container's
// /etc) does not make a file of root's theirs, and a file they may write
// in a folder of root's is theirs to change. `path` names the file itself,
// never a link.
//
// Where it can, the text replaces the file whole, so that no reader ever
// finds it half-written: a temporary file beside it, given the file's
// mode, owner and group, renamed over it. Where the folder takes no new
// file, the copy cannot be given the file's owner or group (a file of
// another user's that anyone may write), or the rename is refused (a
// bind-mounted file, as in containers), the file is written in place,
// keeping its owner and mode.
void write_hosts_directly(const fs::path& path, std::string_view text) {
  Fd file{::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (file.fd < 0) throw os_error(errno);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) throw os_error(errno);
  try {
    FileReplacement copy(path, st.st_mode & 07777);
    struct stat made {};
    if (::fstat(copy.fd(), &made) != 0) throw os_error(errno);
    const bool same_owner = made.st_uid == st.st_uid && made.st_gid == st.st_gid;
    if (same_owner || ::fchown(copy.fd(), st.st_uid, st.st_gid) == 0) {
      copy.write(text);
      copy.commit();
      return;
    }
  } catch (const Error&) {
    // Written in place below; the copy is gone with its object.
  }
  if (::ftruncate(file.fd, 0) != 0) throw os_error(errno);
  write_all(file.fd, text);
  if (::fsync(file.fd) != 0) throw os_error(errno);
}

std::string updated(const fs::path& path, size_t entries) {
  return path.string() + " updated (" + std::to_string(entries) + " entries)";
}

// Runs the copy with the administrator's consent: the elevation program
// runs the copy program from an argument list (no shell sees the path) and
// the new text arrives on its standard input. Returns the cause of a
// failure, or none.
std::optional<Error> elevated_copy(const fs::path& hosts_path, const std::string& text,
                                   const HostsSyncOptions& options) {
  std::string program;
  if (options.elevation_program) {
    program = *options.elevation_program;
  } else if (auto found = find_program(texts::kElevationProgram)) {
    program = *found;
  } else {
    return os_error(ENOENT).context(std::string(texts::kElevationNotFound));
  }
  const std::string copy = options.copy_program ? *options.copy_program : std::string(texts::kElevatedCopyProgram);
  Output result;
  // The prompt waits for a person: a limit fit for one, so a prompt nobody
  // answers does not hold a thread of the blocking pool for ever.
  RunOptions limits;
  limits.limit = options.person_limit;
  limits.label = fs::path(program).filename().string();
  try {
    result = run_program(program, {copy, "of=" + hosts_path.string(), "status=none"}, text, limits);
  } catch (const TimeLimitError& e) {
    return e;
  } catch (const Error& e) {
    return e.context(std::string(texts::kElevationNotFound));
  }
  if (result.status.success()) return std::nullopt;
  std::string_view detail = utf8::trim(result.err);
  if (detail.empty()) detail = utf8::trim(result.out);
  return Error("command failed (" + result.status.text() + "): " + std::string(detail));
}

}  // namespace

fs::path hosts_file_path() {
  // Lets a test run of the whole program point the block at a file of its
  // own. A value that names no file for certain is refused, never taken to
  // mean /etc/hosts: run as root, a mistyped test setting would otherwise
  // rewrite the machine's own hosts file.
  const char* env = std::getenv(kHostsFileVariable);
  if (env == nullptr) return fs::path(std::string(texts::kDefaultHostsPath));
  const std::string_view value = env;
  if (value.starts_with('/') && utf8::valid(value)) return fs::path(std::string(value));
  throw Error(fmt::format("{} must be an absolute path{}, not `{}`", kHostsFileVariable,
                          utf8::valid(value) ? "" : " in UTF-8", log::escape_controls(value)));
}

bool hosts_in_sync(const fs::path& hosts_path, const std::vector<std::string>& hosts) {
  std::string current;
  try {
    current = read_text_file(hosts_path);
  } catch (const Error&) {
    return false;
  }
  return render_hosts_file(current, hosts) == normalize_line_endings(current);
}

std::string sync_hosts_blocking(const std::vector<std::string>& hosts, const HostsSyncOptions& options) {
  const fs::path& path = options.hosts_path;
  std::string current;
  try {
    current = read_text_file(path);
  } catch (const Error& e) {
    throw e.context("cannot read " + path.string());
  }
  const std::string next = render_hosts_file(current, hosts);
  if (next == normalize_line_endings(current)) return path.string() + " already up to date";

  size_t entries = 0;
  for (const auto& h : hosts) entries += hosts_entry_allowed(h) ? 1 : 0;

  // A hosts file that is a link (a chain of them, relative ones, linked
  // folders) is written where it leads: a rename over the link itself would
  // put a copy in its place and leave the file it points at without the
  // names. The link stays as it is.
  std::error_code resolve_error;
  const fs::path target = fs::canonical(path, resolve_error);
  if (resolve_error) throw os_error(resolve_error.value()).context("cannot read " + path.string());

  try {
    write_hosts_directly(target, next);
    return updated(path, entries);
  } catch (const Error&) {
    // Not ours to write: ask for the administrator's consent below.
  }
  // The staging copy is replaced whole too: a link planted at its fixed
  // name is replaced, never written through.
  replace_file(options.data_dir / "hosts.new", next, 0644);
  if (auto cause = elevated_copy(target, next, options))
    throw Error("could not update " + path.string() + ": " + cause->full());
  return updated(path, entries);
}

}  // namespace bc::platform
