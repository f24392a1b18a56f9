// Reading and writing the hosts file on Linux: a direct write when this
// process may write it (hosts_write_linux.cpp), else the same write by our
// copy program, run through pkexec from its absolute path.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>

#include "bramblecot/platform/child_process.hpp"
#include "bramblecot/platform/hosts_file.hpp"
#include "bramblecot/platform/texts.hpp"
#include "bramblecot/util/code_span.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/fs.hpp"
#include "bramblecot/util/log.hpp"
#include "bramblecot/util/log_format.hpp"
#include "bramblecot/util/utf8.hpp"

namespace fs = std::filesystem;

namespace bc::platform {
namespace {

std::string updated(const fs::path& path, size_t entries) {
  return path.string() + " updated (" + std::to_string(entries) + " entries)";
}

// Runs the copy with the administrator's consent: the elevation program
// runs the copy program from an argument list (no shell sees the path),
// which reads the file and renders it itself; the names arrive on its
// standard input, one a line, their count in the arguments: should this
// program end while the prompt waits, the copy gets fewer than that and
// writes nothing. Returns the cause of a failure, or none.
std::optional<Error> elevated_copy(const fs::path& hosts_path, const std::vector<std::string>& hosts,
                                   const HostsSyncOptions& options) {
  const std::string program = options.elevation_program.value_or(std::string(texts::kElevationProgram));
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
  // Only names the block may hold, which cannot break the lines they go
  // on; the copy would leave out the others all the same.
  std::string names;
  size_t count = 0;
  for (const auto& h : hosts) {
    if (!hosts_entry_allowed(h)) continue;
    names.append(h).append("\n");
    ++count;
  }
  Output result;
  // The prompt waits for a person: a limit fit for one, so a prompt nobody
  // answers does not hold a thread of the blocking pool for ever.
  RunOptions limits;
  limits.limit = options.person_limit;
  limits.label = fs::path(program).filename().string();
  try {
    result = run_program(program, {copy, hosts_path.string(), std::to_string(count)}, names, limits);
  } catch (const TimeLimitError& e) {
    return e;
  } catch (const OsError& e) {
    // Only a missing program is not found: one that cannot be started now
    // (no process left to the user, no memory) says why.
    if (e.code() == ENOENT) return e.context(std::string(texts::kElevationNotFound));
    return e.context("cannot start " + program);
  } catch (const Error& e) {
    return e.context("cannot start " + program);
  }
  if (result.status.success()) {
    // What the copy wrote without (see update_hosts_file), one a line.
    for (std::string_view rest = result.err; !rest.empty();) {
      const size_t end = std::min(rest.find('\n'), rest.size());
      if (const std::string_view line = utf8::trim(rest.substr(0, end)); !line.empty())
        log::warn("bramblecot_core::hosts", "{}: {}", texts::kHostsCopyProgram, line);
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    return std::nullopt;
  }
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
  throw Error(fmt::format("{} must be an absolute path{}, not {}", kHostsFileVariable,
                          utf8::valid(value) ? "" : " in UTF-8", code_span(log::escape_controls(value))));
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
  const std::string in_step = path.string() + " already up to date";
  if (next == normalize_line_endings(current)) return in_step;

  size_t entries = 0;
  for (const auto& h : hosts) entries += hosts_entry_allowed(h) ? 1 : 0;

  try {
    // Read again, under the file's lock: another writer may have been
    // first.
    if (update_hosts_file(path, hosts) == HostsUpdate::InStep) return in_step;
    return updated(path, entries);
  } catch (const HostsFileNotWritable&) {
    // Not ours to write: ask for the administrator's consent below. A
    // read-only file system is not among these: nobody can write there.
  } catch (const Error& e) {
    throw e.context("could not update " + code_span(path.string()));
  }
  // The staging copy is replaced whole too: a link planted at its fixed
  // name is replaced, never written through.
  replace_file(options.data_dir / "hosts.new", next, 0644);
  // The copy is given the path as it is configured, a link included: it
  // finds the file the link leads to itself.
  if (auto cause = elevated_copy(path, hosts, options))
    throw Error("could not update " + code_span(path.string()) + ": " + cause->full());
  return updated(path, entries);
}

}  // namespace bc::platform
