#pragma once
// Shared helpers for the platform tests: a temporary directory per test and
// whole-file reads and writes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace bc::platform::testing {

namespace fs = std::filesystem;

class TempDirTest : public ::testing::Test {
 protected:
  bc::test::TempDir tmp_{"bc-platform"};
  fs::path root_ = tmp_.path();
};

using bc::test::read_file;

inline void write_file(const fs::path& p, const std::string& text, mode_t mode = 0644) {
  bc::test::write_file(p, text);
  ::chmod(p.c_str(), mode);
}

}  // namespace bc::platform::testing
