#include "bramblecot/util/spawn.hpp"

#include <system_error>

#include "bramblecot/util/log.hpp"

namespace bc {

void log_escaped(const char* name, std::exception_ptr e) noexcept {
  if (!e) return;
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    log::error("bramblecot_core::task", "task {} failed: {}", name, x.what());
  } catch (...) {
    log::error("bramblecot_core::task", "task {} failed with an exception that is not a std::exception", name);
  }
}

}  // namespace bc
