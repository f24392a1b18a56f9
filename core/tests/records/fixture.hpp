#pragma once
// Shared helpers for the record tests: catching a reader's error, file
// modes, and (from support/temp_dir.hpp) a temporary data directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>

#include "bramblecot/util/json.hpp"
#include "support/temp_dir.hpp"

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

inline mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace bc::test
