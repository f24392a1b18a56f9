#include "bramblecot/platform/descriptors.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>

namespace bc::platform {
namespace {

// The soft limit at start, when it was raised; RLIM_INFINITY when not.
rlim_t started_with = RLIM_INFINITY;

// The spare descriptor (-1: none held) and the lock of its give and take.
// `spare_held` tells without the lock whether one is held.
std::mutex spare_mu;
int spare = -1;
std::atomic<bool> spare_held{false};

// Takes the spare when none is held; under spare_mu.
void take_spare() {
  if (spare < 0) spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  spare_held.store(spare >= 0, std::memory_order_relaxed);
}

// Connections let go per call at most; the listener's next readiness
// brings the caller back for the rest.
constexpr std::size_t kMostLetGo = 256;

}  // namespace

uint64_t raise_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return descriptor_limit();
  if (rl.rlim_cur < rl.rlim_max) {
    const rlim_t before = rl.rlim_cur;
    rl.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &rl) == 0) started_with = before;
  }
  return descriptor_limit();
}

uint64_t descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return std::numeric_limits<uint64_t>::max();
  return rl.rlim_cur;
}

bool few_descriptors_left(int fd, int reserve) {
  if (fd < 0 || reserve <= 0) return false;
  return static_cast<uint64_t>(fd) + static_cast<uint64_t>(reserve) >= descriptor_limit();
}

bool out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

void hold_spare_descriptor() {
  if (spare_held.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(spare_mu);
  take_spare();
}

std::size_t let_go_waiting_connections(int listener) {
  std::lock_guard lock(spare_mu);
  take_spare();
  if (spare < 0) return 0;
  ::close(spare);
  spare = -1;
  std::size_t let_go = 0;
  while (let_go < kMostLetGo) {
    // Only what waits now: the listener may be in blocking mode.
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 0) != 1 || (p.revents & POLLIN) == 0) break;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == ECONNABORTED) {
        ++let_go;  // gone already, and out of the queue
        continue;
      }
      break;
    }
    // Closed unread: the client learns at once that it will not be served.
    ::close(fd);
    ++let_go;
  }
  // Taken again at once; when another thread took the place meanwhile,
  // at the next accept that leaves room (hold_spare_descriptor).
  take_spare();
  return let_go;
}

void restore_descriptor_limit_in_child() noexcept {
  if (started_with == RLIM_INFINITY) return;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rl.rlim_cur = started_with;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

}  // namespace bc::platform
