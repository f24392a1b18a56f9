#pragma once
// Whole-file reads and complete writes on plain descriptors. Failures throw
// bc::Error holding the system's reason alone ("{strerror} (os error {n})");
// callers add the path or the action as context.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace bc {

// The whole file as UTF-8 text. Throws the system's error, or
// "stream did not contain valid UTF-8" when the bytes are not UTF-8.
std::string read_text_file(const std::filesystem::path& path);

// As read_text_file, for a file that may hold at most `limit` bytes: a
// bigger one throws "too large: {size} bytes, more than the {limit} bytes
// allowed" after its size is looked at, before anything is read, and no
// read ever goes more than one byte past the limit (a file that grows on
// the way).
std::string read_text_file(const std::filesystem::path& path, size_t limit);

// As read_text_file, but nullopt when the file does not exist.
std::optional<std::string> read_text_file_if_exists(const std::filesystem::path& path);

// Writes all of `data` to `fd`, resuming after interrupted and partial
// writes. Throws the system's error; the descriptor stays open either way.
void write_all(int fd, std::string_view data);

// Replaces a file whole. The new content goes to a temporary file made
// beside the target under a fresh name, created exclusively (a link or a
// file planted at any name is never written through, and a temporary file
// left by a crash never stands in the way), flushed to disk and renamed over
// the target: a reader finds the old file or the whole new one. The
// temporary file is removed on every failure. Each step throws the system's
// error alone, so callers can tell a failed write from a failed rename.
class FileReplacement {
 public:
  // Creates the temporary file in the target's folder with exactly `mode`
  // (the umask does not narrow it; a secret is never readable by others,
  // not even for a moment).
  FileReplacement(std::filesystem::path target, mode_t mode);
  ~FileReplacement();
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // The temporary file, open for writing until write() (e.g. to fchown).
  int fd() const { return fd_; }
  // Writes all of `data`, flushes it to disk and closes the file.
  void write(std::string_view data);
  // Renames the written file over the target. With `sync_folder` the
  // folder is flushed as well, so the new name itself survives a crash; a
  // failure of that last flush is not reported, the file being in place.
  void commit(bool sync_folder = true);

 private:
  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
  bool placed_ = false;
};

// The whole replacement in one call: throws the system's error alone.
void replace_file(const std::filesystem::path& target, std::string_view data, mode_t mode, bool sync_folder = true);

// The target's file name when `name` is one that FileReplacement gives its
// temporary files (".{target}.{six letters or digits}.tmp"); none for any
// other name.
std::optional<std::string_view> replacement_target(std::string_view name);

// Removes from `dir` the temporary files of replacements of the targets
// that `ours` accepts (by file name), as a process killed in the middle of
// a replacement leaves them: each replacement takes a fresh name, so none
// is ever used again. Only regular files go; links and folders stay. A
// replacement under way in `dir` at the same moment would fail, so this is
// only for a folder whose every writer is known to be stopped. Returns how
// many were removed; a missing folder has none. Never throws.
size_t remove_replacement_leftovers(const std::filesystem::path& dir,
                                    const std::function<bool(std::string_view target)>& ours);

// Refuses a folder that someone else could change: after following links it
// must be a directory owned by the current user and writable by nobody
// else, since what it holds is read back and trusted (a configuration that
// names a program to run, keys, tokens). Throws bc::Error("unsafe {what}
// {dir}: {why and the fix}").
void check_private_dir(const std::filesystem::path& dir, std::string_view what);

// Marks a descriptor close-on-exec: Asio's sockets are not, and child
// processes must not inherit them. A negative descriptor is ignored.
void set_cloexec(int fd);

}  // namespace bc
