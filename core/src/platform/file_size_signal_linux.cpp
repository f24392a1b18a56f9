/*
 * Makes a write past the file size limit fail with EFBIG instead of ending the process, and can
 * later set the signal back to ignored or default.
 */
#include "bramblecot/platform/file_size_signal.hpp"

#include <signal.h>

namespace bc::platform {
namespace {

// Set once, before any other thread runs; read only after.
bool ignoring = false;
bool ignored_at_start = false;

}  // namespace

void ignore_file_size_signal() noexcept {
  struct sigaction before {};
  // Asked before SIG_IGN goes in below, or it would find our own setting.
  if (::sigaction(SIGXFSZ, nullptr, &before) == 0)
    ignored_at_start = (before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_IGN;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGXFSZ, &ignore, nullptr) == 0) ignoring = true;
}

void restore_file_size_signal() noexcept {
  if (!ignoring) return;
  struct sigaction action {};
  // SIG_IGN outlives an exec; a handler found at start becomes SIG_DFL, as exec would make it.
  action.sa_handler = ignored_at_start ? SIG_IGN : SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGXFSZ, &action, nullptr);
}

}  // namespace bc::platform
