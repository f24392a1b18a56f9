/*
 * Moves tunnel records between structs and JSON through static member tables that serve both
 * directions: decode reads an object with a table and write emits one with the same table.
 * TunnelStatus is the special case, since its state is an enum plus a message laid flat in the
 * status object. Writing does this in a lambda inside the table, while reading sets members aside
 * and picks the state out of them afterwards.
 */
#include "bramblecot/records/tunnel_view.hpp"

#include "bramblecot/records/member_table.hpp"

namespace bc {

using namespace records::detail;

namespace {

// tag() indexes this list with the enum value, and TunnelStatus::decode casts the position of the
// matched name back to the enum, so the order must stay that of TunnelState::Type.
const std::vector<std::string_view> kStates = {"stopped", "starting", "running", "error"};

const Table<TunnelState>& error_table() {
  static const Table<TunnelState> t = {member("message", &TunnelState::message, Absent::Required)};
  return t;
}

const Table<TunnelStatus>& status_table() {
  static const Table<TunnelStatus> t = {
      member("id", &TunnelStatus::id, Absent::Required),
      flattened<TunnelStatus>([](const TunnelStatus& r, json::Writer& w) {
        w.key("state").string(r.state.tag());
        // Only an error has a message key, so a running tunnel gives "state":"running" alone.
        if (r.state.is_error()) w.key("message").string(r.state.message);
      }),
      member("public_url", &TunnelStatus::public_url, Absent::None),
      member("pid", &TunnelStatus::pid, Absent::None),
      member("started_at", &TunnelStatus::started_at, Absent::None),
      member("restarts", &TunnelStatus::restarts, Absent::Required),
      member("logs", &TunnelStatus::logs, Absent::Required),
  };
  return t;
}

const Table<TunnelView>& view_table() {
  static const Table<TunnelView> t = {
      member("config", &TunnelView::config, Absent::Required),
      member("status", &TunnelView::status, Absent::Required),
  };
  return t;
}

}  // namespace

std::string_view TunnelState::tag() const { return kStates[static_cast<size_t>(type)]; }

TunnelStatus TunnelStatus::decode(const json::Value& v, const Ctx& ctx) {
  constexpr std::string_view kExpecting = "struct TunnelStatus";
  if (!v.is_object()) json::invalid_type(v, kExpecting);
  TunnelStatus r;
  SetAside rest;
  read_members(r, v, ctx, kExpecting, status_table(), &rest);
  after_object(v, [&] {
    SetAside content;
    auto type = static_cast<TunnelState::Type>(read_tag(v, rest, "state", kStates, &content));
    r.state.type = type;
    // Only Error carries data of its own; for the other states r.state.message keeps its default.
    if (type == TunnelState::Type::Error)
      read_members(r.state, object_of(content), Ctx::buffered(), "struct variant TunnelState::Error",
                   error_table());
  });
  return r;
}
void TunnelStatus::write(json::Writer& w) const { write_object(w, *this, status_table()); }

TunnelView TunnelView::decode(const json::Value& v, const Ctx& ctx) {
  return read_struct(v, ctx, "struct TunnelView", view_table());
}
void TunnelView::write(json::Writer& w) const { write_object(w, *this, view_table()); }

std::string tunnel_views_to_json(const std::vector<TunnelView>& list) { return records::list_to_compact(list); }
std::vector<TunnelView> tunnel_views_from_value(const json::Value& v) {
  return records::list_from_value<TunnelView>(v);
}
std::vector<TunnelView> tunnel_views_from_text(std::string_view text) {
  return records::list_from_text<TunnelView>(text);
}

}  // namespace bc
