/*
 * Tests log output from the single line up to the global logger. Layout, escaping, filter and
 * colour choice take their input as arguments, so they are checked with tables and a fixed time.
 * The last test covers the logger that init sets up from BRAMBLECOT_LOG and NO_COLOR, and captures
 * standard output to see what was written. It changes the environment first and then calls init
 * again, before logging.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "bramblecot/util/log.hpp"
#include "bramblecot/util/log_format.hpp"
#include "support/capture_stdout.hpp"

using bc::log::Filter;
using bc::log::Level;

namespace {

bc::SystemTime at(int64_t ns) { return bc::SystemTime(std::chrono::nanoseconds(ns)); }
// The digits after the microseconds show that a log line cuts and does not round: .123456789 is
// written as .123456, where rounding would give .123457.
const int64_t kT0 = 1'772'356'502'123'456'789;  // 2026-03-01T09:15:02.123456789Z

// Levels are padded on the left to five columns, so targets line up. With colour, the padding lies
// inside the coloured part, the time, target and colon are dimmed, and each part is reset, which
// leaves the message in the terminal's default colour.
TEST(Log, LineForm) {
  struct Case {
    Level level;
    bool colour;
    std::string want;
  };
  const Case cases[] = {
      {Level::Info, false, "2026-03-01T09:15:02.123456Z  INFO bramblecot_core::proxy: listening on 80\n"},
      {Level::Warn, false, "2026-03-01T09:15:02.123456Z  WARN bramblecot_core::proxy: listening on 80\n"},
      {Level::Error, false, "2026-03-01T09:15:02.123456Z ERROR bramblecot_core::proxy: listening on 80\n"},
      {Level::Debug, false, "2026-03-01T09:15:02.123456Z DEBUG bramblecot_core::proxy: listening on 80\n"},
      {Level::Trace, false, "2026-03-01T09:15:02.123456Z TRACE bramblecot_core::proxy: listening on 80\n"},
      {Level::Info, true,
       "\x1b[2m2026-03-01T09:15:02.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
       "\x1b[2mbramblecot_core::proxy\x1b[0m\x1b[2m:\x1b[0m listening on 80\n"},
      {Level::Error, true,
       "\x1b[2m2026-03-01T09:15:02.123456Z\x1b[0m \x1b[31mERROR\x1b[0m "
       "\x1b[2mbramblecot_core::proxy\x1b[0m\x1b[2m:\x1b[0m listening on 80\n"},
      {Level::Warn, true,
       "\x1b[2m2026-03-01T09:15:02.123456Z\x1b[0m \x1b[33m WARN\x1b[0m "
       "\x1b[2mbramblecot_core::proxy\x1b[0m\x1b[2m:\x1b[0m listening on 80\n"},
      {Level::Debug, true,
       "\x1b[2m2026-03-01T09:15:02.123456Z\x1b[0m \x1b[34mDEBUG\x1b[0m "
       "\x1b[2mbramblecot_core::proxy\x1b[0m\x1b[2m:\x1b[0m listening on 80\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(bc::log::format_line(at(kT0), c.level, "bramblecot_core::proxy", "listening on 80", c.colour), c.want);
  // A whole second still carries six digits.
  EXPECT_EQ(bc::log::format_line(at(1'772'356'502'000'000'000), Level::Info, "t", "m", false),
            "2026-03-01T09:15:02.000000Z  INFO t: m\n");
}

TEST(Log, ControlCharactersAreEscaped) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"listening on 80", "listening on 80"},
      {"", ""},
      {"web\nforged", "web\\nforged"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
      {std::string("nul\0end", 7), "nul\\u{00}end"},
      {"bell\x07 del\x7f", "bell\\u{07} del\\u{7f}"},
      // C1 controls (a terminal may read U+009B as CSI).
      {"\xC2\x9B" "2J \xC2\x85", "\\u{9b}2J \\u{85}"},
      // Well-formed UTF-8 beyond the controls stays as it is.
      {"caf\xC3\xA9 \xC2\xA0 \xE2\x80\xA2 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xC2\xA0 \xE2\x80\xA2 \xF0\x9F\x98\x80"},
      // Bytes outside well-formed UTF-8, one escape each.
      {"bad\xFF\xC3(", "bad\\x{ff}\\x{c3}("},
      {"\xF0\x9F\x98", "\\x{f0}\\x{9f}\\x{98}"},
      {"\xC0\x80", "\\x{c0}\\x{80}"},
      // A backslash is not an escape of ours: it stays.
      {"C:\\dir", "C:\\dir"},
  };
  for (const auto& c : cases) EXPECT_EQ(bc::log::escape_controls(c.in), c.want) << c.in;
  // One event is one line, whatever its message holds, with colour too.
  for (bool colour : {false, true}) {
    const std::string line = bc::log::format_line(at(kT0), Level::Warn, "bramblecot_core",
                                                  "service `web\n2026-03-01T09:15:02.123456Z  INFO x: forged\x1b[2J`", colour);
    // The one newline counted is the line's own end.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
    // The text that imitates a second event must still sit inside the first one, with its newline
    // and ESC shown as escapes.
    EXPECT_NE(line.find("`web\\n2026-03-01T09:15:02.123456Z  INFO x: forged\\u{1b}[2J`\n"), std::string::npos) << line;
  }
}

TEST(Log, FilterDirectives) {
  struct Probe {
    Level level;
    const char* target;
    bool want;
  };
  // One value of the variable, with the questions put to the filter built from it.
  struct Case {
    const char* value;  // nullptr: the variable is unset
    std::vector<Probe> probes;
  };
  const char* core = "bramblecot_core";
  const char* proxy = "bramblecot_core::proxy";
  const char* desk = "bramblecot_desktop_lib";
  // Pieces are separated by commas. A bare level is the default for targets that no directive
  // covers, and without one such targets are off. A bare target, or one with nothing after "=",
  // lets through even Trace. Levels ignore case and may be numbers, as 4 for debug. Empty pieces
  // are skipped, but a space makes a piece malformed. A child is marked by "::", so proxyx does
  // not count as part of proxy and falls back to warn.
  const Case cases[] = {
      {nullptr, {{Level::Info, proxy, true}, {Level::Error, desk, true}, {Level::Debug, proxy, false}}},
      {"debug", {{Level::Debug, proxy, true}, {Level::Debug, desk, true}, {Level::Trace, desk, false}}},
      {"DEBUG", {{Level::Debug, proxy, true}}},
      {"4", {{Level::Debug, proxy, true}, {Level::Trace, proxy, false}}},
      {"off", {{Level::Error, proxy, false}}},
      // Empty: no directive at all, nothing is logged.
      {"", {{Level::Error, proxy, false}, {Level::Info, desk, false}}},
      {",", {{Level::Error, proxy, false}}},
      // A target directive covers the target and its children only.
      {"bramblecot_core::proxy=debug,warn",
       {{Level::Debug, proxy, true},
        {Level::Debug, "bramblecot_core::proxy::conn", true},
        {Level::Info, core, false},
        {Level::Warn, core, true},
        {Level::Debug, "bramblecot_core::proxyx", false},
        {Level::Info, desk, false}}},
      {"bramblecot_core=debug", {{Level::Debug, proxy, true}, {Level::Error, desk, false}}},
      // The most specific directive decides, whatever the order.
      {"bramblecot_core::proxy=error,bramblecot_core=trace",
       {{Level::Trace, "bramblecot_core::tunnels", true}, {Level::Warn, proxy, false}, {Level::Error, proxy, true}}},
      {"bramblecot_core::proxy", {{Level::Trace, proxy, true}, {Level::Error, core, false}}},
      {"bramblecot_core::proxy=", {{Level::Trace, proxy, true}}},
      {"info,bramblecot_core::proxy=off", {{Level::Error, proxy, false}, {Level::Info, core, true}}},
      {"warn,,bramblecot_desktop_lib=Info", {{Level::Info, desk, true}, {Level::Info, core, false}}},
      // One malformed piece makes the whole value count as unset: "info".
      {"debug,bramblecot_core=loud", {{Level::Debug, proxy, false}, {Level::Info, proxy, true}}},
      {"debug, warn", {{Level::Debug, proxy, false}, {Level::Info, proxy, true}}},
      {"=debug", {{Level::Debug, proxy, false}, {Level::Info, proxy, true}}},
      {"bramblecot_core::proxy=debug=x", {{Level::Debug, proxy, false}, {Level::Info, proxy, true}}},
      {"a/b=debug", {{Level::Info, proxy, true}, {Level::Debug, proxy, false}}},
      // Not valid UTF-8: treated as unset.
      {"\xFF", {{Level::Info, proxy, true}, {Level::Debug, proxy, false}}},
  };
  for (const auto& c : cases) {
    // from_env gives a usable filter for each of these values, falling back to "info" where the
    // text cannot be read.
    Filter f = Filter::from_env(c.value);
    for (const auto& p : c.probes)
      EXPECT_EQ(f.enabled(p.level, p.target), p.want)
          << (c.value ? c.value : "(unset)") << " level " << static_cast<int>(p.level) << " " << p.target;
  }
  // parse itself reports a malformed value by an empty result, which lets the caller choose the
  // fallback.
  EXPECT_FALSE(Filter::parse("debug,bramblecot_core=loud"));
  EXPECT_TRUE(Filter::parse("bramblecot_core::proxy=debug,warn"));
}

TEST(Log, ColourDecision) {
  struct Case {
    const char* no_color;
    bool colour;
  };
  // An empty NO_COLOR counts as unset, and so does one that is not UTF-8; other values turn colour
  // off, whatever they say.
  const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"yes please", false}, {"\xFF", true}};
  for (const auto& c : cases) EXPECT_EQ(bc::log::colour_from_env(c.no_color), c.colour) << (c.no_color ? c.no_color : "");
}

using bc::test::capture_stdout;

TEST(Log, InitReadsTheEnvironmentAndWritesWholeLines) {
  // Both variables must be in place before init, which reads them.
  setenv("BRAMBLECOT_LOG", "bramblecot_core=debug", 1);
  setenv("NO_COLOR", "1", 1);
  bc::log::init();
  // The threads are joined inside the captured function, so their last lines are written before
  // the capture ends.
  std::string out = capture_stdout([] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([t] {
        for (int i = 0; i < 50; ++i) bc::log::debug("bramblecot_core::proxy", "thread {} event {}", t, i);
      });
    for (auto& th : threads) th.join();
    // The directive names only bramblecot_core, so this event is dropped; otherwise the count
    // below would be 201.
    bc::log::info("bramblecot_desktop_lib", "filtered out");
  });
  std::istringstream lines(out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    // The columns are fixed: the time takes 0 to 26, the level 28 to 32, the target 34 to 55, and
    // after ": " the message starts at 58. Lines mixed together by two threads would break these
    // positions or the count of 4 times 50.
    EXPECT_EQ(line.substr(58, 7), "thread ") << line;
    EXPECT_EQ(line.find("\x1b"), std::string::npos);
    EXPECT_EQ(line.substr(26, 30), "Z DEBUG bramblecot_core::proxy");
  }
  EXPECT_EQ(count, 200);

  // Set but empty means that nothing is logged, not even errors. Removing the variable further
  // down brings back the "info" default, so the warning appears there.
  setenv("BRAMBLECOT_LOG", "", 1);
  unsetenv("NO_COLOR");
  bc::log::init();
  EXPECT_EQ(capture_stdout([] { bc::log::error("bramblecot_core", "nothing at all"); }), "");
  unsetenv("BRAMBLECOT_LOG");
  bc::log::init();
  std::string coloured = capture_stdout([] { bc::log::warn("bramblecot_core", "careful"); });
  EXPECT_NE(coloured.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << coloured;
}

}  // namespace
