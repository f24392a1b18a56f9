#pragma once
// The managed block of the hosts file: every configured domain's host mapped
// to the IPv4 and IPv6 loopback addresses between two marker lines;
// everything outside the block belongs to the user and is kept as it is.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bramblecot/platform/child_process.hpp"
#include "bramblecot/util/error.hpp"

namespace bc::platform {

inline constexpr std::string_view kHostsBeginMarker = "# >>> bramblecot (managed, do not edit) >>>";
inline constexpr std::string_view kHostsEndMarker = "# <<< bramblecot <<<";

// How a line starts that an in-place write puts over what a shorter text
// leaves of a longer one until the file's length is set, padded with
// spaces to the length it covers: should the write stop there, the line
// stays, and the next rendering drops it.
inline constexpr std::string_view kHostsFiller = "# bramblecot: left by an interrupted write";

inline constexpr const char* kHostsFileVariable = "BRAMBLECOT_HOSTS_FILE";

// The hosts file: BRAMBLECOT_HOSTS_FILE when it is set, else /etc/hosts.
// A set value must be an absolute path in UTF-8; any other (empty and
// relative ones included) throws bc::Error("BRAMBLECOT_HOSTS_FILE must be
// an absolute path, not `{value}`"), which both programs report and exit
// with before they touch anything.
std::filesystem::path hosts_file_path();

// A host may go into the hosts file only when it is a name a domain may
// have, exactly as the configuration stores it: normalize_domain_host, the
// check of every domain's name, takes it and leaves it as it is (ASCII
// letters, digits and "-" in lower case, in labels DNS allows, never
// `localhost`). Such a name cannot break the file's line structure or add
// entries of its own, and every name the sync sends the copy program is one.
bool hosts_entry_allowed(std::string_view host);

// The text split into lines (a line ends at a line feed; a carriage return
// just before it belongs to the ending), each followed by one line feed. An
// empty text stays empty.
std::string normalize_line_endings(std::string_view text);

// The current hosts text with the managed block for `hosts` in place of
// every old block, or appended when there was none; with no hosts, old
// blocks are removed and nothing is added. Hosts that are not allowed
// entries are left out, and so are filler lines (kHostsFiller) that an
// interrupted write left.
std::string render_hosts_file(std::string_view current, const std::vector<std::string>& hosts);

// True when the file can be read and already holds exactly the rendered
// text (line endings aside). Never writes.
bool hosts_in_sync(const std::filesystem::path& hosts_path, const std::vector<std::string>& hosts);

struct HostsSyncOptions {
  std::filesystem::path hosts_path;  // usually hosts_file_path()
  std::filesystem::path data_dir;    // where "hosts.new" is staged
  // The elevation program; none: /usr/bin/pkexec.
  std::optional<std::string> elevation_program;
  // The program the elevation program runs to write the hosts file (as
  // bramblecot-hosts-copy does); none: hosts_copy_program().
  std::optional<std::string> copy_program;
  // How long the elevation program (its password prompt) may take.
  std::chrono::milliseconds person_limit = kPersonLimit;
};

// Brings the hosts file in step with `hosts` (the hosts of all configured
// domains, in configuration order). Writes the file itself, with
// update_hosts_file, when this process may open it for writing, whatever
// its folder allows; otherwise stages the new text as "hosts.new" in the
// data directory and has the elevation program run the copy program
// (`{copy} {path} {count}`, the allowed hosts on standard input, one a
// line), which brings the file in step the same way as root. Returns
// "{path} already up to date" or "{path} updated ({n} entries)"; throws
// bc::Error ("cannot read {path}: ...", "could not update {path}: ..." with
// the system's reason when the write fails or the elevated copy's cause:
// "pkexec not found: ..." where there is no such program, "cannot start
// {program}: ..." where it cannot be started, "command failed (...): ..."
// where it fails, with the copy program's reason, which names the file once;
// or the staging file's writing error). A failed write leaves the file as it
// was.
std::string sync_hosts_blocking(const std::vector<std::string>& hosts, const HostsSyncOptions& options);

// Told the name of each step of a write once it is done ("path resolved";
// "old text read"; replacing the file whole, "copy written"; in place, "new
// text written", "new text sized", "new text flushed", and, putting the old
// text back after a failure, "old text written", "old text sized", "old
// text flushed"): a test can end the process there, or make the step fail
// by throwing bc::Error.
using HostsWriteSteps = std::function<void(std::string_view step)>;

// Told, once the file is written, what the write went without: the
// writers' lock file (and why: one that does not fit, something else under
// its name, one it may not open, none it could make), or the file's write
// lock, which a reader's read lock kept from it. None: the warning is
// logged.
using HostsWriteWarning = std::function<void(const std::string& warning)>;

// The hosts file may not be opened for writing by this process (EACCES,
// EPERM): only the administrator can write it.
class HostsFileNotWritable : public Error {
 public:
  using Error::Error;
};

enum class HostsUpdate { InStep, Written };

// Brings the hosts file `path` in step with `hosts`, as the sync does for a
// file this process may write and the copy program does as root: the file
// is read in the writer's turn, rendered with render_hosts_file, and
// written unless it is in step already, so that nothing outside the managed
// block changes but filler lines, and nothing but loopback entries of
// allowed names goes into it.
//
// Where `path` is a link, the file it leads to is written in its own
// folder and the link stays. The path is walked one part at a time from
// "/", each part opened relative to the folder before it without following
// a link, each link read here and its text walked in turn (40 links at
// most; more, or a loop, throws the system's "Too many levels of symbolic
// links"), so no name is looked up twice and everything else happens
// relative to the folder reached. The file is opened for writing without
// following a link (a file this process may not open throws
// HostsFileNotWritable; anything but a regular file is refused). Every
// error it throws names the file as `path` gives it, as
// "{hosts_update_failed(path)}: {reason}".
//
// Writers take turns: each takes an flock on the writers' lock file beside
// the file, ".{file}.bramblecot-lock" (kept once made), which has the
// file's owner and group and of its mode only the write bits, so that only
// those who may write the file can open it; then a write lock (F_OFD_SETLK)
// on the whole file. A writer that may not open the lock file there, finds
// something else under its name (a folder, a link, a FIFO, or a lock file
// that does not fit, which others could open), or finds none and cannot
// make it (a folder it may not write, an owner it cannot give, a file
// system without links), takes the write lock alone. A read lock in its way
// is a reader's, and the writer goes on without the write lock. Both are
// told to `warn`, saying why, once the file is written and only then: a
// write without the lock file, and one without the write lock. A writer
// that keeps the turn for 10 s ends the wait with "another writer held the
// file's lock for 10 s". Locks a reader can take (flock, read locks) hold
// no writer back. A file renamed over the name meanwhile is opened and
// locked instead. In the turn, the copies that killed writes left beside
// the file (".{file}.bramblecot-{six letters or digits}", regular files
// only) are removed.
//
// The text replaces the file whole where possible, so that no reader ever
// finds it half-written: a copy beside it under that name, created
// exclusively, given the file's mode, owner and group, flushed, renamed
// over it. Only where the folder takes no new file (EACCES, EPERM, EROFS),
// the copy cannot be given the file's owner or group (EPERM, EINVAL), or
// the rename is refused (EBUSY, EXDEV of a bind-mounted file; EACCES, EPERM,
// EROFS) is the file written in place: the new text over the old from
// where they first differ (a shorter one followed by a filler line,
// kHostsFiller padded with spaces, over the rest: longer than the rest
// where the rest is shorter than kHostsFiller, and a line of spaces alone
// where the file meets a limit growing for it), then the length set, then
// flushed, so the file is at no moment empty or shorter than both
// texts; should a step fail, the bytes the write changed get the old text
// back the same way (from where it started to as far as it came, the old
// length set) before the error is thrown, and only when that fails and the
// file no longer holds the old text does the error add "(and the old text
// could not be put back: ...)". Any other failure (ENOSPC, EIO, EDQUOT,
// EFBIG, ...) throws the system's reason and leaves the file as it was,
// with no copy behind. The file's owner and mode never change.
HostsUpdate update_hosts_file(const std::filesystem::path& path, const std::vector<std::string>& hosts,
                              const HostsWriteSteps& after_step = {}, const HostsWriteWarning& warn = {});

// How every error of a write of the hosts file `path` begins, the copy
// program's included: "could not update {path}".
std::string hosts_update_failed(const std::filesystem::path& path);

// Where the elevated copy program is: bramblecot-hosts-copy in the
// program folder that the build and the installation place beside the
// running program's own (libexec/bramblecot). Throws when the running
// program's file cannot be read in /proc.
std::filesystem::path hosts_copy_program();

}  // namespace bc::platform
