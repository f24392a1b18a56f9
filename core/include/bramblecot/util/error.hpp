#pragma once
// The one error type of the code base: a message plus the chain of causes
// beneath it. Each layer adds context naming what it worked on; shown or
// logged, an error is its whole chain, outermost first, joined by ": ".
#include <exception>
#include <string>
#include <vector>

namespace bc {

class Error : public std::exception {
 public:
  explicit Error(std::string message);

  // The outermost message alone.
  const std::string& message() const { return chain_.front(); }
  // Every message, outermost first.
  const std::vector<std::string>& chain() const { return chain_; }
  // The whole chain joined by ": ".
  const std::string& full() const { return full_; }
  const char* what() const noexcept override { return full_.c_str(); }

  // A new error whose outermost message is `context` and whose causes are
  // this error's chain.
  Error context(std::string context) const;

 private:
  void rebuild();
  std::vector<std::string> chain_;
  std::string full_;
};

// Wraps any exception under a context message; an Error keeps its chain,
// any other exception contributes its reason (below) as a single cause.
Error with_context(std::string context, const std::exception& cause);

// What an exception says to a user: an Error's whole chain, "out of memory"
// for a failed allocation (whose what() names a C++ type), any other's
// what().
std::string reason_of(const std::exception& e);

// An error of a system call: the system's reason as its message, and the
// errno value, so that a caller can tell one cause from another.
class OsError : public Error {
 public:
  explicit OsError(int code);
  int code() const { return code_; }

 private:
  int code_;
};

// The system's reason for an errno value: "{strerror} (os error {n})".
OsError os_error(int err);

}  // namespace bc
