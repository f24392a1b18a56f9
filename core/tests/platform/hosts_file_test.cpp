#include "bramblecot/platform/hosts_file.hpp"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>
#include <vector>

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
      {"b\xC3\xBC" "cher.test", true},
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
      {"every block is replaced", "a\n" + block({"x"}) + "b\n" + block({"y"}), {"z"},
       "a\n" + block({"z"}) + "b\n" + block({"z"})},
      {"a begin marker without end keeps the user's lines after its entries",
       user + kBegin + "127.0.0.1 old.test\n::1 old.test\n192.168.1.5 mine\n# note\n", {"new.test"},
       user + block({"new.test"}) + "192.168.1.5 mine\n# note\n"},
      {"hosts that could break the file are left out", user,
       {"ok.test", "evil.test\n127.0.0.1 bank.example", "two words", ""}, user + block({"ok.test"})},
      {"only bad hosts: no block at all", user, {"bad host"}, user},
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
      {"", "BRAMBLECOT_HOSTS_FILE must be an absolute path, not ``"},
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
    // runs the copy program of this build.
    options_.elevation_program = (root_ / "no-elevation-expected").string();
    options_.copy_program = BC_HOSTS_COPY_PROGRAM;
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
// program, the file and the length of the text it gets.
std::string copy_args(const fs::path& hosts, const std::string& text) {
  return std::string(BC_HOSTS_COPY_PROGRAM) + "\n" + hosts.string() + "\n" + std::to_string(text.size()) + "\n";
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
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(root_)) files += e.path() != data_;
  EXPECT_EQ(files, 1u);  // no temporary file left behind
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

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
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
    // The temporary file was made beside the target and is gone.
    EXPECT_EQ(names_in(root / "real"), std::vector<std::string>{"hosts"});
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
           if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
               ::setresuid(kNobody, kNobody, kNobody) != 0)
             return "error: cannot become nobody";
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
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"hosts"});  // no copy left behind
    if (c.want == OwnedHosts::Elevated) {
      EXPECT_EQ(read_file(rec / "args"), copy_args(hosts, want));
      EXPECT_EQ(read_file(rec / "stdin"), want);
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
// it fails (EFBIG) rather than ending the process.
void limit_file_size(size_t bytes) {
  std::signal(SIGXFSZ, SIG_IGN);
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
           const std::string next = render_hosts_file(kPagesOld, names);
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
             const Output out = run_program(BC_HOSTS_COPY_PROGRAM, {hosts.string(), std::to_string(next.size())}, next);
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
    const std::string outcome =
        c.writer == FailedWrite::Sync ? "error: could not update " + hosts + ": " + c.cause
                                      : std::string("exit status: 1: ") + c.cause;
    EXPECT_EQ(said, outcome + "\nthe file as it was\nin its folder: hosts\npkexec not asked");
    ::chmod((dir / "etc").c_str(), 0755);
  }
}

// A kill at any step of an in-place write leaves a whole text: the old one,
// the new one, or (until the length is set) one of them followed by a line
// of spaces where the file held more; never an empty or cut file.
struct KilledWrite {
  const char* step;  // killed right after it
  enum { Grows, Shrinks, FailsHalfway } change;
  enum { Old, New, NewThenSpaces, OldThenSpaces } holds;
};

const KilledWrite kKilledWrites[] = {
    {"old text read", KilledWrite::Grows, KilledWrite::Old},
    {"new text written", KilledWrite::Grows, KilledWrite::New},
    {"new text sized", KilledWrite::Grows, KilledWrite::New},
    {"new text flushed", KilledWrite::Grows, KilledWrite::New},
    {"old text read", KilledWrite::Shrinks, KilledWrite::Old},
    {"new text written", KilledWrite::Shrinks, KilledWrite::NewThenSpaces},
    {"new text sized", KilledWrite::Shrinks, KilledWrite::New},
    {"new text flushed", KilledWrite::Shrinks, KilledWrite::New},
    // The write stops half-way, past the old length, and the old text goes
    // back.
    {"old text written", KilledWrite::FailsHalfway, KilledWrite::OldThenSpaces},
    {"old text sized", KilledWrite::FailsHalfway, KilledWrite::Old},
    {"old text flushed", KilledWrite::FailsHalfway, KilledWrite::Old},
};

std::string with_spaces(const std::string& text, size_t length) {
  return text + std::string(length - text.size() - 1, ' ') + "\n";
}

TEST_F(HostsSync, AKilledInPlaceWriteLeavesAWholeText) {
  const std::string longer = render_hosts_file(kPagesOld, many_names());
  const fs::path etc = root_ / "etc";
  const fs::path hosts = etc / "hosts";
  fs::create_directory(etc);
  for (const auto& c : kKilledWrites) {
    const bool shrinks = c.change == KilledWrite::Shrinks;
    SCOPED_TRACE(std::string(c.step) + (shrinks ? ", shrinking" : c.change == KilledWrite::Grows ? ", growing" : ", failing"));
    const std::string& old = shrinks ? longer : kPagesOld;
    const std::string& next = shrinks ? kPagesOld : longer;
    const size_t limit = kPagesOld.size() + 100;
    ::chmod(etc.c_str(), 0755);
    write_file(hosts, old, 0644);
    struct stat before {};
    ASSERT_EQ(::stat(hosts.c_str(), &before), 0);
    ::chmod(etc.c_str(), 0555);  // the folder takes no copy: in place

    const ChildRun run = in_child([&]() -> std::string {
      drop_dac_override();
      if (c.change == KilledWrite::FailsHalfway) limit_file_size(limit);
      write_hosts_file(hosts, next, [&](std::string_view step) {
        if (step == c.step) ::raise(SIGKILL);
      });
      return "the write ended without that step";
    });
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << run.said;

    std::string want;
    switch (c.holds) {
      case KilledWrite::Old: want = old; break;
      case KilledWrite::New: want = next; break;
      case KilledWrite::NewThenSpaces: want = with_spaces(next, old.size()); break;
      case KilledWrite::OldThenSpaces: want = with_spaces(old, limit); break;
    }
    EXPECT_EQ(read_file(hosts), want);
    struct stat after {};
    ASSERT_EQ(::stat(hosts.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(names_in(etc), std::vector<std::string>{"hosts"});
  }
  ::chmod(etc.c_str(), 0755);
}

// The copy program takes an absolute path and the text's length, and
// writes nothing unless the whole text arrived: a sync that ended while the
// password prompt waited leaves it less.
TEST_F(HostsSync, TheCopyProgramWritesOnlyAWholeTextToAnAbsolutePath) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // "{hosts}" stands for the file's path
    std::string input;
    std::string outcome;  // the exit status and what it said first
    bool written;
  };
  const std::string text = kUser + block({"a.test"});
  const std::string length = std::to_string(text.size());
  const std::string usage = "usage: bramblecot-hosts-copy PATH LENGTH < TEXT";
  const Case cases[] = {
      {"the whole text", {"{hosts}", length}, text, "exit status: 0: ", true},
      {"a text cut short", {"{hosts}", length}, text.substr(0, 30),
       "exit status: 1: expected " + length + " bytes on standard input, got 30; nothing written", false},
      {"nothing at all", {"{hosts}", length}, "",
       "exit status: 1: expected " + length + " bytes on standard input, got 0; nothing written", false},
      {"more than announced", {"{hosts}", length}, text + "x",
       "exit status: 1: expected " + length + " bytes on standard input, got more; nothing written", false},
      {"a relative path", {"hosts", length}, text, "exit status: 2: " + usage, false},
      {"no length", {"{hosts}"}, text, "exit status: 2: " + usage, false},
      {"a length that is no number", {"{hosts}", "-1"}, text, "exit status: 2: " + usage, false},
      {"an argument more", {"{hosts}", length, "x"}, text, "exit status: 2: " + usage, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(hosts_, kUser, 0640);
    std::vector<std::string> args;
    for (const auto& a : c.args) args.push_back(a == "{hosts}" ? hosts_.string() : a);
    const Output out = run_program(BC_HOSTS_COPY_PROGRAM, args, c.input);
    const std::string said = out.err.substr(0, out.err.find('\n'));
    EXPECT_EQ(out.status.text() + ": " + said, c.outcome);
    EXPECT_EQ(read_file(hosts_), c.written ? text : kUser);
    EXPECT_EQ(fs::status(hosts_).permissions(), static_cast<fs::perms>(0640));
  }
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
  EXPECT_EQ(read_file(root_ / "args"), copy_args(hosts_, want));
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
    std::string cause;
    std::chrono::milliseconds limit = kPersonLimit;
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
  };
  for (const auto& c : cases) {
    options_.elevation_program = c.script.empty() ? (root_ / "missing-pkexec").string() : fake_elevation(c.script);
    options_.person_limit = c.limit;
    std::string error;
    as_unprivileged([&] { error = sync_error({"a.test"}); });
    EXPECT_EQ(error, "could not update " + hosts_.string() + ": " + c.cause);
    EXPECT_EQ(read_file(hosts_), kUser);
    EXPECT_EQ(read_file(data_ / "hosts.new"), kUser + block({"a.test"}));
  }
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
  EXPECT_EQ(read_file(root_ / "args"), copy_args(hosts_, kUser + block({"a.test"})));
  EXPECT_EQ(fs::read_symlink(links / "hosts"), fs::path("../it's etc/hosts"));
  EXPECT_EQ(read_file(hosts_), kUser + block({"a.test"}));
}

TEST_F(HostsSyncElevated, PkexecIsLookedUpInPath) {
  options_.elevation_program.reset();
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  fs::path bin = root_ / "bin";
  fs::create_directory(bin);
  ::setenv("PATH", bin.c_str(), 1);
  std::string error;
  as_unprivileged([&] { error = sync_error({"a.test"}); });
  EXPECT_EQ(error, "could not update " + hosts_.string() + ": pkexec not found: No such file or directory (os error 2)");

  fs::copy_file(fake_elevation("exec \"$@\"\n"), bin / "pkexec");
  std::string report;
  as_unprivileged([&] { report = sync({"a.test"}); });
  ::setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ(report, hosts_.string() + " updated (1 entries)");
  EXPECT_EQ(read_file(hosts_), kUser + block({"a.test"}));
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
  EXPECT_EQ(error, "could not update " + hosts_.string() + ": bramblecot-hosts-copy not found at " +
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
