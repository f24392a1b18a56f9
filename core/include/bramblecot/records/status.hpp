/*
 * Plain value records carry reports between C++ callers and JSON text. A record goes out through
 * write, which to_json turns into a compact string, and comes back through from_text or
 * from_value; decode is the form for a caller that already has a context. StateSnapshot is the
 * aggregate: it embeds the proxy, system, certificate and client records by value, so changing the
 * shape of one of those changes the snapshot too.
 */
#pragma once
// Answers of the core's reporting operations: the whole state, the proxy,
// ports, certificate authority, tunnel client and machine reports, the
// project listing and the outcome of a project reload. Every member is
// always written; a member that holds nothing is written as null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bramblecot/records/account.hpp"
#include "bramblecot/records/config.hpp"
#include "bramblecot/records/json_io.hpp"
#include "bramblecot/records/tunnel_view.hpp"
#include "bramblecot/util/json.hpp"

namespace bc {

struct ProxyStatus {
  bool running = false;
  // None and 0 are different values: an optional holding 0 does not equal an empty one, so test
  // for presence rather than for a non-zero port.
  std::optional<uint16_t> http_port;
  std::optional<uint16_t> https_port;
  std::optional<uint16_t> public_http_port;
  std::optional<uint16_t> public_https_port;
  // Kept apart from the ports above so that neither overwrites the other: 80 here and 8080 in
  // http_port can stand side by side.
  std::optional<uint16_t> requested_http_port;
  std::optional<uint16_t> requested_https_port;
  // Independent of running: the type allows messages here while running is true, so neither can be
  // inferred from the other.
  std::vector<std::string> errors;

  static ProxyStatus decode(const json::Value& v, const Ctx& ctx);
  static ProxyStatus from_value(const json::Value& v) { return records::from_value<ProxyStatus>(v); }
  static ProxyStatus from_text(std::string_view t) { return records::from_text<ProxyStatus>(t); }
  // The counterpart of decode. A member added to the struct must be put into both by hand, or its
  // value is lost on a trip through JSON.
  void write(json::Writer& w) const;
  std::string to_json() const { return records::to_compact(*this); }
  friend bool operator==(const ProxyStatus&, const ProxyStatus&) = default;
};

struct PortsStatus {
  bool enabled = false;
  std::string method;
  bool redirected = false;
  bool can_enable = false;
  bool restart_required = false;
  std::string hint;

  static PortsStatus decode(const json::Value& v, const Ctx& ctx);
  static PortsStatus from_value(const json::Value& v) { return records::from_value<PortsStatus>(v); }
  static PortsStatus from_text(std::string_view t) { return records::from_text<PortsStatus>(t); }
  void write(json::Writer& w) const;
  std::string to_json() const { return records::to_compact(*this); }
  friend bool operator==(const PortsStatus&, const PortsStatus&) = default;
};

struct CaInfo {
  std::string cert_path;
  bool installed = false;
  std::string subject;

  static CaInfo decode(const json::Value& v, const Ctx& ctx);
  static CaInfo from_value(const json::Value& v) { return records::from_value<CaInfo>(v); }
  static CaInfo from_text(std::string_view t) { return records::from_text<CaInfo>(t); }
  void write(json::Writer& w) const;
  std::string to_json() const { return records::to_compact(*this); }
  friend bool operator==(const CaInfo&, const CaInfo&) = default;
};

struct CloudflaredInfo {
  // Path and version are optional separately, so a path without a version can be represented;
  // check each one before use.
  std::optional<std::string> path;
  std::optional<std::string> version;

  static CloudflaredInfo decode(const json::Value& v, const Ctx& ctx);
  static CloudflaredInfo from_value(const json::Value& v) { return records::from_value<CloudflaredInfo>(v); }
  static CloudflaredInfo from_text(std::string_view t) { return records::from_text<CloudflaredInfo>(t); }
  void write(json::Writer& w) const;
  std::string to_json() const { return records::to_compact(*this); }
  friend bool operator==(const CloudflaredInfo&, const CloudflaredInfo&) = default;
};

struct SystemInfo {
  std::string data_dir;
  std::string config_path;
  std::optional<std::string> lan_ip;
  bool mdns_available = false;
  bool mdns_resolves_locally = false;
  std::string hosts_path;
  std::string platform;  // "linux"

  static SystemInfo decode(const json::Value& v, const Ctx& ctx);
  static SystemInfo from_value(const json::Value& v) { return records::from_value<SystemInfo>(v); }
  static SystemInfo from_text(std::string_view t) { return records::from_text<SystemInfo>(t); }
  void write(json::Writer& w) const;
  std::string to_json() const { return records::to_compact(*this); }
  friend bool operator==(const SystemInfo&, const SystemInfo&) = default;
};

struct StateSnapshot {
  std::string version;
  std::vector<TunnelView> tunnels;
  std::vector<DomainConfig> domains;
  ProxyStatus proxy;
  Settings settings;
  SystemInfo system;
  CaInfo ca;
  CloudflaredInfo cloudflared;
  bool hosts_in_sync = false;
  // The only nested record that can be absent; the others are there even when they hold nothing
  // but defaults.
  std::optional<DaemonInfo> daemon;

  static StateSnapshot decode(const json::Value& v, const Ctx& ctx);
  static StateSnapshot from_value(const json::Value& v) { return records::from_value<StateSnapshot>(v); }
  static StateSnapshot from_text(std::string_view t) { return records::from_text<StateSnapshot>(t); }
  void write(json::Writer& w) const;
  std::string to_json() const { return records::to_compact(*this); }
  // The comparison goes all the way down and respects list order: one more log line in one
  // tunnel's status makes two snapshots unequal.
  friend bool operator==(const StateSnapshot&, const StateSnapshot&) = default;
};

struct ProjectView {
  std::string name;
  std::optional<std::string> source;
  // Only a number, as is tunnels below; the entries themselves are not carried here, unlike in
  // StateSnapshot.
  uint64_t domains = 0;
  uint64_t tunnels = 0;
  ProjectDefaults defaults;

  static ProjectView decode(const json::Value& v, const Ctx& ctx);
  void write(json::Writer& w) const;
  friend bool operator==(const ProjectView&, const ProjectView&) = default;
};

// A bare vector has no members to hang conversions on, so the list gets free functions in place of
// the to_json, from_value and from_text of the other records.
std::string project_views_to_json(const std::vector<ProjectView>& list);
std::vector<ProjectView> project_views_from_value(const json::Value& v);
std::vector<ProjectView> project_views_from_text(std::string_view text);

struct ReloadReport {
  uint64_t files = 0;
  uint64_t domains = 0;
  uint64_t tunnels = 0;
  // Messages sit beside the counts instead of replacing them: files = 3 with a non-empty list is a
  // valid value, so non-zero counts alone do not show a clean reload.
  std::vector<std::string> errors;

  static ReloadReport decode(const json::Value& v, const Ctx& ctx);
  static ReloadReport from_value(const json::Value& v) { return records::from_value<ReloadReport>(v); }
  static ReloadReport from_text(std::string_view t) { return records::from_text<ReloadReport>(t); }
  void write(json::Writer& w) const;
  std::string to_json() const { return records::to_compact(*this); }
  friend bool operator==(const ReloadReport&, const ReloadReport&) = default;
};

}  // namespace bc
