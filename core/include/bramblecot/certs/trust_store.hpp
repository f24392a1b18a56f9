#pragma once
// Trust of the local authority by the current user: on Linux, the user's
// shared NSS database (what Chromium reads). The check reads the database
// in process through NSS's library; the installation runs NSS `certutil`.
//
// Both functions below BLOCK (file reads; the installation waits for
// `certutil`): run them on the pool for blocking work, never on an
// asynchronous worker.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "bramblecot/records/status.hpp"

namespace bc::certs {

class LocalCa;

// Where and with what the trust store is reached. Tests point both at
// temporary files; the program reaches the user's own database.
struct TrustStore {
  // Program name (looked up on PATH) or path of `certutil`, which installs.
  std::string certutil = "certutil";
  // Folder of the NSS database, used as "sql:{database}".
  std::filesystem::path database;
  // The time the trust check compares the database files' change times
  // with: an answer is kept only for a database left alone for a while.
  // Tests move it on instead of waiting.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;

  // `certutil` on PATH and $HOME/.pki/nssdb.
  static TrustStore for_current_user();
};

// `installed` is true only when the database holds, under the authority's
// nickname (or among the certificates of the same subject), this very
// certificate trusted to issue server certificates: an earlier authority
// with the same name, or this one stored without trust, does not count.
// The database is opened read-only for the call and closed after it, so
// every call sees its current state, and no program is started. Never
// fails; a missing or unreadable database reads as not installed. Blocking.
CaInfo ca_info_check(const LocalCa& ca, const TrustStore& store);

// Creates the database when missing (empty password), then adds the
// authority's certificate as trusted for TLS servers under the nickname
// "Bramblecot Local CA". Returns the text shown to the user: the database
// written and the browsers that read it, and how to trust the authority in
// Firefox (importing its certificate file). Throws bc::Error
// "certutil not found" over the system's error when the program cannot be
// started, "certutil failed: {output}" when it exits with a failure.
// Blocking.
std::string install_ca_blocking(const LocalCa& ca, const TrustStore& store);

}  // namespace bc::certs
