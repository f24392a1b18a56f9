#include "bramblecot/util/locks.hpp"

#include <unistd.h>

#include <cstdlib>

namespace bc::detail {

void lock_poisoned(const std::string& name) {
  // One write straight to the descriptor: nothing here may allocate through
  // a logger or take another lock on the way down.
  std::string line = "fatal: " + name + " poisoned: an earlier holder failed while holding it\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::abort();
}

}  // namespace bc::detail
