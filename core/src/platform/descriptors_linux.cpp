#include "bramblecot/platform/descriptors.hpp"

#include <sys/resource.h>

namespace bc::platform {
namespace {

// The soft limit at start, when it was raised; RLIM_INFINITY when not.
rlim_t started_with = RLIM_INFINITY;

}  // namespace

uint64_t raise_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    const rlim_t before = rl.rlim_cur;
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) == 0) started_with = before;
  }
  return descriptor_limit();
}

uint64_t descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  return rl.rlim_cur;
}

void restore_descriptor_limit_in_child() noexcept {
  if (started_with == RLIM_INFINITY) return;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rl.rlim_cur = started_with;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace bc::platform
