#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>

#include "bramblecot/certs/local_ca.hpp"
#include "bramblecot/util/error.hpp"
#include "fixture.hpp"

using namespace certs_test;
using bc::certs::LocalCa;

namespace {

std::shared_ptr<LocalCa> load(const fs::path& dir) { return LocalCa::load_or_create(dir); }

// The PEM lines between the armour: all but the last exactly 64 columns.
void expect_pem_layout(const std::string& text, const std::string& label) {
  SCOPED_TRACE(label);
  ASSERT_EQ(text.rfind("-----BEGIN " + label + "-----\r\n", 0), 0u);
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    ASSERT_NE(lf, std::string::npos);
    ASSERT_GT(lf, start);
    ASSERT_EQ(text[lf - 1], '\r') << "bare LF at " << lf;
    lines.push_back(text.substr(start, lf - 1 - start));
    start = lf + 1;
  }
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "-----END " + label + "-----");
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    if (i + 2 < lines.size()) EXPECT_EQ(lines[i].size(), 64u) << "line " << i;
    else EXPECT_LE(lines[i].size(), 64u);
    EXPECT_EQ(lines[i].find('\r'), std::string::npos);
  }
}

std::string der_of_pem_block(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!PEM_read_bio(bio.get(), &name, &header, &data, &len)) return {};
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(LocalCa, CreatesBothFilesAsPemWithCrLfAnd64Columns) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "data" / "ca";
  auto ca = load(dir);
  EXPECT_EQ(ca->dir(), dir);
  EXPECT_EQ(ca->cert_path(), dir / "bramblecot-ca.crt");
  const std::string cert = read_file(dir / "bramblecot-ca.crt");
  const std::string key = read_file(dir / "bramblecot-ca.key");
  expect_pem_layout(cert, "CERTIFICATE");
  expect_pem_layout(key, "PRIVATE KEY");
  EXPECT_EQ(ca->cert_pem(), cert);

  // Secrets at rest: the folders 0700, the key 0600 from creation on.
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(tmp.path() / "data"), 0700u);
  EXPECT_EQ(mode_of(dir / "bramblecot-ca.key"), 0600u);
  EXPECT_EQ(ca->debug(), "LocalCa { dir: \"" + dir.string() + "\" }");
  EXPECT_EQ(ca->cache_size(), 0u);
}

TEST(LocalCa, KeyIsPkcs8P256In138Bytes) {
  TempDir tmp;
  load(tmp.path());
  const std::string der = der_of_pem_block(read_file(tmp.path() / "bramblecot-ca.key"));
  ASSERT_EQ(der.size(), 138u);

  // OpenSSL's view: PKCS#8 version 0 (v1), id-ecPublicKey over prime256v1.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free<PKCS8_PRIV_KEY_INFO_free>> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  ASSERT_TRUE(info);
  const ASN1_OBJECT* alg = nullptr;
  const X509_ALGOR* algor = nullptr;
  ASSERT_EQ(PKCS8_pkey_get0(&alg, nullptr, nullptr, &algor, info.get()), 1);
  EXPECT_EQ(OBJ_obj2nid(alg), NID_X9_62_id_ecPublicKey);
  int ptype = 0;
  const void* pval = nullptr;
  X509_ALGOR_get0(nullptr, &ptype, &pval, algor);
  ASSERT_EQ(ptype, V_ASN1_OBJECT);
  EXPECT_EQ(OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(pval)), NID_X9_62_prime256v1);

  // The bytes, as asn1parse shows them: SEQUENCE { INTEGER 0, SEQUENCE {
  // OID, OID }, OCTET STRING { ECPrivateKey v1, 32-byte scalar, no [0]
  // parameters, [1] BIT STRING with the 65-byte uncompressed point } }.
  const std::string h = hex(der);
  EXPECT_EQ(h.substr(0, 2 * 27),
            "308187020100301306072a8648ce3d020106082a8648ce3d030107");
  EXPECT_EQ(h.substr(2 * 27, 2 * 9), "046d306b0201010420");
  EXPECT_EQ(h.substr(2 * (36 + 32), 2 * 6), "a14403420004");
}

TEST(LocalCa, AuthorityCertificateFields) {
  TempDir tmp;
  ScopedEnv user("USER", "dana");
  auto ca = load(tmp.path());
  X509Ptr cert = cert_from_pem(ca->cert_pem());
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  EXPECT_EQ(name_text(X509_get_subject_name(cert.get())), "CN=Bramblecot Local CA,O=Bramblecot,OU=dana");
  EXPECT_EQ(name_text(X509_get_issuer_name(cert.get())), "CN=Bramblecot Local CA,O=Bramblecot,OU=dana");
  EXPECT_TRUE(serial_follows_key(cert.get()));
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EXPECT_EQ(validity_seconds(cert.get()), 86'400 + 315'360'000);
  // Not before: one day before creation (generous slack for a slow machine).
  EXPECT_NEAR(not_before_from_now(cert.get()), -86'400, 600);

  X509_check_purpose(cert.get(), -1, 0);
  EXPECT_TRUE(X509_get_extension_flags(cert.get()) & EXFLAG_CA);
  EXPECT_EQ(X509_get_pathlen(cert.get()), -1);
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN | KU_DIGITAL_SIGNATURE));
  EXPECT_TRUE(alt_names(cert.get()).empty());

  PkeyPtr pub(X509_get_pubkey(cert.get()));
  EXPECT_EQ(X509_verify(cert.get(), pub.get()), 1);
  EXPECT_EQ(EVP_PKEY_get_id(pub.get()), EVP_PKEY_EC);

  // The key file holds the certified key.
  BioPtr bio(BIO_new_file((tmp.path() / "bramblecot-ca.key").c_str(), "r"));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
}

TEST(LocalCa, OrganizationalUnitComesFromTheUserName) {
  struct Case {
    const char* name;
    std::optional<std::string> user, username;
    std::string ou;
  };
  const Case cases[] = {
      {"user", "dana", "ignored", "dana"},
      {"empty user is kept", "", "ignored", ""},
      {"username when user unset", std::nullopt, "robin", "robin"},
      {"username when user not utf-8", std::string("\xff\xfe"), "robin", "robin"},
      {"fallback", std::nullopt, std::nullopt, "user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    ScopedEnv user("USER", c.user);
    ScopedEnv username("USERNAME", c.username);
    X509Ptr cert = cert_from_pem(load(tmp.path())->cert_pem());
    EXPECT_EQ(name_text(X509_get_subject_name(cert.get())), "CN=Bramblecot Local CA,O=Bramblecot,OU=" + c.ou);
  }
}

TEST(LocalCa, RestartLoadsWithoutRewriting) {
  TempDir tmp;
  auto first = load(tmp.path());
  const std::string cert = read_file(tmp.path() / "bramblecot-ca.crt");
  const std::string key = read_file(tmp.path() / "bramblecot-ca.key");
  first->issue("app.test");

  auto second = load(tmp.path());
  EXPECT_EQ(read_file(tmp.path() / "bramblecot-ca.crt"), cert);
  EXPECT_EQ(read_file(tmp.path() / "bramblecot-ca.key"), key);
  EXPECT_EQ(second->cert_pem(), cert);
  EXPECT_EQ(second->fingerprint(), first->fingerprint());
  EXPECT_EQ(second->cache_size(), 0u);

  // Leaves of the reloaded authority verify under the original certificate.
  X509Ptr root = cert_from_pem(cert);
  PkeyPtr root_key(X509_get_pubkey(root.get()));
  X509Ptr leaf = cert_from_der(second->issue("app.test")->cert_der());
  EXPECT_EQ(X509_verify(leaf.get(), root_key.get()), 1);
}

TEST(LocalCa, ReadsPemWithAnyLineEnds) {
  TempDir tmp;
  auto first = load(tmp.path());
  for (const fs::path& p : {tmp.path() / "bramblecot-ca.crt", tmp.path() / "bramblecot-ca.key"}) {
    std::string text = read_file(p), lf;
    for (char c : text)
      if (c != '\r') lf += c;
    write_file(p, lf);
  }
  auto second = load(tmp.path());
  EXPECT_EQ(second->fingerprint(), first->fingerprint());
}

TEST(LocalCa, AMissingFileRegeneratesTheAuthorityWithAWarning) {
  for (const char* missing : {"bramblecot-ca.crt", "bramblecot-ca.key"}) {
    SCOPED_TRACE(missing);
    TempDir tmp;
    auto first = load(tmp.path());
    const std::string old_cert = read_file(tmp.path() / "bramblecot-ca.crt");
    const std::string old_key = read_file(tmp.path() / "bramblecot-ca.key");
    fs::remove(tmp.path() / missing);
    // A leftover key file with loose permissions is tightened when rewritten.
    ::chmod((tmp.path() / "bramblecot-ca.key").c_str(), 0644);

    testing::internal::CaptureStdout();
    auto second = load(tmp.path());
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("WARN"), std::string::npos) << log;
    EXPECT_NE(log.find("bramblecot_core::proxy"), std::string::npos) << log;
    EXPECT_NE(log.find((tmp.path() / missing).string() + " is missing"), std::string::npos) << log;

    EXPECT_NE(read_file(tmp.path() / "bramblecot-ca.crt"), old_cert);
    EXPECT_NE(read_file(tmp.path() / "bramblecot-ca.key"), old_key);
    EXPECT_NE(second->fingerprint(), first->fingerprint());
    EXPECT_EQ(mode_of(tmp.path() / "bramblecot-ca.key"), 0600u);
  }
}

TEST(LocalCa, FirstCreationLogsNothing) {
  TempDir tmp;
  testing::internal::CaptureStdout();
  load(tmp.path());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(LocalCa, BadFilesFailAndStayUntouched) {
  PkeyPtr ec(EVP_EC_gen("P-256"));
  PkeyPtr rsa(EVP_RSA_gen(2048));
  PkeyPtr x25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  struct Case {
    const char* name;
    std::function<std::string(const std::string& cert, const std::string& key)> cert_file, key_file;
    std::string message;
    std::string cause_part;
  };
  auto same = [](const std::string& c, const std::string&) { return c; };
  auto same_key = [](const std::string&, const std::string& k) { return k; };
  const Case cases[] = {
      {"EC key in SEC1 form", same, [&](auto&, auto&) { return pem_of_key(ec.get(), true); }, "invalid CA key",
       "EC PRIVATE KEY"},
      {"RSA key in PKCS#1 form", same, [&](auto&, auto&) { return pem_of_key(rsa.get(), true); },
       "invalid CA key", "RSA PRIVATE KEY"},
      {"not PEM", same, [](auto&, auto&) { return std::string("hello\r\n"); }, "invalid CA key", ""},
      {"empty key file", same, [](auto&, auto&) { return std::string(); }, "invalid CA key", ""},
      {"PKCS#8 label over garbage", same,
       [](auto&, auto&) { return std::string("-----BEGIN PRIVATE KEY-----\r\nAAAA\r\n-----END PRIVATE KEY-----\r\n"); },
       "invalid CA key", ""},
      {"PKCS#8 key of a kind we cannot sign with", same,
       [&](auto&, auto&) { return pem_of_key(x25519.get(), false); }, "invalid CA key", "unsupported key type"},
      {"certificate file holds a key", [](auto&, const std::string& k) { return k; }, same_key,
       "invalid CA certificate", "PRIVATE KEY"},
      {"key of another authority", same, [&](auto&, auto&) { return pem_of_key(ec.get(), false); },
       "invalid CA certificate", "the certificate does not belong to the key"},
      {"certificate file garbage", [](auto&, auto&) { return std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"); },
       same_key, "invalid CA certificate", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    load(tmp.path());
    const fs::path cert_path = tmp.path() / "bramblecot-ca.crt";
    const fs::path key_path = tmp.path() / "bramblecot-ca.key";
    const std::string cert = read_file(cert_path), key = read_file(key_path);
    const std::string bad_cert = c.cert_file(cert, key), bad_key = c.key_file(cert, key);
    write_file(cert_path, bad_cert);
    write_file(key_path, bad_key);
    try {
      load(tmp.path());
      ADD_FAILURE() << "loaded";
    } catch (const bc::Error& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_GE(e.chain().size(), 2u) << e.full();
      EXPECT_NE(e.full().find(c.cause_part), std::string::npos) << e.full();
    }
    EXPECT_EQ(read_file(cert_path), bad_cert);
    EXPECT_EQ(read_file(key_path), bad_key);
  }
}

TEST(LocalCa, UnreadableFileIsTheFileError) {
  TempDir tmp;
  load(tmp.path());
  fs::remove(tmp.path() / "bramblecot-ca.key");
  fs::create_directory(tmp.path() / "bramblecot-ca.key");  // exists, but cannot be read as a file
  try {
    load(tmp.path());
    ADD_FAILURE() << "loaded";
  } catch (const bc::Error& e) {
    EXPECT_NE(e.full().find("bramblecot-ca.key"), std::string::npos) << e.full();
    EXPECT_NE(e.full().find("Is a directory"), std::string::npos) << e.full();
  }
}

TEST(LocalCa, ExpiredAuthorityIsLoadedAndIssuesFreshLeaves) {
  TempDir tmp;
  PkeyPtr key(EVP_EC_gen("P-256"));
  X509Ptr cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Old CA"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), 1'000'000'000);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), 1'100'000'000);
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* bc_ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(cert.get(), bc_ext, -1);
  X509_EXTENSION_free(bc_ext);
  X509_sign(cert.get(), key.get(), EVP_sha256());
  write_file(tmp.path() / "bramblecot-ca.crt", pem_of_cert(cert.get()));
  write_file(tmp.path() / "bramblecot-ca.key", pem_of_key(key.get(), false));

  auto ca = load(tmp.path());
  X509Ptr leaf = cert_from_der(ca->issue("app.test")->cert_der());
  EXPECT_EQ(name_text(X509_get_issuer_name(leaf.get())), "CN=Old CA");
  EXPECT_EQ(X509_verify(leaf.get(), key.get()), 1);
  EXPECT_EQ(validity_seconds(leaf.get()), 86'400 + 34'300'800);
}

TEST(LocalCa, FolderThatCannotBeCreatedIsTheFileError) {
  TempDir tmp;
  write_file(tmp.path() / "file", "x");
  try {
    load(tmp.path() / "file" / "ca");
    ADD_FAILURE() << "created";
  } catch (const bc::Error& e) {
    EXPECT_EQ(e.full(), (tmp.path() / "file").string() + "/ca: Not a directory (os error 20)");
  }
}

TEST(LocalCa, StartsAtOnceOnOneFolderShareOneAuthority) {
  // Two programs starting on a new data directory at the same moment (the
  // desktop program's second start does exactly that) end up with the same
  // pair, whole and matching, whichever made it.
  for (int round = 0; round < 5; ++round) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "ca";
    constexpr int kStarts = 8;
    std::vector<std::shared_ptr<LocalCa>> loaded(kStarts);
    std::vector<std::thread> threads;
    for (int i = 0; i < kStarts; ++i) threads.emplace_back([&, i] { loaded[i] = load(dir); });
    for (auto& t : threads) t.join();
    const std::string cert = read_file(dir / "bramblecot-ca.crt");
    for (const auto& ca : loaded) {
      ASSERT_NE(ca, nullptr);
      EXPECT_EQ(ca->cert_pem(), cert);
    }
    // The key on disk belongs to the certificate on disk.
    auto reloaded = load(dir);
    EXPECT_EQ(reloaded->cert_pem(), cert);
    EXPECT_FALSE(fs::exists(dir / "bramblecot-ca.crt.tmp"));
    EXPECT_FALSE(fs::exists(dir / "bramblecot-ca.key.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat((dir / "bramblecot-ca.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}
