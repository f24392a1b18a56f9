#include "bramblecot/util/spawn.hpp"

#include <unistd.h>

#include <string_view>
#include <system_error>

#include "bramblecot/util/log.hpp"

namespace bc {
namespace {

constexpr std::string_view kTarget = "bramblecot_core::task";

// Telling of a failure must not fail in turn and end the program (with no
// memory left to format the line, say): a fixed text goes straight to
// standard error instead.
template <typename Log>
void guarded(Log&& log) noexcept {
  try {
    log();
  } catch (...) {
    constexpr std::string_view line = "error: a failure could not be logged\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  }
}

}  // namespace

void log_escaped(const char* name, std::exception_ptr e) noexcept {
  if (!e) return;
  guarded([&] {
    try {
      std::rethrow_exception(std::move(e));
    } catch (const std::exception& x) {
      log::error(kTarget, "task {} failed: {}", name, x.what());
    } catch (...) {
      log::error(kTarget, "task {} failed with an exception that is not a std::exception", name);
    }
  });
}

void log_failed_handler(std::exception_ptr e) noexcept {
  if (!e) return;
  guarded([&] {
    try {
      std::rethrow_exception(std::move(e));
    } catch (const std::exception& x) {
      log::error(kTarget, "a handler of an event loop failed: {}", x.what());
    } catch (...) {
      log::error(kTarget, "a handler of an event loop failed with an exception that is not a std::exception");
    }
  });
}

}  // namespace bc
