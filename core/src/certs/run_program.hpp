#pragma once
// A minimal blocking child-process runner for `certutil`: argument list (no
// shell), standard input from /dev/null, every other descriptor closed, its
// own session (no controlling terminal), standard output and error collected.
#include <string>
#include <vector>

namespace bc::certs {

struct ProgramOutput {
  bool exited = false;  // ended by exit (not by a signal)
  int status = -1;      // the exit status when `exited`
  std::string out;
  std::string err;
  bool success() const { return exited && status == 0; }
};

// `program` is a path, or a name looked up in the absolute entries of PATH.
// Throws bc::Error with the system's reason when the program cannot be
// started. Blocks until the program exits.
ProgramOutput run_program(const std::string& program, const std::vector<std::string>& args);

}  // namespace bc::certs
