// Start at log-on: the folder, the escaped Exec line, reading and switching.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bramblecot/desktop/autostart.hpp"
#include "bramblecot/util/error.hpp"
#include "support/temp_dir.hpp"

namespace bc::desktop {
namespace {

TEST(Autostart, FolderFromTheEnvironment) {
  struct Case {
    std::optional<std::string> xdg, home;
    std::optional<std::string> dir;
  };
  // XDG's folder is used only when it is an absolute path; unset, empty and relative values fall
  // back to .config under the home folder. A missing or relative home then leaves no folder at
  // all.
  const std::vector<Case> cases = {
      {"/x/config", "/home/u", "/x/config/autostart"},
      {std::nullopt, "/home/u", "/home/u/.config/autostart"},
      {"", "/home/u", "/home/u/.config/autostart"},
      {"relative", "/home/u", "/home/u/.config/autostart"},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "rel", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = autostart_dir_from(c.xdg, c.home);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.dir);
  }
}

TEST(Autostart, ExecArgumentEscaping) {
  struct Case {
    std::string arg, escaped;
  };
  // The expected texts show two layers. Inside quotes, a backslash goes before a quote, dollar,
  // backtick or backslash, and then each backslash is doubled: a quote gets two in front, and one
  // backslash becomes four. A newline goes through the second layer only and becomes a backslash
  // and n. A percent sign is doubled but does not by itself call for quotes.
  const std::vector<Case> cases = {
      {"/usr/bin/bramblecot-desktop", "/usr/bin/bramblecot-desktop"},
      {"/opt/My Apps/bramblecot", "\"/opt/My Apps/bramblecot\""},
      {"/opt/100%/bramblecot", "/opt/100%%/bramblecot"},
      {"/opt/a \"b\"/c", "\"/opt/a \\\\\"b\\\\\"/c\""},
      {"/opt/$HOME/`x`", "\"/opt/\\\\$HOME/\\\\`x\\\\`\""},
      {"/opt/back\\slash", "\"/opt/back\\\\\\\\slash\""},
      {"/opt/50% off \"now\"", "\"/opt/50%% off \\\\\"now\\\\\"\""},
      {"/opt/new\nline", "\"/opt/new\\nline\""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_exec_argument(c.arg), c.escaped) << c.arg;
}

TEST(Autostart, OnOffAndHiddenEntries) {
  test::TempDir tmp("bc-autostart");
  const auto dir = tmp.path() / "config" / "autostart";
  // One path with a space, a percent sign and quotes, so the written entry must pass through all
  // of the escaping.
  const std::filesystem::path exe = "/opt/My Apps/100% \"bramblecot\"";
  Autostart a(dir, exe);
  EXPECT_FALSE(a.enabled());
  a.set(false);  // nothing to remove is no error
  a.set(true);
  EXPECT_TRUE(a.enabled());
  const std::string text = test::read_file(a.entry_path());
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("\nExec=\"/opt/My Apps/100%% \\\\\"bramblecot\\\\\"\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir / "bramblecot.desktop.tmp"));

  // Turned off by the session's settings: not in effect; switching on
  // again puts it back.
  for (const std::string off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    // The entry file is still there in this state, so its presence alone cannot decide the answer;
    // set(true) has to rewrite it, not just find it.
    test::write_file(a.entry_path(), "[Desktop Entry]\nType=Application\nExec=/x\n" + off + "\n");
    EXPECT_FALSE(a.enabled()) << off;
    a.set(true);
    EXPECT_TRUE(a.enabled());
  }
  // Keys of another group do not count.
  test::write_file(a.entry_path(), "[Desktop Entry]\nExec=/x\n[Desktop Action x]\nHidden=true\n");
  EXPECT_TRUE(a.enabled());
  // The value counts, not the presence of the key, and an entry without an Exec line still reads
  // as on.
  test::write_file(a.entry_path(), "[Desktop Entry]\nHidden=false\n");
  EXPECT_TRUE(a.enabled());

  a.set(false);
  EXPECT_FALSE(a.enabled());
  EXPECT_FALSE(std::filesystem::exists(a.entry_path()));
}

TEST(Autostart, FailureIsOneText) {
  test::TempDir tmp("bc-autostart");
  // A file where the folder should be.
  test::write_file(tmp.path() / "autostart", "x");
  // The entry's parent is a regular file, so the write must fail whatever rights the test runs
  // with.
  Autostart a(tmp.path() / "autostart", "/usr/bin/x");
  try {
    a.set(true);
    FAIL() << "no error";
  } catch (const Error& e) {
    // Path and cause share one level of the chain, so a caller that shows only the outermost text
    // still shows both.
    EXPECT_EQ(e.chain().size(), 1u);
    // rfind from position 0 is a prefix test; the system's own wording after the colon is left
    // open.
    EXPECT_EQ(e.full().rfind("cannot write `" + (tmp.path() / "autostart" / "bramblecot.desktop").string() + "`: ", 0),
              0u)
        << e.full();
  }
}

}  // namespace
}  // namespace bc::desktop
