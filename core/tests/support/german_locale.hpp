#pragma once
// A German locale for the tests that show that nothing on the wire or in a
// file follows the process's locale: built with localedef (Debian's
// `locales` and `libc-bin`) into a temporary folder that LOCPATH names,
// once per test program (it takes a few seconds), and set for the whole
// process (LC_ALL) while a GermanLocale lives.
#include <stdlib.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "temp_dir.hpp"

namespace bc::test {

class GermanLocale {
 public:
  static constexpr const char* kName = "de_DE.UTF-8";

  GermanLocale() {
    ::setenv("LOCPATH", folder().c_str(), 1);
    active_ = std::setlocale(LC_ALL, kName) != nullptr;
  }
  ~GermanLocale() {
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
  }
  GermanLocale(const GermanLocale&) = delete;
  GermanLocale& operator=(const GermanLocale&) = delete;

  // Set, and really German: the C library now writes a decimal comma.
  bool active() const {
    const std::lconv* conv = std::localeconv();
    return active_ && conv && std::string(conv->decimal_point) == ",";
  }
  static const std::filesystem::path& folder() {
    struct Built {
      TempDir dir{"bc-locale"};
      Built() {
        // localedef exits with 1 when it only warned; the files are what count.
        const std::string command =
            "localedef -i de_DE -f UTF-8 '" + (dir.path() / kName).string() + "' >/dev/null 2>&1";
        [[maybe_unused]] const int status = std::system(command.c_str());
      }
    };
    static const Built built;
    return built.dir.path();
  }

 private:
  bool active_ = false;
};

}  // namespace bc::test
