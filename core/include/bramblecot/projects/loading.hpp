#pragma once
// Finding and loading project files, and the pure decisions the core makes
// around them: which files exist, what each one declares, how the declared
// entries replace the old ones in the configuration, which running tunnels
// a reload has to stop or restart, and whether the files changed since the
// watcher last looked.
//
// Nothing here takes a lock or touches the running core: the core calls
// these and holds its own locks only around the copies and swaps.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bramblecot/projects/parse.hpp"
#include "bramblecot/records/config.hpp"
#include "bramblecot/records/status.hpp"
#include "bramblecot/util/uuid.hpp"

namespace bc {

// The project file looked for in a linked directory, and the one used when
// that is missing.
inline constexpr std::string_view kLinkedProjectFile = "bramblecot.yml";
inline constexpr std::string_view kLinkedProjectFileAlt = "bramblecot.yaml";
// A project file holds a few services; one bigger than 1 MiB is refused as
// that file's read error (its size named) rather than read whole at every
// reload.
inline constexpr size_t kMaxProjectFileBytes = 1024 * 1024;

// ---- Finding the files ----------------------------------------------------

// True when the name's extension is exactly "yml" or "yaml" (letter case
// counts; a name that is only a dot and an extension, like ".yml", has
// none).
bool has_yaml_extension(const std::filesystem::path& name);

// Advances a listing of the projects folder to its next project file and
// returns its path, or none at the end. Every kind of entry counts; other
// names are passed over, and a listing that cannot go on ends.
std::optional<std::filesystem::path> next_yaml_path(std::filesystem::directory_iterator& it);

// The project files of the projects folder, sorted by path component by
// component. A folder that cannot be listed (missing, not a folder, no
// access) gives none.
std::vector<std::filesystem::path> projects_folder_files(const std::filesystem::path& projects_dir);

// The project file of a linked directory as stored: "bramblecot.yml" when
// its metadata can be read, else "bramblecot.yaml" likewise, else none.
std::optional<std::filesystem::path> linked_project_file(std::string_view dir);

// Every project file, the projects folder's and the linked directories'
// together, sorted by path component by component (what the watcher
// compares between passes).
std::vector<std::filesystem::path> list_project_files(const std::filesystem::path& projects_dir,
                                                      const std::vector<std::string>& links);

// ---- What the parser is told ----------------------------------------------

// A path as text to show: bytes that are not UTF-8 become U+FFFD.
std::string path_display(const std::filesystem::path& path);

// The name with its ending ".yaml" removed as often as it repeats, then its
// ending ".yml" likewise: "shop.yml" -> "shop", "a.yml.yaml" -> "a".
std::string strip_yaml_endings(std::string_view name);

// A projects folder file: label "projects/{name}", fallback name the name
// without its YAML endings; a name that is not UTF-8 counts as "project".
ProjectSource folder_file_source(const std::filesystem::path& file);

// A linked directory's file: the file's path is its label; the fallback
// name is the directory's last component, "project" when it has none or
// it is not UTF-8.
ProjectSource linked_file_source(const std::filesystem::path& file, std::string_view dir);

// ---- Loading --------------------------------------------------------------

// Everything one load found, before any of it is installed.
struct LoadedProjects {
  ReloadReport report;
  // Project name -> its file's defaults; only non-empty defaults, and of
  // two files naming one project the later one wins.
  std::map<std::string, ProjectDefaults> file_defaults;
  std::vector<DomainConfig> domains;  // every declared domain, duplicates kept
  std::vector<TunnelConfig> tunnels;
};

// Reads and parses the projects folder's files (sorted), then the linked
// directories' files (stored order). Never throws: each problem is one
// message of the report ("{label}: {reason}", or "{dir}: no bramblecot.yml"
// for a linked directory without a file). The report's domain and tunnel
// counts are the lengths of the collected lists.
LoadedProjects load_project_files(const std::filesystem::path& projects_dir, const std::vector<std::string>& links);

// Replaces the file-declared entries of `config`: removes every domain and
// tunnel with a `source`, appends the domains in order (a domain whose host
// text equals that of a domain already there by then is dropped silently),
// then appends every tunnel.
void install_file_entries(AppConfig& config, const std::vector<DomainConfig>& domains,
                          const std::vector<TunnelConfig>& tunnels);

// ---- Reload ---------------------------------------------------------------

// The file-declared tunnels (those with a `source`) in configuration order.
std::vector<TunnelConfig> file_declared_tunnels(const AppConfig& config);

// True when a running client of `before` would serve `after` unchanged:
// same port, same kind (both quick, or both named with equal token and
// host name), same via_proxy and equal access options. Name, autostart,
// project and persistent URL do not count.
bool same_tunnel_run(const TunnelConfig& before, const TunnelConfig& after);

// A file-declared tunnel whose definition changed in a way its client sees.
struct ChangedTunnel {
  Uuid id;
  std::string previous_name;  // for the log line of a failed restart
  bool restart = false;       // it was active: start it again once stopped
};

// What a reload does to the tunnel runtime, in this order: stop and remove
// `removed`; stop each of `changed` and start again those marked restart;
// when `next` is not empty, start `autostart` and then rebuild routes and
// announce `next`.
struct TunnelReloadPlan {
  std::vector<TunnelConfig> removed;    // previous definitions
  std::vector<ChangedTunnel> changed;
  std::vector<TunnelConfig> autostart;  // new ids with autostart, in `next` order
};

// Compares the file-declared tunnels before and after a load. `is_active`
// tells whether a tunnel's client is starting or running now; it is asked
// only about changed tunnels.
TunnelReloadPlan plan_tunnel_reload(const std::vector<TunnelConfig>& previous, const std::vector<TunnelConfig>& next,
                                    const std::function<bool(const Uuid&)>& is_active);

// ---- Watching -------------------------------------------------------------

// What the watcher remembers of one project file.
struct ProjectFileStamp {
  struct Meta {
    int64_t mtime_ns = 0;  // last modification, nanoseconds since the epoch
    uint64_t size = 0;
    friend bool operator==(const Meta&, const Meta&) = default;
  };
  std::filesystem::path path;
  std::optional<Meta> meta;  // none when the metadata cannot be read
};

// The stamps of `paths`, in the same order.
std::vector<ProjectFileStamp> project_file_stamps(const std::vector<std::filesystem::path>& paths);

// Equal when both lists have the same length and, position by position,
// the paths are equal component by component and the stamps are both
// without metadata or both with equal modification time and size.
bool same_stamps(const std::vector<ProjectFileStamp>& a, const std::vector<ProjectFileStamp>& b);

}  // namespace bc
