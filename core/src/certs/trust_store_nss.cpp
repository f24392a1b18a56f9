// The trust store on Linux: the user's shared NSS database, the one that
// Chromium-based browsers read, handled with NSS `certutil`.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fmt/format.h>

#include "bramblecot/certs/local_ca.hpp"
#include "bramblecot/certs/trust_store.hpp"
#include "bramblecot/platform/child_process.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/utf8.hpp"
#include "files.hpp"

namespace bc::certs {

namespace {

constexpr const char* kInstalledText =
    "Current user root store: installed (Edge, Chrome). Firefox: enable security.enterprise_roots.enabled";

std::string database_arg(const TrustStore& store) { return "sql:" + store.database.string(); }

// "AB:CD:..." as certutil prints SHA-256 fingerprints.
std::string fingerprint_text(const std::array<std::uint8_t, 32>& digest) {
  std::string out;
  for (std::uint8_t b : digest) {
    if (!out.empty()) out += ':';
    out += fmt::format("{:02X}", b);
  }
  return out;
}

std::string_view trimmed(std::string_view line) { return utf8::trim_ascii(line); }

// Reads the pretty-printed listing of every certificate stored under the
// nickname: true when one of them is this authority (by its SHA-256
// fingerprint) and is trusted to issue server certificates ("Trusted CA"
// among its SSL flags). A certificate added without trust, as a failed
// install can leave it, does not count.
bool lists_trusted(std::string_view listing, const std::string& ours) {
  bool found = false;
  bool ours_now = false, trusted_now = false;
  enum class Next { Nothing, Fingerprint, SslFlags } next = Next::Nothing;
  auto finish = [&] {
    if (ours_now && trusted_now) found = true;
    ours_now = trusted_now = false;
  };
  size_t start = 0;
  while (start <= listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view raw = listing.substr(start, end - start);
    start = end + 1;
    std::string_view line = trimmed(raw);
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

platform::Output run_certutil(const TrustStore& store, const std::vector<std::string>& args) {
  platform::RunOptions limit;  // the short-program limit
  limit.label = "certutil " + args.front();
  try {
    return platform::run_program(store.certutil, args, {}, limit);
  } catch (const platform::TimeLimitError&) {
    throw;
  } catch (const Error& e) {
    throw e.context("certutil not found");
  }
}

// NSS's certutil reports its failures on standard error; standard output
// is used when it says anything.
void check_success(const platform::Output& r) {
  if (r.status.success()) return;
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
    // A missing database or nickname is a failure status with nothing
    // listed; the status itself is not looked at.
    platform::Output r =
        platform::run_program(store.certutil, {"-L", "-d", database_arg(store), "-n", std::string(kCaName)});
    info.installed = lists_trusted(r.out, fingerprint_text(ca.fingerprint()));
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
  // The empty password file answers a database without a password and
  // makes one with a password fail at once instead of prompting on the
  // terminal.
  check_success(run_certutil(store, {"-A", "-d", db, "-f", "/dev/null", "-n", std::string(kCaName), "-t", "C,,", "-i",
                                     ca.cert_path().string()}));
  return kInstalledText;
}

}  // namespace bc::certs
