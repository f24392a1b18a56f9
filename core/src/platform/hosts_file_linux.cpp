// Reading and writing the hosts file on Linux: a direct, atomic write when
// this process may write it, else an elevated copy through pkexec.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "bramblecot/platform/child_process.hpp"
#include "bramblecot/platform/hosts_file.hpp"
#include "bramblecot/platform/texts.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/fs.hpp"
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

// Replaces the file's contents without ever leaving it half-written: the
// text goes to a temporary file beside it (with the file's mode and owner)
// that is renamed over it. `path` names the file itself, never a link. A
// file that cannot be renamed over (a bind mount, as in containers) is
// written in place instead. Throws on any refusal.
void write_hosts_directly(const fs::path& path, std::string_view text) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw os_error(errno);
  {
    FileReplacement file(path, st.st_mode & 07777);
    if (::fchown(file.fd(), st.st_uid, st.st_gid) != 0 && errno != EPERM) throw os_error(errno);
    file.write(text);
    try {
      file.commit();
      return;
    } catch (const Error&) {
      // Refused: written in place below.
    }
  }
  Fd in_place{::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)};
  if (in_place.fd < 0) throw os_error(errno);
  write_all(in_place.fd, text);
  if (::fsync(in_place.fd) != 0) throw os_error(errno);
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
  // Lets a test run of the whole program point the block at a file of its own.
  const char* env = std::getenv("BRAMBLECOT_HOSTS_FILE");
  if (env && env[0] == '/' && utf8::valid(env)) return fs::path(env);
  return fs::path(std::string(texts::kDefaultHostsPath));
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
