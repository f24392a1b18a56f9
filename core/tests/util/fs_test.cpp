#include "bramblecot/util/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>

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

}  // namespace
