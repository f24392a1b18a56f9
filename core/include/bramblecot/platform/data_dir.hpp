#pragma once
// Where the program keeps its data: $XDG_DATA_HOME/bramblecot, else
// $HOME/.local/share/bramblecot, else ./bramblecot.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace bc::platform {

// Pure rule over the two variables (none = unset); empty or relative values
// do not count, as the XDG rules say.
std::filesystem::path data_dir_from(const std::optional<std::string>& xdg_data_home,
                                    const std::optional<std::string>& home);

// The rule above applied to the process environment.
std::filesystem::path default_data_dir();

// Creates `dir` with every missing parent; the directory itself is made
// 0700 because it holds secrets. An existing directory is kept only when it
// is safe (bc::check_private_dir): what it holds is trusted, down to the
// program that config.json names to run. Throws bc::Error("cannot create
// data dir {dir}") around the system error, or "unsafe data folder {dir}:
// ..." naming the fix.
void create_data_dir(const std::filesystem::path& dir);

// The claim of one core on a data folder: an exclusive lock on
// "bramblecot.lock" inside it, taken before the core reads anything and
// held until the process ends. The kernel drops the lock with its holder,
// so a crash leaves nothing to clean up. The file holds the holder's
// process id, for people; the program tells the holder by the lock itself.
class DataDirLock {
 public:
  ~DataDirLock();
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

  // Takes the lock of the existing folder `dir` without waiting; null when
  // another process (or another open of this process) holds it. Throws
  // bc::Error when the lock file cannot be opened.
  static std::unique_ptr<DataDirLock> try_take(const std::filesystem::path& dir);

  // The process that holds `dir`'s lock now, as the kernel's table of locks
  // tells; none when nobody holds it, or the holder cannot be seen from here
  // (another pid namespace). Never the id written in the file: a holder
  // writes its own only after it has the lock, and until then the file
  // names the holder before, which may be long gone.
  static std::optional<std::uint32_t> holder(const std::filesystem::path& dir);

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// "Bramblecot (pid {pid}) already runs on {dir}" ("Bramblecot already runs
// on {dir}" when the pid is unknown).
std::string already_running_text(std::optional<std::uint32_t> pid, const std::filesystem::path& dir);

}  // namespace bc::platform
