#pragma once
// Logging: one line per event on standard output:
//   {RFC 3339 UTC, 6 fraction digits} {LEVEL right-aligned in 5} {target}: {message}
// coloured unless NO_COLOR is non-empty; filtered by the directives in the
// BRAMBLECOT_LOG environment variable (see README).
#include <fmt/format.h>

#include <string_view>

namespace bc::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

// Reads BRAMBLECOT_LOG and NO_COLOR; safe to call more than once. Until it
// is called, INFO and above are written without colour.
void init();
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Error, target)) write(Level::Error, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Warn, target)) write(Level::Warn, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Info, target)) write(Level::Info, target, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (enabled(Level::Debug, target)) write(Level::Debug, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace bc::log
