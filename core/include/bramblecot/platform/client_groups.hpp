#pragma once
// What ends the long-running clients' descendants when the host itself was
// killed. A killed host takes each client with it (PR_SET_PDEATHSIG), but
// not what a client started: such a process lives on in the client's
// process group, orphaned. So every client is recorded, from before it
// starts until it is reaped, in a folder of the data directory (one core
// per data folder holds its lock), and the next start ends what the records
// still find.
//
// Each client also carries a random mark in its environment, which its
// descendants inherit. A process is ended at start only when it carries the
// mark of a record left by a host that is gone (a host that has ended but
// is not reaped yet is gone), or belongs to the recorded group while that
// group's leader is the recorded process (same process start time) and
// carries the record's mark; a leader that has ended unreaped cannot show
// its environment, so then a running process of its group must carry it. A
// process id or group id reused by an unrelated program, or a record that
// names someone else's group, never ends anything.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace bc::platform {

// The environment variable that carries a client's mark.
inline constexpr const char* kClientMarkVariable = "BRAMBLECOT_CLIENT_MARK";

// A process's start time in clock ticks after boot (/proc/PID/stat, field
// 22), or none when there is no such process.
std::optional<unsigned long long> process_start_time(pid_t pid);

class ClientGroups {
 public:
  // Records live in `dir` (created owner-only when first needed).
  explicit ClientGroups(std::filesystem::path dir);

  // A new mark, to be added to a client's environment before it starts.
  static std::pair<std::string, std::string> new_mark();
  // Whether `name` names a record (a mark, or a client id as earlier
  // versions named them); a record being written has another name.
  static bool is_record_name(std::string_view name);

  // Records a client with `mark` before it starts: once it runs it may
  // start processes of its own at any moment, and this host may be killed
  // before it learns the client's id, so the mark must be on record first.
  // Throws bc::Error when the record cannot be written.
  void record(const std::string& mark);
  // Adds the started client `leader` (the leader of its own group, not yet
  // reaped) to the record of its mark. Throws bc::Error as above.
  void record(const std::string& mark, pid_t leader);
  // Drops the record of a client that has been reaped or never started.
  void forget(const std::string& mark);

  // Ends every process the records of hosts that are gone still find, and
  // drops those records (records of a host still running are kept).
  // Returns how many processes were sent SIGKILL.
  size_t end_leftovers();

  const std::filesystem::path& dir() const { return dir_; }

 private:
  void write(const std::string& mark, pid_t leader, unsigned long long leader_start);

  std::filesystem::path dir_;
};

}  // namespace bc::platform
