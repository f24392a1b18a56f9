#include "bramblecot/platform/data_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "bramblecot/util/error.hpp"
#include "fixture.hpp"

namespace bc::platform {
namespace {

namespace fs = std::filesystem;

TEST(DataDir, RuleTable) {
  struct Case {
    std::optional<std::string> xdg, home;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"/x/data", "/home/u", "/x/data/bramblecot"},
      {std::nullopt, "/home/u", "/home/u/.local/share/bramblecot"},
      {"", "/home/u", "/home/u/.local/share/bramblecot"},
      {"relative", "/home/u", "/home/u/.local/share/bramblecot"},
      {std::nullopt, std::nullopt, "./bramblecot"},
      {std::nullopt, "", "./bramblecot"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_dir_from(c.xdg, c.home), c.expected);
}

using TempDir = testing::TempDirTest;

TEST_F(TempDir, CreatesMissingParentsAndOwnerOnlyDirectory) {
  const fs::path dir = root_ / "a" / "b" / "bramblecot";
  create_data_dir(dir);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  create_data_dir(dir);  // an existing directory is fine
}

TEST_F(TempDir, FileInTheWayFails) {
  const fs::path dir = root_ / "bramblecot";
  std::ofstream(dir) << "x";
  try {
    create_data_dir(dir);
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot create data dir " + dir.string());
    EXPECT_EQ(e.chain().size(), 2u);
  }
}

}  // namespace
}  // namespace bc::platform
