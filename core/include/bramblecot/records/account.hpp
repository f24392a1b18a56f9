#pragma once
// The signed-in account (`Credentials`, stored in account.json), the
// announcement of a running core's local API (`DaemonInfo`, daemon.json),
// and the account records of the service interface: `AccountState`,
// `PersistentUrl` and the creation answer `CreatedUrl`.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bramblecot/records/json_io.hpp"
#include "bramblecot/util/json.hpp"
#include "bramblecot/util/time.hpp"

namespace bc {

using records::Ctx;

// account.json. Every member optional, written only when set.
struct Credentials {
  std::optional<std::string> api_base;
  std::optional<std::string> api_key;  // the account key (member "api_key")
  std::optional<std::string> email;
  std::optional<std::string> base_domain;

  static Credentials decode(const json::Value& v, const Ctx& ctx);
  static Credentials from_text(std::string_view t) { return records::from_text<Credentials>(t); }
  void write(json::Writer& w) const;
  friend bool operator==(const Credentials&, const Credentials&) = default;
};

// Reads account.json; any failure (no file, unreadable, invalid) gives the
// signed-out record, silently.
Credentials read_credentials_file(const std::filesystem::path& path);
// Writes account.json in the pretty form through a temporary file (created
// 0600) and a rename. Throws bc::Error("cannot write {path}: ...").
void write_credentials_file(const Credentials& creds, const std::filesystem::path& path);

struct DaemonInfo {
  uint16_t port = 0;
  std::string token;  // 64 lower-case hex characters
  uint32_t pid = 0;
  std::string version;
  SystemTime started_at{};
  std::string host;  // "app" for the desktop application

  static DaemonInfo decode(const json::Value& v, const Ctx& ctx);
  static DaemonInfo from_value(const json::Value& v) { return records::from_value<DaemonInfo>(v); }
  static DaemonInfo from_text(std::string_view t) { return records::from_text<DaemonInfo>(t); }
  void write(json::Writer& w) const;
  std::string to_json() const { return records::to_compact(*this); }
  friend bool operator==(const DaemonInfo&, const DaemonInfo&) = default;
};

// A `DaemonInfo` or null.
std::optional<DaemonInfo> daemon_info_or_null_from_value(const json::Value& v);
std::optional<DaemonInfo> daemon_info_or_null_from_text(std::string_view text);

// Reads daemon.json: the whole file as one DaemonInfo. Throws bc::Error
// ("cannot read {path}: ...") or the reader's json::JsonError; callers treat
// any failure as "no daemon".
DaemonInfo read_daemon_file(const std::filesystem::path& path);
// Writes daemon.json in the pretty form through a temporary file (created
// 0600) and a rename. Throws bc::Error("cannot write {path}: ...").
void write_daemon_file(const DaemonInfo& info, const std::filesystem::path& path);

struct AccountState {
  std::string api_base;
  bool signed_in = false;
  std::optional<std::string> email;
  std::optional<uint32_t> urls;
  std::optional<std::string> base_domain;
  std::optional<std::string> error;

  static AccountState decode(const json::Value& v, const Ctx& ctx);
  static AccountState from_value(const json::Value& v) { return records::from_value<AccountState>(v); }
  static AccountState from_text(std::string_view t) { return records::from_text<AccountState>(t); }
  void write(json::Writer& w) const;
  std::string to_json() const { return records::to_compact(*this); }
  friend bool operator==(const AccountState&, const AccountState&) = default;
};

struct PersistentUrl {
  std::string id;  // the service's text id
  std::string name;
  std::string hostname;
  std::string url;
  uint16_t origin_port = 0;
  std::optional<std::string> host_header;
  SystemTime created_at{};

  static PersistentUrl decode(const json::Value& v, const Ctx& ctx);
  static PersistentUrl from_value(const json::Value& v) { return records::from_value<PersistentUrl>(v); }
  static PersistentUrl from_text(std::string_view t) { return records::from_text<PersistentUrl>(t); }
  void write(json::Writer& w) const;
  std::string to_json() const { return records::to_compact(*this); }
  friend bool operator==(const PersistentUrl&, const PersistentUrl&) = default;
};

std::string persistent_urls_to_json(const std::vector<PersistentUrl>& list);
std::vector<PersistentUrl> persistent_urls_from_value(const json::Value& v);
std::vector<PersistentUrl> persistent_urls_from_text(std::string_view text);

// The service's answer to a creation: the seven `PersistentUrl` members and,
// beside them, the named tunnel's run token and id. Only read.
struct CreatedUrl {
  PersistentUrl url;
  std::string tunnel_token;
  std::string tunnel_id;

  static CreatedUrl decode(const json::Value& v, const Ctx& ctx);
  static CreatedUrl from_value(const json::Value& v) { return records::from_value<CreatedUrl>(v); }
  static CreatedUrl from_text(std::string_view t) { return records::from_text<CreatedUrl>(t); }
  friend bool operator==(const CreatedUrl&, const CreatedUrl&) = default;
};

// The text of a JSON string, or nothing for any other kind of value.
std::optional<std::string> json_string_member(const json::Value& v);

}  // namespace bc
