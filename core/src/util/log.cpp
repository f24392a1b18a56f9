/*
 * Turns a comma-separated list of directives into a filter, formats events as single escaped lines
 * and writes them to standard output. Setting up reads the environment once and publishes an
 * immutable configuration through an atomic pointer; until then a built-in one applies. The
 * enabled check and the write both fetch that pointer, and the write formats its line before it
 * takes the output lock. The write does not consult the filter itself, so a caller has to ask
 * first.
 */
#include "bramblecot/util/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "bramblecot/util/ascii.hpp"
#include "bramblecot/util/log_format.hpp"
#include "bramblecot/util/utf8.hpp"

namespace bc::log {
namespace {

// Accepts a digit or a name in any case; a name's position in the table is its number, so "warn"
// and "2" both give 2. The same numbering indexes the tables in format_line.
std::optional<int> parse_level(std::string_view s) {
  if (s.size() == 1 && s[0] >= '0' && s[0] <= '5') return s[0] - '0';
  static constexpr std::string_view names[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (int i = 0; i < 6; ++i) {
    std::string_view n = names[i];
    if (ascii::iequals(s, n)) return i;
  }
  return std::nullopt;
}

// Targets are module paths: word characters, "::" and "-".
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    auto u = static_cast<unsigned char>(c);
    bool ok = ascii::is_alnum(c) || c == '_' || c == ':' || c == '-' || u >= 0x80;
    if (!ok) return false;
  }
  return true;
}

// A directive covers its own module and those below it, cut at "::": "a::b" covers "a::b" and
// "a::b::c" but not "a::bc". The empty directive, made from a bare level, covers every target.
bool covers(std::string_view directive, std::string_view target) {
  if (directive.empty()) return true;
  if (target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

struct Config {
  Filter filter;
  bool colour;
};

// Serves events logged before init has run: level info for all targets, no colour, and no look at
// the environment.
const Config* default_config() {
  static const Config c{Filter::from_env(nullptr), false};
  return &c;
}

std::atomic<const Config*> g_config{nullptr};
std::mutex g_write_mu;

// The acquire load pairs with the release store in init, so a thread that sees the new pointer
// also sees the finished Config behind it.
const Config* config() {
  const Config* c = g_config.load(std::memory_order_acquire);
  return c ? c : default_config();
}

}  // namespace

// One malformed piece rejects the whole value, while empty pieces are skipped, so "info,,a=debug,"
// gives two directives. An empty value gives a filter without directives, which enables nothing.
std::optional<Filter> Filter::parse(std::string_view value) {
  Filter f;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view piece = value.substr(start, comma - start);
    start = comma + 1;
    if (piece.empty()) continue;
    // Levels are tried before targets, so a piece such as "debug" or "3" is always a default level
    // and cannot name a module.
    if (auto lvl = parse_level(piece)) {
      f.directives_.push_back({"", *lvl});
      continue;
    }
    size_t eq = piece.find('=');
    std::string_view target = piece.substr(0, eq);
    int level = 5;  // a bare target enables everything for it
    if (!valid_target(target)) return std::nullopt;
    // "a=" is read like the bare "a" and keeps level 5; only text after the sign has to be a
    // level.
    if (eq != std::string_view::npos && eq + 1 < piece.size()) {
      auto lvl = parse_level(piece.substr(eq + 1));
      if (!lvl) return std::nullopt;
      level = *lvl;
    }
    f.directives_.push_back({std::string(target), level});
  }
  // The highest level of any directive lets enabled turn down most detailed events without
  // comparing targets.
  for (const auto& d : f.directives_)
    if (d.max_level > f.max_level_) f.max_level_ = d.max_level;
  return f;
}

// A value that is unset, not UTF-8 or malformed falls back to "info" as a whole; none of its good
// directives are kept. The last dereference is sound because "info" always parses.
Filter Filter::from_env(const char* value) {
  if (value && utf8::valid(value)) {
    if (auto f = parse(value)) return *f;
  }
  return *parse("info");
}

// The longest covering directive decides, even when it is stricter than a shorter one. With
// "info,a::b=error", a warning from "a::b::c" is dropped (2 > 1) while one from "a" passes (2 <=
// 3).
bool Filter::enabled(Level level, std::string_view target) const {
  if (static_cast<int>(level) > max_level_) return false;
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // Later directives for the same target win, like later settings do.
    if (covers(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
  }
  return best && static_cast<int>(level) <= best->max_level;
}

// An empty NO_COLOR counts as unset and leaves colour on.
bool colour_from_env(const char* no_color) {
  return !(no_color && *no_color && utf8::valid(no_color));
}

namespace {

bool plain_ascii(unsigned char b) { return b >= 0x20 && b < 0x7F; }

void append_code(std::string& out, std::string_view form, unsigned value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append(form).push_back(kHex[(value >> 4) & 0xF]);
  out.push_back(kHex[value & 0xF]);
  out.push_back('}');
}

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
size_t sequence_length(std::string_view text) {
  // The lead byte only suggests a length; utf8::valid then settles it, turning down overlong forms
  // and surrogates. A stray continuation byte comes out as length 1, which is ill-formed here
  // since callers handle ASCII first.
  const auto lead = static_cast<unsigned char>(text[0]);
  const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  if (len == 1 || text.size() < len) return 0;
  return utf8::valid(text.substr(0, len)) ? len : 0;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // Runs of printable ASCII, nearly every message whole, go in one append.
    size_t run = i;
    while (run < text.size() && plain_ascii(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.substr(i, run - i));
    i = run;
    if (i == text.size()) break;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default: append_code(out, "\\u{", b);
      }
      ++i;
      continue;
    }
    const size_t len = sequence_length(text.substr(i));
    if (len == 0) {
      append_code(out, "\\x{", b);
      // Only one byte is given up, so a good character right after a broken one is still
      // recognised.
      ++i;
      continue;
    }
    // U+0080 to U+009F are encoded as C2 80 to C2 9F.
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (len == 2 && b == 0xC2 && second <= 0x9F) {
      append_code(out, "\\u{", second);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
}

std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

std::string format_line(SystemTime time, Level level, std::string_view target, std::string_view message,
                        bool colour) {
  static constexpr std::string_view names[] = {"", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
  static constexpr std::string_view colours[] = {"", "\x1b[31m", "\x1b[33m", "\x1b[32m", "\x1b[34m", "\x1b[35m"};
  constexpr std::string_view dim = "\x1b[2m", reset = "\x1b[0m";
  auto lvl = static_cast<size_t>(level);
  // A level outside 1 to 5 is shown as ERROR, which also keeps the table lookups in range.
  if (lvl < 1 || lvl > 5) lvl = 1;
  std::string line;
  line.reserve(48 + target.size() + message.size());
  if (colour) {
    line.append(dim).append(format_rfc3339_micros(time)).append(reset).append(" ");
    line.append(colours[lvl]).append(names[lvl]).append(reset).append(" ");
    line.append(dim);
    append_escaped(line, target);
    line.append(reset).append(dim).append(":").append(reset).append(" ");
  } else {
    line.append(format_rfc3339_micros(time)).append(" ").append(names[lvl]).append(" ");
    append_escaped(line, target);
    line.append(": ");
  }
  append_escaped(line, message);
  // Target and message were both escaped, so this is the line's only newline and one event stays
  // one line.
  line.append("\n");
  return line;
}

void init() {
  // A configuration that a later init replaces is never freed: another
  // thread may be reading it right now. init runs once or twice per process,
  // so they are few; the list keeps them reachable (a leak checker does not
  // count them) and is itself never destroyed, for logging during exit.
  static std::mutex kept_mu;
  static auto* kept = new std::vector<std::unique_ptr<const Config>>();
  auto c = std::make_unique<const Config>(
      Config{Filter::from_env(std::getenv("BRAMBLECOT_LOG")), colour_from_env(std::getenv("NO_COLOR"))});
  std::lock_guard lk(kept_mu);
  g_config.store(c.get(), std::memory_order_release);
  kept->push_back(std::move(c));
}

bool enabled(Level level, std::string_view target) { return config()->filter.enabled(level, target); }

void write(Level level, std::string_view target, std::string_view message) {
  const Config* c = config();
  std::string line = format_line(now(), level, target, message, c->colour);
  // One line at a time, whole: concurrent events never interleave.
  std::lock_guard lk(g_write_mu);
  size_t off = 0;
  while (off < line.size()) {
    // The descriptor may take only part of the line; the rest is sent from `off` while the lock is
    // still held.
    ssize_t n = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to log to: drop the line
    off += static_cast<size_t>(n);
  }
}

}  // namespace bc::log
