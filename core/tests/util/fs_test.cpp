#include "bramblecot/util/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <future>
#include <vector>

#include "bramblecot/util/error.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

class FsTest : public ::testing::Test {
 protected:
  static void put(const fs::path& p, const std::string& bytes) { bc::test::write_file(p, bytes); }
  bc::test::TempDir tmp_{"bc-util-fs"};
  fs::path root_ = tmp_.path();
};

template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const bc::Error& e) {
    return e.full();
  }
  return "<no error>";
}

TEST(OsError, NamesTheReasonAndNumber) {
  EXPECT_EQ(bc::os_error(ENOENT).full(), "No such file or directory (os error 2)");
  EXPECT_EQ(bc::os_error(EACCES).full(), "Permission denied (os error 13)");
}

TEST_F(FsTest, ReadsWholeFileLargerThanOneBuffer) {
  std::string text;
  for (int i = 0; text.size() < 200'000; ++i) text += "line " + std::to_string(i) + " \xc3\xa9\n";
  put(root_ / "big.txt", text);
  EXPECT_EQ(bc::read_text_file(root_ / "big.txt"), text);
  EXPECT_EQ(bc::read_text_file_if_exists(root_ / "big.txt"), text);
}

TEST_F(FsTest, ReadWithALimit) {
  struct Case {
    size_t size;
    size_t limit;
    std::string error;  // empty: read whole
  };
  const Case cases[] = {
      {0, 0, ""},
      {10, 10, ""},
      {11, 10, "too large: 11 bytes, more than the 10 bytes allowed"},
      {200'000, 1024 * 1024, ""},
      {1024 * 1024 + 1, 1024 * 1024, "too large: 1048577 bytes, more than the 1048576 bytes allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    put(root_ / "f", std::string(c.size, 'x'));
    if (c.error.empty()) {
      EXPECT_EQ(bc::read_text_file(root_ / "f", c.limit), std::string(c.size, 'x'));
    } else {
      EXPECT_EQ(error_of([&] { bc::read_text_file(root_ / "f", c.limit); }), c.error);
    }
  }
  // The size is looked at before anything is read: a sparse file of 8 GiB
  // is refused at once.
  {
    const int fd = ::open((root_ / "sparse").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{8} << 30), 0);
    ::close(fd);
  }
  EXPECT_EQ(error_of([&] { bc::read_text_file(root_ / "sparse", 1024 * 1024); }),
            "too large: 8589934592 bytes, more than the 1048576 bytes allowed");
  // A file whose size says nothing (the kernel's own files report 0) is
  // still read no further than one byte past the limit.
  EXPECT_EQ(error_of([&] { bc::read_text_file("/proc/self/maps", 16); }), "too large: more than the 16 bytes allowed");
}

TEST_F(FsTest, EmptyFileIsEmptyText) {
  put(root_ / "empty", "");
  EXPECT_EQ(bc::read_text_file(root_ / "empty"), "");
  EXPECT_EQ(bc::read_text_file_if_exists(root_ / "empty"), std::optional<std::string>(""));
}

TEST_F(FsTest, MissingFile) {
  EXPECT_EQ(error_of([&] { bc::read_text_file(root_ / "nope"); }), "No such file or directory (os error 2)");
  EXPECT_EQ(bc::read_text_file_if_exists(root_ / "nope"), std::nullopt);
}

TEST_F(FsTest, OtherFailuresThrowEvenWhenMissingIsAllowed) {
  // A directory opens but cannot be read; a missing parent is still "missing".
  EXPECT_EQ(error_of([&] { bc::read_text_file_if_exists(root_); }), "Is a directory (os error 21)");
  EXPECT_EQ(error_of([&] { bc::read_text_file(root_); }), "Is a directory (os error 21)");
  put(root_ / "file", "x");
  EXPECT_EQ(error_of([&] { bc::read_text_file_if_exists(root_ / "file" / "child"); }),
            "Not a directory (os error 20)");
}

// A FIFO or a device where a file belongs is refused at once, without
// waiting for a writer that may never come.
TEST_F(FsTest, WhatIsNotARegularFileIsRefusedWithoutBlocking) {
  const fs::path fifo = root_ / "pipe.yml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const fs::path& p : {fifo, fs::path("/dev/null")}) {
    auto read = std::async(std::launch::async, [p] { return error_of([&] { bc::read_text_file(p); }); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Release the blocked reader so the test can end, then fail.
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << "reading " << p << " blocked";
    }
    EXPECT_EQ(read.get(), "not a regular file") << p;
    EXPECT_EQ(error_of([&] { bc::read_text_file_if_exists(p); }), "not a regular file") << p;
  }
}

TEST_F(FsTest, BytesThatAreNotUtf8AreRefused) {
  put(root_ / "bin", std::string("ok\xff\xfe", 4));
  EXPECT_EQ(error_of([&] { bc::read_text_file(root_ / "bin"); }), "stream did not contain valid UTF-8");
  EXPECT_EQ(error_of([&] { bc::read_text_file_if_exists(root_ / "bin"); }), "stream did not contain valid UTF-8");
}

TEST_F(FsTest, WriteAllWritesEverythingAndKeepsTheDescriptorOpen) {
  const fs::path p = root_ / "out";
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string data(300'000, 'a');
  bc::write_all(fd, data);
  bc::write_all(fd, "tail");
  bc::write_all(fd, "");
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(bc::read_text_file(p), data + "tail");
}

TEST_F(FsTest, WriteAllReportsTheSystemError) {
  int fd = ::open((root_ / "ro").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(error_of([&] { bc::write_all(fd, "x"); }), "Bad file descriptor (os error 9)");
  EXPECT_EQ(::close(fd), 0);
}

// ---- Replacing a file whole --------------------------------------------------

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(FsTest, ReplacementHasTheExactModeAndLeavesOnlyTheTarget) {
  const mode_t old_umask = ::umask(0277);  // would narrow 0644 to 0400
  for (mode_t mode : {mode_t(0600), mode_t(0644), mode_t(0755)}) {
    const fs::path p = root_ / "file";
    bc::replace_file(p, "text " + std::to_string(mode), mode);
    EXPECT_EQ(bc::read_text_file(p), "text " + std::to_string(mode));
    EXPECT_EQ(mode_of(p), mode);
  }
  ::umask(old_umask);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"file"});
}

// Whatever stands at a name a temporary file once had (a link planted by
// someone else, a file or a folder left by a crash) is neither written
// through nor in the way.
TEST_F(FsTest, NothingAtAnOldTemporaryNameIsWrittenThroughOrInTheWay) {
  const fs::path outside = root_ / "outside";
  put(outside, "not yours");
  for (const char* name : {"config.json.tmp", ".config.json.tmp", "config.json.new"}) {
    fs::create_symlink(outside, root_ / name);
  }
  put(root_ / ".config.json.a1B2c3.tmp", "left by a crash");
  const fs::path target = root_ / "config.json";
  bc::replace_file(target, "{}", 0600);
  bc::replace_file(target, "{\"a\":1}", 0600);
  EXPECT_EQ(bc::read_text_file(target), "{\"a\":1}");
  EXPECT_EQ(bc::read_text_file(outside), "not yours");
  // A link at the target itself is replaced, not followed.
  fs::remove(target);
  fs::create_symlink(outside, target);
  bc::replace_file(target, "new", 0600);
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(bc::read_text_file(outside), "not yours");
}

TEST_F(FsTest, FailedReplacementLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    std::string error;
  };
  const std::vector<Case> cases = {
      // The rename over a folder fails: the system's error alone.
      {"folder at the target", [](const fs::path& p) { fs::create_directories(p / "inside"); },
       "Is a directory (os error 21)"},
      // The temporary file cannot be made in a folder that does not exist.
      {"missing folder", [](const fs::path&) {}, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    const fs::path folder = root_ / c.name;
    fs::create_directory(folder);
    const fs::path target = std::string(c.name) == "missing folder" ? folder / "gone" / "f" : folder / "f";
    c.spoil(target);
    EXPECT_EQ(error_of([&] { bc::replace_file(target, "x", 0600); }), c.error) << c.name;
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(folder)) entries += e.path().filename() != "f";
    EXPECT_EQ(entries, 0u) << c.name;
  }
  // A name too long for a temporary name beside it fails before anything is
  // written.
  const fs::path long_name = root_ / std::string(250, 'n');
  EXPECT_EQ(error_of([&] { bc::replace_file(long_name, "x", 0600); }), "File name too long (os error 36)");
}

// The temporary names a replacement makes, and only those, are taken for
// leftovers of one: a user's own backup or a temporary file of another
// program beside the target is never one.
TEST(ReplacementTarget, OnlyTheWritersOwnNames) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> target;
  };
  const Case cases[] = {
      {".config.json.a1B2c3.tmp", "config.json"},
      {".config.json.XXXXXX.tmp", "config.json"},
      {".bramblecot-ca.key.000000.tmp", "bramblecot-ca.key"},
      {".0f3e9a.zzzzzz.tmp", "0f3e9a"},
      {".a.b.c.Zz09aA.tmp", "a.b.c"},
      {".x.abcdef.tmp", "x"},
      {"config.json", std::nullopt},
      {".config.json", std::nullopt},
      {".config.json.bak", std::nullopt},
      {".config.json.tmp", std::nullopt},
      {"config.json.tmp", std::nullopt},
      {"config.json.a1B2c3.tmp", std::nullopt},       // not hidden
      {".config.json.a1B2c.tmp", std::nullopt},       // five characters
      {".config.json.a1B2c3d.tmp", std::nullopt},     // seven
      {".config.json.a.a1B2c3.tmp", "config.json.a"},
      {".config.json.a1-2c3.tmp", std::nullopt},      // not a letter or a digit
      {".config.json.a1B2c3.tmp~", std::nullopt},
      {".config.json.a1B2c3.TMP", std::nullopt},
      {".config.json.a1B2c3.tmp.bak", std::nullopt},
      {".config.jsona1B2c3.tmp", std::nullopt},  // no dot before the six
      {"..a1B2c3.tmp", std::nullopt},            // no target
      {".a1B2c3.tmp", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bc::replacement_target(c.name), c.target) << c.name;
}

TEST_F(FsTest, LeftoversOfReplacementsAreRemovedAndNothingElse) {
  const fs::path outside = root_ / "outside";
  const fs::path dir = root_ / "dir";
  fs::create_directory(dir);
  put(outside, "not yours");
  const std::vector<std::string> removed = {".config.json.a1B2c3.tmp", ".config.json.Q9q9Q9.tmp",
                                            ".account.json.000000.tmp"};
  const std::vector<std::string> kept_files = {
      "config.json", ".config.json.bak", ".config.json.tmp", "config.json.a1B2c3.tmp",
      // Temporary names of a file that is not ours to replace here.
      ".notes.json.a1B2c3.tmp", ".config.json.a1B2c3d.tmp"};
  for (const auto& n : removed) put(dir / n, "{\"torn");
  for (const auto& n : kept_files) put(dir / n, "kept");
  // Only regular files go: a link at such a name, and the file it leads
  // to, stay, as does a folder.
  fs::create_symlink(outside, dir / ".config.json.Link00.tmp");
  fs::create_directory(dir / ".config.json.Dir000.tmp");
  auto ours = [](std::string_view target) { return target == "config.json" || target == "account.json"; };
  EXPECT_EQ(bc::remove_replacement_leftovers(dir, ours), removed.size());
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = kept_files;
  expected.push_back(".config.json.Link00.tmp");
  expected.push_back(".config.json.Dir000.tmp");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(bc::read_text_file(outside), "not yours");
  EXPECT_EQ(bc::remove_replacement_leftovers(dir, ours), 0u);
  EXPECT_EQ(bc::remove_replacement_leftovers(root_ / "missing", ours), 0u);
}

TEST_F(FsTest, PrivateFolderCheck) {
  struct Case {
    const char* name;
    mode_t mode;
    bool link;                // checked through a link to the folder
    std::string why;          // empty: accepted
  };
  const std::vector<Case> cases = {
      {"private", 0700, false, ""},
      {"readable", 0755, false, ""},
      {"private via link", 0700, true, ""},
      {"open to all", 0777, false, "other users can write to it (mode 0777); make it yours alone with `chmod 700 "},
      {"open to the group", 0770, false, "other users can write to it (mode 0770)"},
      {"open via link", 01777, true, "other users can write to it (mode 1777)"},
  };
  for (const auto& c : cases) {
    const fs::path real = root_ / c.name;
    fs::create_directory(real);
    ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
    fs::path checked = real;
    if (c.link) {
      checked = root_ / (std::string(c.name) + " link");
      fs::create_directory_symlink(real, checked);
    }
    const std::string error = error_of([&] { bc::check_private_dir(checked, "data folder"); });
    if (c.why.empty()) {
      EXPECT_EQ(error, "<no error>") << c.name;
      continue;
    }
    std::string head = "unsafe data folder " + checked.string();
    if (c.link) head += " (a link to " + real.string() + ")";
    EXPECT_EQ(error.rfind(head + ": " + c.why, 0), 0u) << c.name << ": " << error;
    EXPECT_NE(error.find(real.string()), std::string::npos) << error;
  }
  put(root_ / "plain", "x");
  EXPECT_EQ(error_of([&] { bc::check_private_dir(root_ / "plain", "data folder"); }),
            "unsafe data folder " + (root_ / "plain").string() + ": not a directory");
  if (::getuid() == 0) {
    const fs::path foreign = root_ / "foreign";
    fs::create_directory(foreign);
    ASSERT_EQ(::chmod(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(error_of([&] { bc::check_private_dir(foreign, "data folder"); }),
              "unsafe data folder " + foreign.string() + ": it belongs to user 65534, not to user 0; use a folder of "
              "your own, or take this one over with `chown 0 " + foreign.string() + "` and `chmod 700 " +
              foreign.string() + "`");
  }
}

}  // namespace
