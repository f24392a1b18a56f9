#include "bramblecot/util/spawn.hpp"

#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <string>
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

// Logs `e` as "{subject} failed: {what}".
template <typename Subject>
void log_failure(std::exception_ptr e, Subject&& subject) noexcept {
  if (!e) return;
  guarded([&] {
    try {
      std::rethrow_exception(std::move(e));
    } catch (const std::exception& x) {
      log::error(kTarget, "{} failed: {}", subject(), x.what());
    } catch (...) {
      log::error(kTarget, "{} failed with an exception that is not a std::exception", subject());
    }
  });
}

}  // namespace

void log_escaped(const char* name, std::exception_ptr e) noexcept {
  log_failure(std::move(e), [name] { return fmt::format("task {}", name); });
}

void log_failed_handler(std::exception_ptr e) noexcept {
  log_failure(std::move(e), [] { return std::string("a handler of an event loop"); });
}

void run_until_stopped(boost::asio::io_context& loop) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (...) {
      log_failed_handler(std::current_exception());
    }
  }
}

}  // namespace bc
