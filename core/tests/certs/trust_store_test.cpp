// The NSS trust store on temporary databases only, never the user's
// $HOME/.pki: the check reads them in process, the real certutil installs
// and stands witness.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "bramblecot/certs/local_ca.hpp"
#include "bramblecot/certs/trust_store.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/utf8.hpp"
#include "fixture.hpp"

using namespace certs_test;
using bc::certs::LocalCa;
using bc::certs::TrustStore;

namespace {

// The answer names the database written, the browsers that read it, and
// the certificate file to import in Firefox, as the README says.
std::string installed(const LocalCa& ca, const TrustStore& store) {
  return "Installed in your NSS database " + store.database.string() +
         ", which Chromium, Chrome and other NSS-based programs read. Firefox keeps its own store: import " +
         ca.cert_path().string() + " under Settings, Certificates";
}

class Trust : public testing::Test {
 protected:
  TempDir tmp;
  std::shared_ptr<LocalCa> ca = LocalCa::load_or_create(tmp.path() / "data" / "ca");
  TrustStore store{"certutil", tmp.path() / "home" / ".pki" / "nssdb"};

  fs::path script(const std::string& name, const std::string& body) {
    fs::path p = tmp.path() / name;
    write_file(p, "#!/bin/sh\n" + body);
    ::chmod(p.c_str(), 0755);
    return p;
  }

  std::string listing() {
    std::string out;
    const std::string cmd = "certutil -L -d 'sql:" + store.database.string() + "' 2>&1";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      ::pclose(p);
    }
    return out;
  }
};

}  // namespace

TEST_F(Trust, NotInstalledThenInstalled) {
  bc::CaInfo before = bc::certs::ca_info_check(*ca, store);
  EXPECT_EQ(before.cert_path, (tmp.path() / "data" / "ca" / "bramblecot-ca.crt").string());
  EXPECT_EQ(before.subject, "Bramblecot Local CA");
  EXPECT_FALSE(before.installed);
  EXPECT_FALSE(fs::exists(store.database));  // the check creates nothing

  // The database is created when missing, in a private folder.
  EXPECT_EQ(bc::certs::install_ca_blocking(*ca, store), installed(*ca, store));
  EXPECT_TRUE(fs::exists(store.database / "cert9.db"));
  struct stat st {};
  ::stat(store.database.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(listing().find("Bramblecot Local CA"), std::string::npos);
  EXPECT_NE(listing().find("C,,"), std::string::npos) << listing();

  bc::CaInfo after = bc::certs::ca_info_check(*ca, store);
  EXPECT_TRUE(after.installed);
  EXPECT_EQ(after.cert_path, before.cert_path);

  // Installing again is harmless.
  EXPECT_EQ(bc::certs::install_ca_blocking(*ca, store), installed(*ca, store));
  EXPECT_TRUE(bc::certs::ca_info_check(*ca, store).installed);
}

TEST_F(Trust, ExistingDatabaseIsUsedAsItIs) {
  fs::create_directories(store.database);
  ASSERT_EQ(std::system(("certutil -N --empty-password -d 'sql:" + store.database.string() + "'").c_str()), 0);
  EXPECT_EQ(bc::certs::install_ca_blocking(*ca, store), installed(*ca, store));
  EXPECT_TRUE(bc::certs::ca_info_check(*ca, store).installed);
}

TEST_F(Trust, RegeneratedAuthorityReadsAsNotInstalled) {
  bc::certs::install_ca_blocking(*ca, store);
  ASSERT_TRUE(bc::certs::ca_info_check(*ca, store).installed);

  // The key file is lost: a new authority with the same name is created.
  fs::remove(ca->key_path());
  testing::internal::CaptureStdout();
  auto regenerated = LocalCa::load_or_create(ca->dir());
  testing::internal::GetCapturedStdout();
  EXPECT_FALSE(bc::certs::ca_info_check(*regenerated, store).installed);

  // Once installed it is trusted too, next to the old entry.
  EXPECT_EQ(bc::certs::install_ca_blocking(*regenerated, store), installed(*regenerated, store));
  EXPECT_TRUE(bc::certs::ca_info_check(*regenerated, store).installed);
}

TEST_F(Trust, MissingCertutil) {
  TrustStore missing{(tmp.path() / "no-such-certutil").string(), store.database};
  EXPECT_FALSE(bc::certs::ca_info_check(*ca, missing).installed);
  try {
    bc::certs::install_ca_blocking(*ca, missing);
    ADD_FAILURE() << "installed";
  } catch (const bc::Error& e) {
    EXPECT_EQ(e.message(), "certutil not found");
    EXPECT_EQ(e.full(), "certutil not found: No such file or directory (os error 2)");
  }
  // A bare name is looked up on PATH.
  TrustStore unknown{"bramblecot-no-such-program", store.database};
  EXPECT_FALSE(bc::certs::ca_info_check(*ca, unknown).installed);
  EXPECT_THROW(bc::certs::install_ca_blocking(*ca, unknown), bc::Error);

  // The check reads the database itself: what it holds counts, with or
  // without certutil at hand.
  bc::certs::install_ca_blocking(*ca, store);
  EXPECT_TRUE(bc::certs::ca_info_check(*ca, missing).installed);
}

TEST_F(Trust, FailingCertutil) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"output on stdout", "echo '  the database is locked  '\necho 'noise' >&2\nexit 3\n",
       "certutil failed: the database is locked"},
      {"output on stderr only", "echo 'certutil: function failed: SEC_ERROR_BAD_DATABASE' >&2\nexit 1\n",
       "certutil failed: certutil: function failed: SEC_ERROR_BAD_DATABASE"},
      {"invalid UTF-8 is replaced", "printf 'bad \\377 byte'\nexit 1\n", "certutil failed: bad \xef\xbf\xbd byte"},
      {"no output", "exit 2\n", "certutil failed: "},
      {"killed", "kill -9 $$\n", "certutil failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrustStore fake{script("fake-certutil", c.body).string(), store.database};
    try {
      bc::certs::install_ca_blocking(*ca, fake);
      ADD_FAILURE() << "installed";
    } catch (const bc::Error& e) {
      EXPECT_EQ(e.full(), c.message);
    }
  }
}

namespace {

// What certutil says about the same database: its listing of the
// certificates under the authority's nickname holds this authority (by its
// SHA-256 fingerprint) with "Trusted CA" among its SSL flags.
bool certutil_says_trusted(const fs::path& database, const LocalCa& ca) {
  std::string ours;
  for (std::uint8_t b : ca.fingerprint()) {
    if (!ours.empty()) ours += ':';
    ours += fmt::format("{:02X}", b);
  }
  std::string listing;
  const std::string cmd = "certutil -L -d 'sql:" + database.string() + "' -n 'Bramblecot Local CA' 2>/dev/null";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) listing.append(buf, n);
    ::pclose(p);
  }
  bool found = false, ours_now = false, trusted_now = false;
  enum class Next { Nothing, Fingerprint, SslFlags } next = Next::Nothing;
  auto finish = [&] {
    found = found || (ours_now && trusted_now);
    ours_now = trusted_now = false;
  };
  std::istringstream in(listing);
  for (std::string raw; std::getline(in, raw);) {
    const std::string line(bc::utf8::trim_ascii(raw));
    if (raw.rfind("Certificate:", 0) == 0) {  // a new certificate, at column 0
      finish();
      next = Next::Nothing;
    } else if (line == "Fingerprint (SHA-256):") {
      next = Next::Fingerprint;
    } else if (next == Next::Fingerprint) {
      ours_now = ours_now || line == ours;
      next = Next::Nothing;
    } else if (line == "SSL Flags:") {
      next = Next::SslFlags;
    } else if (next == Next::SslFlags) {
      if (line == "Trusted CA") trusted_now = true;
      else if (line.empty() || line.back() == ':') next = Next::Nothing;
    }
  }
  finish();
  return found;
}

void certutil(const std::string& args) {
  ASSERT_EQ(std::system(("certutil " + args + " >/dev/null 2>&1").c_str()), 0) << args;
}

}  // namespace

TEST_F(Trust, CheckMatchesTheTrustedCertificateNotTheName) {
  // Real databases, each checked in process and compared with certutil's
  // own listing of it. HOME points at a temporary folder, so the user's
  // database is the one under it.
  TempDir other_dir;
  auto other = LocalCa::load_or_create(other_dir.path());
  struct Add {
    const LocalCa* which;
    const char* nickname;
    const char* trust;
  };
  struct Case {
    const char* name;
    bool create;  // make the database at all
    std::vector<Add> adds;
    bool installed;
  };
  const LocalCa* ours = ca.get();
  const std::vector<Case> cases = {
      {"no database", false, {}, false},
      {"empty database", true, {}, false},
      {"ours, trusted", true, {{ours, "Bramblecot Local CA", "C,,"}}, true},
      {"ours, trusted for more", true, {{ours, "Bramblecot Local CA", "CT,C,C"}}, true},
      {"ours without trust", true, {{ours, "Bramblecot Local CA", ",,"}}, false},
      {"ours, a valid CA but not trusted", true, {{ours, "Bramblecot Local CA", "c,,"}}, false},
      {"ours, trusted for mail only", true, {{ours, "Bramblecot Local CA", ",C,"}}, false},
      {"another authority of the same name", true, {{other.get(), "Bramblecot Local CA", "C,,"}}, false},
      {"both authorities", true,
       {{other.get(), "Bramblecot Local CA", "C,,"}, {ours, "Bramblecot Local CA", "C,,"}}, true},
      {"ours under another nickname", true, {{ours, "someone's CA", "C,,"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    ScopedEnv env("HOME", home.path().string());
    const TrustStore user = TrustStore::for_current_user();
    ASSERT_EQ(user.database, home.path() / ".pki" / "nssdb");
    const std::string d = "-d 'sql:" + user.database.string() + "'";
    if (c.create) {
      fs::create_directories(user.database);
      certutil("-N --empty-password " + d);
    }
    for (const Add& a : c.adds) {
      certutil("-A " + d + " -n \"" + a.nickname + "\" -t '" + a.trust + "' -i '" + a.which->cert_path().string() +
               "'");
    }
    EXPECT_EQ(bc::certs::ca_info_check(*ca, user).installed, c.installed);
    EXPECT_EQ(certutil_says_trusted(user.database, *ca), c.installed);
    EXPECT_EQ(fs::exists(user.database), c.create);  // the check creates nothing
  }
}

TEST_F(Trust, EveryCheckReadsTheDatabaseAfresh) {
  // One process, one database changed by certutil between checks.
  bc::certs::install_ca_blocking(*ca, store);
  const std::string d = "-d 'sql:" + store.database.string() + "'";
  struct Step {
    std::string command;
    bool installed;
  };
  const Step steps[] = {
      {"", true},
      {"-M " + d + " -n 'Bramblecot Local CA' -t ',,'", false},
      {"-M " + d + " -n 'Bramblecot Local CA' -t 'C,,'", true},
      {"-D " + d + " -n 'Bramblecot Local CA'", false},
      {"-A " + d + " -n 'Bramblecot Local CA' -t 'C,,' -i '" + ca->cert_path().string() + "'", true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.command);
    if (!s.command.empty()) certutil(s.command);
    EXPECT_EQ(bc::certs::ca_info_check(*ca, store).installed, s.installed);
    EXPECT_EQ(certutil_says_trusted(store.database, *ca), s.installed);
  }
  fs::remove_all(store.database);
  EXPECT_FALSE(bc::certs::ca_info_check(*ca, store).installed);
}

TEST_F(Trust, AnAnswerKeptForAnUnchangedDatabaseFollowsEveryChange) {
  // An answer is kept only for a database left alone for a while; the
  // check's clock moves on by that while, so that the next checks can use
  // the kept answer, and the database changes between them with certutil
  // as a user would change it.
  std::chrono::system_clock::duration ahead{};
  store.now = [&ahead] { return std::chrono::system_clock::now() + ahead; };
  const auto left_alone = [&ahead] { ahead += std::chrono::milliseconds(2200); };
  bc::certs::install_ca_blocking(*ca, store);
  const auto other = LocalCa::load_or_create(tmp.path() / "other-ca");
  const std::string d = "-d 'sql:" + store.database.string() + "'";
  left_alone();
  EXPECT_TRUE(bc::certs::ca_info_check(*ca, store).installed);
  EXPECT_FALSE(bc::certs::ca_info_check(*other, store).installed);  // the answer is the authority's own
  EXPECT_TRUE(bc::certs::ca_info_check(*ca, store).installed);
  certutil("-M " + d + " -n 'Bramblecot Local CA' -t ',,'");
  EXPECT_FALSE(bc::certs::ca_info_check(*ca, store).installed);
  left_alone();
  EXPECT_FALSE(bc::certs::ca_info_check(*ca, store).installed);
  certutil("-M " + d + " -n 'Bramblecot Local CA' -t 'C,,'");
  EXPECT_TRUE(bc::certs::ca_info_check(*ca, store).installed);
  fs::remove_all(store.database);
  EXPECT_FALSE(bc::certs::ca_info_check(*ca, store).installed);
}

TEST_F(Trust, ChecksAtOnceEachSeeTheirOwnDatabase) {
  // Two databases checked from several threads at once: one trusts the
  // authority, the other holds it without trust.
  TrustStore untrusted{"certutil", tmp.path() / "other" / "nssdb"};
  bc::certs::install_ca_blocking(*ca, store);
  fs::create_directories(untrusted.database);
  const std::string d = "-d 'sql:" + untrusted.database.string() + "'";
  certutil("-N --empty-password " + d);
  certutil("-A " + d + " -n 'Bramblecot Local CA' -t ',,' -i '" + ca->cert_path().string() + "'");

  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const TrustStore& which = t % 2 == 0 ? store : untrusted;
      for (int i = 0; i < 10; ++i) {
        if (bc::certs::ca_info_check(*ca, which).installed != (t % 2 == 0)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Trust, DatabaseWithAPasswordFailsWithoutPrompting) {
  fs::create_directories(store.database);
  write_file(tmp.path() / "pw.txt", "secret\n");
  ASSERT_EQ(std::system(("certutil -N -d 'sql:" + store.database.string() + "' -f '" +
                         (tmp.path() / "pw.txt").string() + "'")
                            .c_str()),
            0);
  try {
    bc::certs::install_ca_blocking(*ca, store);
    ADD_FAILURE() << "installed";
  } catch (const bc::Error& e) {
    EXPECT_EQ(e.message().rfind("certutil failed: ", 0), 0u) << e.full();
    EXPECT_NE(e.full().find("SEC_ERROR_BAD_PASSWORD"), std::string::npos) << e.full();
  }
  // certutil may leave the certificate behind without trust: still not installed.
  EXPECT_FALSE(bc::certs::ca_info_check(*ca, store).installed);
}

TEST_F(Trust, ArgumentsReachCertutilUnchanged) {
  // Paths with spaces and quotes travel as single arguments, no shell between.
  auto odd = LocalCa::load_or_create(tmp.path() / "it's a \"dir\"" / "ca");
  TrustStore spaced{"certutil", tmp.path() / "my home" / "nss db"};
  EXPECT_EQ(bc::certs::install_ca_blocking(*odd, spaced), installed(*odd, spaced));
  EXPECT_TRUE(bc::certs::ca_info_check(*odd, spaced).installed);
}

TEST(TrustStoreForUser, UsesTheSharedNssDatabaseUnderHome) {
  ScopedEnv home("HOME", "/home/someone");
  TrustStore store = TrustStore::for_current_user();
  EXPECT_EQ(store.certutil, "certutil");
  EXPECT_EQ(store.database, fs::path("/home/someone/.pki/nssdb"));
}
