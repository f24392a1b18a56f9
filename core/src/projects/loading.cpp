/*
 * Finds project YAML files, in a projects folder and in linked directories, and turns them into
 * domain and tunnel entries for the config. load_one reads and parses one file at a time, so a bad
 * file adds messages to the report while the others still load. install_file_entries then swaps
 * the config's earlier file entries for the new ones. To compare tunnels with plan_tunnel_reload,
 * the old ones have to be copied with file_declared_tunnels before that swap. File stamps show
 * whether a list of files has changed.
 */
#include "bramblecot/projects/loading.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <set>
#include <system_error>

#include "bramblecot/projects/validate.hpp"
#include "bramblecot/util/code_span.hpp"
#include "bramblecot/util/error.hpp"
#include "bramblecot/util/fs.hpp"
#include "bramblecot/util/utf8.hpp"

namespace bc {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFallbackProject = "project";

// Follows symlinks and needs no read permission on the file itself, so a file that exists but
// cannot be read is still found, and the failure comes up when it is read.
bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Reads and parses one file into `out`; a failure becomes one message
// under `label`.
void load_one(const fs::path& file, const ProjectSource& source, std::string_view file_label, LoadedProjects& out) {
  const std::string label = code_span(file_label);
  std::string text;
  try {
    text = read_text_file(file, kMaxProjectFileBytes);
  } catch (const Error& e) {
    out.report.errors.push_back(label + ": " + e.full());
    return;
  }
  ParsedProject parsed;
  try {
    parsed = parse_project_file(source, text);
  } catch (const Error& e) {
    out.report.errors.push_back(label + ": " + e.full());
    return;
  } catch (const std::exception& e) {
    // A load never fails as a whole; whatever went wrong stays with this
    // file.
    out.report.errors.push_back(label + ": " + e.what());
    return;
  }
  // The parser has already put the label in these messages. They do not stop the load: entries
  // that did parse are kept.
  for (auto& message : parsed.errors) out.report.errors.push_back(std::move(message));
  // A file without defaults leaves those of an earlier file with the same project name in place.
  // Otherwise the later file replaces the whole set, with no merging.
  if (!parsed.defaults.is_empty()) out.file_defaults.insert_or_assign(parsed.name, std::move(parsed.defaults));
  for (auto& d : parsed.domains) out.domains.push_back(std::move(d));
  for (auto& t : parsed.tunnels) out.tunnels.push_back(std::move(t));
}

}  // namespace

// ---- Finding the files ----------------------------------------------------

bool has_yaml_extension(const fs::path& name) {
  // path::extension() already treats ".yml" and ".." as having none.
  const fs::path ext = name.filename().extension();
  return ext.native() == ".yml" || ext.native() == ".yaml";
}

std::optional<fs::path> next_yaml_path(fs::directory_iterator& it) {
  const fs::directory_iterator end;
  while (it != end) {
    // Copied out first, because the increment moves the iterator off this entry. A path found just
    // before a failed increment is still returned.
    fs::path path = it->path();
    std::error_code ec;
    it.increment(ec);
    // A listing that fails part way cannot be resumed: end it here.
    if (ec) it = end;
    if (has_yaml_extension(path.filename())) return path;
  }
  return std::nullopt;
}

std::vector<fs::path> projects_folder_files(const fs::path& projects_dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  fs::directory_iterator it(projects_dir, ec);
  // A folder that is missing or cannot be opened gives an empty list, not an error.
  if (ec) return files;
  while (auto path = next_yaml_path(it)) files.push_back(std::move(*path));
  // Directory order is unspecified. Sorting fixes the load order, which decides which of two files
  // declaring the same host wins in install_file_entries.
  std::sort(files.begin(), files.end());
  return files;
}

std::optional<fs::path> linked_project_file(std::string_view dir) {
  const fs::path base(dir);
  for (std::string_view name : {kLinkedProjectFile, kLinkedProjectFileAlt}) {
    fs::path file = base / name;
    if (metadata_readable(file)) return file;
  }
  return std::nullopt;
}

std::vector<fs::path> list_project_files(const fs::path& projects_dir, const std::vector<std::string>& links) {
  std::vector<fs::path> files = projects_folder_files(projects_dir);
  for (const auto& dir : links) {
    if (auto file = linked_project_file(dir)) files.push_back(std::move(*file));
  }
  // Sorted again over both kinds, so that the order of the links does not show in the result;
  // same_stamps compares by position.
  std::sort(files.begin(), files.end());
  return files;
}

// ---- What the parser is told ----------------------------------------------

std::string path_display(const fs::path& path) { return utf8::lossy(path.native()); }

std::string strip_yaml_endings(std::string_view name) {
  auto strip = [&name](std::string_view ending) {
    while (name.size() >= ending.size() && name.substr(name.size() - ending.size()) == ending) {
      name.remove_suffix(ending.size());
    }
  };
  // The order matters: `a.yml.yaml` becomes `a`, but `a.yaml.yml` becomes `a.yaml`, as the first
  // ending is not looked for again.
  strip(".yaml");
  strip(".yml");
  return std::string(name);
}

ProjectSource folder_file_source(const fs::path& file) {
  const std::string raw = file.filename().native();
  std::string name = utf8::valid(raw) ? raw : std::string(kFallbackProject);
  ProjectSource src;
  src.path = path_display(file);
  src.source = "projects/" + name;
  src.fallback_name = strip_yaml_endings(name);
  return src;
}

ProjectSource linked_file_source(const fs::path& file, std::string_view dir) {
  // The directory's last component, as a stored link names it: trailing
  // separators and "." parts do not count, and a path ending in ".." or
  // naming a root has no name.
  std::string_view last;
  size_t start = 0;
  // Runs one step past the last character, so that the end closes a part as a slash does.
  // `/srv/shop/./` leaves `shop` as the name.
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      std::string_view part = dir.substr(start, i - start);
      if (!part.empty() && part != ".") last = part;
      start = i + 1;
    }
  }
  ProjectSource src;
  src.path = path_display(file);
  src.source = src.path;
  src.fallback_name =
      (last.empty() || last == ".." || !utf8::valid(last)) ? std::string(kFallbackProject) : std::string(last);
  return src;
}

// ---- Loading --------------------------------------------------------------

LoadedProjects load_project_files(const fs::path& projects_dir, const std::vector<std::string>& links) {
  LoadedProjects out;
  for (const auto& file : projects_folder_files(projects_dir)) {
    // Counted before loading, so files that fail are included; a link without a file is not.
    ++out.report.files;
    ProjectSource src = folder_file_source(file);
    load_one(file, src, src.source, out);
  }
  for (const auto& dir : links) {
    auto file = linked_project_file(dir);
    if (!file) {
      out.report.errors.push_back(code_span(dir) + ": no " + std::string(kLinkedProjectFile));
      continue;
    }
    ++out.report.files;
    ProjectSource src = linked_file_source(*file, dir);
    load_one(*file, src, short_source(src.source), out);
  }
  out.report.domains = out.domains.size();
  out.report.tunnels = out.tunnels.size();
  return out;
}

void install_file_entries(AppConfig& config, const std::vector<DomainConfig>& domains,
                          const std::vector<TunnelConfig>& tunnels) {
  std::erase_if(config.domains, [](const DomainConfig& d) { return d.source.has_value(); });
  std::erase_if(config.tunnels, [](const TunnelConfig& t) { return t.source.has_value(); });
  std::set<std::string, std::less<>> hosts;
  // The entries that stay go in first, so they win over a file's entry for the same host. Among
  // file entries the first one wins.
  for (const auto& d : config.domains) hosts.insert(d.host);
  for (const auto& d : domains) {
    if (!hosts.insert(d.host).second) continue;
    config.domains.push_back(d);
  }
  config.tunnels.insert(config.tunnels.end(), tunnels.begin(), tunnels.end());
}

// ---- Reload ---------------------------------------------------------------

std::vector<TunnelConfig> file_declared_tunnels(const AppConfig& config) {
  std::vector<TunnelConfig> out;
  for (const auto& t : config.tunnels) {
    if (t.source) out.push_back(t);
  }
  return out;
}

// A change of name, project or autostart alone does not count as a different run. Token and
// hostname are compared for named tunnels only.
bool same_tunnel_run(const TunnelConfig& before, const TunnelConfig& after) {
  if (before.port != after.port || before.via_proxy != after.via_proxy) return false;
  if (before.kind.type != after.kind.type) return false;
  if (before.kind.is_named() &&
      (before.kind.token != after.kind.token || before.kind.hostname != after.kind.hostname)) {
    return false;
  }
  return before.access == after.access;
}

TunnelReloadPlan plan_tunnel_reload(const std::vector<TunnelConfig>& previous, const std::vector<TunnelConfig>& next,
                                    const std::function<bool(const Uuid&)>& is_active) {
  // The previous set is keyed by id: of two entries with one id (the same
  // directory linked twice) the later definition is the one that ran last.
  std::map<Uuid, const TunnelConfig*> before;
  for (const auto& t : previous) before[t.id] = &t;
  std::map<Uuid, const TunnelConfig*> after;
  for (const auto& t : next) after.try_emplace(t.id, &t);

  // Say A on port 3000 and B were there before, and now A is on port 4000 and C is new with
  // autostart: B is removed, A is changed and C is autostarted.
  TunnelReloadPlan plan;
  for (const auto& [id, old] : before) {
    auto found = after.find(id);
    if (found == after.end()) {
      plan.removed.push_back(*old);
    } else if (!same_tunnel_run(*old, *found->second)) {
      plan.changed.push_back(ChangedTunnel{id, old->name, is_active && is_active(id)});
    }
  }
  for (const auto& t : next) {
    // Switching autostart on for a tunnel that was already declared does not put it in this list.
    if (t.autostart && !before.contains(t.id)) plan.autostart.push_back(t);
  }
  return plan;
}

// ---- Watching -------------------------------------------------------------

std::vector<ProjectFileStamp> project_file_stamps(const std::vector<fs::path>& paths) {
  std::vector<ProjectFileStamp> out;
  out.reserve(paths.size());
  for (const auto& path : paths) {
    // A path that cannot be read by stat still gets a stamp, without meta, so a file that appears
    // or goes away counts as a change.
    ProjectFileStamp stamp{path, std::nullopt};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      // Modification time in nanoseconds: 2 s and 5 ns give 2000000005. The size can still tell
      // apart two writes that carry the same time.
      stamp.meta = ProjectFileStamp::Meta{
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + static_cast<int64_t>(st.st_mtim.tv_nsec),
          static_cast<uint64_t>(st.st_size)};
    }
    out.push_back(std::move(stamp));
  }
  return out;
}

bool same_stamps(const std::vector<ProjectFileStamp>& a, const std::vector<ProjectFileStamp>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].path != b[i].path || a[i].meta != b[i].meta) return false;
  }
  return true;
}

}  // namespace bc
