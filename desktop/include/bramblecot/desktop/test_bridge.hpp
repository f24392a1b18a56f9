#pragma once
// The test bridge (test builds only): a loopback HTTP server that lets a
// browser drive the real page against a real core without the window. It
// serves the page file table, `POST /invoke` through the same page-call
// path the window's bridge uses, the page events as a stream and the shell
// calls the page made. Every request must name the exact `Host`; all but
// the page files need the bearer token. desktop/bridge.md is its reference.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "bramblecot/desktop/app.hpp"
#include "bramblecot/desktop/headless_shell.hpp"

namespace bc::desktop {

class TestBridge {
 public:
  // Listens on 127.0.0.1 at a port the system picks and, once listening,
  // writes {"port":N,"token":"<64 hex>"} to `info_path` (0600, through a
  // temporary file and a rename). Throws bc::Error when it cannot.
  static std::unique_ptr<TestBridge> start(CommandEnv& env, HeadlessShell& shell,
                                           const std::filesystem::path& info_path);
  ~TestBridge();
  TestBridge(const TestBridge&) = delete;
  TestBridge& operator=(const TestBridge&) = delete;

  uint16_t port() const;
  const std::string& token() const;

  struct Impl;

 private:
  explicit TestBridge(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Start-up hooks for a run behind the test bridge: the headless shell, and
// the bridge started right after the set-up step (a bridge that cannot
// start ends the program with exit code 1).
DesktopHooks test_bridge_hooks(std::filesystem::path info_path);

}  // namespace bc::desktop
