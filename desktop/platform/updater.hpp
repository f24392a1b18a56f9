#pragma once
// The updater: the release manifest, the version order, the installation of
// a downloaded package, which is verified against the update key before a
// single byte is written and then swapped in for the program's executable
// in one rename, and the service that fetches both over HTTPS.
//
// The release manifest is a JSON object:
//   {"version": "0.2.0", "notes": "...", "pub_date": "2026-03-01T09:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// where `signature` is the base64 text of the package's minisign signature
// file and the package is the program's new executable.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bramblecot/net/https_client.hpp"
#include "bramblecot/util/json.hpp"
#include "minisign.hpp"

namespace boost::asio {
class thread_pool;
}

namespace bc::desktop {

// The manifest's name for this machine's packages ("linux-x86_64").
std::string_view update_platform();

// Semantic versions (major.minor.patch, an optional pre-release after "-"
// and build data after "+", which does not count): negative, zero or
// positive as `a` comes before, equals or comes after `b`. Throws
// bc::Error("invalid version `{}`") for anything else.
int compare_versions(std::string_view a, std::string_view b);

struct Update {
  std::string version;
  std::string current_version;
  std::string date;  // the manifest's `pub_date`, empty when absent
  std::string body;  // the manifest's `notes`, empty when absent
  std::string url;
  std::string signature;  // the text of the minisign signature file

  // What the page sees: {"version","current_version","date","body"}.
  json::Value to_json() const;
};

// Reads a release manifest. None when its version is not newer than
// `current_version` (the same or an older one is never offered); throws
// bc::Error when the manifest cannot be used (not JSON, no version or an
// invalid one, no package for this platform, a package address that is not
// https, no signature).
std::optional<Update> read_manifest(std::string_view text, std::string_view current_version);

// Verifies `package` against `signature` with `key` and only then replaces
// `executable` with it: a temporary file in the same folder, with the old
// file's permissions, flushed to disk and renamed over it. On any failure
// the executable is left exactly as it was and bc::Error says why.
void install_package(const std::filesystem::path& executable, std::string_view package, std::string_view signature,
                     const MinisignKey& key);

}  // namespace bc::desktop

namespace bc::desktop {

// How long the updater's network may take. The manifest is a small
// document, fetched with the limit of every request to an online service; a
// package may be large and the line slow, so its download has no limit in
// all and fails only when nothing arrives for `package_idle`.
struct UpdateLimits {
  std::chrono::milliseconds manifest = net::kServiceTimeout;
  std::chrono::milliseconds package_idle = std::chrono::seconds(30);
};

// The updater as the shells run it: the release manifest fetched from the
// configured endpoint, the package fetched, verified and installed over the
// running program's executable. Checks and downloads are coroutines on the
// caller's executor and hold no thread while they wait on the network; the
// installation (verifying and writing a package that may be large) runs on
// a thread of the service's own.
class UpdateService {
 public:
  struct Settings {
    std::string endpoint;    // an https address; empty: no updates
    std::string public_key;  // base64 of a whole minisign public-key file
  };
  // Called as the body of a download arrives: the announced length (none
  // when unknown) once before the first chunk, then each chunk's size.
  struct Progress {
    std::function<void(std::optional<uint64_t> content_length)> started;
    std::function<void(uint64_t chunk_length)> chunk;
  };
  // Fetches an https address whole within `limits`; throws bc::Error on any
  // failure, including an answer that is not a success.
  using Fetch =
      std::function<boost::asio::awaitable<std::string>(std::string url, net::RequestLimits limits, Progress progress)>;

  UpdateService(Settings settings, std::string current_version, std::filesystem::path executable, Fetch fetch,
                UpdateLimits limits = {});
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  // The newer version on offer, or none. Throws bc::Error when the build
  // has no update settings ("updates are not configured in this build"),
  // the manifest cannot be fetched or read.
  boost::asio::awaitable<std::optional<Update>> check();
  // Installs the update that the last check found (checking again when
  // none was checked), reporting the download as "updater-progress"
  // records: {"event":"Started","content_length":n|null},
  // {"event":"Progress","chunk_length":n}, {"event":"Finished"}. Nothing
  // is written unless the package verifies. Throws bc::Error.
  boost::asio::awaitable<void> download_and_install(std::function<void(std::string payload_json)> progress);

 private:
  Settings settings_;
  std::string current_version_;
  std::filesystem::path executable_;
  Fetch fetch_;
  UpdateLimits limits_;
  std::mutex mu_;
  std::unique_ptr<boost::asio::thread_pool> installer_;  // behind mu_; made by the first installation
  std::optional<Update> last_;
};

// Fetches over the shared HTTPS client, which verifies the server against
// the system's trusted roots; follows a few redirects, to https addresses
// only.
UpdateService::Fetch https_fetch();

// The test program only (the test hooks call it): `settings` with the
// tests' own update server and signing key where the environment names
// them (BRAMBLECOT_TEST_UPDATE_ENDPOINT, BRAMBLECOT_TEST_UPDATE_PUBLIC_KEY).
// In a source of its own, so the program a user runs does not carry it.
UpdateService::Settings test_update_settings(UpdateService::Settings settings);

// The running program's executable, resolved (/proc/self/exe); read it at
// start, before an update may replace the file.
std::filesystem::path current_executable();

}  // namespace bc::desktop
