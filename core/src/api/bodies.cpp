// Request bodies of the local API: one reading step for all of them, then
// the decoder of the body's own type, with the strict reader's messages and
// positions.
#include <functional>

#include "bramblecot/records/member_table.hpp"
#include "routes.hpp"

namespace bc::api::detail {

using namespace records::detail;
using records::Ctx;

namespace {

struct NameBody {
  std::string name;
};

const Table<NewDomain>& new_domain_table() {
  static const Table<NewDomain> t = {
      member("host", &NewDomain::host, Absent::Required),
      member("target", &NewDomain::target, Absent::Required),
  };
  return t;
}

const Table<NewPersistentUrl>& new_url_table() {
  static const Table<NewPersistentUrl> t = {
      member("name", &NewPersistentUrl::name, Absent::Required),
      member("port", &NewPersistentUrl::port, Absent::Required),
      member("via_proxy", &NewPersistentUrl::via_proxy, Absent::Default),
      member("autostart", &NewPersistentUrl::autostart, Absent::Default),
  };
  return t;
}

// Every member has a default here, in the array form too.
const Table<NewSnapshot>& new_snapshot_table() {
  static const Table<NewSnapshot> t = {
      member("ids", &NewSnapshot::ids, Absent::Default),
      member("limit", &NewSnapshot::limit, Absent::Default),
      member("title", &NewSnapshot::title, Absent::Default),
      member("redact", &NewSnapshot::redact, Absent::Default),
  };
  return t;
}

const Table<NewTunnel>& new_tunnel_table() {
  static const Table<NewTunnel> t = {
      member("name", &NewTunnel::name, Absent::Required),
      member("port", &NewTunnel::port, Absent::Required),
      member("autostart", &NewTunnel::autostart, Absent::Default),
  };
  return t;
}

const Table<NameBody>& name_body_table() {
  static const Table<NameBody> t = {member("name", &NameBody::name, Absent::Required)};
  return t;
}

// The common steps: the body as read, then `decode` over its text; a
// decoding failure becomes "invalid JSON: " + the reader's message.
template <class T>
T read_body(const ApiRequest& req, const std::function<T(std::string_view)>& decode) {
  if (req.body_error) throw bad_request("body: " + *req.body_error);
  try {
    return decode(req.body);
  } catch (const json::JsonError& e) {
    throw bad_request("invalid JSON: " + e.full());
  }
}

template <class T>
T read_table_body(const ApiRequest& req, std::string_view expecting, const Table<T>& table, T init = T{}) {
  return read_body<T>(req, [&](std::string_view text) {
    return read_struct(json::parse(text), Ctx::text(), expecting, table, init);
  });
}

}  // namespace

json::Value read_json_value(const ApiRequest& req) {
  return read_body<json::Value>(req, [](std::string_view text) { return json::parse(text); });
}

NewTunnel read_new_tunnel(const ApiRequest& req) {
  return read_body<NewTunnel>(req, [](std::string_view text) {
    constexpr std::string_view kExpecting = "struct NewTunnel";
    const json::Value v = json::parse(text);
    if (!v.is_object()) json::invalid_type(v, kExpecting);
    NewTunnel t;
    SetAside rest;
    read_members(t, v, Ctx::text(), kExpecting, new_tunnel_table(), &rest);
    // The kind is read from what the three own members left, once the
    // object has ended; what the kind does not use is ignored.
    after_object(v, [&] { t.kind = TunnelKind::decode(object_of(rest), Ctx::buffered()); });
    return t;
  });
}

NewDomain read_new_domain(const ApiRequest& req) {
  return read_table_body(req, "struct NewDomain", new_domain_table());
}

NewPersistentUrl read_new_persistent_url(const ApiRequest& req) {
  NewPersistentUrl init;
  init.via_proxy = true;
  return read_table_body(req, "struct NewPersistentUrl", new_url_table(), init);
}

NewSnapshot read_new_snapshot(const ApiRequest& req) {
  return read_table_body(req, "struct NewSnapshot", new_snapshot_table());
}

std::string read_name_body(const ApiRequest& req) {
  return read_table_body(req, "struct Body", name_body_table()).name;
}

TunnelConfig read_tunnel_config(const ApiRequest& req) {
  return read_body<TunnelConfig>(req, [](std::string_view text) { return TunnelConfig::from_text(text); });
}

DomainConfig read_domain_config(const ApiRequest& req) {
  return read_body<DomainConfig>(req, [](std::string_view text) { return DomainConfig::from_text(text); });
}

Settings read_settings(const ApiRequest& req) {
  return read_body<Settings>(req, [](std::string_view text) { return Settings::from_text(text); });
}

ProjectDefaults read_project_defaults(const ApiRequest& req) {
  return read_body<ProjectDefaults>(req, [](std::string_view text) { return ProjectDefaults::from_text(text); });
}

}  // namespace bc::api::detail
