// The NSS trust store with the real certutil on temporary databases only:
// never the user's $HOME/.pki.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bramblecot/certs/local_ca.hpp"
#include "bramblecot/certs/trust_store.hpp"
#include "bramblecot/util/error.hpp"
#include "fixture.hpp"

using namespace certs_test;
using bc::certs::LocalCa;
using bc::certs::TrustStore;

namespace {

const char* kInstalled =
    "Current user root store: installed (Edge, Chrome). Firefox: enable security.enterprise_roots.enabled";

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
  EXPECT_EQ(bc::certs::install_ca_blocking(*ca, store), kInstalled);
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
  EXPECT_EQ(bc::certs::install_ca_blocking(*ca, store), kInstalled);
  EXPECT_TRUE(bc::certs::ca_info_check(*ca, store).installed);
}

TEST_F(Trust, ExistingDatabaseIsUsedAsItIs) {
  fs::create_directories(store.database);
  ASSERT_EQ(std::system(("certutil -N --empty-password -d 'sql:" + store.database.string() + "'").c_str()), 0);
  EXPECT_EQ(bc::certs::install_ca_blocking(*ca, store), kInstalled);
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
  EXPECT_EQ(bc::certs::install_ca_blocking(*regenerated, store), kInstalled);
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

TEST_F(Trust, CheckMatchesTheTrustedCertificateNotTheName) {
  // Real listings of three databases: ours trusted, ours added without
  // trust, another authority with the same name trusted.
  auto db_with = [&](const std::string& name, const LocalCa& which, const char* trust) {
    fs::path db = tmp.path() / name;
    fs::create_directories(db);
    const std::string d = "'sql:" + db.string() + "'";
    EXPECT_EQ(std::system(("certutil -N --empty-password -d " + d).c_str()), 0);
    EXPECT_EQ(std::system(("certutil -A -d " + d + " -n 'Bramblecot Local CA' -t '" + trust + "' -i '" +
                           which.cert_path().string() + "'")
                              .c_str()),
              0);
    fs::path listing = tmp.path() / (name + ".txt");
    std::system(("certutil -L -d " + d + " -n 'Bramblecot Local CA' > '" + listing.string() + "'").c_str());
    return listing;
  };
  TempDir other_dir;
  auto other = LocalCa::load_or_create(other_dir.path());
  const fs::path ours_trusted = db_with("ours-trusted", *ca, "C,,");
  const fs::path ours_untrusted = db_with("ours-untrusted", *ca, ",,");
  const fs::path other_trusted = db_with("other-trusted", *other, "C,,");
  write_file(tmp.path() / "name-only.txt", "Bramblecot Local CA                                          C,,\n");

  struct Case {
    const char* name;
    std::string body;
    bool installed;
  };
  const Case cases[] = {
      // The exit status is not looked at.
      {"ours, trusted, failure status", "cat '" + ours_trusted.string() + "'\nexit 255\n", true},
      {"ours without trust", "cat '" + ours_untrusted.string() + "'\n", false},
      {"another authority of the same name", "cat '" + other_trusted.string() + "'\n", false},
      {"the name alone", "cat '" + (tmp.path() / "name-only.txt").string() + "'\n", false},
      {"both authorities", "cat '" + other_trusted.string() + "' '" + ours_trusted.string() + "'\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrustStore fake{script("fake-certutil", c.body).string(), store.database};
    EXPECT_EQ(bc::certs::ca_info_check(*ca, fake).installed, c.installed);
  }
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
  EXPECT_EQ(bc::certs::install_ca_blocking(*odd, spaced), kInstalled);
  EXPECT_TRUE(bc::certs::ca_info_check(*odd, spaced).installed);
}

TEST(TrustStoreForUser, UsesTheSharedNssDatabaseUnderHome) {
  ScopedEnv home("HOME", "/home/someone");
  TrustStore store = TrustStore::for_current_user();
  EXPECT_EQ(store.certutil, "certutil");
  EXPECT_EQ(store.database, fs::path("/home/someone/.pki/nssdb"));
}
