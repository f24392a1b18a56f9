/*
 * Turns the text of one project file into domain and tunnel entries plus the project's defaults.
 * The YAML is first loaded into a ProjectFile, then ProjectParser checks each service's target and
 * builds one entry from each enabled endpoint: a domain for `url`, a tunnel for `provider`. A bad
 * service or endpoint adds a message and is skipped while the rest goes on. Defaults are returned
 * beside the entries, not merged into them.
 */
#include "bramblecot/projects/parse.hpp"

#include <optional>

#include "bramblecot/projects/project_file.hpp"
#include "bramblecot/util/code_span.hpp"

namespace bc {

namespace {

using projects::Endpoint;
using projects::OfflineSpec;
using projects::ProjectFile;
using projects::Service;

// A target written as a number or a text gives its text; anything else
// (a boolean, null, a list, a map, a tagged value) gives nothing.
std::optional<std::string> target_text(const yaml::Node& n) {
  if (!n.is_scalar() || n.tagged()) return std::nullopt;
  switch (yaml::resolve(n)) {
    case yaml::Resolved::Int:
    case yaml::Resolved::Float:
      // A bare port such as 3000 resolves to a number; as text it goes through the same validation
      // as a quoted target.
      return yaml::number_text(n);
    case yaml::Resolved::String:
      return n.value;
    case yaml::Resolved::Null:
    case yaml::Resolved::Bool:
      break;
  }
  return std::nullopt;
}

OfflinePage page_of(const OfflineSpec& spec) { return OfflinePage{spec.title, spec.message}; }

bool is_local_target_host(const std::string& host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host.empty();
}

class ProjectParser {
 public:
  ProjectParser(const ProjectSource& src, ParsedProject& out) : src_(src), out_(out) {}

  void run(const ProjectFile& file) {
    // The name and label have to be set before the services are parsed: entries copy the project
    // name, and messages begin with the label.
    out_.name = file.name ? *file.name : src_.fallback_name;
    label_ = code_span(short_source(src_.source));
    for (const auto& [key, service] : file.services) parse_service(key, service);
    if (file.defaults) parse_defaults(*file.defaults);
  }

 private:
  const ProjectSource& src_;
  ParsedProject& out_;
  // The file's short label, quoted: it begins every message.
  std::string label_;

  void parse_service(const std::string& key, const Service& service) {
    std::optional<std::string> text = target_text(*service.target);
    if (!text) {
      out_.errors.push_back(label_ + ": service " + code_span(key) + ": invalid target " +
                            code_span(yaml::debug(*service.target)));
      return;
    }
    ServiceTarget target;
    try {
      target = validate_service_target(*text);
    } catch (const bc::Error& e) {
      out_.errors.push_back(label_ + ": service " + code_span(key) + ": " + e.full());
      return;
    }
    // The display name only serves to name tunnels. Messages and ids use the key, so changing a
    // service's `name` leaves its ids alone.
    const std::string& display = service.name ? *service.name : key;
    for (size_t i = 0; i < service.endpoints.size(); ++i)
      parse_endpoint(key, display, target, i, service.endpoints[i]);
  }

  // A rule that names a header framing the request stays in the file's
  // entry, which goes on serving, but the proxy never applies it: the
  // file's errors say so.
  void note_framing_rules(const std::vector<HeaderRule>& rules, const std::string& prefix) {
    for (const HeaderRule& rule : rules) {
      if (rule.names_framing()) out_.errors.push_back(prefix + framing_rule_message(rule.name, FramingRule::NotApplied));
    }
  }

  void parse_endpoint(const std::string& key, const std::string& display,
                      const ServiceTarget& target, size_t index, const Endpoint& ep) {
    // A disabled endpoint is not checked at all, but it still takes up an index, so the ids of
    // those after it do not shift.
    if (!ep.enabled) return;
    const std::string prefix = label_ + ": " + code_span(key) + "[" + std::to_string(index) + "]: ";
    auto problem = [&](const std::string& message) { out_.errors.push_back(prefix + message); };

    // Made from the path, key and position, not from the endpoint's content. plan_tunnel_reload
    // matches tunnels by id, so an edited port is seen as a change to the same tunnel.
    const Uuid id = project_entry_id(src_.path, key, index);

    AccessOptions access;
    try {
      access.headers = parse_header_lines(ep.headers);
    } catch (const bc::Error& e) {
      return problem(e.full());
    }
    note_framing_rules(access.headers, prefix);
    access.preserve_host = ep.preserve_host.value_or(false);
    access.basic_auth = ep.basic_auth;
    access.inspect = ep.inspect.value_or(true);
    access.allow_ips = ep.allow_ips;
    access.deny_ips = ep.deny_ips;
    access.secret_link = ep.secret_link;
    if (ep.offline) {
      OfflinePage page = page_of(*ep.offline);
      // A blank page leaves `offline` unset, as if the endpoint had not given one.
      if (!page.is_blank()) access.offline = std::move(page);
    }
    try {
      // Unlike in parse_defaults, a failure here drops the endpoint, so no entry is made with
      // rules that did not validate.
      validate_access_spec(access_spec_of(access));
    } catch (const bc::Error& e) {
      return problem(e.full());
    }

    if (ep.url && ep.provider)
      return problem("give either `url` (local domain) or " + code_span("provider: " + *ep.provider) + ", not both");

    if (ep.url) {
      DomainConfig d;
      try {
        d.host = normalize_domain_host(*ep.url);
      } catch (const bc::Error& e) {
        return problem(e.full());
      }
      d.id = id;
      d.port = target.port;
      d.target_host = target.host;
      d.target_tls = target.tls;
      d.proxy = ep.proxy.value_or(true);
      d.wildcard = ep.wildcard;
      d.access = std::move(access);
      // The source marks the entry as coming from a file; install_file_entries removes entries by
      // it before adding new ones.
      d.source = src_.source;
      d.project = out_.name;
      out_.domains.push_back(std::move(d));
      return;
    }

    if (!ep.provider) return problem("needs `url` or `provider`");
    if (*ep.provider != "cloudflare") return problem("unknown provider " + code_span(*ep.provider));
    // `via_proxy` is optional: only a written `false` is refused here. Left out, it does not equal
    // false and becomes true below.
    if (!is_local_target_host(target.host) && ep.via_proxy == false)
      return problem("a public URL without the proxy can only expose this machine");

    TunnelConfig t;
    t.id = id;
    // Without a name of its own, service `web` in project `shop` gives "shop · web".
    t.name = ep.name ? *ep.name : out_.name + " \u00B7 " + display;
    t.port = target.port;
    // The token alone decides the kind: a hostname without a token is not used.
    t.kind = ep.token ? TunnelKind::named(*ep.token, ep.hostname.value_or(std::string()))
                      : TunnelKind::quick();
    t.autostart = ep.autostart;
    t.via_proxy = ep.via_proxy.value_or(true);
    t.access = std::move(access);
    t.source = src_.source;
    t.project = out_.name;
    out_.tunnels.push_back(std::move(t));
  }

  void parse_defaults(const projects::DefaultsSpec& spec) {
    ProjectDefaults& d = out_.defaults;
    try {
      // If this throws, the headers stay empty, but the other defaults are still filled in below.
      d.headers = parse_header_lines(spec.headers);
    } catch (const bc::Error& e) {
      out_.errors.push_back(label_ + ": defaults: " + e.full());
    }
    note_framing_rules(d.headers, label_ + ": defaults: ");
    d.basic_auth = spec.basic_auth;
    d.allow_ips = spec.allow_ips;
    d.deny_ips = spec.deny_ips;
    d.secret_link = spec.secret_link;
    if (spec.offline) d.offline = page_of(*spec.offline);
    // The rules stay as written, so a project keeps serving as it did: an
    // entry the proxy cannot read matches nothing, where dropping the list
    // would let everyone in. The file's errors name the first bad rule.
    try {
      validate_access_spec(access_spec_of(d));
    } catch (const bc::Error& e) {
      out_.errors.push_back(label_ + ": defaults: " + e.full());
    }
  }
};

}  // namespace

ParsedProject parse_project_file(const ProjectSource& source, std::string_view text) {
  // An error thrown here leaves no partial result; load_one turns it into one message for the
  // file.
  const ProjectFile file = projects::load_project_file(text);
  ParsedProject out;
  ProjectParser(source, out).run(file);
  return out;
}

}  // namespace bc
