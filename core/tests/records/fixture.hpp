#pragma once
// Shared helpers for the record tests: catching a reader's error, and a
// temporary data directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "bramblecot/util/json.hpp"

namespace bc::test {

// The JSON error `f` throws, or nullopt when it succeeds.
template <class F>
std::optional<json::JsonError> json_error(F&& f) {
  try {
    f();
  } catch (const json::JsonError& e) {
    return e;
  }
  return std::nullopt;
}

// The reason of the JSON error `f` throws; "<no error>" when it succeeds.
template <class F>
std::string reason_of(F&& f) {
  auto e = json_error(std::forward<F>(f));
  return e ? e->reason() : "<no error>";
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "bc-records-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace bc::test
