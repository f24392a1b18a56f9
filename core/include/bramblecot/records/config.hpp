#pragma once
// What the user has configured: local names (`DomainConfig`), tunnels
// (`TunnelConfig`) with their per-address rules (`AccessOptions`), projects
// and settings, and `config.json`, which stores them all as one `AppConfig`.
//
// Every record is a plain value with one JSON form. Writers emit members in
// declaration order; readers take members in any order, ignore members they
// do not know and refuse a known member given twice.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bramblecot/records/json_io.hpp"
#include "bramblecot/util/connection_headers.hpp"
#include "bramblecot/util/json.hpp"
#include "bramblecot/util/uuid.hpp"

namespace bc {

using records::Ctx;

// What a header rule does: "set", "append" or "remove". Read from a string
// naming the mode or from an object whose single member is the mode with a
// null value.
enum class HeaderMode { Set, Append, Remove };

std::string_view header_mode_name(HeaderMode m);

struct HeaderRule {
  std::string name;
  std::string value;  // may hold "{{original_host}}" / "{{target_host}}"
  HeaderMode mode = HeaderMode::Set;

  // Whether the rule names a header that frames the message or belongs to
  // one connection (any of kConnectionHeaders: a hop-by-hop name,
  // "connection", "upgrade" or "content-length"). The proxy alone frames
  // what it sends, so such a rule is passed over when forwarding.
  bool names_framing() const { return connection_header(name).has_value(); }

  static HeaderRule decode(const json::Value& v, const Ctx& ctx);
  static HeaderRule from_value(const json::Value& v) { return records::from_value<HeaderRule>(v); }
  static HeaderRule from_text(std::string_view t) { return records::from_text<HeaderRule>(t); }
  void write(json::Writer& w) const;
  friend bool operator==(const HeaderRule&, const HeaderRule&) = default;
};

struct OfflinePage {
  std::string title;
  std::string message;

  // Both texts empty after trimming white space at both ends.
  bool is_blank() const;

  static OfflinePage decode(const json::Value& v, const Ctx& ctx);
  static OfflinePage from_value(const json::Value& v) { return records::from_value<OfflinePage>(v); }
  static OfflinePage from_text(std::string_view t) { return records::from_text<OfflinePage>(t); }
  void write(json::Writer& w) const;
  friend bool operator==(const OfflinePage&, const OfflinePage&) = default;
};

// The per-address rules. A record of its own in memory, written as members
// of the enclosing domain or tunnel object.
struct AccessOptions {
  bool preserve_host = false;
  std::vector<HeaderRule> headers;
  std::vector<std::string> basic_auth;  // "user:password"
  bool inspect = true;
  std::vector<std::string> allow_ips;
  std::vector<std::string> deny_ips;
  std::optional<std::string> secret_link;
  std::optional<OfflinePage> offline;

  // Writes the members into the object the writer has open.
  void write_members(json::Writer& w) const;
  friend bool operator==(const AccessOptions&, const AccessOptions&) = default;
};

// How a tunnel is run: a quick tunnel, or a named one with its token and
// public host name. Written as `kind` (+ `token`, `hostname`) into the
// enclosing object.
struct TunnelKind {
  enum class Type { Quick, Named };
  Type type = Type::Quick;
  std::string token;     // Named only
  std::string hostname;  // Named only

  static TunnelKind quick() { return {}; }
  static TunnelKind named(std::string token, std::string hostname) {
    return {Type::Named, std::move(token), std::move(hostname)};
  }
  bool is_quick() const { return type == Type::Quick; }
  bool is_named() const { return type == Type::Named; }

  // Writes `kind` (and for a named tunnel `token`, `hostname`) into the
  // object the writer has open.
  void write_members(json::Writer& w) const;
  // A kind alone, written as the object {"kind":...}.
  std::string to_json() const;
  // Reads the kind from an object's members (the other members ignored),
  // as a command argument or a request body carries it.
  static TunnelKind decode(const json::Value& v, const Ctx& ctx);
  static TunnelKind from_value(const json::Value& v) { return records::from_value<TunnelKind>(v); }
  static TunnelKind from_text(std::string_view t) { return records::from_text<TunnelKind>(t); }
  friend bool operator==(const TunnelKind&, const TunnelKind&) = default;
};

struct TunnelConfig {
  Uuid id;
  std::string name;
  uint16_t port = 0;
  TunnelKind kind;
  bool autostart = false;
  bool via_proxy = true;
  AccessOptions access;
  std::optional<std::string> source;   // label of the declaring project file
  std::optional<std::string> project;
  std::optional<std::string> url_id;   // persistent URL this tunnel serves

  static TunnelConfig decode(const json::Value& v, const Ctx& ctx);
  static TunnelConfig from_value(const json::Value& v) { return records::from_value<TunnelConfig>(v); }
  static TunnelConfig from_text(std::string_view t) { return records::from_text<TunnelConfig>(t); }
  void write(json::Writer& w) const;
  std::string to_json() const { return records::to_compact(*this); }
  friend bool operator==(const TunnelConfig&, const TunnelConfig&) = default;
};

struct DomainConfig {
  Uuid id;
  std::string host;
  uint16_t port = 0;
  std::string target_host = "localhost";
  bool target_tls = false;
  bool proxy = true;
  bool wildcard = false;
  AccessOptions access;
  std::optional<std::string> source;
  std::optional<std::string> project;

  static DomainConfig decode(const json::Value& v, const Ctx& ctx);
  static DomainConfig from_value(const json::Value& v) { return records::from_value<DomainConfig>(v); }
  static DomainConfig from_text(std::string_view t) { return records::from_text<DomainConfig>(t); }
  void write(json::Writer& w) const;
  std::string to_json() const { return records::to_compact(*this); }
  friend bool operator==(const DomainConfig&, const DomainConfig&) = default;
};

struct Settings {
  uint16_t http_port = 80;
  uint16_t https_port = 443;
  bool proxy_enabled = true;
  std::optional<std::string> cloudflared_path;  // always written, null when none
  bool ports_redirected = false;
  bool onboarded = false;

  static Settings decode(const json::Value& v, const Ctx& ctx);
  static Settings from_value(const json::Value& v) { return records::from_value<Settings>(v); }
  static Settings from_text(std::string_view t) { return records::from_text<Settings>(t); }
  void write(json::Writer& w) const;
  std::string to_json() const { return records::to_compact(*this); }
  friend bool operator==(const Settings&, const Settings&) = default;
};

// A project's defaults for its domains and tunnels. Every member is left out
// when empty; nothing set is written as {}.
struct ProjectDefaults {
  std::vector<HeaderRule> headers;
  std::vector<std::string> basic_auth;
  std::vector<std::string> allow_ips;
  std::vector<std::string> deny_ips;
  std::optional<std::string> secret_link;
  std::optional<OfflinePage> offline;

  bool is_empty() const;

  static ProjectDefaults decode(const json::Value& v, const Ctx& ctx);
  static ProjectDefaults from_value(const json::Value& v) { return records::from_value<ProjectDefaults>(v); }
  static ProjectDefaults from_text(std::string_view t) { return records::from_text<ProjectDefaults>(t); }
  void write(json::Writer& w) const;
  std::string to_json() const { return records::to_compact(*this); }
  friend bool operator==(const ProjectDefaults&, const ProjectDefaults&) = default;
};

// A project made in the application. Stored as its name alone when its
// defaults are empty, else as {"name":..,"defaults":{..}}.
struct ProjectConfig {
  std::string name;
  ProjectDefaults defaults;

  static ProjectConfig decode(const json::Value& v, const Ctx& ctx);
  void write(json::Writer& w) const;
  friend bool operator==(const ProjectConfig&, const ProjectConfig&) = default;
};

struct AppConfig {
  std::vector<TunnelConfig> tunnels;
  std::vector<DomainConfig> domains;
  std::vector<ProjectConfig> projects;
  std::vector<std::string> links;  // linked project directories
  Settings settings;

  static AppConfig decode(const json::Value& v, const Ctx& ctx);
  static AppConfig from_value(const json::Value& v) { return records::from_value<AppConfig>(v); }
  static AppConfig from_text(std::string_view t) { return records::from_text<AppConfig>(t); }
  // Writes every entry, file-declared ones included; save_config filters.
  void write(json::Writer& w) const;
  friend bool operator==(const AppConfig&, const AppConfig&) = default;
};

// Compact list forms.
std::string domains_to_json(const std::vector<DomainConfig>& list);
std::vector<DomainConfig> domains_from_value(const json::Value& v);
std::vector<DomainConfig> domains_from_text(std::string_view text);

// The pretty text of `config.json` for `config`: entries with a `source`
// are left out.
std::string config_file_text(const AppConfig& config);

// Saves `config` to `path` (the data directory's config.json): creates the
// folder (0700), writes a temporary file beside it (created 0600 under a
// fresh name, see FileReplacement), then renames it over `path`. Throws
// bc::Error: the system's error alone when the folder or the temporary file
// cannot be made; "cannot write {path}: {cause}" when the rename fails (the
// temporary file is then removed).
void save_config(const AppConfig& config, const std::filesystem::path& path);

// Reads `path`. A missing file gives std::nullopt (the caller uses the
// default configuration); any other read failure throws
// bc::Error("cannot read {path}: {cause}"); text that does not decode throws
// the reader's json::JsonError unchanged (the caller adds its context).
std::optional<AppConfig> load_config(const std::filesystem::path& path);

}  // namespace bc
