/*
 * Checks version ordering, manifest reading, signature checks, installation and the update
 * service's flow from check to installed file. Keys and signatures come from the minisign program,
 * run on files in a temporary folder, so the parsing and verifying code meets real input. The
 * fixtures build on each other: one holds the keys, the next adds an executable to replace, and
 * the last two add a service fed from a map of addresses or from a local HTTPS server. Refusals
 * are mostly judged by their full error text and by the executable's bytes staying as they were.
 */
#include "updater.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bramblecot/platform/child_process.hpp"
#include "bramblecot/util/error.hpp"
#include "net/fixture.hpp"
#include "support/temp_dir.hpp"

namespace bc::desktop {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using net_test::run;

// A minisign key pair made by Debian's minisign, and signatures by it.
class MinisignKeys {
 public:
  // Makes the pair with -W, so the secret key has no password and minisign asks for none. A second
  // pair needs a folder of its own, because the file names are fixed.
  explicit MinisignKeys(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    run({"-G", "-W", "-p", (dir / "key.pub").string(), "-s", (dir / "key.sec").string()});
    public_file_ = bc::test::read_file(dir / "key.pub");
  }
  // The signature file's text for `data`; legacy signs the data itself
  // instead of its digest.
  std::string sign(const std::string& data, bool legacy = false) const {
    // Each call overwrites payload and payload.minisig. The signature is returned as text, so
    // results of earlier calls stay usable. The -t text becomes the trusted comment, which a later
    // test alters.
    const auto file = dir_ / "payload";
    bc::test::write_file(file, data);
    std::vector<std::string> args{"-S", "-W", "-s", (dir_ / "key.sec").string(), "-m", file.string(), "-t",
                                  "release 0.2.0"};
    if (legacy) args.push_back("-l");
    run(args);
    return bc::test::read_file(dir_ / "payload.minisig");
  }
  const std::string& public_file() const { return public_file_; }
  MinisignKey key() const { return parse_minisign_public_key(public_file_); }

 private:
  // ASSERT_TRUE returns from the function it stands in, which must therefore return void. A
  // failing minisign marks the test as failed, but the caller still goes on.
  static void run(const std::vector<std::string>& args) {
    const auto out = platform::run_program("minisign", args);
    ASSERT_TRUE(out.status.success()) << out.err;
  }
  fs::path dir_;
  std::string public_file_;
};

// -w0 turns line wrapping off: the result is one line without a newline, so it can stand inside a
// JSON string as it is.
std::string base64(const std::string& bytes) {
  const auto out = platform::run_program("base64", {"-w0"}, bytes);
  return out.out;
}

class UpdaterTest : public ::testing::Test {
 protected:
  // Declared before keys_, which is built inside this folder, and so also destroyed after it.
  bc::test::TempDir tmp_{"bc-updater"};
  MinisignKeys keys_{tmp_ / "keys"};
};

TEST(Versions, SemanticVersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // The pairs pin the less obvious rules: numbers compare by value (0.1.10 is after 0.1.9, alpha.2
  // before alpha.10), a numeric identifier comes before a textual one, a longer pre-release comes
  // after its own prefix, and build metadata does not count.
  const Case cases[] = {
      {"0.1.1", "0.1.1", 0},         {"0.1.2", "0.1.1", 1},
      {"0.2.0", "0.1.9", 1},         {"1.0.0", "0.99.99", 1},
      {"0.1.10", "0.1.9", 1},        {"0.1.1-beta", "0.1.1", -1},
      {"0.1.1-alpha", "0.1.1-beta", -1}, {"0.1.1-alpha.2", "0.1.1-alpha.10", -1},
      {"0.1.1-alpha.1", "0.1.1-alpha.beta", -1}, {"0.1.1-alpha", "0.1.1-alpha.1", -1},
      {"0.1.1+build.5", "0.1.1", 0},
  };
  for (const auto& c : cases) {
    // The exact values -1, 0 and 1 are expected, and the swapped pair must give the negated
    // result.
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_versions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
  }
  // Besides wrong counts of parts, these cover leading zeros (01.2.3 and 1.2.3-01) and a separator
  // with nothing behind it: 1.2.3- yields one empty identifier, which is refused.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "v1.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1.2.3+"}) {
    try {
      compare_versions(bad, "0.1.1");
      ADD_FAILURE() << "accepted " << bad;
    } catch (const Error& e) {
      // An empty text is shown as two escaped backticks, so that case has an expected message of
      // its own.
      EXPECT_EQ(e.full(), *bad ? std::string("invalid version `") + bad + "`" : "invalid version \\`\\`");
    }
  }
}

// The values are pasted in without JSON escaping, so they must hold no quotes or backslashes;
// base64 text meets that. The package is listed under the platform the test itself runs on,
// otherwise read_manifest would not find it.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
  return R"({"version":")" + version + R"(","notes":"Faster tunnels","pub_date":"2026-03-01T09:00:00Z",)" +
         R"("platforms":{")" + std::string(update_platform()) + R"(":{"url":")" + url + R"(","signature":")" +
         signature + R"("}}})";
}

TEST_F(UpdaterTest, ManifestOffersOnlyNewerVersions) {
  // read_manifest decodes the signature but does not verify it, so what was signed does not matter
  // here.
  const std::string sig = base64(keys_.sign("pkg"));
  const auto update = read_manifest(manifest("0.2.0", "https://updates.test/pkg", sig), "0.1.1");
  ASSERT_TRUE(update);
  // The JSON form leaves out the address and the signature, which are checked on the struct
  // instead.
  EXPECT_EQ(json::write_compact(update->to_json()),
            R"({"version":"0.2.0","current_version":"0.1.1","date":"2026-03-01T09:00:00Z","body":"Faster tunnels"})");
  EXPECT_EQ(update->url, "https://updates.test/pkg");
  EXPECT_EQ(update->signature.rfind("untrusted comment:", 0), 0u);

  // None of these is newer than 0.1.1: the orders are 0, -1 and -1. The last is a pre-release of
  // the running version and so comes before it.
  EXPECT_FALSE(read_manifest(manifest("0.1.1", "https://updates.test/pkg", sig), "0.1.1"));  // same
  EXPECT_FALSE(read_manifest(manifest("0.1.0", "https://updates.test/pkg", sig), "0.1.1"));  // downgrade
  EXPECT_FALSE(read_manifest(manifest("0.1.1-rc.1", "https://updates.test/pkg", sig), "0.1.1"));
}

TEST_F(UpdaterTest, UnusableManifestsSayWhy) {
  const std::string sig = base64(keys_.sign("pkg"));
  struct Case {
    std::string text;
    std::string error;
  };
  // The cases follow the order of the checks in read_manifest: each text passes the checks of the
  // cases before it and fails at the next one. A check moved ahead of another can therefore change
  // which message appears.
  const Case cases[] = {
      {"<html>", "cannot read the release manifest: expected value at line 1 column 1"},
      {"[]", "the release manifest is not a JSON object"},
      {R"({"notes":"x"})", "the release manifest has no version"},
      {manifest("latest", "https://u/p", sig), "invalid release manifest: invalid version `latest`"},
      {R"({"version":"0.2.0","platforms":{"windows-x86_64":{}}})",
       "the release manifest has no package for " + std::string(update_platform())},
      {manifest("0.2.0", "http://updates.test/pkg", sig), "the update package address is not https"},
      {manifest("0.2.0", "https://updates.test/pkg", ""), "the update package has no signature"},
      {manifest("0.2.0", "https://updates.test/pkg", "!!!!"), "invalid signature in the release manifest: invalid base64"},
  };
  for (const auto& c : cases) {
    try {
      read_manifest(c.text, "0.1.1");
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), c.error) << c.text;
    }
  }
}

TEST_F(UpdaterTest, PublicKeyIsReadFromTheConfiguredBase64OrTheFileItself) {
  const std::string configured = base64(keys_.public_file());
  // The key file has a comment line of 56 bytes and a key line of 57, newlines included. Those 113
  // bytes make 38 groups of three, the last one padded, and 38 * 4 is 152.
  EXPECT_EQ(configured.size(), 152u);
  const auto key = parse_minisign_public_key(configured);
  EXPECT_EQ(key.id, parse_minisign_public_key(keys_.public_file()).id);
  // The key id is the one minisign names in the file's comment.
  EXPECT_NE(keys_.public_file().find(key.id_text()), std::string::npos) << keys_.public_file();

  // The last one is valid base64 of a two-line file, but its key line AAAA decodes to just 3
  // bytes, too few for a key.
  for (const std::string& bad : {std::string(""), std::string("not base64"), base64("untrusted comment: x\nAAAA\n")}) {
    EXPECT_THROW(parse_minisign_public_key(bad), Error) << bad;
  }
}

TEST_F(UpdaterTest, SignaturesVerifyInBothFormsAndNothingElseDoes) {
  const std::string data = "new program bytes";
  const auto key = keys_.key();
  EXPECT_NO_THROW(verify_minisign(key, data, keys_.sign(data)));
  EXPECT_NO_THROW(verify_minisign(key, data, keys_.sign(data, /*legacy=*/true)));

  MinisignKeys other(tmp_ / "other");
  // Minisign signs the trusted comment separately, together with the data's signature. Changing
  // the comment leaves the data's own signature valid, so this case reaches the second check. Both
  // texts are 13 characters long, and replace would throw if the old one were not found.
  std::string comment_changed = keys_.sign(data);
  comment_changed.replace(comment_changed.find("release 0.2.0"), 13, "release 9.9.9");
  struct Case {
    std::string name;
    std::string data;
    std::string signature;
    std::string error;
  };
  // The two tampered cases pair a genuine signature with changed data, once for each form, since
  // the digest and the data itself are checked in different ways. The other-key case must be told
  // apart by key id, giving a message that names both keys.
  const Case cases[] = {
      {"tampered data", data + "!", keys_.sign(data), "the signature does not match the file"},
      {"tampered legacy data", "X" + data, keys_.sign(data, true), "the signature does not match the file"},
      {"other key", data, other.sign(data),
       "the signature is from key " + other.key().id_text() + ", not from the update key " + key.id_text()},
      {"trusted comment changed", data, comment_changed, "the signature's trusted comment does not match"},
      {"not a signature", data, "hello", "invalid signature: not a minisign signature"},
  };
  for (const auto& c : cases) {
    try {
      verify_minisign(key, c.data, c.signature);
      ADD_FAILURE() << c.name << " verified";
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), c.error) << c.name;
    }
  }
}

class InstallTest : public UpdaterTest {
 protected:
  // The old program is a script that prints its version, so a test can run whatever is installed
  // and see which one it is. Mode 0755 is what the replacement has to carry over.
  void SetUp() override {
    fs::create_directories(app_dir_);
    bc::test::write_file(exe_, "#!/bin/sh\necho 0.1.1\n");
    ::chmod(exe_.c_str(), 0755);
  }
  fs::path app_dir_ = tmp_ / "app";
  // Built from app_dir_, which must stay declared before it.
  fs::path exe_ = app_dir_ / "bramblecot-desktop";
};

TEST_F(InstallTest, VerifiedPackageReplacesTheExecutableWithItsPermissions) {
  const std::string package = "#!/bin/sh\necho 0.2.0\n";
  install_package(exe_, package, keys_.sign(package), keys_.key());
  EXPECT_EQ(bc::test::read_file(exe_), package);
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  // The mask 07777 also takes in the set-user, set-group and sticky bits, so a bit gained on the
  // way would show.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Running the file shows that it is complete and executable, beyond having the right bytes.
  const auto out = platform::run_program(exe_.string(), {});
  EXPECT_EQ(out.out, "0.2.0\n");
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(app_dir_), fs::directory_iterator()), 1);
}

TEST_F(InstallTest, RefusedPackageLeavesTheExecutableByteIdentical) {
  const std::string before = bc::test::read_file(exe_);
  const std::string package = "#!/bin/sh\necho 0.2.0\n";
  MinisignKeys other(tmp_ / "other");
  struct Case {
    std::string name;
    std::string package;
    std::string signature;
    std::string error_start;
  };
  // The first case adds a line to a package after it was signed; the second leaves the package
  // alone but signs it with a key the updater does not hold.
  const Case cases[] = {
      {"tampered", package + "rm -rf ~\n", keys_.sign(package),
       "the update package does not verify: the signature does not match the file"},
      {"wrong key", package, other.sign(package), "the update package does not verify: the signature is from key "},
  };
  for (const auto& c : cases) {
    try {
      install_package(exe_, c.package, c.signature, keys_.key());
      ADD_FAILURE() << c.name << " installed";
    } catch (const Error& e) {
      // Compared by its start, since the wrong-key message goes on with key ids that differ on
      // each run.
      EXPECT_EQ(e.full().rfind(c.error_start, 0), 0u) << c.name << ": " << e.full();
    }
    // Checked after each case, so that damage done by one is not blamed on the next.
    EXPECT_EQ(bc::test::read_file(exe_), before) << c.name;
    EXPECT_EQ(std::distance(fs::directory_iterator(app_dir_), fs::directory_iterator()), 1) << c.name;
  }
}

TEST_F(InstallTest, UnwritableFolderIsAClearErrorAndChangesNothing) {
  const std::string before = bc::test::read_file(exe_);
  const std::string package = "#!/bin/sh\necho 0.2.0\n";
  // The signature and the key are ready before the fork, so that the child has just the install
  // left to do with its reduced rights.
  const std::string signature = keys_.sign(package);
  const auto key = keys_.key();
  // Root writes anywhere; the install then runs as an ordinary user.
  int pipe_fds[2];
  // The child reports through a pipe, because a gtest failure recorded in the child would not
  // reach this process. The temporary folder is opened so that the other user can pass through it,
  // while mode 0555 forbids creating files in the program's folder.
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::chmod(tmp_.path().c_str(), 0755);
  ::chmod(app_dir_.c_str(), 0555);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves by _exit, which runs no destructors, so its copies of the fixture's members
  // do nothing to the files the parent still checks.
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The group goes first: after setuid the process no longer has the right to change it. If
    // either call fails nothing is written, and the empty message fails the comparison below.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    std::string message = "installed";
    try {
      install_package(exe_, package, signature, key);
    } catch (const Error& e) {
      message = e.full();
    }
    (void)!::write(pipe_fds[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // Reading ends at end of stream, which comes once both write ends are closed: the parent's just
  // above and the child's at its exit. Without the parent's close this loop would wait for ever.
  std::string message;
  char buf[512];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) message.append(buf, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  // The folder becomes writable again before the assertions, so that cleaning up works whatever
  // they find.
  int status = 0;
  ::waitpid(child, &status, 0);
  ::chmod(app_dir_.c_str(), 0755);
  // The message names the folder, not the executable, as that is where the right to write is
  // lacking. Error 13 is EACCES.
  EXPECT_EQ(message, "cannot write `" + app_dir_.string() + "`: Permission denied (os error 13)");
  EXPECT_EQ(bc::test::read_file(exe_), before);
}

}  // namespace
}  // namespace bc::desktop

namespace bc::desktop {
namespace {

// The updater's whole flow over a table of addresses instead of the network.
class UpdateServiceTest : public InstallTest {
 protected:
  // Makes a new service for version 0.1.1 on each call, so nothing an earlier check found carries
  // over. Its fetch refers to this fixture, which outlives it.
  UpdateService service(std::string endpoint = "https://updates.test/latest.json") {
    UpdateService::Settings settings{std::move(endpoint), base64(keys_.public_file())};
    return UpdateService(settings, "0.1.1", exe_,
                         [this](std::string url, net::RequestLimits limits, UpdateService::Progress p) {
                           // The lambda is no coroutine itself: it notes the address and the
                           // limits as soon as it is called, and serve does the rest when awaited.
                           fetched_.push_back(url);
                           limits_.push_back({limits.timeout, limits.idle_timeout});
                           return serve(std::move(url), std::move(p));
                         });
  }
  // The parameters are taken by value so that the coroutine's frame owns them across its
  // suspensions. An address missing from files_ plays the part of a 404.
  asio::awaitable<std::string> serve(std::string url, UpdateService::Progress p) {
    const auto it = files_.find(url);
    if (it == files_.end()) throw Error("404 Not Found");
    // Both callbacks may be empty: check() passes a Progress without them for the manifest.
    if (p.started) p.started(it->second.size());
    for (size_t at = 0; at < it->second.size(); at += 8) {
      if (p.chunk) p.chunk(std::min<size_t>(8, it->second.size() - at));
    }
    co_return it->second;
  }
  // Takes the signature as minisign wrote it and encodes it for the manifest. It need not fit the
  // package; the refusal tests rely on that.
  void publish(const std::string& version, const std::string& package, const std::string& signature) {
    files_["https://updates.test/latest.json"] = manifest(version, "https://updates.test/pkg", base64(signature));
    files_["https://updates.test/pkg"] = package;
  }
  using Limits = std::pair<std::optional<std::chrono::milliseconds>, std::optional<std::chrono::milliseconds>>;
  // The body served for each address.
  std::map<std::string, std::string> files_;
  // The addresses asked for, in order, failed ones included.
  std::vector<std::string> fetched_;
  std::vector<Limits> limits_;  // (in all, idle) of each fetch
};

TEST_F(UpdateServiceTest, NewerSignedPackageIsInstalledWithProgress) {
  const std::string package = "#!/bin/sh\necho 0.2.0 with more bytes\n";
  publish("0.2.0", package, keys_.sign(package));
  auto updater = service();
  const auto update = run(updater.check());
  ASSERT_TRUE(update);
  EXPECT_EQ(update->version, "0.2.0");
  std::vector<std::string> events;
  run(updater.download_and_install([&](std::string e) { events.push_back(std::move(e)); }));
  std::vector<std::string> expected{R"({"event":"Started","content_length":)" + std::to_string(package.size()) + "}"};
  // The package has 37 bytes, so five progress events are expected, of 8, 8, 8, 8 and 5 bytes.
  for (size_t at = 0; at < package.size(); at += 8) {
    expected.push_back(R"({"event":"Progress","chunk_length":)" + std::to_string(std::min<size_t>(8, package.size() - at)) + "}");
  }
  expected.push_back(R"({"event":"Finished"})");
  EXPECT_EQ(events, expected);
  EXPECT_EQ(bc::test::read_file(exe_), package);
  // Two fetches, not three: the installation uses the update that check() remembered instead of
  // reading the manifest again.
  EXPECT_EQ(fetched_, (std::vector<std::string>{"https://updates.test/latest.json", "https://updates.test/pkg"}));
  // The manifest within the online service's limit in all; the package
  // without a limit in all, as long as it keeps coming.
  const std::vector<Limits> limits{{std::chrono::seconds(30), std::nullopt}, {std::nullopt, std::chrono::seconds(30)}};
  EXPECT_EQ(limits_, limits);
}

TEST_F(UpdateServiceTest, RefusalsLeaveTheExecutableAlone) {
  const std::string before = bc::test::read_file(exe_);
  const std::string package = "#!/bin/sh\necho 0.2.0\n";
  MinisignKeys other(tmp_ / "other");

  publish("0.1.0", package, keys_.sign(package));  // a downgrade is not offered
  EXPECT_FALSE(run(service().check()));
  try {
    // This new service has remembered nothing, so it checks for itself before it refuses. The
    // temporary lives until the end of the full expression and so outlasts run.
    run(service().download_and_install([](std::string) {}));
    ADD_FAILURE() << "installed a downgrade";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "there is no newer version to install");
  }

  // The manifest and its address are in order here; the mismatch shows only after the download,
  // when the signature is checked.
  publish("0.2.0", package + "tampered", keys_.sign(package));
  try {
    run(service().download_and_install([](std::string) {}));
    ADD_FAILURE() << "installed a tampered package";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "the update package does not verify: the signature does not match the file");
  }
  publish("0.2.0", package, other.sign(package));
  EXPECT_THROW(run(service().download_and_install([](std::string) {})), Error);
  EXPECT_EQ(bc::test::read_file(exe_), before);

  // With no entries left, serve fails on the manifest itself.
  files_.clear();
  try {
    run(service().check());
    ADD_FAILURE() << "no manifest, yet an answer";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "cannot fetch the release manifest: 404 Not Found");
  }
}

TEST_F(UpdateServiceTest, BuildWithoutSettingsSaysSoAndFetchesNothing) {
  // The key is configured in both cases, so the endpoint alone causes the refusal.
  for (const std::string& endpoint : {std::string(""), std::string("http://updates.test/latest.json")}) {
    try {
      run(service(endpoint).check());
      ADD_FAILURE() << "checked " << endpoint;
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), endpoint.empty() ? "updates are not configured in this build"
                                           : "the update endpoint is not https");
    }
  }
  // The settings are judged before the fetch function is called, so not even an attempt is
  // recorded.
  EXPECT_TRUE(fetched_.empty());
}

// The updater over HTTPS, against a local server that the client trusts.
class UpdateOverHttpsTest : public InstallTest {
 protected:
  // Made once for the suite and shared by its tests through a static pointer.
  static void SetUpTestSuite() { authority_ = new net_test::Authority(); }
  static void TearDownTestSuite() { delete authority_; }

  static net_test::Authority* authority_;
};

net_test::Authority* UpdateOverHttpsTest::authority_ = nullptr;

// A package that keeps coming is downloaded however long it takes in all;
// one that stops coming fails once nothing arrived for the idle limit, and
// a manifest that never comes fails at its limit in all, which also holds
// for a chain of redirects whose every hop comes within it. The limits are
// shortened here; the pieces come well within the idle limit, and together
// take longer than it.
TEST_F(UpdateOverHttpsTest, DownloadsEndOnlyWhenNothingArrivesAndManifestsInTime) {
  // 21 bytes of script, 2000 of filler and a newline make 2022 bytes. Cut by 100 they give 21
  // pieces, which at 100 ms apart take about 2 s: twice the idle limit of 1 s, though each gap is
  // a tenth of it.
  const std::string package = "#!/bin/sh\necho 0.2.0\n" + std::string(2000, '#') + "\n";
  const std::string signature = base64(keys_.sign(package));
  const std::string head = "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(package.size()) + "\r\n\r\n";
  std::vector<std::string> pieces;
  for (size_t at = 0; at < package.size(); at += 100) pieces.push_back(package.substr(at, 100));

  struct Case {
    const char* name;
    // A manifest reply left at its defaults stands for a good manifest, which the server builds
    // itself, as its address is not known yet.
    net_test::Reply manifest;
    net_test::Reply package;
    const char* error;  // "" when the package is installed
  };
  const std::string manifest_head = "HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\n";
  // The slow manifest announces 100 bytes and sends pieces 700 ms apart, so the limit of 1 s
  // passes within the body. The redirect points to itself: even at 300 ms a hop, the six requests
  // allowed would take 1.8 s, so the time limit is met before the limit on redirects.
  const Case cases[] = {
      {"steady", {}, {head, false, pieces, std::chrono::milliseconds(100)}, ""},
      {"stalled", {}, {head + pieces[0], true}, "cannot download `{base}/pkg`: cannot read the answer body: timed out: nothing arrived for 1 s"},
      {"silent", {"", true}, {}, "cannot fetch the release manifest: cannot read the answer: timed out after 1 s"},
      {"slow", {manifest_head, false, {"{", "\"version\":", "\"0.2.0\""}, std::chrono::milliseconds(700)}, {},
       "cannot fetch the release manifest: cannot read the answer body: timed out after 1 s"},
      {"redirected slowly",
       {"HTTP/1.1 302 Found\r\nlocation: {base}/latest.json\r\ncontent-length: 2\r\n\r\n", false, {"x", "y"},
        std::chrono::milliseconds(300)},
       {},
       "cannot fetch the release manifest: cannot read the answer body: timed out after 1 s"},
  };
  // OpenSSL takes its trusted certificates from this file. It is set before https_fetch() makes
  // the client, so that the local server's certificate is accepted.
  bc::test::ScopedEnv trust("SSL_CERT_FILE", authority_->ca());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Written anew for each case, since the steady one installs its package and the failing ones
    // expect the old program.
    bc::test::write_file(exe_, "#!/bin/sh\necho 0.1.1\n");
    // Declared before the server because the handler refers to it. It is filled in once the port
    // is known, before the updater sends its first request.
    std::string base;
    net_test::ScriptedServer server(
        [&](const net_test::Seen& seen) {
          if (seen.head.rfind("GET /pkg ", 0) == 0) return c.package;
          // An empty reply that is held open is the silent case and must be passed on as it is, so
          // both members are tested here.
          if (c.manifest.bytes.empty() && !c.manifest.hold) return net_test::answer("200 OK", manifest("0.2.0", base + "/pkg", signature));
          net_test::Reply reply = c.manifest;
          if (const auto at = reply.bytes.find("{base}"); at != std::string::npos) reply.bytes.replace(at, 6, base);
          return reply;
        },
        authority_);
    base = "https://localhost:" + std::to_string(server.port());
    // The same service as in the program with its real fetch; just the trust, the address and the
    // limits differ.
    UpdateService updater({base + "/latest.json", base64(keys_.public_file())}, "0.1.1", exe_, https_fetch(),
                          UpdateLimits{.manifest = std::chrono::seconds(1), .package_idle = std::chrono::seconds(1)});
    std::vector<std::string> events;
    try {
      // Without a check() before it, this fetches the manifest too, so one call covers both kinds
      // of limit.
      run(updater.download_and_install([&](std::string e) { events.push_back(std::move(e)); }));
      // Reached when nothing was thrown: a case that expects an error fails here.
      EXPECT_STREQ(c.error, "");
      EXPECT_EQ(bc::test::read_file(exe_), package);
      // How the body is cut into chunks depends on how it arrives, so just the first and last
      // events are compared, with at least one more between them.
      ASSERT_GE(events.size(), 3u);
      EXPECT_EQ(events.front(), R"({"event":"Started","content_length":)" + std::to_string(package.size()) + "}");
      EXPECT_EQ(events.back(), R"({"event":"Finished"})");
    } catch (const Error& e) {
      std::string expected = c.error;
      if (const auto at = expected.find("{base}"); at != std::string::npos) expected.replace(at, 6, base);
      EXPECT_EQ(e.full(), expected);
      EXPECT_EQ(bc::test::read_file(exe_), "#!/bin/sh\necho 0.1.1\n");
    }
  }
}

}  // namespace
}  // namespace bc::desktop
