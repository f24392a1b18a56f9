/*
 * Builds errors as a chain of messages, outermost context first, and rebuilds the joined text
 * whenever the chain changes.
 */
#include "bramblecot/util/error.hpp"

#include <cstring>
#include <new>

namespace bc {

Error::Error(std::string message) {
  chain_.push_back(std::move(message));
  rebuild();
}

// Leaves this error unchanged: "open config" added to "denied" gives a new one reading "open
// config: denied". The result is a plain Error, so an OsError's separate code is not carried over.
Error Error::context(std::string context) const {
  Error e(std::move(context));
  e.chain_.insert(e.chain_.end(), chain_.begin(), chain_.end());
  e.rebuild();
  return e;
}

void Error::rebuild() {
  full_.clear();
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) full_ += ": ";
    full_ += chain_[i];
  }
}

Error with_context(std::string context, const std::exception& cause) {
  // An Error keeps its links separate; another exception's reason becomes a single link.
  if (auto* e = dynamic_cast<const Error*>(&cause)) return e->context(std::move(context));
  return Error(reason_of(cause)).context(std::move(context));
}

std::string reason_of(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return err->full();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "out of memory";
  return e.what();
}

OsError::OsError(int code)
    : Error(std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"), code_(code) {}

OsError os_error(int err) { return OsError(err); }

}  // namespace bc
