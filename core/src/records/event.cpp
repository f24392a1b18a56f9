/*
 * Converts core events to and from JSON, with a "type" member that names the kind of event. The
 * position of a name in kTypes ties everything together: it is the index of the variant
 * alternative when writing and selects the case in read_content when reading. Decoding settles the
 * tag first and then reads the other members through the table that VariantInfo holds for that
 * event; writing visits the current alternative and uses the same table.
 */
#include "bramblecot/records/event.hpp"

#include "bramblecot/records/member_table.hpp"

namespace bc {

using namespace records::detail;

namespace {

// Must keep the order of the alternatives in CoreEvent::v and of the cases in read_content.
// "request_captured" at index 4, for example, belongs to case 4.
const std::vector<std::string_view> kTypes = {"tunnel_changed",   "tunnel_log",    "domains_changed",
                                              "proxy_changed",    "request_captured", "projects_reloaded"};

// Left without a definition on purpose of use: write instantiates it for each alternative of v, so
// an event without a specialization does not compile.
template <class E>
struct VariantInfo;

template <>
struct VariantInfo<event::TunnelChanged> {
  static constexpr std::string_view expecting = "struct variant CoreEvent::TunnelChanged";
  static const Table<event::TunnelChanged>& table() {
    static const Table<event::TunnelChanged> t = {member("id", &event::TunnelChanged::id, Absent::Required)};
    return t;
  }
};
template <>
struct VariantInfo<event::TunnelLog> {
  static constexpr std::string_view expecting = "struct variant CoreEvent::TunnelLog";
  static const Table<event::TunnelLog>& table() {
    static const Table<event::TunnelLog> t = {
        member("id", &event::TunnelLog::id, Absent::Required),
        member("line", &event::TunnelLog::line, Absent::Required),
    };
    return t;
  }
};
template <>
struct VariantInfo<event::DomainsChanged> {
  static constexpr std::string_view expecting = "unit variant CoreEvent::DomainsChanged";
  static const Table<event::DomainsChanged>& table() {
    // An empty table makes read_variant skip the content and leaves the tag as the sole member
    // written.
    static const Table<event::DomainsChanged> t = {};
    return t;
  }
};
template <>
struct VariantInfo<event::ProxyChanged> {
  static constexpr std::string_view expecting = "unit variant CoreEvent::ProxyChanged";
  static const Table<event::ProxyChanged>& table() {
    static const Table<event::ProxyChanged> t = {};
    return t;
  }
};
template <>
struct VariantInfo<event::RequestCaptured> {
  static constexpr std::string_view expecting = "struct variant CoreEvent::RequestCaptured";
  static const Table<event::RequestCaptured>& table() {
    static const Table<event::RequestCaptured> t = {
        member("id", &event::RequestCaptured::id, Absent::Required)};
    return t;
  }
};
template <>
struct VariantInfo<event::ProjectsReloaded> {
  static constexpr std::string_view expecting = "struct variant CoreEvent::ProjectsReloaded";
  static const Table<event::ProjectsReloaded>& table() {
    static const Table<event::ProjectsReloaded> t = {
        member("files", &event::ProjectsReloaded::files, Absent::Required),
        member("errors", &event::ProjectsReloaded::errors, Absent::Required),
    };
    return t;
  }
};

// Reads the variant's members from what followed the tag: the other members
// of the object, or the rest of the array. A variant without members
// ignores whatever is there.
template <class E>
CoreEvent read_variant(const json::Value& content) {
  E e{};
  if (!VariantInfo<E>::table().empty())
    read_members(e, content, Ctx::buffered(), VariantInfo<E>::expecting, VariantInfo<E>::table());
  return CoreEvent{std::move(e)};
}

// index comes from a search in kTypes, so it is at most 5, and default stands for 5. A new event
// needs its own case, or it would be read as ProjectsReloaded.
CoreEvent read_content(size_t index, const json::Value& content) {
  switch (index) {
    case 0: return read_variant<event::TunnelChanged>(content);
    case 1: return read_variant<event::TunnelLog>(content);
    case 2: return read_variant<event::DomainsChanged>(content);
    case 3: return read_variant<event::ProxyChanged>(content);
    case 4: return read_variant<event::RequestCaptured>(content);
    default: return read_variant<event::ProjectsReloaded>(content);
  }
}

}  // namespace

std::string_view CoreEvent::type() const { return kTypes[v.index()]; }

// Reads {"type": "tunnel_log", "id": ..., "line": ...} or the array ["tunnel_log", id, line]. In
// the object the tag may stand anywhere, since read_tag searches all the members.
CoreEvent CoreEvent::decode(const json::Value& v, const Ctx&) {
  if (v.is_object()) {
    SetAside all;
    // Pointers into v, which must outlive both lists.
    for (const auto& m : v.members()) all.push_back(&m);
    SetAside content;
    size_t index = read_tag(v, all, "type", kTypes, &content);
    CoreEvent e;
    after_object(v, [&] { e = read_content(index, object_of(content)); });
    return e;
  }
  if (v.is_array()) {
    const auto& items = v.items();
    if (items.empty()) json::missing_field(v, "type");
    const auto& tag = items.front();
    if (!tag.is_string()) json::invalid_type(tag, "variant identifier");
    size_t index = 0;
    while (index < kTypes.size() && kTypes[index] != tag.as_string()) ++index;
    if (index == kTypes.size()) json::unknown_variant(tag, tag.as_string(), kTypes);
    CoreEvent e;
    // The items after the tag are matched to the event's table by position, so reordering a table
    // changes what an array means.
    after_object(v, [&] { e = read_content(index, json::Value::array(json::Array(items.begin() + 1, items.end()))); });
    return e;
  }
  json::invalid_type(v, "internally tagged enum CoreEvent");
}

void CoreEvent::write(json::Writer& w) const {
  w.begin_object();
  w.key("type").string(type());
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        records::detail::write_members(w, e, VariantInfo<E>::table());
      },
      v);
  w.end_object();
}

}  // namespace bc
