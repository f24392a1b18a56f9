#include "bramblecot/certs/local_ca.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <list>
#include <unordered_map>

#include "bramblecot/util/error.hpp"
#include "bramblecot/util/fs.hpp"
#include "bramblecot/util/locks.hpp"
#include "bramblecot/util/log.hpp"
#include "bramblecot/util/utf8.hpp"
#include "files.hpp"
#include "ossl.hpp"

namespace fs = std::filesystem;

namespace bc::certs {

namespace {

constexpr long kOneDay = 86'400;
constexpr long kCaLifetime = 315'360'000;   // 3,650 days
constexpr long kLeafLifetime = 34'300'800;  // 397 days, the most browsers accept

// The system's error under the path it concerns.
Error os_error(const fs::path& path, int err) { return bc::os_error(err).context(path.string()); }

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The whole file as UTF-8 text; any failure names the path.
std::string read_file(const fs::path& path) {
  try {
    return read_text_file(path);
  } catch (const Error& e) {
    throw e.context(path.string());
  }
}

// Replaced whole, so a process that reads the file at any moment finds the
// old content or the whole new one; the key is 0600 from its first byte.
void write_file_replacing(const fs::path& path, std::string_view data, mode_t mode) {
  try {
    replace_file(path, data, mode);
  } catch (const Error& e) {
    throw e.context(path.string());
  }
}

// An exclusive lock on the authority's folder, held while the pair is read
// or made: two programs starting on one data directory at once never mix
// one's key with the other's certificate.
class FolderLock {
 public:
  explicit FolderLock(const fs::path& dir) : path_(dir / "bramblecot-ca.lock") {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) throw os_error(path_, errno);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd_);
      throw os_error(path_, err);
    }
  }
  ~FolderLock() { ::close(fd_); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  fs::path path_;
  int fd_ = -1;
};

// USER, else USERNAME, else "user"; a value that is not UTF-8 counts as
// absent, an empty one is used as it is.
std::string user_name() {
  for (const char* var : {"USER", "USERNAME"}) {
    const char* v = std::getenv(var);
    if (v != nullptr && utf8::valid(v)) return v;
  }
  return "user";
}

ossl::Pkey new_p256_key() {
  ossl::Pkey key(EVP_EC_gen("P-256"));
  if (!key) ossl::fail("cannot generate a P-256 key");
  return key;
}

void add_name_entry(X509_NAME* name, const char* field, std::string_view value) {
  // An explicit UTF8String skips OpenSSL's minimum-length table, which
  // would refuse the empty organizational unit of an empty USER.
  if (!X509_NAME_add_entry_by_txt(name, field, V_ASN1_UTF8STRING,
                                  reinterpret_cast<const unsigned char*>(value.data()),
                                  static_cast<int>(value.size()), -1, 0))
    ossl::fail("cannot build the certificate name");
}

// The first 20 bytes of SHA-256 over the certified public key (the bits of
// subjectPublicKey), top bit cleared so the integer is positive and fits
// the 20 octets that RFC 5280 allows.
void set_serial_from_key(X509* cert) {
  const unsigned char* pk = nullptr;
  int pk_len = 0;
  if (!X509_PUBKEY_get0_param(nullptr, &pk, &pk_len, nullptr, X509_get_X509_PUBKEY(cert)))
    ossl::fail("cannot read the public key");
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (!EVP_Digest(pk, static_cast<size_t>(pk_len), digest, nullptr, EVP_sha256(), nullptr))
    ossl::fail("cannot hash the public key");
  digest[0] &= 0x7f;
  std::unique_ptr<BIGNUM, ossl::Deleter<BN_free>> bn(BN_bin2bn(digest, 20, nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)))
    ossl::fail("cannot set the serial number");
}

// The certified public key as SubjectPublicKeyInfo fields (id-ecPublicKey,
// the named curve, the uncompressed point). X509_set_pubkey would reach
// the same through OpenSSL's encoder and decoder, which costs more than the
// rest of issuing a leaf together.
bool set_p256_public_key(X509* cert, EVP_PKEY* key) {
  unsigned char* point = nullptr;
  const size_t len = EVP_PKEY_get1_encoded_public_key(key, &point);
  if (len == 0 || point == nullptr) return false;
  if (!X509_PUBKEY_set0_param(X509_get_X509_PUBKEY(cert), OBJ_nid2obj(NID_X9_62_id_ecPublicKey), V_ASN1_OBJECT,
                              OBJ_nid2obj(NID_X9_62_prime256v1), point, static_cast<int>(len))) {
    OPENSSL_free(point);
    return false;
  }
  return true;
}

void set_validity(X509* cert, time_t now, long lifetime) {
  if (!ASN1_TIME_set(X509_getm_notBefore(cert), now - kOneDay) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert), now + lifetime))
    ossl::fail("cannot set the validity");
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) ossl::fail(fmt::format("cannot build the extension {}", OBJ_nid2sn(nid)));
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (!ok) ossl::fail("cannot add an extension");
}

// The signature algorithm follows the signing key: the program's own keys
// are P-256 (ECDSA with SHA-256); a loaded authority may hold another kind.
const EVP_MD* digest_for(EVP_PKEY* key) {
  if (EVP_PKEY_get_id(key) == EVP_PKEY_ED25519) return nullptr;
  if (EVP_PKEY_get_id(key) == EVP_PKEY_EC) {
    char group[64] = {0};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len) &&
        std::string_view(group) == "secp384r1")
      return EVP_sha384();
  }
  return EVP_sha256();
}

void sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, digest_for(key)) <= 0) ossl::fail("cannot sign the certificate");
}

bool supported_ca_key(EVP_PKEY* key) {
  switch (EVP_PKEY_get_id(key)) {
    case EVP_PKEY_ED25519:
    case EVP_PKEY_RSA:
      return true;
    case EVP_PKEY_EC: {
      char group[64] = {0};
      size_t len = 0;
      if (!EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &len)) return false;
      std::string_view g(group);
      return g == "prime256v1" || g == "secp384r1";
    }
    default:
      return false;
  }
}

struct PemBlock {
  std::string label;
  std::string der;
};

// The first PEM block of `text`, any line ends; it must carry `label`.
PemBlock first_pem_block(std::string_view text, std::string_view label) {
  ossl::Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) ossl::fail("cannot read PEM");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!PEM_read_bio(bio.get(), &name, &header, &data, &len))
    throw Error(ossl::last_error("no PEM block found"));
  PemBlock block{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (block.label != label)
    throw Error(fmt::format("expected a PEM block labelled {}, found {}", label, block.label));
  return block;
}

// Whether a DER reader that stopped at `end` used all of `der`.
bool read_to_end(const unsigned char* end, const std::string& der) {
  return end == reinterpret_cast<const unsigned char*>(der.data()) + der.size();
}

ossl::Pkey parse_ca_key(std::string_view text) {
  try {
    // OpenSSL's own readers take SEC1 ("EC PRIVATE KEY") and PKCS#1 ("RSA
    // PRIVATE KEY") keys as well; the file format is PKCS#8 only.
    PemBlock block = first_pem_block(text, "PRIVATE KEY");
    const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, ossl::Deleter<PKCS8_PRIV_KEY_INFO_free>> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(block.der.size())));
    if (!info) throw Error(ossl::last_error("malformed PKCS#8 private key"));
    if (!read_to_end(p, block.der)) throw Error("trailing data after the PKCS#8 private key");
    ossl::Pkey key(EVP_PKCS82PKEY(info.get()));
    if (!key) throw Error(ossl::last_error("unreadable PKCS#8 private key"));
    if (!supported_ca_key(key.get())) throw Error("unsupported key type");
    return key;
  } catch (const Error& e) {
    throw e.context("invalid CA key");
  }
}

ossl::X509Ptr parse_ca_cert(std::string_view text) {
  try {
    PemBlock block = first_pem_block(text, "CERTIFICATE");
    const auto* p = reinterpret_cast<const unsigned char*>(block.der.data());
    ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(block.der.size())));
    if (!cert) throw Error(ossl::last_error("malformed X.509 certificate"));
    if (!read_to_end(p, block.der)) throw Error("trailing data after the certificate");
    return cert;
  } catch (const Error& e) {
    throw e.context("invalid CA certificate");
  }
}

std::string pem_of_cert(X509* cert) {
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), cert)) ossl::fail("cannot encode the certificate");
  return ossl::to_crlf(ossl::bio_text(bio.get()));
}

// PKCS#8 PrivateKeyInfo ("PRIVATE KEY"), unencrypted.
std::string pem_of_key(EVP_PKEY* key) {
  ossl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr))
    ossl::fail("cannot encode the key");
  return ossl::to_crlf(ossl::bio_text(bio.get()));
}

ossl::X509Ptr new_ca_cert(EVP_PKEY* key, time_t now) {
  ossl::X509Ptr cert(X509_new());
  if (!cert || !X509_set_version(cert.get(), X509_VERSION_3) || !X509_set_pubkey(cert.get(), key))
    ossl::fail("cannot build the CA certificate");
  set_serial_from_key(cert.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  add_name_entry(name, "CN", kCaName);
  add_name_entry(name, "O", "Bramblecot");
  add_name_entry(name, "OU", user_name());
  if (!X509_set_issuer_name(cert.get(), name)) ossl::fail("cannot build the CA certificate");
  set_validity(cert.get(), now, kCaLifetime);
  add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  sign(cert.get(), key);
  return cert;
}

// An IP address entry when the name is an IPv4 or IPv6 address, else DNS.
GENERAL_NAMES* subject_alt_names(const std::string& server_name) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* gn = GENERAL_NAME_new();
  if (names == nullptr || gn == nullptr) {
    sk_GENERAL_NAME_free(names);
    GENERAL_NAME_free(gn);
    ossl::fail("cannot build the subject alternative name");
  }
  unsigned char addr[16];
  int addr_len = 0;
  if (inet_pton(AF_INET, server_name.c_str(), addr) == 1) addr_len = 4;
  else if (inet_pton(AF_INET6, server_name.c_str(), addr) == 1) addr_len = 16;
  ASN1_STRING* value = ASN1_STRING_type_new(addr_len ? V_ASN1_OCTET_STRING : V_ASN1_IA5STRING);
  bool ok = value != nullptr &&
            (addr_len ? ASN1_STRING_set(value, addr, addr_len)
                      : ASN1_STRING_set(value, server_name.data(), static_cast<int>(server_name.size())));
  if (ok) {
    GENERAL_NAME_set0_value(gn, addr_len ? GEN_IPADD : GEN_DNS, value);
    value = nullptr;
    ok = sk_GENERAL_NAME_push(names, gn) > 0;
    if (ok) gn = nullptr;
  }
  if (!ok) {
    ASN1_STRING_free(value);
    GENERAL_NAME_free(gn);
    GENERAL_NAMES_free(names);
    ossl::fail("cannot build the subject alternative name");
  }
  return names;
}

time_t clock_now() {
  return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

// For log lines: control characters escaped so a name cannot forge lines.
std::string printable(std::string_view name) {
  std::string text = utf8::lossy(name);
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  return out;
}

std::vector<std::uint8_t> der_of_cert(X509* cert) {
  unsigned char* buf = nullptr;
  int len = i2d_X509(cert, &buf);
  if (len < 0) ossl::fail("cannot encode the certificate");
  std::vector<std::uint8_t> out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

}  // namespace

// ---- CertifiedKey -------------------------------------------------------

CertifiedKey::CertifiedKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CertifiedKey::~CertifiedKey() = default;

std::vector<std::uint8_t> CertifiedKey::cert_der() const {
  return der_of_cert(impl_->cert.get());
}

// ---- LocalCa ------------------------------------------------------------

struct LocalCa::Impl {
  fs::path dir;
  std::string cert_pem;
  ossl::X509Ptr cert;
  ossl::Pkey key;

  // Held only for a lookup or an insert, never while issuing.
  mutable NamedMutex cache_lock{"ca cache"};
  using Entry = std::pair<std::string, std::shared_ptr<const CertifiedKey>>;
  mutable std::list<Entry> lru;  // most recently used first
  // Looked up by the handshake's view of the name, without a copy.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
  };
  mutable std::unordered_map<std::string, std::list<Entry>::iterator, NameHash, std::equal_to<>> index;
  mutable std::size_t limit = kLeafCacheLimit;
};

LocalCa::LocalCa(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LocalCa::~LocalCa() = default;

std::shared_ptr<LocalCa> LocalCa::load_or_create(const fs::path& dir) {
  create_private_dirs(dir);
  const FolderLock lock(dir);
  auto impl = std::make_unique<Impl>();
  impl->dir = dir;
  const fs::path cert_path = dir / kCaCertFile;
  const fs::path key_path = dir / kCaKeyFile;
  const bool have_cert = metadata_readable(cert_path);
  const bool have_key = metadata_readable(key_path);

  if (have_cert && have_key) {
    std::string cert_text = read_file(cert_path);
    std::string key_text = read_file(key_path);
    impl->key = parse_ca_key(key_text);
    impl->cert = parse_ca_cert(cert_text);
    // Leaves signed by a key other than the certified one verify nowhere:
    // refuse the pair at start rather than fail every handshake's check.
    if (X509_check_private_key(impl->cert.get(), impl->key.get()) != 1) {
      ERR_clear_error();
      throw Error("the certificate does not belong to the key").context("invalid CA certificate");
    }
    // The loaded certificate is the issuer of every leaf as it is; its
    // validity is not examined, so an expired authority keeps working.
    impl->cert_pem = std::move(cert_text);
  } else {
    if (have_cert || have_key)
      log::warn(kLogTarget, "{} is missing: creating a new certificate authority",
                (have_cert ? key_path : cert_path).string());
    time_t now = clock_now();
    impl->key = new_p256_key();
    impl->cert = new_ca_cert(impl->key.get(), now);
    impl->cert_pem = pem_of_cert(impl->cert.get());
    std::string key_pem = pem_of_key(impl->key.get());
    // The key first: a certificate is never on disk without its key.
    write_file_replacing(key_path, key_pem, 0600);
    write_file_replacing(cert_path, impl->cert_pem, 0644);
  }
  return std::shared_ptr<LocalCa>(new LocalCa(std::move(impl)));
}

const fs::path& LocalCa::dir() const { return impl_->dir; }
fs::path LocalCa::cert_path() const { return impl_->dir / kCaCertFile; }
fs::path LocalCa::key_path() const { return impl_->dir / kCaKeyFile; }
const std::string& LocalCa::cert_pem() const { return impl_->cert_pem; }

std::vector<std::uint8_t> LocalCa::cert_der() const {
  return der_of_cert(impl_->cert.get());
}

std::array<std::uint8_t, 32> LocalCa::fingerprint() const {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (!X509_digest(impl_->cert.get(), EVP_sha256(), out.data(), &len) || len != out.size())
    ossl::fail("cannot hash the certificate");
  return out;
}

std::shared_ptr<const CertifiedKey> LocalCa::issue(std::string_view server_name) const {
  if (server_name.empty()) throw Error("empty server name");
  for (unsigned char c : server_name) {
    if (c >= 0x80) throw Error("server name is not ASCII");
    if (c == 0) throw Error("server name contains a NUL byte");
  }
  const std::string name(server_name);

  auto leaf = std::make_unique<CertifiedKey::Impl>();
  leaf->key = new_p256_key();
  ossl::X509Ptr built(X509_new());
  X509* cert = built.get();
  X509* issuer = impl_->cert.get();
  if (!cert || !X509_set_version(cert, X509_VERSION_3) || !set_p256_public_key(cert, leaf->key.get()) ||
      !X509_set_issuer_name(cert, X509_get_subject_name(issuer)))
    ossl::fail("cannot build the certificate");
  set_serial_from_key(cert);
  X509_NAME* subject = X509_get_subject_name(cert);
  add_name_entry(subject, "CN", name);
  add_name_entry(subject, "O", "Bramblecot");
  set_validity(cert, clock_now(), kLeafLifetime);

  GENERAL_NAMES* sans = subject_alt_names(name);
  int ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, sans, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(sans);
  if (ok != 1) ossl::fail("cannot add the subject alternative name");
  add_ext(cert, issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(cert, issuer, NID_ext_key_usage, "serverAuth");
  add_ext(cert, issuer, NID_subject_key_identifier, "hash");
  // Only when the authority's certificate has a key identifier to point at
  // (a loaded authority may lack one).
  if (X509_get0_subject_key_id(issuer) != nullptr)
    add_ext(cert, issuer, NID_authority_key_identifier, "keyid");
  sign(cert, impl_->key.get());
  // Read back from its own encoding: a parsed certificate keeps its DER,
  // which every handshake then copies, where a built one is encoded anew
  // for each handshake that presents it. Parsing also gives the certificate
  // the public key object that the TLS library checks the key against.
  const std::vector<std::uint8_t> der = der_of_cert(cert);
  const unsigned char* p = der.data();
  ossl::X509Ptr parsed(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!parsed) ossl::fail("cannot read the certificate back");
  leaf->cert = std::move(parsed);
  return std::make_shared<const CertifiedKey>(std::move(leaf));
}

std::shared_ptr<const CertifiedKey> LocalCa::cached(std::string_view server_name) const {
  auto lock = impl_->cache_lock.lock();
  auto it = impl_->index.find(server_name);
  if (it == impl_->index.end()) return nullptr;
  impl_->lru.splice(impl_->lru.begin(), impl_->lru, it->second);
  return it->second->second;
}

void LocalCa::remember(const std::string& server_name, std::shared_ptr<const CertifiedKey> key) const {
  auto lock = impl_->cache_lock.lock();
  auto it = impl_->index.find(server_name);
  if (it != impl_->index.end()) {
    it->second->second = std::move(key);
    impl_->lru.splice(impl_->lru.begin(), impl_->lru, it->second);
    return;
  }
  impl_->lru.emplace_front(server_name, std::move(key));
  impl_->index.emplace(server_name, impl_->lru.begin());
  while (impl_->lru.size() > impl_->limit) {
    impl_->index.erase(impl_->lru.back().first);
    impl_->lru.pop_back();
  }
}

std::size_t LocalCa::cache_size() const {
  auto lock = impl_->cache_lock.lock();
  return impl_->lru.size();
}

void LocalCa::set_cache_limit(std::size_t limit) const {
  auto lock = impl_->cache_lock.lock();
  impl_->limit = limit == 0 ? 1 : limit;
}

std::string LocalCa::debug() const { return fmt::format("LocalCa {{ dir: \"{}\" }}", impl_->dir.string()); }

// ---- DynamicResolver ----------------------------------------------------

DynamicResolver::DynamicResolver(std::shared_ptr<const LocalCa> ca) : ca_(std::move(ca)) {}

std::shared_ptr<const CertifiedKey> DynamicResolver::resolve(std::optional<std::string_view> server_name) const {
  const std::string_view name = server_name ? *server_name : std::string_view("localhost");
  if (auto hit = ca_->cached(name)) return hit;
  try {
    // Two first handshakes for one name may both issue; the later insert wins.
    auto key = ca_->issue(name);
    ca_->remember(std::string(name), key);
    return key;
  } catch (const std::exception& e) {
    auto* err = dynamic_cast<const Error*>(&e);
    log::warn(kLogTarget, "cannot issue certificate for {}: {}", printable(name),
              err != nullptr ? err->full() : std::string(e.what()));
    return nullptr;
  }
}

std::string DynamicResolver::debug() const { return fmt::format("DynamicResolver {{ ca: {} }}", ca_->debug()); }

}  // namespace bc::certs
