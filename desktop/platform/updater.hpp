#pragma once
// The updater's own logic, apart from the network: the release manifest, the
// version order, and the installation of a downloaded package, which is
// verified against the update key before a single byte is written and then
// swapped in for the program's executable in one rename.
//
// The release manifest is a JSON object:
//   {"version": "0.2.0", "notes": "...", "pub_date": "2026-03-01T09:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// where `signature` is the base64 text of the package's minisign signature
// file and the package is the program's new executable.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bramblecot/util/json.hpp"
#include "minisign.hpp"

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

// The updater as the shell runs it: the release manifest fetched from the
// configured endpoint, the package fetched, verified and installed over the
// running program's executable. Every call blocks its thread.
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
  // Fetches an https address whole; throws bc::Error on any failure,
  // including an answer that is not a success.
  using Fetch = std::function<std::string(const std::string& url, const Progress& progress)>;

  UpdateService(Settings settings, std::string current_version, std::filesystem::path executable, Fetch fetch);

  // The newer version on offer, or none. Throws bc::Error when the build
  // has no update settings ("updates are not configured in this build"),
  // the manifest cannot be fetched or read.
  std::optional<Update> check();
  // Installs the update that the last check found (checking again when
  // none was checked), reporting the download as "updater-progress"
  // records: {"event":"Started","content_length":n|null},
  // {"event":"Progress","chunk_length":n}, {"event":"Finished"}. Nothing
  // is written unless the package verifies. Throws bc::Error.
  void download_and_install(const std::function<void(std::string payload_json)>& progress);

 private:
  Settings settings_;
  std::string current_version_;
  std::filesystem::path executable_;
  Fetch fetch_;
  std::mutex mu_;
  std::optional<Update> last_;
};

// The running program's executable, resolved (/proc/self/exe); read it at
// start, before an update may replace the file.
std::filesystem::path current_executable();

}  // namespace bc::desktop
