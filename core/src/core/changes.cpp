// Configuration changes: validate on a snapshot, change and save under the
// write side of "config lock", and only after a successful save tell the
// rest of the system (route rebuild, change event, proxy restart, reload).
#include <algorithm>
#include <cwctype>
#include <fmt/format.h>
#include <locale>
#include <system_error>

#include "bramblecot/core/core.hpp"
#include "bramblecot/projects/validate.hpp"
#include "bramblecot/util/ascii.hpp"
#include "bramblecot/util/code_span.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/utf8.hpp"

namespace bc {

namespace fs = std::filesystem;

namespace {

// Full lower-casing of UTF-8 text by the C.UTF-8 locale's character
// classes (ASCII alone when that locale is missing).
std::string unicode_lower(std::string_view text) {
  // Built once, on the first call; a static local's initialisation is thread-safe, so concurrent
  // callers share the one locale.
  static const std::locale loc = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (const std::exception&) {
      return std::locale::classic();
    }
  }();
  const auto& facet = std::use_facet<std::ctype<wchar_t>>(loc);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so
    // three; 0xF0 >> 3 is 30, so four. A stray continuation byte matches none of these and counts
    // as one.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is taken as a single byte, so the loop below never
    // reads past the end.
    if (i + len > text.size()) len = 1;
    // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four. For C3 89 that gives 3, then (3 << 6) | 9 = 0xC9, whose lower case is 0xE9.
    char32_t cp = len == 1 ? c : (c & (0x7F >> len));
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    utf8::append(out, static_cast<char32_t>(facet.tolower(static_cast<wchar_t>(cp))));
    i += len;
  }
  return out;
}

// A save's failure as the program's error type.
Error cause_of(const std::exception& e) {
  // An Error is copied as it is, keeping what it carries; other exceptions are reduced to their
  // message.
  if (const auto* err = dynamic_cast<const Error*>(&e)) return *err;
  return Error(e.what());
}

// The fields whose change makes update_tunnel stop an active tunnel. A new name or autostart flag
// alone leaves it running.
bool running_form_differs(const TunnelConfig& a, const TunnelConfig& b) {
  return a.port != b.port || a.kind != b.kind || a.via_proxy != b.via_proxy || a.access != b.access;
}

}  // namespace

// ---- The change pattern -------------------------------------------------------

void Core::change_and_save(const std::function<void(AppConfig&)>& change) {
  // Both errors are kept until the lock is released and thrown from there, so callers never handle
  // a failure while holding the write side.
  std::optional<Error> change_error;
  std::optional<Error> save_error;
  {
    auto guard = config_lock_.write();
    // Errors are caught inside the hold: a failed search or save is an
    // answer, not a broken lock.
    try {
      // The save below runs even when this throws an Error, so a change must do its checks before
      // it touches the configuration; otherwise a half-made change would be written.
      change(app_config_);
    } catch (const Error& e) {
      change_error = e;
    }
    try {
      save_config(app_config_, config_path_);
    } catch (const std::exception& e) {
      save_error = cause_of(e);
    }
  }
  // A failed save outranks a failed change. Either throw keeps the caller from its follow-up
  // steps, but a failed save does not roll back what the change did in memory.
  if (save_error) throw *save_error;
  if (change_error) throw *change_error;
}

// ---- Projects -----------------------------------------------------------------

std::vector<ProjectView> Core::project_views() {
  // One snapshot serves the whole method, so the names, sources and counts agree with each other
  // even if the configuration changes meanwhile.
  const AppConfig config = config_snapshot();
  std::vector<ProjectView> views;
  auto find = [&](std::string_view name) {
    return std::find_if(views.begin(), views.end(), [&](const ProjectView& v) { return v.name == name; });
  };
  // A project known only through a domain or tunnel has no stored entry and gets empty defaults.
  auto stored_defaults = [&](std::string_view name) {
    for (const auto& p : config.projects) {
      if (p.name == name) return p.defaults;
    }
    return ProjectDefaults{};
  };
  // Stored projects go in first and without a source. A later domain or tunnel of the same name
  // finds the view already there, so the project stays editable even if that item came from a
  // file.
  for (const auto& p : config.projects) {
    if (find(p.name) != views.end()) continue;
    views.push_back(ProjectView{p.name, std::nullopt, 0, 0, stored_defaults(p.name)});
  }
  auto add_named = [&](const std::optional<std::string>& project, const std::optional<std::string>& source) {
    if (!project || find(*project) != views.end()) return;
    views.push_back(ProjectView{*project, source, 0, 0, stored_defaults(*project)});
  };
  // Domains come before tunnels, so when both name an unstored project, the first domain's source
  // is the one shown.
  for (const auto& d : config.domains) add_named(d.project, d.source);
  for (const auto& t : config.tunnels) add_named(t.project, t.source);
  for (auto& v : views) {
    // An item without a project never equals a name, so it is counted nowhere.
    v.domains = std::count_if(config.domains.begin(), config.domains.end(),
                              [&](const DomainConfig& d) { return d.project == v.name; });
    v.tunnels = std::count_if(config.tunnels.begin(), config.tunnels.end(),
                              [&](const TunnelConfig& t) { return t.project == v.name; });
  }
  // Each key is lower-cased once and paired with its view's index. The stable sort leaves names
  // that differ only in case in the order they were found.
  std::vector<std::pair<std::string, size_t>> keys;
  for (size_t i = 0; i < views.size(); ++i) keys.emplace_back(unicode_lower(views[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ProjectView> sorted;
  sorted.reserve(views.size());
  for (const auto& k : keys) sorted.push_back(std::move(views[k.second]));
  return sorted;
}

// Returns the trimmed name, which callers must store instead of their input. The comparison
// ignores ASCII case, so "shop" is refused beside "Shop", and it also covers projects known only
// from domains or tunnels.
std::string Core::check_new_project_name(const std::string& name) {
  const std::string trimmed(utf8::trim(name));
  if (trimmed.empty()) throw Error("a project needs a name");
  for (const auto& v : project_views()) {
    if (ascii::iequals(v.name, trimmed)) throw Error(fmt::format("{} already exists", code_span(trimmed)));
  }
  return trimmed;
}

// An item with a source brings its project from a file, so the name needs no earlier entry.
// Otherwise it must match a known project exactly, case included.
void Core::ensure_project_exists(const std::optional<std::string>& project, const std::optional<std::string>& source) {
  if (!project || source) return;
  for (const auto& v : project_views()) {
    if (v.name == *project) return;
  }
  throw Error(fmt::format("no project called {}", code_span(*project)));
}

namespace {
// The view named exactly so, for an operation that must not touch a project
// declared in a file; `verb_phrase` completes "{} is declared in {}; ...".
ProjectView editable_view(const std::vector<ProjectView>& views, const std::string& name,
                          std::string_view verb_phrase) {
  const auto it = std::find_if(views.begin(), views.end(), [&](const ProjectView& v) { return v.name == name; });
  if (it == views.end()) throw Error(fmt::format("no project called {}", code_span(name)));
  if (it->source) throw Error(fmt::format("{} is declared in {}; {}", code_span(name), code_span(*it->source), verb_phrase));
  return *it;
}
}  // namespace

Task<std::vector<ProjectView>> Core::list_projects() { co_return project_views(); }

// The new project starts with empty defaults; set_project_defaults fills them later.
Task<void> Core::create_project(std::string name) {
  const std::string trimmed = check_new_project_name(name);
  change_and_save([&](AppConfig& c) { c.projects.push_back(ProjectConfig{trimmed, {}}); });
  co_return;
}

Task<void> Core::rename_project(std::string name, std::string new_name) {
  const std::string trimmed = check_new_project_name(new_name);
  // Called for its exceptions alone: it refuses an unknown name or one declared in a file before
  // anything is changed.
  editable_view(project_views(), name, "rename it there");
  // Domains and tunnels refer to their project by name, so they are renamed in the same hold. One
  // left behind would make project_views list the old name again.
  change_and_save([&](AppConfig& c) {
    for (auto& p : c.projects) {
      if (p.name == name) p.name = trimmed;
    }
    for (auto& d : c.domains) {
      if (d.project == name) d.project = trimmed;
    }
    for (auto& t : c.tunnels) {
      if (t.project == name) t.project = trimmed;
    }
  });
  co_return;
}

Task<void> Core::delete_project(std::string name) {
  editable_view(project_views(), name, "remove it there");
  // The project's domains and tunnels are kept and only lose their assignment; a leftover name
  // would bring the project back in project_views.
  change_and_save([&](AppConfig& c) {
    std::erase_if(c.projects, [&](const ProjectConfig& p) { return p.name == name; });
    for (auto& d : c.domains) {
      if (d.project == name) d.project.reset();
    }
    for (auto& t : c.tunnels) {
      if (t.project == name) t.project.reset();
    }
  });
  co_return;
}

Task<void> Core::set_project_defaults(std::string name, ProjectDefaults defaults) {
  editable_view(project_views(), name, "set them there");
  // Validation comes before the change, so a bad access rule or header never reaches the
  // configuration file.
  validate_access_spec(access_spec_of(defaults));
  validate_header_rules(defaults.headers);
  change_and_save([&](AppConfig& c) {
    for (auto& p : c.projects) {
      if (p.name == name) p.defaults = defaults;
    }
  });
  rebuild_routes();
  co_return;
}

// ---- Domains ------------------------------------------------------------------

Task<DomainConfig> Core::add_domain(NewDomain request) {
  // Normalised first, because the duplicate check below compares it exactly with the stored hosts.
  const std::string host = normalize_domain_host(request.host);
  const ServiceTarget target = validate_service_target(request.target);
  for (const auto& d : config_snapshot().domains) {
    if (d.host == host) throw Error(fmt::format("{} is already configured", code_span(host)));
  }
  DomainConfig domain;
  domain.id = Uuid::v4();
  domain.host = host;
  domain.port = target.port;
  domain.target_host = target.host;
  domain.target_tls = target.tls;
  change_and_save([&](AppConfig& c) { c.domains.push_back(domain); });
  rebuild_routes();
  co_return domain;
}

Task<void> Core::update_domain(DomainConfig domain) {
  domain.host = normalize_domain_host(domain.host);
  if (domain.port == 0) throw Error("port must be between 1 and 65535");
  if (utf8::trim(domain.target_host).empty()) throw Error("target host is required");
  validate_access_spec(access_spec_of(domain.access));
  validate_header_rules(domain.access.headers);
  ensure_project_exists(domain.project, domain.source);
  // The checks run inside the write hold, so no other change can slip in between them and the
  // replacement. Both throw before the assignment, leaving the stored domain untouched.
  change_and_save([&](AppConfig& c) {
    for (const auto& d : c.domains) {
      // The id test lets a domain keep its own host; only another domain with that host is a
      // conflict.
      if (d.id != domain.id && d.host == domain.host) throw Error(fmt::format("{} is already configured", code_span(domain.host)));
    }
    const auto it = std::find_if(c.domains.begin(), c.domains.end(), [&](const DomainConfig& d) { return d.id == domain.id; });
    if (it == c.domains.end()) throw Error("domain not found");
    *it = domain;
  });
  rebuild_routes();
  co_return;
}

// An unknown id is no error: nothing is erased, and the save and route rebuild still run.
Task<void> Core::remove_domain(Uuid id) {
  change_and_save([&](AppConfig& c) { std::erase_if(c.domains, [&](const DomainConfig& d) { return d.id == id; }); });
  rebuild_routes();
  co_return;
}

// ---- Tunnels ------------------------------------------------------------------

Task<TunnelConfig> Core::add_tunnel(NewTunnel request) {
  const std::string name(utf8::trim(request.name));
  if (name.empty()) throw Error("name is required");
  if (request.port == 0) throw Error("port must be between 1 and 65535");
  // Only a named tunnel needs a token; one made of spaces counts as missing.
  if (request.kind.is_named() && utf8::trim(request.kind.token).empty()) {
    throw Error("a tunnel token is required for a named tunnel");
  }
  TunnelConfig tunnel;
  tunnel.id = Uuid::v4();
  tunnel.name = name;
  tunnel.port = request.port;
  tunnel.kind = request.kind;
  tunnel.autostart = request.autostart;
  change_and_save([&](AppConfig& c) { c.tunnels.push_back(tunnel); });
  rebuild_route_table();
  // Sent after the save, so a subscriber that reacts by listing the tunnels finds the new one.
  send_event(CoreEvent::tunnel_changed(tunnel.id));
  co_return tunnel;
}

Task<void> Core::update_tunnel(TunnelConfig tunnel) {
  validate_access_spec(access_spec_of(tunnel.access));
  validate_header_rules(tunnel.access.headers);
  ensure_project_exists(tunnel.project, tunnel.source);
  // Set inside the change, against the version stored at that moment, and read after the lock is
  // released.
  bool form_changed = false;
  change_and_save([&](AppConfig& c) {
    const auto it = std::find_if(c.tunnels.begin(), c.tunnels.end(), [&](const TunnelConfig& t) { return t.id == tunnel.id; });
    if (it == c.tunnels.end()) throw Error("tunnel not found");
    // Must come before the assignment below, which overwrites the old values it compares.
    form_changed = running_form_differs(*it, tunnel);
    *it = tunnel;
  });
  // An active tunnel still runs with its old port, kind or access, so it is stopped; this method
  // does not start it again.
  if (form_changed && tunnel_manager_->is_active(tunnel.id)) tunnel_manager_->stop(tunnel.id);
  rebuild_route_table();
  send_event(CoreEvent::tunnel_changed(tunnel.id));
  if (tunnel.url_id) co_await sync_persistent_urls();
  co_return;
}

// ---- Settings -----------------------------------------------------------------

Task<void> Core::update_settings(Settings next) {
  // Taken before the save, since afterwards the old ports are gone and the comparison below would
  // find no difference.
  const Settings before = settings();
  // The settings are replaced whole, so the caller must also pass the fields it does not mean to
  // change.
  change_and_save([&](AppConfig& c) { c.settings = next; });
  // Applied on every update; without a path, an override set earlier is cleared.
  tunnel_manager_->set_override(next.cloudflared_path ? std::optional<fs::path>(*next.cloudflared_path) : std::nullopt);
  if (next.http_port != before.http_port || next.https_port != before.https_port ||
      next.proxy_enabled != before.proxy_enabled) {
    // This also covers switching the proxy off: start_proxy reads the saved settings and stops the
    // proxy when it is disabled.
    start_proxy();
  }
  co_return;
}

// ---- Linked directories -------------------------------------------------------

Task<ReloadReport> Core::link_dir(std::string path) {
  std::error_code ec;
  // Resolves symbolic links and "..", so one folder reached by two paths gives one string and the
  // duplicate check below catches it. It fails if the path does not exist.
  const fs::path canonical = fs::canonical(fs::path(path), ec);
  if (ec) throw Error(ec.message()).context(fmt::format("cannot open {}", code_span(path)));
  const std::string dir = canonical.string();
  const auto st = fs::status(canonical, ec);
  if (ec || !fs::is_directory(st)) throw Error(fmt::format("{} is not a directory", code_span(dir)));
  // True when something exists at the path; an error while looking counts as no.
  auto readable = [](const fs::path& p) {
    std::error_code e;
    const auto s = fs::status(p, e);
    return !e && fs::exists(s);
  };
  if (!readable(canonical / "bramblecot.yml") && !readable(canonical / "bramblecot.yaml")) {
    throw Error(fmt::format("{} carries no {}", code_span(dir), "bramblecot.yml"));
  }
  const auto linked = linked_dirs();
  if (std::find(linked.begin(), linked.end(), dir) != linked.end()) {
    throw Error(fmt::format("{} is already linked", code_span(dir)));
  }
  change_and_save([&](AppConfig& c) { c.links.push_back(dir); });
  ReloadReport report = co_await reload_projects();
  co_return report;
}

Task<ReloadReport> Core::unlink_dir(std::string path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(path), ec);
  // A folder deleted since it was linked can no longer be resolved, so the path as typed is used
  // and the link can still be removed.
  const std::string key = ec ? path : canonical.string();
  size_t removed = 0;
  change_and_save([&](AppConfig& c) {
    removed = std::erase_if(c.links, [&](const std::string& l) { return l == key || l == path; });
  });
  // With nothing removed, the method ends here and the projects are not reloaded.
  if (removed == 0) throw Error(fmt::format("{} is not linked", code_span(path)));
  ReloadReport report = co_await reload_projects();
  co_return report;
}

}  // namespace bc
