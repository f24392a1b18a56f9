// The trust store on Linux: the user's shared NSS database, the one that
// Chromium-based browsers read, handled with NSS `certutil`.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "bramblecot/certs/local_ca.hpp"
#include "bramblecot/certs/trust_store.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/utf8.hpp"
#include "files.hpp"
#include "ossl.hpp"
#include "run_program.hpp"

namespace bc::certs {

namespace {

constexpr const char* kInstalledText =
    "Current user root store: installed (Edge, Chrome). Firefox: enable security.enterprise_roots.enabled";

std::string database_arg(const TrustStore& store) { return "sql:" + store.database.string(); }

// True when one of the PEM certificates in `listing` is this authority.
bool lists_certificate(std::string_view listing, const std::array<std::uint8_t, 32>& ours) {
  ossl::Bio bio(BIO_new_mem_buf(listing.data(), static_cast<int>(listing.size())));
  if (!bio) return false;
  bool found = false;
  while (!found) {
    ossl::X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    std::array<std::uint8_t, 32> theirs{};
    unsigned int len = 0;
    found = X509_digest(cert.get(), EVP_sha256(), theirs.data(), &len) == 1 && len == theirs.size() &&
            theirs == ours;
  }
  ERR_clear_error();
  return found;
}

ProgramOutput run_certutil(const TrustStore& store, const std::vector<std::string>& args) {
  try {
    return run_program(store.certutil, args);
  } catch (const Error& e) {
    throw e.context("certutil not found");
  }
}

// NSS's certutil reports its failures on standard error; standard output
// is used when it says anything.
void check_success(const ProgramOutput& r) {
  if (r.success()) return;
  std::string text(utf8::trim(utf8::lossy(r.out)));
  if (text.empty()) text = std::string(utf8::trim(utf8::lossy(r.err)));
  throw Error("certutil failed: " + text);
}

}  // namespace

TrustStore TrustStore::for_current_user() {
  TrustStore store;
  std::filesystem::path home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  store.database = home / ".pki" / "nssdb";
  return store;
}

CaInfo ca_info_check(const LocalCa& ca, const TrustStore& store) {
  CaInfo info;
  info.cert_path = ca.cert_path().string();
  info.subject = std::string(kCaName);
  try {
    // Every certificate stored under the nickname, as PEM; a missing
    // database or nickname is a failure status with no certificate listed.
    ProgramOutput r =
        run_program(store.certutil, {"-L", "-d", database_arg(store), "-n", std::string(kCaName), "-a"});
    info.installed = lists_certificate(r.out, ca.fingerprint());
  } catch (const Error&) {
    info.installed = false;
  }
  return info;
}

std::string install_ca_blocking(const LocalCa& ca, const TrustStore& store) {
  const std::string db = database_arg(store);
  struct stat st {};
  if (::stat((store.database / "cert9.db").c_str(), &st) != 0) {
    create_private_dirs(store.database);
    check_success(run_certutil(store, {"-N", "-d", db, "--empty-password"}));
  }
  // "C,,": trusted to issue server certificates; nothing for mail or code.
  check_success(run_certutil(
      store, {"-A", "-d", db, "-n", std::string(kCaName), "-t", "C,,", "-i", ca.cert_path().string()}));
  return kInstalledText;
}

}  // namespace bc::certs
