#pragma once
// Trust of the local authority by the current user: on Linux, the user's
// shared NSS database (what Chromium reads), handled with NSS `certutil`.
//
// Both functions below BLOCK until `certutil` exits: run them on the pool
// for blocking work, never on an asynchronous worker.
#include <filesystem>
#include <string>

#include "bramblecot/records/status.hpp"

namespace bc::certs {

class LocalCa;

// Where and with what the trust store is reached. Tests point both at
// temporary files; the program reaches the user's own database.
struct TrustStore {
  // Program name (looked up on PATH) or path of `certutil`.
  std::string certutil = "certutil";
  // Folder of the NSS database, used as "sql:{database}".
  std::filesystem::path database;

  // `certutil` on PATH and $HOME/.pki/nssdb.
  static TrustStore for_current_user();
};

// `installed` is true only when the database holds, under the authority's
// nickname, a certificate whose SHA-256 fingerprint equals this authority's:
// an earlier authority with the same name does not count. Never fails; a
// `certutil` that cannot be started or a missing database reads as not
// installed. Blocking.
CaInfo ca_info_check(const LocalCa& ca, const TrustStore& store);

// Creates the database when missing (empty password), then adds the
// authority's certificate as trusted for TLS servers under the nickname
// "Bramblecot Local CA". Returns the text shown to the user. Throws bc::Error
// "certutil not found" over the system's error when the program cannot be
// started, "certutil failed: {output}" when it exits with a failure.
// Blocking.
std::string install_ca_blocking(const LocalCa& ca, const TrustStore& store);

}  // namespace bc::certs
