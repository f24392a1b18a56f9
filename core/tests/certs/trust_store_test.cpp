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
    write_bytes(p, "#!/bin/sh\n" + body);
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
    EXPECT_EQ(e.full(), "certutil not found: No such file or directory");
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

TEST_F(Trust, CheckMatchesTheCertificateNotTheName) {
  // A certutil that exits with failure but lists our certificate: installed.
  write_bytes(tmp.path() / "ours.pem", ca->cert_pem());
  TrustStore lists_ours{
      script("lists-ours", "cat '" + (tmp.path() / "ours.pem").string() + "'\nexit 255\n").string(),
      store.database};
  EXPECT_TRUE(bc::certs::ca_info_check(*ca, lists_ours).installed);

  // One that prints the name alone, or another authority's certificate: not.
  TempDir other_dir;
  auto other = LocalCa::load_or_create(other_dir.path());
  write_bytes(tmp.path() / "other.pem", other->cert_pem());
  TrustStore lists_other{
      script("lists-other", "echo 'Bramblecot Local CA  C,,'\ncat '" + (tmp.path() / "other.pem").string() + "'\n")
          .string(),
      store.database};
  EXPECT_FALSE(bc::certs::ca_info_check(*ca, lists_other).installed);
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
