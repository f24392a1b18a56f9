// The page file table, and the page's shell facilities with their
// allow-list.
#include <gtest/gtest.h>

#include <atomic>

#include "bramblecot/desktop/page_files.hpp"
#include "desktop_fixture.hpp"
#include "fake_core_api.hpp"
#include "support/temp_dir.hpp"

namespace bc::desktop::test {
namespace {

// Checks the table against the folder in both directions: each file must be found with equal
// bytes, and the equal counts then leave no room for extra entries.
TEST(PageFiles, EveryFileOfThePageFolderDecompressesToItsBytes) {
  const std::filesystem::path root = BC_PAGE_DIR;
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    ++files;
    // generic_string gives forward slashes on every platform, so assets/a.js below the root
    // becomes the key "/assets/a.js".
    const std::string key = "/" + std::filesystem::relative(e.path(), root).generic_string();
    auto bytes = page_file(key);
    ASSERT_TRUE(bytes.has_value()) << key;
    EXPECT_EQ(*bytes, bc::test::read_file(e.path())) << key;
  }
  EXPECT_EQ(page_file_paths().size(), files);
  for (const auto& p : page_file_paths()) EXPECT_EQ(p[0], '/');
  EXPECT_TRUE(page_file("/index.html").has_value());
  // Lookup is by exact key: no default document for "/", no case folding, no resolving of ".." and
  // no cutting off of a query.
  for (std::string missing : {"", "/", "index.html", "/INDEX.html", "/../index.html", "/index.html?x"})
    EXPECT_FALSE(page_file(missing).has_value()) << missing;
}

TEST(PageFiles, ContentTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "text/html; charset=utf-8"},  {"/assets/index-1.js", "text/javascript; charset=utf-8"},
      {"/assets/index-1.css", "text/css; charset=utf-8"}, {"/icon.svg", "image/svg+xml"},
      {"/cloud.webp", "image/webp"},                {"/assets/inter.woff2", "font/woff2"},
      {"/assets/inter.woff", "font/woff"},          {"/x.bin", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(page_content_type(path), type) << path;
}

// fake must stay declared before fx, whose initializer uses it. Each test gets a new object, so
// the shell's log starts empty.
class ShellCallsTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeCoreApi> fake = std::make_shared<FakeCoreApi>();
  DesktopFixture fx{fake};
};

TEST_F(ShellCallsTest, AllowedFacilitiesReachTheShell) {
  struct Case {
    std::string cmd, args, answer;
    std::vector<HeadlessShell::Call> calls;
  };
  // The order matters because all cases share one shell: is_maximized answers true after the first
  // toggle and false after the second. Answers are JSON text, hence the inner quotes. An empty
  // call list means the shell logs nothing for that facility.
  const std::vector<Case> cases = {
      {"shell:app.version", "{}", "\"0.1.1\"", {}},
      {"shell:app.name", "{}", "\"Bramblecot\"", {}},
      {"shell:app.identifier", "{}", "\"com.corvix.bramblecot\"", {}},
      {"shell:window.minimize", "{}", "null", {{"minimize", ""}}},
      {"shell:window.toggle_maximize", "{}", "null", {{"toggle_maximize", ""}}},
      {"shell:window.is_maximized", "{}", "true", {}},
      {"shell:window.internal_toggle_maximize", "{}", "null", {{"internal_toggle_maximize", ""}}},
      {"shell:window.is_maximized", "{}", "false", {}},
      {"shell:window.start_dragging", "{}", "null", {{"start_dragging", ""}}},
      {"shell:window.start_resize_dragging", R"({"direction":"NorthWest"})", "null",
       {{"start_resize_dragging", "NorthWest"}}},
      {"shell:clipboard.write_text", R"({"text":"curl -X GET"})", "null", {{"clipboard_write_text", "curl -X GET"}}},
      {"shell:opener.open_url", R"({"url":"https://example.com/a"})", "null", {{"open_url", "https://example.com/a"}}},
      {"shell:opener.open_url", R"({"url":"http://x.test"})", "null", {{"open_url", "http://x.test"}}},
      {"shell:opener.open_url", R"({"url":"mailto:a@b.c"})", "null", {{"open_url", "mailto:a@b.c"}}},
      {"shell:opener.open_url", R"({"url":"tel:+123"})", "null", {{"open_url", "tel:+123"}}},
      {"shell:updater.check", "{}", "null", {{"check_update", ""}}},
  };
  for (const auto& c : cases) {
    // The log grows across cases, so its earlier length marks where this case's calls begin; with
    // 2 before and 3 after, only index 2 is compared.
    const size_t before = fx.shell.calls().size();
    auto a = fx.call(c.cmd, c.args);
    ASSERT_TRUE(a) << c.cmd;
    EXPECT_TRUE(a->ok) << c.cmd << " " << a->json;
    EXPECT_EQ(a->json, c.answer) << c.cmd;
    auto calls = fx.shell.calls();
    EXPECT_EQ(std::vector<HeadlessShell::Call>(calls.begin() + before, calls.end()), c.calls) << c.cmd;
  }
}

TEST_F(ShellCallsTest, RefusedFacilitiesAndArguments) {
  struct Case {
    std::string cmd, args, error;
  };
  // An unknown name, a bare prefix and a name in other case are all refused, and a URL with a
  // leading space is not trimmed into an allowed one. The javascript case needs the x delimiter,
  // since the )" after alert(1 would end a plain raw string.
  const std::vector<Case> cases = {
      {"shell:clipboard.read_text", "{}", "shell operation shell:clipboard.read_text is not allowed"},
      {"shell:window.set_size", R"({"width":1})", "shell operation shell:window.set_size is not allowed"},
      {"shell:window.hide", "{}", "shell operation shell:window.hide is not allowed"},
      {"shell:", "{}", "shell operation shell: is not allowed"},
      {"shell:App.version", "{}", "shell operation shell:App.version is not allowed"},
      {"shell:opener.open_url", R"({"url":"file:///etc/passwd"})", "not allowed to open `file:///etc/passwd`"},
      {"shell:opener.open_url", R"x({"url":"javascript:alert(1)"})x", "not allowed to open `javascript:alert(1)`"},
      {"shell:opener.open_url", R"({"url":" https://x.test"})", "not allowed to open ` https://x.test`"},
      {"shell:opener.open_url", "{}",
       "invalid args `url` for command `shell:opener.open_url`: command shell:opener.open_url missing required key "
       "url"},
      {"shell:window.start_resize_dragging", R"({"direction":"Up"})",
       "invalid args `direction` for command `shell:window.start_resize_dragging`: unknown variant `Up`, expected one "
       "of `East`, `North`, `NorthEast`, `NorthWest`, `South`, `SouthEast`, `SouthWest`, `West`"},
      {"shell:clipboard.write_text", R"({"text":5})",
       "invalid args `text` for command `shell:clipboard.write_text`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    auto a = fx.call(c.cmd, c.args);
    ASSERT_TRUE(a) << c.cmd;
    EXPECT_FALSE(a->ok) << c.cmd;
    EXPECT_EQ(error_text(*a), c.error);
  }
  // One check at the end covers all cases, as a single refused call that got through would still
  // be in the log.
  EXPECT_TRUE(fx.shell.calls().empty());
}

// An empty result means that no answer came within 200 ms. Both requests are made before run, so
// the shell has to remember them until the loop starts.
TEST_F(ShellCallsTest, ProcessCallsEndTheLoopAndNeverAnswer) {
  EXPECT_FALSE(fx.call("shell:process.exit", R"({"code":3})", std::chrono::milliseconds(200)).has_value());
  EXPECT_FALSE(fx.call("shell:process.restart", "{}", std::chrono::milliseconds(200)).has_value());
  const std::vector<HeadlessShell::Call> expected = {{"exit", "3"}, {"restart", ""}};
  EXPECT_EQ(fx.shell.calls(), expected);
  // The first request decides how the loop ends.
  auto outcome = fx.shell.run(ShellHandlers{});
  // Code 3 comes from the exit call; the later restart is logged but does not change the outcome.
  EXPECT_EQ(outcome.exit_code, 3);
  EXPECT_FALSE(outcome.restart);
}

// This thread blocks in run, so a second thread has to end the loop once the close request has
// been handled.
TEST_F(ShellCallsTest, WindowCloseHidesThroughTheCloseHandler) {
  ShellHandlers h;
  // Counted on the loop's thread, watched from the runner's.
  std::atomic<int> asked = 0;
  h.close_requested = [&] {
    ++asked;
    fx.shell.hide_main_window();
    return false;
  };
  // The close is asked for from setup, which run calls, so the handlers are already in place by
  // then.
  h.setup = [&] {
    auto a = fx.call("shell:window.close");
    EXPECT_TRUE(a && a->ok);
  };
  // Waits at most about 2 seconds (200 times 10 ms). If the handler never runs, exit still ends
  // the loop and the count below fails, instead of the test hanging.
  std::thread runner([&] {
    // The loop handles the close request; then end it.
    for (int i = 0; i < 200 && asked == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fx.shell.exit(0);
  });
  fx.shell.run(h);
  // Must come before the locals go out of scope, as the thread uses asked and fx by reference.
  runner.join();
  // Exactly one, so a close request handled twice fails as well.
  EXPECT_EQ(asked.load(), 1);
  EXPECT_FALSE(fx.shell.window_visible());
}

}  // namespace
}  // namespace bc::desktop::test
