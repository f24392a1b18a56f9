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
#include <filesystem>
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
