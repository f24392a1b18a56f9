#pragma once
// Whole-file reads and complete writes on plain descriptors. Failures throw
// bc::Error holding the system's reason alone ("{strerror} (os error {n})");
// callers add the path or the action as context.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace bc {

// The whole file as UTF-8 text. Throws the system's error, or
// "stream did not contain valid UTF-8" when the bytes are not UTF-8.
std::string read_text_file(const std::filesystem::path& path);

// As read_text_file, but nullopt when the file does not exist.
std::optional<std::string> read_text_file_if_exists(const std::filesystem::path& path);

// Writes all of `data` to `fd`, resuming after interrupted and partial
// writes. Throws the system's error; the descriptor stays open either way.
void write_all(int fd, std::string_view data);

// Marks a descriptor close-on-exec: Asio's sockets are not, and child
// processes must not inherit them. A negative descriptor is ignored.
void set_cloexec(int fd);

}  // namespace bc
