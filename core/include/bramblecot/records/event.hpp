/*
 * Wraps one of six small payload structs in a variant, so a change travels as a plain value and
 * can be turned into JSON and back. The static functions on CoreEvent build one; a receiver reads
 * the tag or tries get with the payload type it handles. Payloads name what changed and do not
 * carry the changed record itself.
 */
#pragma once
// The change event that the core broadcasts, a JSON object tagged by `type`:
// {"type":"tunnel_changed","id":"..."} and so on.
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bramblecot/records/json_io.hpp"
#include "bramblecot/util/json.hpp"
#include "bramblecot/util/uuid.hpp"

namespace bc {

using records::Ctx;

namespace event {
struct TunnelChanged {
  Uuid id;
  friend bool operator==(const TunnelChanged&, const TunnelChanged&) = default;
};
struct TunnelLog {
  Uuid id;
  std::string line;
  friend bool operator==(const TunnelLog&, const TunnelLog&) = default;
};
// Has no members, so the alternative held is the whole message and two of these always compare
// equal.
struct DomainsChanged {
  friend bool operator==(const DomainsChanged&, const DomainsChanged&) = default;
};
struct ProxyChanged {
  friend bool operator==(const ProxyChanged&, const ProxyChanged&) = default;
};
struct RequestCaptured {
  uint64_t id = 0;  // 0 after the inspector was cleared
  friend bool operator==(const RequestCaptured&, const RequestCaptured&) = default;
};
struct ProjectsReloaded {
  uint64_t files = 0;
  std::vector<std::string> errors;
  friend bool operator==(const ProjectsReloaded&, const ProjectsReloaded&) = default;
};
}  // namespace event

struct CoreEvent {
  using Variant = std::variant<event::TunnelChanged, event::TunnelLog, event::DomainsChanged,
                               event::ProxyChanged, event::RequestCaptured, event::ProjectsReloaded>;
  // A default-constructed event holds the first alternative, a TunnelChanged with a default Uuid,
  // so reordering the list changes that default.
  Variant v;

  static CoreEvent tunnel_changed(Uuid id) { return {event::TunnelChanged{id}}; }
  static CoreEvent tunnel_log(Uuid id, std::string line) { return {event::TunnelLog{id, std::move(line)}}; }
  static CoreEvent domains_changed() { return {event::DomainsChanged{}}; }
  static CoreEvent proxy_changed() { return {event::ProxyChanged{}}; }
  static CoreEvent request_captured(uint64_t id) { return {event::RequestCaptured{id}}; }
  static CoreEvent projects_reloaded(uint64_t files, std::vector<std::string> errors) {
    return {event::ProjectsReloaded{files, std::move(errors)}};
  }

  // The `type` tag: "tunnel_changed", "tunnel_log", ...
  std::string_view type() const;
  // Null when another kind is held: after domains_changed(), get<event::TunnelLog>() gives null.
  // The pointer reaches into this event, so it must not outlive it or an assignment to v. A T
  // outside the variant does not compile.
  template <class T>
  const T* get() const { return std::get_if<T>(&v); }

  static CoreEvent decode(const json::Value& v, const Ctx& ctx);
  static CoreEvent from_value(const json::Value& v) { return records::from_value<CoreEvent>(v); }
  static CoreEvent from_text(std::string_view t) { return records::from_text<CoreEvent>(t); }
  void write(json::Writer& w) const;
  std::string to_json() const { return records::to_compact(*this); }
  friend bool operator==(const CoreEvent&, const CoreEvent&) = default;
};

}  // namespace bc
