#include "bramblecot/platform/hosts_file.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/file.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "bramblecot/platform/file_size_signal.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/utf8.hpp"
#include "fixture.hpp"

namespace bc::platform {
namespace {

using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

const std::string kBegin = "# >>> bramblecot (managed, do not edit) >>>\n";
const std::string kEnd = "# <<< bramblecot <<<\n";

std::string block(std::initializer_list<const char*> hosts) {
  std::string b = kBegin;
  for (const char* h : hosts) b += std::string("127.0.0.1 ") + h + "\n::1 " + h + "\n";
  return b + kEnd;
}

// The writers' lock file beside a file named "hosts".
const std::string kLock = ".hosts.bramblecot-lock";

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(HostsFile, NormalizeLineEndings) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"\n", "\n"},
      {"a", "a\n"},
      {"a\r\nb\r\n", "a\nb\n"},
      {"a\r\n\r\nb", "a\n\nb\n"},
      // Only a carriage return right before a line feed is part of the ending.
      {"a\rb\n", "a\rb\n"},
      {"a\r", "a\r\n"},
      {"a\r\r\n", "a\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_line_endings(c.in), c.want) << c.in;
}

TEST(HostsFile, EntryValidity) {
  struct Case {
    std::string host;
    bool allowed;
  };
  const Case cases[] = {
      {"shop.test", true},
      {"api.shop.local", true},
      {"a-b.test", true},
      {"", false},
      {"a b", false},
      {"a\tb", false},
      {"evil.test\n127.0.0.1 bank.example", false},
      {"evil.test\r", false},
      {"nul\x01", false},
      {"del\x7F", false},
      {"nbsp\xC2\xA0x", false},
      {"c1\xC2\x85x", false},
      {"ideographic\xE3\x80\x80space", false},
      {"bad\xFFutf8", false},
      // Only names DNS allows: labels of at most 63 bytes, 253 in all.
      {std::string(63, 'a') + ".test", true},
      {std::string(64, 'a') + ".test", false},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd'), true},
      {std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(62, 'd'), false},
      // Only names a domain may have, as the configuration stores them.
      {"a_b.test", false},
      {"-a.test", false},
      {"a-.test", false},
      {"a..test", false},
      {"b\xC3\xBC" "cher.test", false},
      {"localhost", false},
      {"shop.localhost", false},
      {"#x", false},
      {"x.test#y", false},
      {".", false},
      {"single", false},  // stored as single.local
      {"Shop.test", false},
      {"shop.test.", false},
      {"*.shop.test", false},
      {"http://shop.test", false},
      {" shop.test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hosts_entry_allowed(c.host), c.allowed) << c.host;
}

TEST(HostsFile, Render) {
  struct Case {
    const char* what;
    std::string current;
    std::vector<std::string> hosts;
    std::string want;
  };
  const std::string user = "127.0.0.1 localhost\n::1 localhost\n";
  const Case cases[] = {
      {"nothing to do", "", {}, ""},
      {"empty file: appended after a line feed", "", {"a.test"}, "\n" + block({"a.test"})},
      {"appended after the user's lines", user, {"a.test"}, user + block({"a.test"})},
      {"a last line without line feed gets one", "127.0.0.1 localhost", {"a.test"},
       "127.0.0.1 localhost\n" + block({"a.test"})},
      {"order kept, same host twice gives two pairs", user, {"b.test", "a.test", "b.test"},
       user + block({"b.test", "a.test", "b.test"})},
      {"old block replaced where it stands, line endings become line feeds",
       "10.0.0.1 nas\r\n" + kBegin + "127.0.0.1 old.test\r\n::1 old.test\r\n" + kEnd + "10.0.0.2 printer\r\n",
       {"new.test"}, "10.0.0.1 nas\n" + block({"new.test"}) + "10.0.0.2 printer\n"},
      {"markers recognised with white space around them",
       "x\n  " + kBegin.substr(0, kBegin.size() - 1) + " \t\n127.0.0.1 old\n\t" + kEnd.substr(0, kEnd.size() - 1) +
           "  \ny\n",
       {"n.test"}, "x\n" + block({"n.test"}) + "y\n"},
      {"no domains: the block goes, markers and all", user + block({"a.test"}) + "# mine\n", {},
       user + "# mine\n"},
      {"every block is replaced", "a\n" + block({"x"}) + "b\n" + block({"y"}), {"z.test"},
       "a\n" + block({"z.test"}) + "b\n" + block({"z.test"})},
      {"a begin marker without end keeps the user's lines after its entries",
       user + kBegin + "127.0.0.1 old.test\n::1 old.test\n192.168.1.5 mine\n# note\n", {"new.test"},
       user + block({"new.test"}) + "192.168.1.5 mine\n# note\n"},
      {"hosts that could break the file are left out", user,
       {"ok.test", "evil.test\n127.0.0.1 bank.example", "two words", ""}, user + block({"ok.test"})},
      {"only bad hosts: no block at all", user, {"bad host"}, user},
      // What an interrupted in-place write left goes; the user's own lines,
      // blank, spaces alone or like ours but not ours, stay.
      {"filler lines go, the user's blank lines stay",
       user + "\n   \n" + std::string(kHostsFiller) + "        \n" + block({"a.test"}) + std::string(kHostsFiller) +
           "\n" + "\t\n",
       {"a.test"}, user + "\n   \n" + block({"a.test"}) + "\t\n"},
      {"a filler line without a block, and no hosts", user + std::string(kHostsFiller) + "   \n", {}, user},
      {"lines that are not quite a filler are the user's",
       " " + std::string(kHostsFiller) + "\n" + std::string(kHostsFiller) + " mine\n" +
           std::string(kHostsFiller.substr(0, 20)) + "\n",
       {}, " " + std::string(kHostsFiller) + "\n" + std::string(kHostsFiller) + " mine\n" +
               std::string(kHostsFiller.substr(0, 20)) + "\n"},
  };
  for (const auto& c : cases) {
    std::string got = render_hosts_file(c.current, c.hosts);
    EXPECT_EQ(got, c.want) << c.what;
    // Rendering is stable: the result is in step with the same hosts.
    EXPECT_EQ(render_hosts_file(got, c.hosts), normalize_line_endings(got)) << c.what;
  }
}

TEST(HostsFile, PathFromEnvironment) {
  struct Case {
    const char* value;  // null: unset
    std::string want;   // the path, or the error
  };
  const Case cases[] = {
      {nullptr, "/etc/hosts"},
      {"/tmp/x/hosts", "/tmp/x/hosts"},
      // A value that names no file for certain never falls back to the
      // machine's own file.
      {"relative/hosts", "BRAMBLECOT_HOSTS_FILE must be an absolute path, not `relative/hosts`"},
      {"etc/hosts", "BRAMBLECOT_HOSTS_FILE must be an absolute path, not `etc/hosts`"},
      {"", "BRAMBLECOT_HOSTS_FILE must be an absolute path, not \\`\\`"},
      {"./hosts\n", "BRAMBLECOT_HOSTS_FILE must be an absolute path, not `./hosts\\n`"},
      {"/tmp/caf\xE9", "BRAMBLECOT_HOSTS_FILE must be an absolute path in UTF-8, not `/tmp/caf\\x{e9}`"},
  };
  for (const auto& c : cases) {
    if (c.value)
      ::setenv("BRAMBLECOT_HOSTS_FILE", c.value, 1);
    else
      ::unsetenv("BRAMBLECOT_HOSTS_FILE");
    std::string got;
    try {
      got = hosts_file_path().string();
    } catch (const Error& e) {
      got = e.full();
    }
    EXPECT_EQ(got, c.want) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("BRAMBLECOT_HOSTS_FILE");
}

class HostsSync : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    hosts_ = root_ / "hosts";
    data_ = root_ / "data";
    fs::create_directory(data_);
    options_.hosts_path = hosts_;
    options_.data_dir = data_;
    // Any elevation in these tests must come from a fake we install, and
    // runs the test build of the copy program, which takes any path.
    options_.elevation_program = (root_ / "no-elevation-expected").string();
    options_.copy_program = BC_HOSTS_COPY_TEST_PROGRAM;
  }

  // A stand-in for pkexec: records its arguments, then runs them, as the
  // real one does once the user has agreed.
  std::string fake_elevation(const std::string& body) {
    fs::path p = root_ / "fake-pkexec";
    write_file(p, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (root_ / "args").string() + "\"\n" + body, 0755);
    return p.string();
  }

  std::string sync(const std::vector<std::string>& hosts) { return sync_hosts_blocking(hosts, options_); }

  std::string sync_error(const std::vector<std::string>& hosts) {
    try {
      sync(hosts);
    } catch (const Error& e) {
      return e.full();
    }
    return "(no error)";
  }

  fs::path hosts_, data_;
  HostsSyncOptions options_;
};

const std::string kUser = "127.0.0.1 localhost\n# my own line\n";

// What the elevation program is asked to run, one argument a line: the copy
// program, the file and the number of names it gets.
std::string copy_args(const fs::path& hosts, size_t names) {
  return std::string(BC_HOSTS_COPY_TEST_PROGRAM) + "\n" + hosts.string() + "\n" + std::to_string(names) + "\n";
}

TEST_F(HostsSync, WritesDirectlyByRenamingATemporaryFile) {
  write_file(hosts_, kUser, 0640);
  struct stat before {};
  ::stat(hosts_.c_str(), &before);
  EXPECT_FALSE(hosts_in_sync(hosts_, {"a.test", "a.test"}));
  // Two domains that share a host are two entries.
  EXPECT_EQ(sync({"a.test", "a.test"}), hosts_.string() + " updated (2 entries)");
  EXPECT_EQ(read_file(hosts_), kUser + block({"a.test", "a.test"}));
  EXPECT_TRUE(hosts_in_sync(hosts_, {"a.test", "a.test"}));
  struct stat after {};
  ::stat(hosts_.c_str(), &after);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_NE(after.st_ino, before.st_ino);  // replaced whole, never half-written
  // No temporary file left behind; the writers' lock file stays.
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{kLock, "data", "hosts"}));
  EXPECT_FALSE(fs::exists(data_ / "hosts.new"));
}

TEST_F(HostsSync, CarriageReturnsAloneDoNotCauseAWrite) {
  std::string crlf = "127.0.0.1 localhost\r\n# >>> bramblecot (managed, do not edit) >>>\r\n"
                     "127.0.0.1 a.test\r\n::1 a.test\r\n# <<< bramblecot <<<\r\n";
  write_file(hosts_, crlf);
  EXPECT_TRUE(hosts_in_sync(hosts_, {"a.test"}));
  EXPECT_EQ(sync({"a.test"}), hosts_.string() + " already up to date");
  EXPECT_EQ(read_file(hosts_), crlf);
  // Once rewritten, every line ends with a line feed alone.
  EXPECT_EQ(sync({"b.test"}), hosts_.string() + " updated (1 entries)");
  EXPECT_EQ(read_file(hosts_), "127.0.0.1 localhost\n" + block({"b.test"}));
}

TEST_F(HostsSync, RemovingTheLastDomainRemovesTheBlock) {
  write_file(hosts_, kUser + block({"a.test"}));
  EXPECT_EQ(sync({}), hosts_.string() + " updated (0 entries)");
  EXPECT_EQ(read_file(hosts_), kUser);
  EXPECT_EQ(sync({}), hosts_.string() + " already up to date");
  EXPECT_TRUE(hosts_in_sync(hosts_, {}));
}

TEST_F(HostsSync, UnreadableFileIsAnErrorAndNotInStep) {
  EXPECT_EQ(sync_error({"a.test"}), "cannot read " + hosts_.string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(hosts_in_sync(hosts_, {}));
  write_file(hosts_, "caf\xE9\n");
  EXPECT_EQ(sync_error({"a.test"}), "cannot read " + hosts_.string() + ": stream did not contain valid UTF-8");
  EXPECT_FALSE(hosts_in_sync(hosts_, {}));
  EXPECT_EQ(read_file(hosts_), "caf\xE9\n");
}

TEST_F(HostsSync, BindMountedFileIsWrittenInPlace) {
  // Containers bind-mount their hosts file, and a rename over a mount point
  // is refused: the text then goes into the file where it is.
  fs::path source = root_ / "hosts.source";
  write_file(hosts_, "");
  write_file(source, kUser);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(source.c_str(), hosts_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      std::perror("mount namespace");
      ::_exit(2);
    }
    std::string report = sync_hosts_blocking({"a.test"}, options_);
    bool ok = report == hosts_.string() + " updated (1 entries)" && read_file(hosts_) == kUser + block({"a.test"});
    if (!ok) std::fprintf(stderr, "report: %s\ncontent: %s\n", report.c_str(), read_file(hosts_).c_str());
    ::_exit(ok ? 0 : 1);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(read_file(source), kUser + block({"a.test"}));
  EXPECT_EQ(read_file(hosts_), "");  // the mount is gone with the namespace
}

// Where the hosts file is a link (as some systems keep it, pointing into a
// folder of its own), the names go into the file it leads to, replaced
// whole in that file's folder, and the link stays as it was.
struct LinkedHosts {
  const char* name;
  // Links made in order, each (path, what it holds), relative to the root;
  // the last one made is the hosts file.
  std::vector<std::pair<std::string, std::string>> links;
};

const LinkedHosts kLinkedHosts[] = {
    {"absolute link", {{"hosts", "@/real/hosts"}}},
    {"relative link", {{"hosts", "real/hosts"}}},
    {"chain of links", {{"middle", "real/hosts"}, {"hosts", "@/middle"}}},
    {"relative link through a linked folder", {{"via", "real"}, {"hosts", "via/hosts"}}},
};

// Makes the links of `c` under `root` around the file `root/real/hosts`
// ("@" stands for the root itself in an absolute link).
void make_links(const fs::path& root, const LinkedHosts& c) {
  fs::create_directory(root / "real");
  for (const auto& [at, to] : c.links) {
    const std::string target = to.starts_with("@") ? root.string() + to.substr(1) : to;
    fs::create_symlink(target, root / at);
  }
}

TEST_F(HostsSync, ALinkedFileIsWrittenWhereTheLinkLeads) {
  for (const auto& c : kLinkedHosts) {
    SCOPED_TRACE(c.name);
    const fs::path root = root_ / "linked";
    fs::create_directory(root);
    make_links(root, c);
    const fs::path target = root / "real" / "hosts";
    write_file(target, kUser, 0640);
    options_.hosts_path = root / "hosts";
    const std::string link_text = fs::read_symlink(root / "hosts").string();

    EXPECT_EQ(sync({"a.test"}), (root / "hosts").string() + " updated (1 entries)");
    EXPECT_TRUE(fs::is_symlink(root / "hosts"));
    EXPECT_EQ(fs::read_symlink(root / "hosts").string(), link_text);
    EXPECT_EQ(read_file(target), kUser + block({"a.test"}));
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(hosts_in_sync(root / "hosts", {"a.test"}));
    // The temporary file was made beside the target and is gone; the lock
    // file is there too.
    EXPECT_EQ(names_in(root / "real"), (std::vector<std::string>{kLock, "hosts"}));
    fs::remove_all(root);
  }
}

// What a sync does for a user who is not root, by who owns the hosts file
// and its folder: the file decides. Each case runs in a child process as
// the user nobody, on a file and folder of its own.
struct OwnedHosts {
  const char* name;
  uid_t folder_owner;
  mode_t folder_mode;
  uid_t file_owner;
  mode_t file_mode;
  enum { Replaced, InPlace, Elevated } want;
};

constexpr uid_t kNobody = 65534;

// Becomes the user nobody, with no groups: the whole process, which must be
// a forked child's.
bool become_nobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
         ::setresuid(kNobody, kNobody, kNobody) == 0;
}

const OwnedHosts kOwnedHosts[] = {
    // The user may change the folder, not the file: a copy renamed over it
    // would make root's file theirs.
    {"root's file in the user's folder", kNobody, 0755, 0, 0644, OwnedHosts::Elevated},
    {"root's file in a folder anyone may write", 0, 0777, 0, 0644, OwnedHosts::Elevated},
    // A file anyone may write stays root's: its copy could not be.
    {"root's file that anyone may write, in the user's folder", kNobody, 0755, 0, 0666, OwnedHosts::InPlace},
    // The folder takes no new file, the file may be written.
    {"root's file that anyone may write, in root's folder", 0, 0755, 0, 0666, OwnedHosts::InPlace},
    {"the user's file in root's folder", 0, 0755, kNobody, 0640, OwnedHosts::InPlace},
    {"the user's file in the user's folder", kNobody, 0755, kNobody, 0640, OwnedHosts::Replaced},
};

// What a forked child said, and how it ended.
struct ChildRun {
  std::string said;
  int status = 0;  // as waitpid gives it
};

// Runs fn in a forked child process, which writes what fn answers to a pipe
// and exits 0: for what must not happen in this process (another user, a
// mount namespace, a limit on file sizes, a kill).
template <typename F>
ChildRun in_child(F fn) {
  int out[2];
  if (::pipe(out) != 0) return {"error: pipe"};
  const pid_t pid = ::fork();
  if (pid < 0) return {"error: fork"};
  if (pid == 0) {
    ::close(out[0]);
    std::string said;
    try {
      said = fn();
    } catch (const std::exception& e) {
      said = std::string("error: ") + e.what();
    }
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  ChildRun run;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    run.said.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

// Runs the sync as the user nobody in a child process; answers its report,
// or "error: " and the error.
std::string sync_as_nobody(const std::vector<std::string>& hosts, const HostsSyncOptions& options) {
  return in_child([&]() -> std::string {
           if (!become_nobody()) return "error: cannot become nobody";
           return sync_hosts_blocking(hosts, options);
         })
      .said;
}

TEST_F(HostsSync, TheFileDecidesForAUserWhoIsNotRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  ::chmod(root_.c_str(), 0755);  // the user nobody passes through
  // A stand-in for pkexec that cannot raise anyone: it records what it was
  // asked to copy and where, and copies nothing.
  const fs::path fake = root_ / "record-pkexec";
  write_file(fake, "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$(dirname \"$0\")/rec/args\"\ncat > \"$(dirname \"$0\")/rec/stdin\"\n",
             0755);
  const fs::path rec = root_ / "rec";
  fs::create_directory(rec);
  ASSERT_EQ(::chown(rec.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown(data_.c_str(), kNobody, kNobody), 0);
  options_.elevation_program = fake.string();
  const std::string want = kUser + block({"a.test"});

  int n = 0;
  for (const auto& c : kOwnedHosts) {
    SCOPED_TRACE(c.name);
    const fs::path folder = root_ / ("etc" + std::to_string(n++));
    fs::create_directory(folder);
    const fs::path hosts = folder / "hosts";
    write_file(hosts, kUser, c.file_mode);
    ASSERT_EQ(::chown(hosts.c_str(), c.file_owner, c.file_owner), 0);
    ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    fs::remove(rec / "args");
    fs::remove(rec / "stdin");
    struct stat before {};
    ASSERT_EQ(::stat(hosts.c_str(), &before), 0);

    options_.hosts_path = hosts;
    EXPECT_EQ(sync_as_nobody({"a.test"}, options_), hosts.string() + " updated (1 entries)");

    struct stat after {};
    ASSERT_EQ(::stat(hosts.c_str(), &after), 0);
    // Whoever wrote it, the file keeps its owner, group and mode.
    EXPECT_EQ(after.st_uid, c.file_owner);
    EXPECT_EQ(after.st_gid, c.file_owner);
    EXPECT_EQ(after.st_mode & 07777, c.file_mode);
    EXPECT_EQ(after.st_ino != before.st_ino, c.want == OwnedHosts::Replaced);
    // No copy left behind. Only a writer that may add a file to the folder
    // makes the lock file: it has the file's owner and group and only its
    // write bits.
    if (c.want == OwnedHosts::Replaced) {
      EXPECT_EQ(names_in(folder), (std::vector<std::string>{kLock, "hosts"}));
      struct stat lock {};
      ASSERT_EQ(::stat((folder / kLock).c_str(), &lock), 0);
      EXPECT_EQ(lock.st_uid, c.file_owner);
      EXPECT_EQ(lock.st_gid, c.file_owner);
      EXPECT_EQ(lock.st_mode & 07777, c.file_mode & 0222);
    } else {
      EXPECT_EQ(names_in(folder), std::vector<std::string>{"hosts"});
    }
    if (c.want == OwnedHosts::Elevated) {
      EXPECT_EQ(read_file(rec / "args"), copy_args(hosts, 1));
      EXPECT_EQ(read_file(rec / "stdin"), "a.test\n");
      EXPECT_EQ(read_file(hosts), kUser);  // the stand-in copies nothing
    } else {
      EXPECT_FALSE(fs::exists(rec / "args"));
      EXPECT_EQ(read_file(hosts), want);
    }
  }
}

// Runs fn on a thread without the power to override file permissions, as an
// ordinary user would be; programs it starts get that power back on exec,
// like a program pkexec starts.
template <typename F>
void as_unprivileged(F fn) {
  std::thread t([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    data[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    fn();
  });
  t.join();
}

// Takes the power to override file permissions from this process (a forked
// child, so its only thread) and from the programs it starts: a folder
// closed to writing is then closed to it, as to an ordinary user. Without
// the power to drop it from what programs start with, there is none to
// drop.
void drop_dac_override() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) == 0) {
    data[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
    ::syscall(SYS_capset, &header, data);
  }
  ::prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0);
}

// Files this process writes may grow to `bytes` and no further: a write past
// it fails (EFBIG) rather than ending the process, which ignores SIGXFSZ as
// both programs do from their start.
void limit_file_size(size_t bytes) {
  ignore_file_size_signal();
  const rlimit limit{bytes, bytes};
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

// Lines of the user's, `n` of them, a little over 20 bytes each.
std::string user_lines(int n, const std::string& name) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + " " + name + std::to_string(i) + ".lan\n";
  return out;
}

// A hosts file of some pages with a small block in the middle, and names
// enough to make it a page longer.
const std::string kPagesOld = user_lines(160, "before") + block({"a.test", "b.test", "c.test"}) + user_lines(40, "after");

std::vector<std::string> many_names() {
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back("name" + std::to_string(i) + ".test");
  return names;
}

// A write of the hosts file that fails: whoever writes it, however it is
// written and whatever fails, the sync stops with the system's reason, the
// file stays as it was (bytes, inode, owner, mode), nothing is left beside
// it, and no password is asked for: the administrator could not do better.
struct FailedWrite {
  const char* name;
  enum { Sync, CopyProgram } writer;
  // Replaced: the folder takes the copy; InPlace: the folder is closed to
  // the writer, so it writes in place; ReadOnly: a read-only file system.
  enum { Replaced, InPlace, ReadOnly } place;
  // FileSizeLimit: files may not grow past a few bytes more than the old
  // text; FullFileSystem: a small file system with no free block left.
  enum { None, FileSizeLimit, FullFileSystem } fault;
  const char* cause;
};

constexpr const char* kTooLarge = "File too large (os error 27)";
constexpr const char* kNoSpace = "No space left on device (os error 28)";
constexpr const char* kReadOnly = "Read-only file system (os error 30)";

const FailedWrite kFailedWrites[] = {
    {"the copy cannot be written whole", FailedWrite::Sync, FailedWrite::Replaced, FailedWrite::FileSizeLimit,
     kTooLarge},
    {"the copy meets a full file system", FailedWrite::Sync, FailedWrite::Replaced, FailedWrite::FullFileSystem,
     kNoSpace},
    {"in place, the write stops half-way", FailedWrite::Sync, FailedWrite::InPlace, FailedWrite::FileSizeLimit,
     kTooLarge},
    {"in place, the file system fills up half-way", FailedWrite::Sync, FailedWrite::InPlace,
     FailedWrite::FullFileSystem, kNoSpace},
    {"a read-only file system", FailedWrite::Sync, FailedWrite::ReadOnly, FailedWrite::None, kReadOnly},
    // The elevated copy program, run as the elevation program would run it.
    {"copy program: the copy cannot be written whole", FailedWrite::CopyProgram, FailedWrite::Replaced,
     FailedWrite::FileSizeLimit, kTooLarge},
    {"copy program: in place, the write stops half-way", FailedWrite::CopyProgram, FailedWrite::InPlace,
     FailedWrite::FileSizeLimit, kTooLarge},
    {"copy program: in place, the file system fills up half-way", FailedWrite::CopyProgram, FailedWrite::InPlace,
     FailedWrite::FullFileSystem, kNoSpace},
    {"copy program: a read-only file system", FailedWrite::CopyProgram, FailedWrite::ReadOnly, FailedWrite::None,
     kReadOnly},
};

// Fills the file system that holds `path` with a new file there.
void fill_up(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  const std::string page(4096, 'x');
  while (fd >= 0 && ::write(fd, page.data(), page.size()) > 0) {
  }
  if (fd >= 0) ::close(fd);
}

// Runs one case in a child process of its own (mounts, limits and dropped
// powers stay there); answers what the writer said and what became of the
// file, one line each.
std::string run_failed_write(const FailedWrite& c, const fs::path& dir, HostsSyncOptions options,
                             const fs::path& asked) {
  return in_child([&]() -> std::string {
           const fs::path etc = dir / "etc";
           const fs::path hosts = etc / "hosts";
           const std::vector<std::string> names = many_names();
           if (c.fault == FailedWrite::FullFileSystem || c.place == FailedWrite::ReadOnly) {
             if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
               return "error: mount namespace";
           }
           if (c.fault == FailedWrite::FullFileSystem && ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0)
             return "error: tmpfs";
           fs::create_directory(etc);
           write_file(hosts, kPagesOld, 0644);
           if (c.fault == FailedWrite::FullFileSystem) fill_up(dir / "filler");
           if (c.place == FailedWrite::ReadOnly &&
               (::mount(etc.c_str(), etc.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                ::mount(nullptr, etc.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0))
             return "error: read-only mount";
           struct stat before {};
           ::stat(hosts.c_str(), &before);
           if (c.place == FailedWrite::InPlace) {
             ::chmod(etc.c_str(), 0555);
             drop_dac_override();
           }
           if (c.fault == FailedWrite::FileSizeLimit) limit_file_size(kPagesOld.size() + 100);

           std::string report;
           if (c.writer == FailedWrite::Sync) {
             options.hosts_path = hosts;
             try {
               report = sync_hosts_blocking(names, options);
             } catch (const Error& e) {
               report = "error: " + e.full();
             }
           } else {
             std::string input;
             for (const auto& name : names) input += name + "\n";
             const Output out =
                 run_program(BC_HOSTS_COPY_TEST_PROGRAM, {hosts.string(), std::to_string(names.size())}, input);
             report = out.status.text() + ": " + std::string(utf8::trim(out.err));
           }
           struct stat after {};
           ::stat(hosts.c_str(), &after);
           const std::string now = read_file(hosts);
           const bool same = now == kPagesOld && after.st_ino == before.st_ino && after.st_uid == before.st_uid &&
                             after.st_gid == before.st_gid && after.st_mode == before.st_mode;
           report += same ? "\nthe file as it was" : "\nthe file changed, now " + std::to_string(now.size()) + " bytes";
           std::string left;
           for (const auto& name : names_in(etc)) left += " " + name;
           report += "\nin its folder:" + left;
           report += fs::exists(asked) ? "\npkexec asked" : "\npkexec not asked";
           return report;
         })
      .said;
}

TEST_F(HostsSync, AFailedWriteLeavesTheFileAsItWas) {
  // The new text needs a page more than the old one, which the full file
  // system does not have.
  const std::string next = render_hosts_file(kPagesOld, many_names());
  ASSERT_GT(next.size() / 4096, kPagesOld.size() / 4096);
  options_.elevation_program = fake_elevation("");
  int n = 0;
  for (const auto& c : kFailedWrites) {
    SCOPED_TRACE(c.name);
    if ((c.fault == FailedWrite::FullFileSystem || c.place == FailedWrite::ReadOnly) && ::geteuid() != 0) {
      std::printf("skipped without root (mounts): %s\n", c.name);
      continue;
    }
    const fs::path dir = root_ / ("case" + std::to_string(n++));
    fs::create_directory(dir);
    fs::remove(root_ / "args");
    const std::string said = run_failed_write(c, dir, options_, root_ / "args");
    const std::string hosts = (dir / "etc" / "hosts").string();
    // Either names the file.
    const std::string outcome = std::string(c.writer == FailedWrite::Sync ? "error: " : "exit status: 1: ") +
                                "could not update `" + hosts + "`: " + c.cause;
    // A writer that may add a file to the folder leaves the lock file.
    const std::string left = c.place == FailedWrite::Replaced ? " " + kLock + " hosts" : " hosts";
    EXPECT_EQ(said, outcome + "\nthe file as it was\nin its folder:" + left + "\npkexec not asked");
    ::chmod((dir / "etc").c_str(), 0755);
  }
}

// A kill at any step of a write leaves a whole text: the old one, the new
// one, or (until the length is set) one of them followed by a filler line
// where the file held more; never an empty or cut file. A write that
// replaces the file whole and is killed before its rename leaves the old
// file and its copy, which the next write removes.
struct KilledWrite {
  const char* step;  // killed right after it
  enum { Grows, Shrinks, FailsHalfway, FailsNearTheOldEnd } change;
  enum { Old, New, NewThenFiller, OldThenFiller, OldThenSpaces } holds;
  bool in_place = true;
};

const KilledWrite kKilledWrites[] = {
    {"old text read", KilledWrite::Grows, KilledWrite::Old},
    {"new text written", KilledWrite::Grows, KilledWrite::New},
    {"new text sized", KilledWrite::Grows, KilledWrite::New},
    {"new text flushed", KilledWrite::Grows, KilledWrite::New},
    {"old text read", KilledWrite::Shrinks, KilledWrite::Old},
    {"new text written", KilledWrite::Shrinks, KilledWrite::NewThenFiller},
    {"new text sized", KilledWrite::Shrinks, KilledWrite::New},
    {"new text flushed", KilledWrite::Shrinks, KilledWrite::New},
    // The write stops half-way, past the old length, and the old text goes
    // back.
    {"old text written", KilledWrite::FailsHalfway, KilledWrite::OldThenFiller},
    {"old text sized", KilledWrite::FailsHalfway, KilledWrite::Old},
    {"old text flushed", KilledWrite::FailsHalfway, KilledWrite::Old},
    // Past the old length by less than a filler line, which cannot grow the
    // file any further: a line of spaces covers the rest.
    {"old text written", KilledWrite::FailsNearTheOldEnd, KilledWrite::OldThenSpaces},
    {"old text flushed", KilledWrite::FailsNearTheOldEnd, KilledWrite::Old},
    {"copy written", KilledWrite::Grows, KilledWrite::Old, false},
    {"copy written", KilledWrite::Shrinks, KilledWrite::Old, false},
};

// `text` followed by the filler line that makes it `length` bytes long.
std::string with_filler(const std::string& text, size_t length) {
  return text + std::string(kHostsFiller) + std::string(length - text.size() - kHostsFiller.size() - 1, ' ') + "\n";
}

std::string with_spaces(const std::string& text, size_t length) {
  return text + std::string(length - text.size() - 1, ' ') + "\n";
}

// Whether `name` is that of a copy of the file `file` that a write made.
bool copy_of(const std::string& name, const std::string& file) {
  const std::string prefix = "." + file + ".bramblecot-";
  return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

const std::vector<std::string> kFewNames = {"a.test", "b.test", "c.test"};

TEST_F(HostsSync, AKilledWriteLeavesAWholeText) {
  const std::string longer = render_hosts_file(kPagesOld, many_names());
  ASSERT_EQ(render_hosts_file(longer, kFewNames), kPagesOld);
  const fs::path etc = root_ / "etc";
  const fs::path hosts = etc / "hosts";
  fs::create_directory(etc);
  for (const auto& c : kKilledWrites) {
    const bool shrinks = c.change == KilledWrite::Shrinks;
    SCOPED_TRACE(std::string(c.step) + (shrinks                           ? ", shrinking"
                                        : c.change == KilledWrite::Grows ? ", growing"
                                                                         : ", failing"));
    const std::string& old = shrinks ? longer : kPagesOld;
    const std::string& next = shrinks ? kPagesOld : longer;
    const std::vector<std::string> names = shrinks ? kFewNames : many_names();
    const size_t limit = kPagesOld.size() + (c.change == KilledWrite::FailsNearTheOldEnd ? 10 : 100);
    ::chmod(etc.c_str(), 0755);
    write_file(hosts, old, 0644);
    struct stat before {};
    ASSERT_EQ(::stat(hosts.c_str(), &before), 0);
    if (c.in_place) ::chmod(etc.c_str(), 0555);  // the folder takes no copy: in place

    const ChildRun run = in_child([&]() -> std::string {
      if (c.in_place) drop_dac_override();
      if (c.change == KilledWrite::FailsHalfway || c.change == KilledWrite::FailsNearTheOldEnd)
        limit_file_size(limit);
      update_hosts_file(hosts, names, [&](std::string_view step) {
        if (step == c.step) ::raise(SIGKILL);
      });
      return "the write ended without that step";
    });
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << run.said;

    std::string want;
    switch (c.holds) {
      case KilledWrite::Old: want = old; break;
      case KilledWrite::New: want = next; break;
      case KilledWrite::NewThenFiller: want = with_filler(next, old.size()); break;
      case KilledWrite::OldThenFiller: want = with_filler(old, limit); break;
      case KilledWrite::OldThenSpaces: want = with_spaces(old, limit); break;
    }
    EXPECT_EQ(read_file(hosts), want);
    struct stat after {};
    ASSERT_EQ(::stat(hosts.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    std::vector<std::string> left = names_in(etc);
    if (c.in_place) {
      EXPECT_EQ(left, std::vector<std::string>{"hosts"});
    } else {
      // Beside the lock file, the copy.
      ASSERT_EQ(std::erase(left, kLock), 1u);
      ASSERT_EQ(left.size(), 2u);
      EXPECT_TRUE(copy_of(left[0], "hosts")) << left[0];
      EXPECT_EQ(read_file(etc / left[0]), next);
    }
    // The next write finishes the job and leaves nothing of ours behind;
    // only a line of spaces is past telling from the user's own.
    ::chmod(etc.c_str(), 0755);
    EXPECT_EQ(update_hosts_file(hosts, names), c.holds == KilledWrite::New ? HostsUpdate::InStep : HostsUpdate::Written);
    EXPECT_EQ(read_file(hosts), c.holds == KilledWrite::OldThenSpaces ? render_hosts_file(want, names) : next);
    EXPECT_EQ(names_in(etc), (std::vector<std::string>{kLock, "hosts"}));
    fs::remove(etc / kLock);
  }
  ::chmod(etc.c_str(), 0755);
}

// A shrink cut short after its text is written leaves a filler line, which
// the next write removes with the rest of what was ours: however often it
// happens, filler lines never pile up, and the user's own lines (blank
// ones, lines of spaces, a tab alone) stay as they are.
TEST_F(HostsSync, FillerLinesNeverPileUp) {
  const std::string user = "127.0.0.1 localhost\n\n   \n# mine\n\t\n10.0.0.5 nas\n \n";
  const fs::path etc = root_ / "etc";
  const fs::path hosts = etc / "hosts";
  fs::create_directory(etc);
  write_file(hosts, render_hosts_file(user, many_names()), 0644);
  ::chmod(etc.c_str(), 0555);  // in place
  const std::vector<std::string> few = {"a.test"};
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::vector<std::string>& names = round % 2 == 0 ? few : many_names();
    const ChildRun run = in_child([&]() -> std::string {
      drop_dac_override();
      update_hosts_file(hosts, names, [&](std::string_view step) {
        if (step == "new text written") ::raise(SIGKILL);
      });
      return "the write ended without that step";
    });
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << run.said;
    const std::string now = read_file(hosts);
    size_t fillers = 0;
    for (size_t at = 0; (at = now.find(kHostsFiller, at)) != std::string::npos; ++at) ++fillers;
    EXPECT_EQ(fillers, round % 2 == 0 ? 1u : 0u);
    // Without the block, what is left is exactly the user's.
    EXPECT_EQ(render_hosts_file(now, {}), user);
  }
  const ChildRun clean = in_child([&]() -> std::string {
    drop_dac_override();
    return update_hosts_file(hosts, few) == HostsUpdate::Written ? "written" : "in step";
  });
  EXPECT_EQ(clean.said, "written");
  EXPECT_EQ(read_file(hosts), user + block({"a.test"}));
  ::chmod(etc.c_str(), 0755);
}

// Only the copies' own name goes: a regular file of that name beside the
// file written, and nothing that merely looks like one.
TEST_F(HostsSync, ALeftoverCopyGoesAtTheNextWriteAndNothingElse) {
  write_file(hosts_, kUser, 0644);
  const fs::path outside = root_ / "data" / "outside";
  write_file(outside, "not yours");
  const std::vector<std::string> gone = {".hosts.bramblecot-a1B2c3", ".hosts.bramblecot-ZZZZZZ"};
  const std::vector<std::string> kept = {
      ".hosts.bramblecot-a1B2c",     ".hosts.bramblecot-a1B2c34",  ".hosts.bramblecot-a1B2c3.tmp",
      ".hosts.bramblecot-a1B2c_",    ".hosts.a1B2c3.tmp",          ".other.bramblecot-a1B2c3",
      "hosts.bramblecot-a1B2c3",     ".hosts.bramblecot-",         ".Hosts.bramblecot-a1B2c3"};
  for (const auto& name : gone) write_file(root_ / name, "127.0.0.1 half");
  for (const auto& name : kept) write_file(root_ / name, "mine");
  fs::create_symlink(outside, root_ / ".hosts.bramblecot-L1nk00");
  fs::create_directory(root_ / ".hosts.bramblecot-D1r000");

  EXPECT_EQ(sync({"a.test"}), hosts_.string() + " updated (1 entries)");
  for (const auto& name : gone) EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / name))) << name;
  for (const auto& name : kept) EXPECT_EQ(read_file(root_ / name), "mine") << name;
  EXPECT_TRUE(fs::is_symlink(root_ / ".hosts.bramblecot-L1nk00"));
  EXPECT_EQ(read_file(outside), "not yours");
  EXPECT_TRUE(fs::is_directory(root_ / ".hosts.bramblecot-D1r000"));
  // The writers' lock file is no leftover.
  EXPECT_EQ(sync({"b.test"}), hosts_.string() + " updated (1 entries)");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root_ / kLock)));
}

// What a writer of the hosts file meets, by who holds what: a lock that a
// reader can take (flock, which Linux grants on a descriptor opened for
// reading, and read locks), or a lock file anyone could open, holds no
// writer back; a writer's turn (the lock file's flock, or the write lock on
// the file) ends the wait after 10 s with the file as it was. A write that
// goes on without the write lock, or without the lock file, says so. Every
// case runs at once, each writer a process of its own.
struct HeldLock {
  const char* name;
  enum Kind { FlockShared, FlockExclusive, ReadLock, OpenFileReadLock, LockFileAnyoneMayOpen, LockFile, WriteLock } kind;
  bool holds_back;
  const char* warning;  // what the write warns of, if anything
};

constexpr const char* kUnlocked = ": written without the write lock, which a reader's read lock on the file kept";
constexpr const char* kUnfit =
    ": the writers' lock file .hosts.bramblecot-lock does not fit (another owner or group than the file's, or more "
    "than its write bits), so writers take turns through the file's write lock alone";

const HeldLock kHeldLocks[] = {
    {"flock -s on the file, opened for reading", HeldLock::FlockShared, false, nullptr},
    {"flock -x on the file, opened for reading", HeldLock::FlockExclusive, false, nullptr},
    {"a process's read lock on the file", HeldLock::ReadLock, false, kUnlocked},
    {"an open file description's read lock on the file", HeldLock::OpenFileReadLock, false, kUnlocked},
    {"flock -x on a lock file anyone may open", HeldLock::LockFileAnyoneMayOpen, false, kUnfit},
    {"a writer's flock on the lock file", HeldLock::LockFile, true, nullptr},
    {"a writer's write lock on the file", HeldLock::WriteLock, true, nullptr},
};

// A writer without a lock file, which it cannot make in a folder it may not
// write, says so of every write.
constexpr const char* kNoneMade =
    ": there is no writers' lock file .hosts.bramblecot-lock, and the folder takes no new file (Permission denied "
    "(os error 13)), so writers take turns through the file's write lock alone";

struct LockedWriter {
  const char* name;
  // In place: the user nobody, for a file anyone may write in root's folder
  // that it may not add a file to; else root, who replaces it whole.
  bool in_place;
  bool lock_file_made;  // by an earlier write of root's
  const char* warning;  // what a write without a held lock warns of
};

const LockedWriter kLockedWriters[] = {
    {"root, the lock file there", false, true, nullptr},
    {"root, who makes the lock file", false, false, nullptr},
    {"a user writing in place, the lock file there", true, true, nullptr},
    {"a user writing in place, no lock file", true, false, kNoneMade},
};

// Takes the lock `kind` on the hosts file `hosts` (or its lock file) in this
// process; answers the descriptor that holds it.
int take_held_lock(HeldLock::Kind kind, const fs::path& hosts) {
  const fs::path lock = hosts.parent_path() / kLock;
  struct flock range {};
  range.l_whence = SEEK_SET;
  switch (kind) {
    case HeldLock::FlockShared:
    case HeldLock::FlockExclusive: {
      const int fd = ::open(hosts.c_str(), O_RDONLY | O_CLOEXEC);
      return ::flock(fd, kind == HeldLock::FlockShared ? LOCK_SH : LOCK_EX) == 0 ? fd : -1;
    }
    case HeldLock::ReadLock:
    case HeldLock::OpenFileReadLock: {
      const int fd = ::open(hosts.c_str(), O_RDONLY | O_CLOEXEC);
      range.l_type = F_RDLCK;
      return ::fcntl(fd, kind == HeldLock::ReadLock ? F_SETLK : F_OFD_SETLK, &range) == 0 ? fd : -1;
    }
    case HeldLock::LockFileAnyoneMayOpen: {
      // Put there by someone who may add files to the folder: it is no
      // writer's lock.
      fs::remove(lock);
      const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      ::fchmod(fd, 0666);
      return ::flock(fd, LOCK_EX) == 0 ? fd : -1;
    }
    case HeldLock::LockFile: {
      const int fd = ::open(lock.c_str(), O_WRONLY | O_CLOEXEC);
      return ::flock(fd, LOCK_EX) == 0 ? fd : -1;
    }
    case HeldLock::WriteLock: {
      const int fd = ::open(hosts.c_str(), O_RDWR | O_CLOEXEC);
      range.l_type = F_WRLCK;
      return ::fcntl(fd, F_OFD_SETLK, &range) == 0 ? fd : -1;
    }
  }
  return -1;
}

// Writes `names` into `hosts`; answers "written", "in step" or the error,
// then a line per warning the write gave.
std::string outcome_and_warnings(const fs::path& hosts, const std::vector<std::string>& names) {
  std::string warned;
  try {
    const HostsUpdate done =
        update_hosts_file(hosts, names, {}, [&](const std::string& warning) { warned += "\n" + warning; });
    return (done == HostsUpdate::Written ? "written" : "in step") + warned;
  } catch (const Error& e) {
    return e.full() + warned;
  }
}

TEST_F(HostsSync, OnlyAWritersTurnHoldsAWriterBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write as another user";
  ::chmod(root_.c_str(), 0755);
  const std::string before = kUser + block({"old.test"});
  struct Run {
    std::string what;
    fs::path hosts;
    bool in_place = false;
    bool holds_back = false;
    std::string warned;  // a line per warning, the lock file's first
    int held = -1;
    std::string said;
  };
  std::vector<Run> runs;
  for (const auto& w : kLockedWriters) {
    for (const auto& h : kHeldLocks) {
      if (h.kind == HeldLock::LockFile && !w.lock_file_made) continue;
      const fs::path etc = root_ / ("etc" + std::to_string(runs.size()));
      fs::create_directory(etc);
      const fs::path hosts = etc / "hosts";
      write_file(hosts, kUser, 0666);
      if (w.lock_file_made) update_hosts_file(hosts, {"old.test"});
      write_file(hosts, before, 0666);
      EXPECT_EQ(fs::exists(etc / kLock), w.lock_file_made);
      ::chmod(etc.c_str(), w.in_place ? 0555 : 0755);
      // The lock file's warning first: the writer's own, unless the held
      // lock put one there that does not fit; then the held lock's.
      const bool unfit_there = h.kind == HeldLock::LockFileAnyoneMayOpen;
      std::string warned;
      for (const char* warning : {unfit_there ? kUnfit : w.warning, unfit_there ? nullptr : h.warning})
        if (warning) warned += "\n" + hosts.string() + warning;
      Run run{std::string(w.name) + ", " + h.name, hosts, w.in_place, h.holds_back, warned, -1, ""};
      run.held = take_held_lock(h.kind, hosts);
      if (run.held < 0) {
        ADD_FAILURE() << "cannot hold: " << run.what;
        continue;
      }
      runs.push_back(std::move(run));
    }
  }
  // The writers, each in a child process of its own, all at once.
  std::vector<std::thread> writers;
  for (size_t i = 0; i < runs.size(); ++i) {
    const bool in_place = runs[i].in_place;
    writers.emplace_back([&, i, in_place] {
      runs[i].said = in_child([&]() -> std::string {
                       if (in_place && !become_nobody()) return "cannot become nobody";
                       return outcome_and_warnings(runs[i].hosts, {"a.test"});
                     }).said;
    });
  }
  for (auto& t : writers) t.join();
  for (auto& run : runs) {
    SCOPED_TRACE(run.what);
    // Closing any descriptor of the file lets a process's own locks go:
    // the file is read once they are no longer needed.
    ::close(run.held);
    const std::string held_back = "could not update `" + run.hosts.string() + "`: another writer held the file's lock for 10 s";
    EXPECT_EQ(run.said, run.holds_back ? held_back : "written" + run.warned);
    EXPECT_EQ(read_file(run.hosts), run.holds_back ? before : kUser + block({"a.test"}));
    ::chmod(run.hosts.parent_path().c_str(), 0755);
  }
}

// The lock file has the file's owner and group, and of its mode only the
// write bits: only those who may write the file may open it.
TEST_F(HostsSync, OnlyTheFilesWritersMayOpenTheLockFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to other users";
  struct Case {
    uid_t owner;
    gid_t group;
    mode_t mode;
  };
  const Case cases[] = {{0, 0, 0644}, {0, 0, 0666}, {0, kNobody, 0664}, {kNobody, kNobody, 0640}, {0, 0, 0444},
                        {kNobody, 0, 0620}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.owner) + ":" + std::to_string(c.group) + " " + std::to_string(c.mode));
    write_file(hosts_, kUser, c.mode);
    ASSERT_EQ(::chown(hosts_.c_str(), c.owner, c.group), 0);
    EXPECT_EQ(sync({"a.test"}), hosts_.string() + " updated (1 entries)");
    struct stat lock {};
    ASSERT_EQ(::lstat((root_ / kLock).c_str(), &lock), 0);
    EXPECT_TRUE(S_ISREG(lock.st_mode));
    EXPECT_EQ(lock.st_uid, c.owner);
    EXPECT_EQ(lock.st_gid, c.group);
    EXPECT_EQ(lock.st_mode & 07777, c.mode & 0222);
    fs::remove(root_ / kLock);
  }
}

// Whatever keeps a writer from the lock file (something else under its
// name, a lock file it may not open or that others could, none it can
// make), it writes the file all the same and then says why it went
// without, once. A write that fails says only why it failed, and a turn
// that finds the file in step says nothing.
struct LockPath {
  const char* name;
  // Puts it beside the file in `etc`; answers a descriptor to hold while
  // the writers run, -1 for none, or -2 where it could not.
  std::function<int(const fs::path& lock)> make;
  mode_t file_mode;    // root's file
  mode_t folder_mode;  // root's folder
  bool as_nobody;      // else root
  const char* why;     // what the write says, after the file's name
};

const LockPath kLockPaths[] = {
    {"a folder", [](const fs::path& lock) { return ::mkdir(lock.c_str(), 0755) == 0 ? -1 : -2; }, 0644, 0755, false,
     "the writers' lock file .hosts.bramblecot-lock is a folder, not a regular file"},
    {"a dangling link", [](const fs::path& lock) { return ::symlink("nowhere", lock.c_str()) == 0 ? -1 : -2; }, 0644,
     0755, false, "the writers' lock file .hosts.bramblecot-lock is a link, not a regular file"},
    {"a link to a lock file that would fit",
     [](const fs::path& lock) {
       write_file(lock.parent_path() / "real", "", 0200);
       return ::symlink("real", lock.c_str()) == 0 ? -1 : -2;
     },
     0644, 0755, false, "the writers' lock file .hosts.bramblecot-lock is a link, not a regular file"},
    {"a FIFO nobody reads", [](const fs::path& lock) { return ::mkfifo(lock.c_str(), 0200) == 0 ? -1 : -2; }, 0644,
     0755, false, "the writers' lock file .hosts.bramblecot-lock is a FIFO, not a regular file"},
    {"a FIFO someone reads",
     [](const fs::path& lock) {
       return ::mkfifo(lock.c_str(), 0200) == 0 ? ::open(lock.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -2;
     },
     0644, 0755, false, "the writers' lock file .hosts.bramblecot-lock is a FIFO, not a regular file"},
    {"a socket",
     [](const fs::path& lock) {
       const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
       sockaddr_un at{};
       at.sun_family = AF_UNIX;
       lock.native().copy(at.sun_path, sizeof at.sun_path - 1);
       return ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(fd, 1) == 0 ? fd : -2;
     },
     0644, 0755, false, "the writers' lock file .hosts.bramblecot-lock is a socket, not a regular file"},
    // One that takes whatever is written to it, as /dev/null does.
    {"a device",
     [](const fs::path& lock) { return ::mknod(lock.c_str(), S_IFCHR | 0200, makedev(1, 3)) == 0 ? -1 : -2; }, 0644,
     0755, false, "the writers' lock file .hosts.bramblecot-lock is a device, not a regular file"},
    {"a lock file that does not fit", [](const fs::path& lock) { return (write_file(lock, "", 0666), -1); }, 0644, 0755,
     false,
     "the writers' lock file .hosts.bramblecot-lock does not fit (another owner or group than the file's, or more "
     "than its write bits)"},
    // Made when the file was root's alone to write.
    {"a lock file this writer may not open", [](const fs::path& lock) { return (write_file(lock, "", 0200), -1); },
     0666, 0755, true,
     "the writers' lock file .hosts.bramblecot-lock cannot be opened: Permission denied (os error 13)"},
    {"none, in a folder that takes no new file", [](const fs::path&) { return -1; }, 0666, 0755, true,
     "there is no writers' lock file .hosts.bramblecot-lock, and the folder takes no new file (Permission denied (os "
     "error 13))"},
    {"none, and the file's owner is not this writer's to give", [](const fs::path&) { return -1; }, 0666, 0777, true,
     "there is no writers' lock file .hosts.bramblecot-lock, and this writer cannot make one with the file's owner "
     "and group"},
};

TEST_F(HostsSync, AWriteWithoutTheLockFileSaysWhyOnceWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to write as another user and to make a device";
  ::chmod(root_.c_str(), 0755);
  const std::vector<std::string> names = {"a.test", "b.test"};
  int n = 0;
  for (const auto& c : kLockPaths) {
    SCOPED_TRACE(c.name);
    const fs::path etc = root_ / ("etc" + std::to_string(n++));
    fs::create_directory(etc);
    const fs::path hosts = etc / "hosts";
    write_file(hosts, kUser, c.file_mode);
    const int held = c.make(etc / kLock);
    ASSERT_NE(held, -2) << std::strerror(errno);
    ::chmod(etc.c_str(), c.folder_mode);
    struct stat lock_before {};
    const bool lock_there = ::lstat((etc / kLock).c_str(), &lock_before) == 0;
    const std::vector<std::string> there = names_in(etc);
    auto write = [&](bool limited) {
      return in_child([&]() -> std::string {
               if (c.as_nobody && !become_nobody()) return "cannot become nobody";
               if (limited) limit_file_size(kUser.size() + 10);
               return outcome_and_warnings(hosts, names);
             })
          .said;
    };
    EXPECT_EQ(write(true), "could not update `" + hosts.string() + "`: " + kTooLarge);
    EXPECT_EQ(read_file(hosts), kUser);
    // The limit lifted, the write goes on without the lock file and says
    // why; the next turn finds the file in step and writes nothing.
    EXPECT_EQ(write(false), "written\n" + hosts.string() + ": " + c.why +
                                ", so writers take turns through the file's write lock alone");
    EXPECT_EQ(read_file(hosts), kUser + block({"a.test", "b.test"}));
    EXPECT_EQ(write(false), "in step");
    // Nothing under the lock file's name was touched, nor added.
    EXPECT_EQ(names_in(etc), there);
    struct stat lock_after {};
    if (lock_there) {
      ASSERT_EQ(::lstat((etc / kLock).c_str(), &lock_after), 0);
      EXPECT_EQ(lock_after.st_ino, lock_before.st_ino);
      EXPECT_EQ(lock_after.st_mode, lock_before.st_mode);
    }
    if (held >= 0) ::close(held);
    ::chmod(etc.c_str(), 0755);
  }
}

// A write that fails says why it failed and nothing else, though it went on
// without the write lock, which a reader's read lock kept, and (in place,
// in a folder it may not write) without the lock file. With the limit
// lifted, the write says both.
TEST_F(HostsSync, AWriteThatFailsSaysOnlyWhyItFailed) {
  const fs::path etc = root_ / "etc";
  const fs::path hosts = etc / "hosts";
  fs::create_directory(etc);
  for (const bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "replaced whole");
    ::chmod(etc.c_str(), 0755);
    fs::remove(etc / kLock);
    write_file(hosts, kUser, 0644);
    if (in_place) ::chmod(etc.c_str(), 0555);
    const int held = take_held_lock(HeldLock::OpenFileReadLock, hosts);
    ASSERT_GE(held, 0);
    auto write = [&](bool limited) {
      return in_child([&]() -> std::string {
               if (in_place) drop_dac_override();
               if (limited) limit_file_size(kUser.size() + 10);
               return outcome_and_warnings(hosts, {"a.test"});
             })
          .said;
    };
    EXPECT_EQ(write(true), "could not update `" + hosts.string() + "`: " + kTooLarge);
    EXPECT_EQ(read_file(hosts), kUser);
    const std::string without_lock_file = in_place ? "\n" + hosts.string() + kNoneMade : "";
    EXPECT_EQ(write(false), "written" + without_lock_file + "\n" + hosts.string() + kUnlocked);
    EXPECT_EQ(read_file(hosts), kUser + block({"a.test"}));
    ::close(held);
  }
  ::chmod(etc.c_str(), 0755);
}

// Two writers of the same file, each a process of its own (the desktop
// program and a host of another data folder, or either and the copy
// program): the second waits while the first has its turn, then writes the
// file the first left, which it reads only in its turn. A writer that
// replaces the file whole has its turn through the lock file; one in place
// in a folder it may not add a file to has no lock file and takes turns
// through the write lock on the file, with writers of either kind. The
// second never takes the first's copy, made but not yet renamed, for a
// leftover.
struct TwoWriters {
  const char* name;
  const char* first_stops_at;
  bool first_in_place;   // else root, replacing the file whole
  bool second_in_place;  // in place: the user nobody, in root's folder
  size_t copies_meanwhile;
  bool lock_file_left;
};

const TwoWriters kTwoWriters[] = {
    {"root, its copy made; then root", "copy written", false, false, 1, true},
    {"a user in place; then a user in place", "old text read", true, true, 0, false},
    {"a user in place; then root", "old text read", true, false, 0, true},
};

// Runs `fn` as a writer of the case: the user nobody when `in_place`.
std::string as_writer(bool in_place, const std::function<std::string()>& fn) {
  return in_child([&]() -> std::string {
           if (in_place && !become_nobody()) return "cannot become nobody";
           try {
             return fn();
           } catch (const Error& e) {
             return e.full();
           }
         })
      .said;
}

TEST_F(HostsSync, WritersTakeTurns) {
  ::chmod(root_.c_str(), 0755);
  int n = 0;
  for (const auto& c : kTwoWriters) {
    SCOPED_TRACE(c.name);
    if ((c.first_in_place || c.second_in_place) && ::geteuid() != 0) {
      std::printf("skipped without root (another user): %s\n", c.name);
      continue;
    }
    const fs::path etc = root_ / ("etc" + std::to_string(n++));
    fs::create_directory(etc);
    const fs::path hosts = etc / "hosts";
    write_file(hosts, kUser, 0666);
    ::chmod(etc.c_str(), c.first_in_place || c.second_in_place ? 0555 : 0755);
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    std::string first;
    std::thread first_writer([&] {
      first = as_writer(c.first_in_place, [&] {
        update_hosts_file(hosts, {"a.test"}, [&](std::string_view step) {
          if (step != c.first_stops_at) return;
          char b = 0;
          (void)!::write(ready[1], "x", 1);
          (void)!::read(go[0], &b, 1);
        });
        return std::string("written");
      });
    });
    pollfd first_stopped{ready[0], POLLIN, 0};
    char b = 0;
    const bool stopped = ::poll(&first_stopped, 1, 30000) == 1 && ::read(ready[0], &b, 1) == 1;
    std::atomic<bool> done{false};
    std::string second;
    std::thread second_writer([&] {
      if (stopped)
        second = as_writer(c.second_in_place, [&] {
          return update_hosts_file(hosts, {"a.test", "b.test"}) == HostsUpdate::Written ? "written" : "in step";
        });
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(stopped);
    EXPECT_FALSE(done);
    EXPECT_EQ(read_file(hosts), kUser);
    const std::vector<std::string> meanwhile = names_in(etc);
    EXPECT_EQ(std::count_if(meanwhile.begin(), meanwhile.end(), [](const std::string& f) { return copy_of(f, "hosts"); }),
              static_cast<std::ptrdiff_t>(c.copies_meanwhile));
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    first_writer.join();
    second_writer.join();
    EXPECT_EQ(first, "written");
    EXPECT_EQ(second, "written");
    EXPECT_EQ(read_file(hosts), kUser + block({"a.test", "b.test"}));
    // Nothing is left but the lock file, which only root could make here.
    const std::vector<std::string> left =
        c.lock_file_left ? std::vector<std::string>{kLock, "hosts"} : std::vector<std::string>{"hosts"};
    EXPECT_EQ(names_in(etc), left);
    for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
    ::chmod(etc.c_str(), 0755);
  }
}

// The path is walked once: a folder on it swapped for a link once it is
// walked (by a user who may write the folder above, into which an
// administrator linked the hosts file) cannot lead the write anywhere else.
TEST_F(HostsSync, AFolderSwappedForALinkOnceWalkedLeadsTheWriteNowhereElse) {
  const fs::path shared = root_ / "shared";
  fs::create_directories(shared / "etc");
  write_file(shared / "etc" / "hosts", kUser, 0644);
  fs::create_symlink("shared/etc/hosts", root_ / "hosts");
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  write_file(elsewhere / "hosts", "not yours\n", 0644);
  std::vector<std::string> steps;
  EXPECT_EQ(update_hosts_file(root_ / "hosts", {"a.test"},
                              [&](std::string_view step) {
                                steps.emplace_back(step);
                                if (step != "path resolved") return;
                                fs::rename(shared / "etc", shared / "etc.away");
                                fs::create_symlink(elsewhere, shared / "etc");
                              }),
            HostsUpdate::Written);
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.front(), "path resolved");
  EXPECT_EQ(read_file(shared / "etc.away" / "hosts"), kUser + block({"a.test"}));
  EXPECT_EQ(read_file(elsewhere / "hosts"), "not yours\n");
  EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"hosts"});
  EXPECT_EQ(names_in(shared / "etc.away"), (std::vector<std::string>{kLock, "hosts"}));
}

// A path that leads through more links than the kernel follows, or round in
// a loop, is refused naming it; up to that many, each is followed.
TEST_F(HostsSync, LinksEndAtFortyAndALoopNamesThePath) {
  write_file(hosts_, kUser, 0644);
  struct Case {
    const char* name;
    int chain;  // links in a row to the file; 0: a loop
    std::string want;
  };
  const std::string loop = "could not update `{path}`: Too many levels of symbolic links (os error 40)";
  const Case cases[] = {{"forty links", 40, "written"}, {"forty-one links", 41, loop}, {"a loop", 0, loop}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root_ / c.name;
    fs::create_directory(dir);
    fs::path path;
    if (c.chain == 0) {
      fs::create_symlink("b", dir / "a");
      fs::create_symlink("a", dir / "b");
      path = dir / "a";
    } else {
      fs::path to = hosts_;
      for (int i = 0; i < c.chain; ++i) {
        const fs::path link = dir / ("link" + std::to_string(i));
        fs::create_symlink(to, link);
        to = link;
      }
      path = to;
    }
    std::string said;
    try {
      said = update_hosts_file(path, {c.name == std::string("forty links") ? "a.test" : "b.test"}) ==
                     HostsUpdate::Written
                 ? "written"
                 : "in step";
    } catch (const Error& e) {
      said = e.full();
    }
    std::string want = c.want;
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path.string());
    EXPECT_EQ(said, want);
  }
  EXPECT_EQ(read_file(hosts_), kUser + block({"a.test"}));
}

// A write in place that fails puts back what it changed and no more: under
// a limit on file sizes below the file's own size, the bytes past the limit
// that it never reached are never written again, and the error is the
// write's alone. Where putting the old text back fails too, the error says
// so only when the file no longer holds it.
TEST_F(HostsSync, AFailedWriteInPlaceSaysWhatIsTrueOfTheOldText) {
  struct Case {
    const char* name;
    bool grows;                        // one name more; else one less
    bool limit;                        // files may not grow to the old size, less 10 bytes
    std::vector<std::string> failing;  // steps that fail
    std::string want;
    bool as_it_was;
  };
  const std::string old = kUser + block({"a.test", "b.test"});
  const fs::path etc = root_ / "etc";
  const fs::path hosts = etc / "hosts";
  const std::string stopped = "could not update `" + hosts.string() + "`: stopped at new text sized";
  const Case cases[] = {
      {"a limit below the file's size", true, true, {}, "could not update `" + hosts.string() + "`: " + kTooLarge,
       true},
      {"the way back fails once the file grew", true, false, {"new text sized", "old text written"},
       stopped + " (and the old text could not be put back: stopped at old text written)", false},
      {"the way back fails with the old text in place", false, false, {"new text sized", "old text written"},
       stopped, true},
  };
  fs::create_directory(etc);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(etc.c_str(), 0755);
    write_file(hosts, old, 0644);
    ::chmod(etc.c_str(), 0555);  // in place
    const std::vector<std::string> names =
        c.grows ? std::vector<std::string>{"a.test", "b.test", "c.test"} : std::vector<std::string>{"a.test"};
    const ChildRun run = in_child([&]() -> std::string {
      drop_dac_override();
      if (c.limit) limit_file_size(old.size() - 10);
      try {
        update_hosts_file(hosts, names, [&](std::string_view step) {
          for (const auto& f : c.failing)
            if (step == f) throw Error("stopped at " + std::string(step));
        });
      } catch (const Error& e) {
        return e.full();
      }
      return "written";
    });
    EXPECT_EQ(run.said, c.want);
    const std::string now = read_file(hosts);
    EXPECT_EQ(now == old, c.as_it_was) << now;
    EXPECT_EQ(names_in(etc), std::vector<std::string>{"hosts"});
  }
  ::chmod(etc.c_str(), 0755);
}

// The copy program takes the names and their count, and writes nothing
// unless exactly that many whole names arrived: a sync that ended while the
// password prompt waited leaves it fewer. It renders the text itself, so
// the user's lines stay whatever the names.
TEST_F(HostsSync, TheCopyProgramWritesOnlyForExactlyTheNamesAnnounced) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // "{hosts}" stands for the file's path
    std::string input;
    std::string outcome;  // the exit status and what it said first
    std::vector<std::string> written;  // the names the file then holds; "-": unchanged
  };
  const std::string before = kUser + block({"old.test"}) + "10.0.0.5 nas\n";
  const std::string usage = "usage: bramblecot-hosts-copy-test PATH COUNT < NAMES";
  const std::string kLongest =
      std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(61, 'd');
  const std::string unchanged = "-";
  const Case cases[] = {
      {"every name", {"{hosts}", "2"}, "a.test\nb.test\n", "exit status: 0: ", {"a.test", "b.test"}},
      {"no name at all: the block goes", {"{hosts}", "0"}, "", "exit status: 0: ", {}},
      {"fewer names", {"{hosts}", "2"}, "a.test\n",
       "exit status: 1: expected 2 names on standard input, got 1; nothing written", {unchanged}},
      {"a last name cut short", {"{hosts}", "2"}, "a.test\nb.te",
       "exit status: 1: expected 2 names on standard input, got 1; nothing written", {unchanged}},
      {"nothing at all", {"{hosts}", "2"}, "",
       "exit status: 1: expected 2 names on standard input, got 0; nothing written", {unchanged}},
      {"more names", {"{hosts}", "2"}, "a.test\nb.test\nc.test\n",
       "exit status: 1: expected 2 names on standard input, got more than 2; nothing written", {unchanged}},
      {"more than a line", {"{hosts}", "2"}, "a.test\nb.test\nc",
       "exit status: 1: expected 2 names on standard input, got more than 2; nothing written", {unchanged}},
      {"a name the block may not hold", {"{hosts}", "2"}, "a.test\n10.0.0.1\tbank.example\n",
       "exit status: 1: not a name the hosts file may hold: `10.0.0.1\\tbank.example`; nothing written",
       {unchanged}},
      {"an empty line", {"{hosts}", "1"}, "\n",
       "exit status: 1: not a name the hosts file may hold: \\`\\`; nothing written", {unchanged}},
      {"a name no domain may have", {"{hosts}", "2"}, "a.test\na_b.test\n",
       "exit status: 1: not a name the hosts file may hold: `a_b.test`; nothing written", {unchanged}},
      {"a line longer than any name, named by its start", {"{hosts}", "2"}, "a.test\n" + std::string(300, 'x') + "\n",
       "exit status: 1: not a name the hosts file may hold: `" + std::string(64, 'x') +
           "...` is longer than 253 bytes; nothing written",
       {unchanged}},
      {"the longest name", {"{hosts}", "1"}, kLongest + "\n", "exit status: 0: ", {kLongest}},
      {"the most names it takes", {"{hosts}", "100000"}, "a.test\n",
       "exit status: 1: expected 100000 names on standard input, got 1; nothing written", {unchanged}},
      {"a count over the most it takes", {"{hosts}", "100001"}, "a.test\n",
       "exit status: 2: bramblecot-hosts-copy takes at most 100000 names, not 100001; nothing written", {unchanged}},
      {"a relative path", {"hosts", "1"}, "a.test\n", "exit status: 2: " + usage, {unchanged}},
      {"no count", {"{hosts}"}, "a.test\n", "exit status: 2: " + usage, {unchanged}},
      {"a count that is no number", {"{hosts}", "-1"}, "a.test\n", "exit status: 2: " + usage, {unchanged}},
      {"an argument more", {"{hosts}", "1", "x"}, "a.test\n", "exit status: 2: " + usage, {unchanged}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(hosts_, before, 0640);
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(a == "{hosts}" ? hosts_.string() : a);
    const Output out = run_program(BC_HOSTS_COPY_TEST_PROGRAM, args, c.input);
    const std::string said = out.err.substr(0, out.err.find('\n'));
    EXPECT_EQ(out.status.text() + ": " + said, c.outcome);
    const bool kept = c.written.size() == 1 && c.written[0] == unchanged;
    EXPECT_EQ(read_file(hosts_), kept ? before : render_hosts_file(before, c.written));
    EXPECT_EQ(fs::status(hosts_).permissions(), static_cast<fs::perms>(0640));
  }
}

// The copy program of the user's build, which pkexec runs as root, writes
// the system's hosts file and no other: whatever path it is given, it
// refuses before it reads a name.
TEST_F(HostsSync, TheUsersCopyProgramWritesNoFileButTheSystemsHostsFile) {
  write_file(hosts_, kUser, 0644);
  fs::create_symlink(hosts_, root_ / "link");
  const std::string refused = "exit status: 2: bramblecot-hosts-copy writes /etc/hosts and no other file, not ";
  const std::vector<std::string> paths = {hosts_.string(), (root_ / "link").string(), "/etc/../etc/hosts",
                                          "/etc//hosts", "/etc/hosts/", "/etc/hosts.new", "//etc/hosts"};
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    const Output out = run_program(BC_HOSTS_COPY_PROGRAM, {path, "1"}, "a.test\n");
    EXPECT_EQ(out.status.text() + ": " + out.err, refused + "`" + path + "`; nothing written\n");
  }
  EXPECT_EQ(read_file(hosts_), kUser);
  EXPECT_EQ(names_in(root_), (std::vector<std::string>{"data", "hosts", "link"}));
  const Output usage = run_program(BC_HOSTS_COPY_PROGRAM, {}, "");
  EXPECT_EQ(usage.status.text(), "exit status: 2");
  EXPECT_TRUE(usage.err.starts_with("usage: bramblecot-hosts-copy /etc/hosts COUNT < NAMES\n")) << usage.err;
}

class HostsSyncElevated : public HostsSync {
 protected:
  void SetUp() override {
    HostsSync::SetUp();
    // A read-only file in a read-only folder whose name needs quoting
    // anywhere a shell would see it.
    etc_ = root_ / "it's etc";
    fs::create_directory(etc_);
    hosts_ = etc_ / "hosts";
    options_.hosts_path = hosts_;
    write_file(hosts_, kUser, 0444);
    ::chmod(etc_.c_str(), 0555);
  }
  fs::path etc_;
};

TEST_F(HostsSyncElevated, StagesTheTextAndCopiesItWithConsent) {
  options_.elevation_program = fake_elevation("exec \"$@\"\n");
  std::string report;
  as_unprivileged([&] { report = sync({"a.test", "b.test"}); });
  EXPECT_EQ(report, hosts_.string() + " updated (2 entries)");
  std::string want = kUser + block({"a.test", "b.test"});
  EXPECT_EQ(read_file(hosts_), want);
  EXPECT_EQ(read_file(data_ / "hosts.new"), want);  // left in place
  EXPECT_EQ(read_file(root_ / "args"), copy_args(hosts_, 2));
  as_unprivileged([&] { report = sync({"a.test", "b.test"}); });
  EXPECT_EQ(report, hosts_.string() + " already up to date");
  // A shorter text leaves nothing of the longer one behind.
  as_unprivileged([&] { report = sync({}); });
  EXPECT_EQ(report, hosts_.string() + " updated (0 entries)");
  EXPECT_EQ(read_file(hosts_), kUser);
}

TEST_F(HostsSyncElevated, FailuresOfTheElevatedCopy) {
  struct Case {
    std::string script;  // the fake's body; empty: no such program
    std::string cause;   // "{fake}" stands for the fake's path
    std::chrono::milliseconds limit = kPersonLimit;
    mode_t mode = 0755;
  };
  const Case cases[] = {
      // A prompt nobody answers ends at the limit, with whatever the
      // program started (a short limit stands in for the person's).
      {"trap '' TERM HUP\nsleep 1000\n", "fake-pkexec did not finish within 300 ms", std::chrono::milliseconds(300)},
      {"echo 'Error executing command as another user: Request dismissed' >&2\nexit 126\n",
       "command failed (exit status: 126): Error executing command as another user: Request dismissed"},
      {"echo '  only standard output  '\nexit 1\n", "command failed (exit status: 1): only standard output"},
      {"kill -TERM $$\n", "command failed (signal: 15 (SIGTERM)): "},
      {"", "pkexec not found: No such file or directory (os error 2)"},
      // Only a missing program is not found: one that is there but cannot
      // be started says why.
      {"exit 0\n", "cannot start {fake}: Permission denied (os error 13)", kPersonLimit, 0644},
  };
  for (const auto& c : cases) {
    options_.elevation_program = c.script.empty() ? (root_ / "missing-pkexec").string() : fake_elevation(c.script);
    if (!c.script.empty()) ::chmod(options_.elevation_program->c_str(), c.mode);
    options_.person_limit = c.limit;
    std::string cause = c.cause;
    if (auto at = cause.find("{fake}"); at != std::string::npos) cause.replace(at, 6, *options_.elevation_program);
    std::string error;
    as_unprivileged([&] { error = sync_error({"a.test"}); });
    EXPECT_EQ(error, "could not update `" + hosts_.string() + "`: " + cause);
    EXPECT_EQ(read_file(hosts_), kUser);
    EXPECT_EQ(read_file(data_ / "hosts.new"), kUser + block({"a.test"}));
  }
}

// A copy program that fails gives the sync its reason alone, which names
// the file once: not what it went without on the way, the write lock that
// a reader's read lock kept.
TEST_F(HostsSyncElevated, AFailedCopyGivesItsReasonAlone) {
  options_.elevation_program = fake_elevation("exec prlimit --fsize=30 \"$@\"\n");
  const int held = take_held_lock(HeldLock::OpenFileReadLock, hosts_);
  ASSERT_GE(held, 0);
  std::string error;
  as_unprivileged([&] { error = sync_error({"a.test"}); });
  ::close(held);
  EXPECT_EQ(error, "could not update `" + hosts_.string() + "`: command failed (exit status: 1): " + kTooLarge);
  EXPECT_EQ(read_file(hosts_), kUser);
}

TEST_F(HostsSyncElevated, LinkAtTheStagingNameIsReplacedNotWrittenThrough) {
  const fs::path outside = root_ / "outside";
  write_file(outside, "not yours", 0644);
  fs::create_symlink(outside, data_ / "hosts.new");
  options_.elevation_program = fake_elevation("exec \"$@\"\n");
  as_unprivileged([&] { sync({"a.test"}); });
  EXPECT_EQ(read_file(outside), "not yours");
  EXPECT_FALSE(fs::is_symlink(data_ / "hosts.new"));
  EXPECT_EQ(read_file(data_ / "hosts.new"), kUser + block({"a.test"}));
}

TEST_F(HostsSyncElevated, ALinkedFileIsCopiedToWhereTheLinkLeads) {
  // The read-only file of the fixture, reached through a link in a folder
  // of its own.
  const fs::path links = root_ / "links";
  fs::create_directory(links);
  fs::create_symlink("../it's etc/hosts", links / "hosts");
  options_.hosts_path = links / "hosts";
  options_.elevation_program = fake_elevation("exec \"$@\"\n");
  std::string report;
  as_unprivileged([&] { report = sync({"a.test"}); });
  EXPECT_EQ(report, (links / "hosts").string() + " updated (1 entries)");
  // The copy is given the link and finds the file itself.
  EXPECT_EQ(read_file(root_ / "args"), copy_args(links / "hosts", 1));
  EXPECT_EQ(fs::read_symlink(links / "hosts"), fs::path("../it's etc/hosts"));
  EXPECT_EQ(read_file(hosts_), kUser + block({"a.test"}));
}

TEST_F(HostsSyncElevated, PkexecIsRunFromItsAbsolutePathAlone) {
  if (fs::exists("/usr/bin/pkexec")) GTEST_SKIP() << "pkexec is installed: a sync would ask it";
  options_.elevation_program.reset();
  // A program named pkexec that PATH would find first is never run.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  const fs::path bin = root_ / "bin";
  fs::create_directory(bin);
  fs::copy_file(fake_elevation("exec \"$@\"\n"), bin / "pkexec");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  std::string error;
  as_unprivileged([&] { error = sync_error({"a.test"}); });
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(error, "could not update `" + hosts_.string() + "`: pkexec not found: No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(root_ / "args"));
  EXPECT_EQ(read_file(hosts_), kUser);
}

TEST_F(HostsSyncElevated, WithoutItsCopyProgramNothingIsRun) {
  // The copy program is looked for beside the running program, and there is
  // none beside this test program: no other program stands in for it.
  options_.copy_program.reset();
  const fs::path looked_for = hosts_copy_program();
  ASSERT_FALSE(fs::exists(looked_for));
  EXPECT_EQ(looked_for.filename(), "bramblecot-hosts-copy");
  options_.elevation_program = fake_elevation("exec \"$@\"\n");
  std::string error;
  as_unprivileged([&] { error = sync_error({"a.test"}); });
  EXPECT_EQ(error, "could not update `" + hosts_.string() + "`: bramblecot-hosts-copy not found at " +
                       looked_for.string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(root_ / "args"));
  EXPECT_EQ(read_file(hosts_), kUser);
}

TEST_F(HostsSyncElevated, StagingFileThatCannotBeWrittenIsTheError) {
  options_.data_dir = root_ / "missing";
  std::string error;
  as_unprivileged([&] { error = sync_error({"a.test"}); });
  EXPECT_EQ(error, "No such file or directory (os error 2)");
  EXPECT_EQ(read_file(hosts_), kUser);
}

}  // namespace
}  // namespace bc::platform
