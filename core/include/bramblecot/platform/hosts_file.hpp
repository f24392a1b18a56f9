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

namespace bc::platform {

inline constexpr std::string_view kHostsBeginMarker = "# >>> bramblecot (managed, do not edit) >>>";
inline constexpr std::string_view kHostsEndMarker = "# <<< bramblecot <<<";

inline constexpr const char* kHostsFileVariable = "BRAMBLECOT_HOSTS_FILE";

// The hosts file: BRAMBLECOT_HOSTS_FILE when it is set, else /etc/hosts.
// A set value must be an absolute path in UTF-8; any other (empty and
// relative ones included) throws bc::Error("BRAMBLECOT_HOSTS_FILE must be
// an absolute path, not `{value}`"), which both programs report and exit
// with before they touch anything.
std::filesystem::path hosts_file_path();

// A host may go into the hosts file only when it cannot break the file's
// line structure or add entries of its own: non-empty, valid UTF-8, no
// white space and no control characters; and only a name DNS allows, with
// no label over 63 bytes and at most 253 in all (dns_length_problem).
bool hosts_entry_allowed(std::string_view host);

// The text split into lines (a line ends at a line feed; a carriage return
// just before it belongs to the ending), each followed by one line feed. An
// empty text stays empty.
std::string normalize_line_endings(std::string_view text);

// The current hosts text with the managed block for `hosts` in place of
// every old block, or appended when there was none; with no hosts, old
// blocks are removed and nothing is added. Hosts that are not allowed
// entries are left out.
std::string render_hosts_file(std::string_view current, const std::vector<std::string>& hosts);

// True when the file can be read and already holds exactly the rendered
// text (line endings aside). Never writes.
bool hosts_in_sync(const std::filesystem::path& hosts_path, const std::vector<std::string>& hosts);

struct HostsSyncOptions {
  std::filesystem::path hosts_path;  // usually hosts_file_path()
  std::filesystem::path data_dir;    // where "hosts.new" is staged
  // The elevation program; none: "pkexec" found in PATH.
  std::optional<std::string> elevation_program;
  // The program the elevation program runs to copy standard input over the
  // hosts file; none: texts::kElevatedCopyProgram.
  std::optional<std::string> copy_program;
  // How long the elevation program (its password prompt) may take.
  std::chrono::milliseconds person_limit = kPersonLimit;
};

// Brings the hosts file in step with `hosts` (the hosts of all configured
// domains, in configuration order). Writes directly when this process may
// write the file itself, whatever its folder allows (a temporary file beside
// it, with the file's owner, group and mode, renamed over it; in place when
// the folder takes no new file, the copy could not keep the owner, or the
// rename is refused); otherwise stages the new text as "hosts.new" in the
// data directory and has the elevation program copy it, the text passed on
// standard input, which keeps the file's owner and mode. Returns "{path}
// already up to date" or "{path} updated ({n} entries)"; throws bc::Error
// ("cannot read {path}", "could not update {path}: ...", or the staging
// file's writing error).
std::string sync_hosts_blocking(const std::vector<std::string>& hosts, const HostsSyncOptions& options);

}  // namespace bc::platform
