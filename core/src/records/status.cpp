/*
 * Gives the status and report records their JSON form. As in the configuration code, a table per
 * record lists its members, and one macro turns a table into the record's decode and write.
 * StateSnapshot gathers several of the other records, so decoding it runs through their tables
 * too, and a fault in a nested record fails the whole snapshot.
 */
#include "bramblecot/records/status.hpp"

#include "bramblecot/records/member_table.hpp"

namespace bc {

using namespace records::detail;

namespace {

// The six ports are marked None and may be absent, while running and errors have to be there, even
// if errors is an empty list.
const Table<ProxyStatus>& proxy_table() {
  using P = ProxyStatus;
  static const Table<P> t = {
      member("running", &P::running, Absent::Required),
      member("http_port", &P::http_port, Absent::None),
      member("https_port", &P::https_port, Absent::None),
      member("public_http_port", &P::public_http_port, Absent::None),
      member("public_https_port", &P::public_https_port, Absent::None),
      member("requested_http_port", &P::requested_http_port, Absent::None),
      member("requested_https_port", &P::requested_https_port, Absent::None),
      member("errors", &P::errors, Absent::Required),
  };
  return t;
}

const Table<PortsStatus>& ports_table() {
  using P = PortsStatus;
  static const Table<P> t = {
      member("enabled", &P::enabled, Absent::Required),
      member("method", &P::method, Absent::Required),
      member("redirected", &P::redirected, Absent::Required),
      member("can_enable", &P::can_enable, Absent::Required),
      member("restart_required", &P::restart_required, Absent::Required),
      member("hint", &P::hint, Absent::Required),
  };
  return t;
}

// All three members are needed, so a CA that is not installed must still come with its path and
// subject.
const Table<CaInfo>& ca_table() {
  static const Table<CaInfo> t = {
      member("cert_path", &CaInfo::cert_path, Absent::Required),
      member("installed", &CaInfo::installed, Absent::Required),
      member("subject", &CaInfo::subject, Absent::Required),
  };
  return t;
}

// Neither member is Required, so an empty object decodes.
const Table<CloudflaredInfo>& cloudflared_table() {
  static const Table<CloudflaredInfo> t = {
      member("path", &CloudflaredInfo::path, Absent::None),
      member("version", &CloudflaredInfo::version, Absent::None),
  };
  return t;
}

// lan_ip is the one member that may be missing.
const Table<SystemInfo>& system_table() {
  using S = SystemInfo;
  static const Table<S> t = {
      member("data_dir", &S::data_dir, Absent::Required),
      member("config_path", &S::config_path, Absent::Required),
      member("lan_ip", &S::lan_ip, Absent::None),
      member("mdns_available", &S::mdns_available, Absent::Required),
      member("mdns_resolves_locally", &S::mdns_resolves_locally, Absent::Required),
      member("hosts_path", &S::hosts_path, Absent::Required),
      member("platform", &S::platform, Absent::Required),
  };
  return t;
}

// Everything but daemon is Required. Adding a Required member here, or in a record nested here,
// makes snapshots written without it fail to decode.
const Table<StateSnapshot>& state_table() {
  using S = StateSnapshot;
  static const Table<S> t = {
      member("version", &S::version, Absent::Required),
      member("tunnels", &S::tunnels, Absent::Required),
      member("domains", &S::domains, Absent::Required),
      member("proxy", &S::proxy, Absent::Required),
      member("settings", &S::settings, Absent::Required),
      member("system", &S::system, Absent::Required),
      member("ca", &S::ca, Absent::Required),
      member("cloudflared", &S::cloudflared, Absent::Required),
      member("hosts_in_sync", &S::hosts_in_sync, Absent::Required),
      member("daemon", &S::daemon, Absent::None),
  };
  return t;
}

// The three ways to treat a missing member meet here: name, domains and tunnels are errors when
// absent, source stays unset, and defaults takes its default value. A project without tunnels must
// therefore still send an empty list.
const Table<ProjectView>& project_view_table() {
  using P = ProjectView;
  static const Table<P> t = {
      member("name", &P::name, Absent::Required),
      member("source", &P::source, Absent::None),
      member("domains", &P::domains, Absent::Required),
      member("tunnels", &P::tunnels, Absent::Required),
      member("defaults", &P::defaults, Absent::Default),
  };
  return t;
}

// A reload without problems still needs an empty "errors" list to be readable.
const Table<ReloadReport>& reload_table() {
  using R = ReloadReport;
  static const Table<R> t = {
      member("files", &R::files, Absent::Required),
      member("domains", &R::domains, Absent::Required),
      member("tunnels", &R::tunnels, Absent::Required),
      member("errors", &R::errors, Absent::Required),
  };
  return t;
}

}  // namespace

// Defines both functions from one table, so that they cannot drift apart. The table argument is
// the name of a function, called inside the bodies, which means the table is built on first use.
// The record's class must already declare decode and write with these signatures, and expecting is
// the text handed to read_struct to describe the type.
#define BC_RECORD_IO(Type, table, expecting)                                   \
  Type Type::decode(const json::Value& v, const Ctx& ctx) {                    \
    return read_struct(v, ctx, expecting, table());                            \
  }                                                                            \
  void Type::write(json::Writer& w) const { write_object(w, *this, table()); }

// Expands to ProxyStatus::decode and ProxyStatus::write, both using proxy_table. These lines must
// stay below the table functions they name. A new record needs a table above and a line here.
BC_RECORD_IO(ProxyStatus, proxy_table, "struct ProxyStatus")
BC_RECORD_IO(PortsStatus, ports_table, "struct PortsStatus")
BC_RECORD_IO(CaInfo, ca_table, "struct CaInfo")
BC_RECORD_IO(CloudflaredInfo, cloudflared_table, "struct CloudflaredInfo")
BC_RECORD_IO(SystemInfo, system_table, "struct SystemInfo")
BC_RECORD_IO(StateSnapshot, state_table, "struct StateSnapshot")
BC_RECORD_IO(ProjectView, project_view_table, "struct ProjectView")
BC_RECORD_IO(ReloadReport, reload_table, "struct ReloadReport")

#undef BC_RECORD_IO

std::string project_views_to_json(const std::vector<ProjectView>& list) { return records::list_to_compact(list); }
// Takes JSON that is already parsed, whereas project_views_from_text starts from raw text.
std::vector<ProjectView> project_views_from_value(const json::Value& v) {
  return records::list_from_value<ProjectView>(v);
}
std::vector<ProjectView> project_views_from_text(std::string_view text) {
  return records::list_from_text<ProjectView>(text);
}

}  // namespace bc
