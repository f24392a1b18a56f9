/*
 * Turns the configuration records into JSON and back, and keeps them in a file on disk. A record
 * has a static member table that both its decode and its write go through, so reading and writing
 * share one list of names. Tunnel and domain records also carry inlined parts: decode reads the
 * record's own members first, gathers the others in a SetAside list, and then builds kind and
 * access from that list. Saving passes the configuration through config_file_text, which drops
 * entries that have a source, and loading parses the file's text back into an AppConfig.
 */
#include "bramblecot/records/config.hpp"

#include "bramblecot/util/fs.hpp"
#include "bramblecot/util/utf8.hpp"
#include "files.hpp"
#include "bramblecot/records/member_table.hpp"

namespace bc {

using namespace records::detail;
using records::Source;

// ---- HeaderMode ------------------------------------------------------------

namespace {
// The order must match the numeric values of HeaderMode: mode_named casts an index to the enum,
// and header_mode_name uses the enum as an index. "append" at index 1 therefore stands for the
// enumerator with value 1.
const std::vector<std::string_view> kModes = {"set", "append", "remove"};

HeaderMode mode_named(const json::Value& at, std::string_view name) {
  for (size_t i = 0; i < kModes.size(); ++i)
    if (kModes[i] == name) return static_cast<HeaderMode>(i);
  // Reached when no name matches. The call must not return, since no value follows it; `at` is
  // there to place the error.
  json::unknown_variant(at, name, kModes);
}

// A streaming reader stops with "expected value" where the enum's form is
// broken; `at` is the character it could not take.
[[noreturn]] void expected_value(json::Pos at) { throw json::JsonError("expected value", at); }

// Gives the column just past the first character, so a value starting at column 5 is reported at
// 6. An unknown position is passed on untouched.
json::Pos peeked(const json::Value& v) {
  json::Pos p = v.start;
  if (p.known()) p.column += 1;
  return p;
}

// Accepts "append" or the object form {"append": null}. Both branches take the same input, but
// they check it in a different order, so a faulty value gives a different error depending on where
// it came from.
HeaderMode read_mode(const json::Value& v, const Ctx& ctx) {
  if (v.is_string()) return mode_named(v, v.as_string());
  if (ctx.source == Source::Text) {
    // Read as it streams: a string, or "{" + one variant name + null + "}".
    if (!v.is_object()) expected_value(peeked(v));
    const auto& members = v.members();
    // With no member to point at, the error goes to the end of the empty object.
    if (members.empty()) expected_value(v.end);
    const auto& [name, value] = members.front();
    HeaderMode m = mode_named(value, name);
    if (!value.is_null()) json::invalid_type(value, "unit");
    // Checked last to keep reading order: in {"append": null, "set": null} the first member
    // passes, and the error lands right after its null, where the closing brace was due.
    if (members.size() > 1) throw json::JsonError("expected value", value.end);
    return m;
  }
  if (!v.is_object()) json::invalid_type(v, "string or map");
  const auto& members = v.members();
  // Here the count comes before the name, so {"bogus": null, "set": null} fails for having two
  // members. The text branch above would complain about "bogus" instead.
  if (members.size() != 1) json::invalid_value(v, "map with a single key");
  const auto& [name, value] = members.front();
  HeaderMode m = mode_named(value, name);
  if (!value.is_null()) json::invalid_type(value, "unit");
  return m;
}
}  // namespace

// There is no range check, so m must be one of the values that index kModes.
std::string_view header_mode_name(HeaderMode m) { return kModes[static_cast<size_t>(m)]; }

}  // namespace bc

namespace bc::records::detail {
// Lets the member tables read and write a HeaderMode. It has to stand before header_rule_table,
// whose "mode" entry needs it.
template <>
struct Codec<HeaderMode> {
  static HeaderMode read(const json::Value& v, const Ctx& ctx) { return read_mode(v, ctx); }
  static void write(json::Writer& w, HeaderMode m) { w.string(header_mode_name(m)); }
};
}  // namespace bc::records::detail

namespace bc {

// ---- HeaderRule, OfflinePage -------------------------------------------------

namespace {
const Table<HeaderRule>& header_rule_table() {
  static const Table<HeaderRule> t = {
      member("name", &HeaderRule::name, Absent::Required),
      member("value", &HeaderRule::value, Absent::Default),
      member("mode", &HeaderRule::mode, Absent::Default),
  };
  return t;
}

const Table<OfflinePage>& offline_table() {
  static const Table<OfflinePage> t = {
      member("title", &OfflinePage::title, Absent::Default),
      member("message", &OfflinePage::message, Absent::Default),
  };
  return t;
}
}  // namespace

HeaderRule HeaderRule::decode(const json::Value& v, const Ctx& ctx) {
  return read_struct(v, ctx, "struct HeaderRule", header_rule_table());
}
void HeaderRule::write(json::Writer& w) const { write_object(w, *this, header_rule_table()); }

// Both texts must be empty after trimming: title "  " with message "" is blank, title "" with
// message "Back soon" is not.
bool OfflinePage::is_blank() const { return utf8::trim(title).empty() && utf8::trim(message).empty(); }

OfflinePage OfflinePage::decode(const json::Value& v, const Ctx& ctx) {
  return read_struct(v, ctx, "struct OfflinePage", offline_table());
}
void OfflinePage::write(json::Writer& w) const { write_object(w, *this, offline_table()); }

// ---- AccessOptions, TunnelKind ----------------------------------------------

namespace {
// headers and basic_auth have no Emit condition here, while defaults_table gives both
// WhenNonEmpty. Keep that difference in mind when copying entries between the two tables.
const Table<AccessOptions>& access_table() {
  static const Table<AccessOptions> t = {
      member("preserve_host", &AccessOptions::preserve_host, Absent::Default),
      member("headers", &AccessOptions::headers, Absent::Default),
      member("basic_auth", &AccessOptions::basic_auth, Absent::Default),
      member("inspect", &AccessOptions::inspect, Absent::Default),
      member("allow_ips", &AccessOptions::allow_ips, Absent::Default, Emit::WhenNonEmpty),
      member("deny_ips", &AccessOptions::deny_ips, Absent::Default, Emit::WhenNonEmpty),
      member("secret_link", &AccessOptions::secret_link, Absent::Default, Emit::WhenSet),
      member("offline", &AccessOptions::offline, Absent::Default, Emit::WhenSet),
  };
  return t;
}

// Access options from the members an enclosing record set aside.
AccessOptions access_from(const SetAside& rest) {
  // For a tunnel, the list still holds "kind", "token" and "hostname", because
  // TunnelConfig::decode hands the same list to kind_from and to this function. The read must
  // therefore put up with members that access_table does not know.
  AccessOptions a;
  read_members(a, object_of(rest), Ctx::buffered(), "struct AccessOptions", access_table());
  return a;
}

// The order must match TunnelKind::Type, which write_members uses as an index. Index 0 is also
// tested directly as the quick kind in kind_content and decode, so a new kind belongs at the end.
const std::vector<std::string_view> kKinds = {"quick", "named"};

// The order matters as well as the names: the array form of TunnelKind is matched against these
// entries by position, token first.
const Table<TunnelKind>& named_table() {
  static const Table<TunnelKind> t = {
      member("token", &TunnelKind::token, Absent::Required),
      member("hostname", &TunnelKind::hostname, Absent::Required),
  };
  return t;
}

// The variant's content, read once the enclosing object has ended.
TunnelKind kind_content(size_t variant, const json::Value& content) {
  // The content is not looked at for a quick tunnel, so a stray "token" beside it is dropped
  // without an error.
  if (variant == 0) return TunnelKind::quick();
  TunnelKind k;
  k.type = TunnelKind::Type::Named;
  read_members(k, content, Ctx::buffered(), "struct variant TunnelKind::Named", named_table());
  return k;
}

// obj serves to place the error when the tag is missing. From the members kind, token, hostname
// and inspect, read_tag picks the variant and leaves the other three in content.
TunnelKind kind_from(const json::Value& obj, const SetAside& rest) {
  SetAside content;
  size_t variant = read_tag(obj, rest, "kind", kKinds, &content);
  return kind_content(variant, object_of(content));
}
}  // namespace

void AccessOptions::write_members(json::Writer& w) const { records::detail::write_members(w, *this, access_table()); }

// Writes no braces, so that a tunnel record can inline these members among its own. to_json adds
// the braces for a kind that stands alone.
void TunnelKind::write_members(json::Writer& w) const {
  w.key("kind").string(kKinds[static_cast<size_t>(type)]);
  if (is_named()) records::detail::write_members(w, *this, named_table());
}

std::string TunnelKind::to_json() const {
  json::Writer w;
  w.begin_object();
  write_members(w);
  w.end_object();
  return w.take();
}

// Takes an object with a "kind" member or an array such as ["named", token, hostname]. The context
// parameter is unused because the content is read as buffered, whatever the source.
TunnelKind TunnelKind::decode(const json::Value& v, const Ctx&) {
  if (v.is_object()) {
    SetAside all;
    // The list holds pointers into v's members, not copies, so v must stay alive and unchanged
    // until the content has been read.
    for (const auto& m : v.members()) all.push_back(&m);
    SetAside content;
    size_t variant = read_tag(v, all, "kind", kKinds, &content);
    TunnelKind k;
    after_object(v, [&] { k = kind_content(variant, object_of(content)); });
    return k;
  }
  if (v.is_array()) {
    // The tag first, then the variant's members in order.
    const auto& items = v.items();
    if (items.empty()) json::missing_field(v, "kind");
    const auto& tag = items.front();
    if (!tag.is_string()) json::invalid_type(tag, "variant identifier");
    size_t variant = 0;
    while (variant < kKinds.size() && kKinds[variant] != tag.as_string()) ++variant;
    if (variant == kKinds.size()) json::unknown_variant(tag, tag.as_string(), kKinds);
    // Returns before the remaining items are examined, so ["quick", 1] decodes as a quick tunnel,
    // in line with the object form.
    if (variant == 0) return quick();
    TunnelKind k;
    after_object(v, [&] {
      // Drops the tag: ["named", "t", "h"] becomes ["t", "h"], which gives token "t" and hostname
      // "h".
      json::Array rest(items.begin() + 1, items.end());
      k.type = Type::Named;
      read_members(k, json::Value::array(std::move(rest)), Ctx::buffered(), "struct variant TunnelKind::Named",
                   named_table());
    });
    return k;
  }
  json::invalid_type(v, "internally tagged enum TunnelKind");
}

// ---- TunnelConfig, DomainConfig ---------------------------------------------

namespace {
// The flattened entries supply just a writer, which puts the members of kind and access among the
// tunnel's own. Reading those two parts is up to decode, so an inlined part added here needs a
// matching step there.
const Table<TunnelConfig>& tunnel_table() {
  static const Table<TunnelConfig> t = {
      member("id", &TunnelConfig::id, Absent::Required),
      member("name", &TunnelConfig::name, Absent::Required),
      member("port", &TunnelConfig::port, Absent::Required),
      flattened<TunnelConfig>([](const TunnelConfig& r, json::Writer& w) { r.kind.write_members(w); }),
      member("autostart", &TunnelConfig::autostart, Absent::Default),
      member("via_proxy", &TunnelConfig::via_proxy, Absent::Default),
      flattened<TunnelConfig>([](const TunnelConfig& r, json::Writer& w) { r.access.write_members(w); }),
      member("source", &TunnelConfig::source, Absent::None, Emit::WhenSet),
      member("project", &TunnelConfig::project, Absent::None, Emit::WhenSet),
      member("url_id", &TunnelConfig::url_id, Absent::None, Emit::WhenSet),
  };
  return t;
}

const Table<DomainConfig>& domain_table() {
  static const Table<DomainConfig> t = {
      member("id", &DomainConfig::id, Absent::Required),
      member("host", &DomainConfig::host, Absent::Required),
      member("port", &DomainConfig::port, Absent::Required),
      member("target_host", &DomainConfig::target_host, Absent::Default),
      member("target_tls", &DomainConfig::target_tls, Absent::Default),
      member("proxy", &DomainConfig::proxy, Absent::Default),
      member("wildcard", &DomainConfig::wildcard, Absent::Default),
      flattened<DomainConfig>([](const DomainConfig& r, json::Writer& w) { r.access.write_members(w); }),
      member("source", &DomainConfig::source, Absent::None, Emit::WhenSet),
      member("project", &DomainConfig::project, Absent::None, Emit::WhenSet),
  };
  return t;
}
}  // namespace

TunnelConfig TunnelConfig::decode(const json::Value& v, const Ctx& ctx) {
  constexpr std::string_view kExpecting = "struct TunnelConfig";
  // Arrays are refused, as the inlined parts are picked out by member name and have no fixed
  // position.
  if (!v.is_object()) json::invalid_type(v, kExpecting);
  TunnelConfig r;
  SetAside rest;
  // Members not in tunnel_table end up in rest. With id, name, port, kind "quick" and inspect
  // given, rest holds kind and inspect.
  read_members(r, v, ctx, kExpecting, tunnel_table(), &rest);
  after_object(v, [&] {
    // Both calls read the same list and neither removes anything from it. If both parts are
    // faulty, the error from kind is the one reported.
    r.kind = kind_from(v, rest);
    r.access = access_from(rest);
  });
  return r;
}
void TunnelConfig::write(json::Writer& w) const { write_object(w, *this, tunnel_table()); }

// Works like TunnelConfig::decode, but access is the one inlined part, so no tag is looked for.
DomainConfig DomainConfig::decode(const json::Value& v, const Ctx& ctx) {
  constexpr std::string_view kExpecting = "struct DomainConfig";
  if (!v.is_object()) json::invalid_type(v, kExpecting);
  DomainConfig r;
  SetAside rest;
  read_members(r, v, ctx, kExpecting, domain_table(), &rest);
  after_object(v, [&] { r.access = access_from(rest); });
  return r;
}
void DomainConfig::write(json::Writer& w) const { write_object(w, *this, domain_table()); }

std::string domains_to_json(const std::vector<DomainConfig>& list) { return records::list_to_compact(list); }
std::vector<DomainConfig> domains_from_value(const json::Value& v) {
  return records::list_from_value<DomainConfig>(v);
}
std::vector<DomainConfig> domains_from_text(std::string_view text) {
  return records::list_from_text<DomainConfig>(text);
}

// ---- Settings, ProjectDefaults, ProjectConfig, AppConfig -------------------

namespace {
// No entry is Required, so an empty object is enough to decode Settings.
const Table<Settings>& settings_table() {
  static const Table<Settings> t = {
      member("http_port", &Settings::http_port, Absent::Default),
      member("https_port", &Settings::https_port, Absent::Default),
      member("proxy_enabled", &Settings::proxy_enabled, Absent::Default),
      member("cloudflared_path", &Settings::cloudflared_path, Absent::Default),
      member("ports_redirected", &Settings::ports_redirected, Absent::Default),
      member("onboarded", &Settings::onboarded, Absent::Default),
  };
  return t;
}

const Table<ProjectDefaults>& defaults_table() {
  static const Table<ProjectDefaults> t = {
      member("headers", &ProjectDefaults::headers, Absent::Default, Emit::WhenNonEmpty),
      member("basic_auth", &ProjectDefaults::basic_auth, Absent::Default, Emit::WhenNonEmpty),
      member("allow_ips", &ProjectDefaults::allow_ips, Absent::Default, Emit::WhenNonEmpty),
      member("deny_ips", &ProjectDefaults::deny_ips, Absent::Default, Emit::WhenNonEmpty),
      member("secret_link", &ProjectDefaults::secret_link, Absent::Default, Emit::WhenSet),
      member("offline", &ProjectDefaults::offline, Absent::Default, Emit::WhenSet),
  };
  return t;
}

const Table<ProjectConfig>& project_table() {
  static const Table<ProjectConfig> t = {
      member("name", &ProjectConfig::name, Absent::Required),
      member("defaults", &ProjectConfig::defaults, Absent::Default),
  };
  return t;
}

const Table<AppConfig>& app_table() {
  static const Table<AppConfig> t = {
      member("tunnels", &AppConfig::tunnels, Absent::Default),
      member("domains", &AppConfig::domains, Absent::Default),
      member("projects", &AppConfig::projects, Absent::Default),
      member("links", &AppConfig::links, Absent::Default),
      member("settings", &AppConfig::settings, Absent::Default),
  };
  return t;
}
}  // namespace

Settings Settings::decode(const json::Value& v, const Ctx& ctx) {
  return read_struct(v, ctx, "struct Settings", settings_table());
}
void Settings::write(json::Writer& w) const { write_object(w, *this, settings_table()); }

// Must cover the same members as defaults_table. ProjectConfig::write relies on it to choose the
// short form, so a member left out here would be lost on saving whenever it is the only one set.
bool ProjectDefaults::is_empty() const {
  return headers.empty() && basic_auth.empty() && allow_ips.empty() && deny_ips.empty() && !secret_link &&
         !offline;
}
ProjectDefaults ProjectDefaults::decode(const json::Value& v, const Ctx& ctx) {
  return read_struct(v, ctx, "struct ProjectDefaults", defaults_table());
}
void ProjectDefaults::write(json::Writer& w) const { write_object(w, *this, defaults_table()); }

ProjectConfig ProjectConfig::decode(const json::Value& v, const Ctx&) {
  // Two shapes without a tag: the name alone, or the object form. The entry
  // is read whole before either shape is tried, so any fault inside it is
  // the one error that no shape matches.
  if (v.is_string()) return ProjectConfig{v.as_string(), {}};
  if (v.is_object()) {
    try {
      return read_struct(v, Ctx::buffered(), "struct ProjectRepr", project_table());
    } catch (const json::JsonError&) {
    }
  }
  json::fail(v, "data did not match any variant of untagged enum ProjectRepr");
}
// A project without defaults is written as its bare name, such as "shop"; otherwise it becomes an
// object with "name" and "defaults". decode accepts both shapes, so either one reads back.
void ProjectConfig::write(json::Writer& w) const {
  if (defaults.is_empty()) w.string(name);
  else write_object(w, *this, project_table());
}

AppConfig AppConfig::decode(const json::Value& v, const Ctx& ctx) {
  return read_struct(v, ctx, "struct AppConfig", app_table());
}
void AppConfig::write(json::Writer& w) const { write_object(w, *this, app_table()); }

// ---- config.json -----------------------------------------------------------

std::string config_file_text(const AppConfig& config) {
  // Entries declared in project files are re-created from their files at
  // every start, so they are never stored.
  AppConfig stored;
  for (const auto& t : config.tunnels)
    if (!t.source) stored.tunnels.push_back(t);
  for (const auto& d : config.domains)
    if (!d.source) stored.domains.push_back(d);
  // These members are copied one by one into a fresh AppConfig. A member added to AppConfig needs
  // its own line here, or it is saved with its default value.
  stored.projects = config.projects;
  stored.links = config.links;
  stored.settings = config.settings;
  return records::to_pretty(stored);
}

// The folders come first so that the replacement file has a place to go, and mode 0600 keeps the
// file to its owner. A bare file name has an empty parent path, which create_dirs accepts as
// nothing to do.
void save_config(const AppConfig& config, const std::filesystem::path& path) {
  records::files::create_dirs(path.parent_path());
  FileReplacement file(path, 0600);
  file.write(config_file_text(config));
  try {
    file.commit();
  } catch (const Error& e) {
    throw e.context("cannot write " + path.string());
  }
}

// A missing file gives nullopt and no error, so the caller can tell a first start from a
// configuration that was stored empty. Parsing happens outside the try block, so a parse error
// does not carry the "cannot read" context.
std::optional<AppConfig> load_config(const std::filesystem::path& path) {
  std::optional<std::string> text;
  try {
    text = read_text_file_if_exists(path);
  } catch (const Error& e) {
    throw e.context("cannot read " + path.string());
  }
  if (!text) return std::nullopt;
  return AppConfig::from_text(*text);
}

}  // namespace bc
