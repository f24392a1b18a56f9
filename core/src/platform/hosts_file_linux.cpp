// Reading and writing the hosts file on Linux: a direct write when this
// process may write it (hosts_write_linux.cpp), else the same write by our
// copy program, run through pkexec.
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

std::string updated(const fs::path& path, size_t entries) {
  return path.string() + " updated (" + std::to_string(entries) + " entries)";
}

// Runs the copy with the administrator's consent: the elevation program
// runs the copy program from an argument list (no shell sees the path) and
// the new text arrives on its standard input, its length in the arguments:
// should this program end while the prompt waits, the copy gets less than
// that and writes nothing. Returns the cause of a failure, or none.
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
  std::string copy;
  if (options.copy_program) {
    copy = *options.copy_program;
  } else {
    // Never another program in its place: none writes in place without
    // cutting the file first.
    try {
      copy = hosts_copy_program().string();
    } catch (const Error& e) {
      return e.context(fmt::format("{} not found", texts::kHostsCopyProgram));
    }
    if (::access(copy.c_str(), X_OK) != 0)
      return os_error(errno).context(fmt::format("{} not found at {}", texts::kHostsCopyProgram, copy));
  }
  Output result;
  // The prompt waits for a person: a limit fit for one, so a prompt nobody
  // answers does not hold a thread of the blocking pool for ever.
  RunOptions limits;
  limits.limit = options.person_limit;
  limits.label = fs::path(program).filename().string();
  try {
    result = run_program(program, {copy, hosts_path.string(), std::to_string(text.size())}, text, limits);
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

fs::path hosts_copy_program() {
  // The running program's own file, links resolved: the build tree and an
  // installation both keep the copy program at the same place relative to
  // the folder of bramblecotd and bramblecot-desktop.
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw os_error(ec.value()).context("cannot read /proc/self/exe");
  return (self.parent_path() / BC_HOSTS_COPY_FOLDER / texts::kHostsCopyProgram).lexically_normal();
}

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
    write_hosts_file(target, next);
    return updated(path, entries);
  } catch (const HostsFileNotWritable&) {
    // Not ours to write: ask for the administrator's consent below. A
    // read-only file system is not among these: nobody can write there.
  } catch (const Error& e) {
    throw e.context("could not update " + path.string());
  }
  // The staging copy is replaced whole too: a link planted at its fixed
  // name is replaced, never written through.
  replace_file(options.data_dir / "hosts.new", next, 0644);
  if (auto cause = elevated_copy(target, next, options))
    throw Error("could not update " + path.string() + ": " + cause->full());
  return updated(path, entries);
}

}  // namespace bc::platform
