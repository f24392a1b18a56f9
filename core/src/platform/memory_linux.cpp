#include "bramblecot/platform/memory.hpp"

#include <malloc.h>
#include <unistd.h>

#include <exception>
#include <new>
#include <string_view>

#include "bramblecot/util/log.hpp"

namespace bc::platform {
namespace {

std::terminate_handler ended_before = nullptr;

[[noreturn]] void end_program() {
  if (const std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      try {
        log::error("bramblecot", "out of memory");
      } catch (...) {
        constexpr std::string_view line = "error: out of memory\n";
        [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      }
      ::_exit(1);
    } catch (...) {
    }
  }
  if (ended_before) ended_before();
  std::abort();
}

}  // namespace

void return_large_blocks_to_system() {
  // Setting the threshold at all turns off its (and the trim threshold's)
  // adjustment to the blocks freed; the value is glibc's own default.
  constexpr int kMmapThreshold = 128 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
}

void exit_when_out_of_memory() { ended_before = std::set_terminate(end_program); }

}  // namespace bc::platform
