#pragma once
// Shared by the test programs: looking at a process from outside through
// /proc, and polling for a condition that another process brings about.
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace bc::test {

// The state letter of /proc/PID/stat ('R', 'S', 'Z', ...); none when there
// is no such process. The letter follows the last ')', since the command
// name before it may itself hold spaces and parentheses.
inline std::optional<char> proc_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  const auto paren = text.rfind(')');
  if (paren == std::string::npos || text.size() < paren + 3) return std::nullopt;
  return text[paren + 2];
}

// Whether the process is gone (or a zombie nobody reaped yet).
inline bool process_gone(pid_t pid) {
  const auto s = proc_state(pid);
  return !s || *s == 'Z';
}

// Polls `check` every 10 ms until it holds or `timeout` passed.
template <typename F>
bool wait_until(F check, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!check()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace bc::test
