#pragma once
// The pure parts of logging: the level filter built from BRAMBLECOT_LOG and
// the line formatter. log.cpp wires them to the environment and standard
// output; tests use them directly.
//
// Filter directives are comma-separated; each is a level ("info"), a target
// ("bramblecot_core::proxy", which enables every level for it), or a target,
// "=" and a level ("bramblecot_core::proxy=debug"). Levels are trace, debug,
// info, warn, error, off in any case, or 0 (off) to 5 (trace). A target
// directive covers the target and its "::" children; the directive with the
// longest matching target decides, a bare level covers everything else, and
// an event no directive covers is not written.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bramblecot/util/log.hpp"
#include "bramblecot/util/time.hpp"

namespace bc::log {

class Filter {
 public:
  struct Directive {
    std::string target;  // empty: every target
    int max_level;       // 0 (off) to 5 (trace)
  };

  // The directives of a filter value, or nullopt when any non-empty piece is
  // malformed. "" and "," give a filter with no directives (nothing passes).
  static std::optional<Filter> parse(std::string_view value);
  // What the variable's raw value means: unset (nullptr) or not valid UTF-8
  // gives "info"; a malformed value gives "info" too, silently.
  static Filter from_env(const char* value);

  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive lets through (0: nothing).
  int max_level() const { return max_level_; }
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
  int max_level_ = 0;
};

// Colour unless NO_COLOR holds non-empty, valid UTF-8 text.
bool colour_from_env(const char* no_color);

// Appends `text` with every control character written as an escape, so
// that text from outside (a project file's keys, a path, a peer's bytes, a
// child's output) can neither end the line early nor reach a terminal as a
// control sequence: line feed, carriage return and tab as \n, \r and \t,
// the other C0 controls, DEL and the C1 controls (U+0080 to U+009F) as
// \u{hh}, and each byte that is not part of well-formed UTF-8 as \x{hh}.
// Everything else, other scripts included, is kept as it is.
void append_escaped(std::string& out, std::string_view text);
std::string escape_controls(std::string_view text);

// One log line with its line feed:
//   2026-03-01T09:15:02.123456Z  INFO bramblecot_core::proxy: message
// With colour: time, target and colon dimmed; the level in its colour.
// The target and the message are written through append_escaped, so one
// event is always one line.
std::string format_line(SystemTime time, Level level, std::string_view target, std::string_view message,
                        bool colour);

}  // namespace bc::log
