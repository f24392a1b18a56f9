#pragma once
// The local certificate authority: one key pair and self-signed certificate
// kept in the "ca" folder of the data directory, and the leaf certificates it
// issues, one per server name, on the first handshake that asks for them.
//
// OpenSSL types stay out of this header: it is included by the core and the
// proxy, and the TLS glue that needs the raw handles lives in certs/tls.hpp.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bc::certs {

// The authority's common name, also the nickname under which it is trusted.
inline constexpr std::string_view kCaName = "Bramblecot Local CA";
inline constexpr std::string_view kCaCertFile = "bramblecot-ca.crt";
inline constexpr std::string_view kCaKeyFile = "bramblecot-ca.key";
// Past this many server names the least recently used leaf is dropped, so a
// client that invents names cannot grow the cache without bound.
inline constexpr std::size_t kLeafCacheLimit = 10'000;
// Log target of the authority's and the resolver's warnings.
inline constexpr std::string_view kLogTarget = "bramblecot_core::proxy";

// A leaf certificate (the whole chain a handshake presents) with its private
// key. Shared between the cache and the handshakes that use it.
class CertifiedKey {
 public:
  struct Impl;
  explicit CertifiedKey(std::unique_ptr<Impl> impl);
  ~CertifiedKey();
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;

  // DER of the leaf certificate.
  std::vector<std::uint8_t> cert_der() const;
  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class LocalCa {
 public:
  struct Impl;
  ~LocalCa();
  LocalCa(const LocalCa&) = delete;
  LocalCa& operator=(const LocalCa&) = delete;

  // Loads the authority from `dir` (the "ca" folder of the data directory)
  // or, when either file is missing, creates a new one and writes both files.
  // The folder and its missing parents are created 0700, the key file 0600.
  // Throws bc::Error: "invalid CA key" / "invalid CA certificate" over the
  // parser's reason, or the file system's error.
  static std::shared_ptr<LocalCa> load_or_create(const std::filesystem::path& dir);

  const std::filesystem::path& dir() const;
  std::filesystem::path cert_path() const;
  std::filesystem::path key_path() const;
  // The certificate as PEM text, as read from the file or as written.
  const std::string& cert_pem() const;
  std::vector<std::uint8_t> cert_der() const;
  // SHA-256 over the certificate's DER: how a trust store entry is matched
  // to this authority rather than to an earlier one with the same name.
  std::array<std::uint8_t, 32> fingerprint() const;

  // Issues a fresh leaf for `server_name` (no cache involved): an IP address
  // entry when the name parses as IPv4 or IPv6, else a DNS entry. Throws
  // bc::Error for a name that is empty or not ASCII, or a signing failure.
  std::shared_ptr<const CertifiedKey> issue(std::string_view server_name) const;

  // The per-name cache under the lock "ca cache". A hit makes the name the
  // most recently used.
  std::shared_ptr<const CertifiedKey> cached(std::string_view server_name) const;
  // Inserts or replaces; drops least recently used names past the limit.
  void remember(const std::string& server_name, std::shared_ptr<const CertifiedKey> key) const;
  std::size_t cache_size() const;
  // For tests: a smaller bound than kLeafCacheLimit (applies from the next insert).
  void set_cache_limit(std::size_t limit) const;

  // "LocalCa { dir: \"...\" }": never the key.
  std::string debug() const;

  const Impl& impl() const { return *impl_; }

 private:
  explicit LocalCa(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Picks the certificate of each handshake: the client's server name (or
// "localhost" without one), from the authority's cache or freshly issued.
class DynamicResolver {
 public:
  explicit DynamicResolver(std::shared_ptr<const LocalCa> ca);

  // `server_name` is the raw server-name indication, none when the client
  // sent none. Returns null when no certificate can be issued; that is
  // logged at WARN ("cannot issue certificate for {}: {}") and nothing is
  // cached, so the next handshake tries again.
  std::shared_ptr<const CertifiedKey> resolve(std::optional<std::string_view> server_name) const;

  const std::shared_ptr<const LocalCa>& ca() const { return ca_; }
  std::string debug() const;

 private:
  std::shared_ptr<const LocalCa> ca_;
};

}  // namespace bc::certs
