// bramblecot-desktop: the desktop program. It reads no command-line options
// of its own. Compiled again as the test program bramblecot-desktop-test,
// where BRAMBLECOT_TEST_BRIDGE=<file> runs it without a window and serves
// the page and its commands to a browser (desktop/bridge.md).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bramblecot/desktop/app.hpp"
#include "bramblecot/desktop/headless_shell.hpp"
#include "bramblecot/platform/descriptors.hpp"
#include "bramblecot/platform/file_size_signal.hpp"
#include "bramblecot/platform/memory.hpp"
#ifdef BC_TEST_HOOKS
#include "bramblecot/desktop/test_bridge.hpp"
#endif

int main() {
  // A limit on file sizes must fail the write that meets it, which the
  // write undoes, not end the program half-way through a file.
  bc::platform::ignore_file_size_signal();
  // Before anything else starts a thread: every thread the program and
  // its libraries start from here on (the runtime's, the core's, GTK's,
  // WebKit's and the web view's processes) has the stop signals blocked,
  // and they go to the one thread that takes them.
  bc::desktop::take_stop_signals();
  bc::platform::raise_descriptor_limit();
  bc::platform::return_large_blocks_to_system();
  bc::platform::exit_when_out_of_memory();
  // A peer that went away must not end the program; the failed write says so.
  signal(SIGPIPE, SIG_IGN);

  bc::desktop::DesktopHooks hooks;
  hooks.make_shell = [] { return bc::desktop::make_platform_shell(); };
#ifdef BC_TEST_HOOKS
  if (const char* path = std::getenv("BRAMBLECOT_TEST_BRIDGE"); path && *path) {
    hooks = bc::desktop::test_bridge_hooks(path);
  }
#endif

  const bc::desktop::RunOutcome outcome = bc::desktop::run_desktop(std::move(hooks));
  // A stop signal that came while the restart was pending ends the program
  // here, through the same end as a stop without a restart.
  if (outcome.restart && !bc::desktop::end_stop_signals()) {
    bc::desktop::restart_program();
    std::fprintf(stderr, "cannot start Bramblecot again\n");
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // The exit sequence has run; the process ends here without tearing down
  // objects that tasks still running may use.
  _exit(outcome.exit_code);
}
