#include "bramblecot/platform/memory.hpp"

#include <malloc.h>

namespace bc::platform {

void return_large_blocks_to_system() {
  // Setting the threshold at all turns off its (and the trim threshold's)
  // adjustment to the blocks freed; the value is glibc's own default.
  constexpr int kMmapThreshold = 128 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

}  // namespace bc::platform
