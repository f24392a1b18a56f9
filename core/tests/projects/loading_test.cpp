/*
 * Tests how project YAML files become part of the configuration, from finding the files to
 * reacting to their changes. The fixture tests write real files below a temporary root, pass the
 * projects folder and a list of linked directories to the loader, and check its domains, tunnels,
 * defaults and error report. Installing is a separate step that merges those entries into an
 * AppConfig, replacing what earlier files declared and keeping what the app made. The reload plan
 * compares two tunnel lists, while the watcher stamps compare two looks at the files; their tests
 * need no running tunnel or watcher. Throughout, an entry's `source` marks it as declared by a
 * file.
 */
#include "bramblecot/projects/loading.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace bc {
namespace {

namespace fs = std::filesystem;

// Each test gets a new fixture and so its own root. The projects folder is only a path at first:
// it exists once a test writes into it, which lets a test load from a missing folder by doing
// nothing.
class LoadingTest : public ::testing::Test {
 protected:
  static void write(const fs::path& p, const std::string& text) {
    // The first write into `projects_` or a linked directory creates that directory too.
    fs::create_directories(p.parent_path());
    test::write_file(p, text);
  }
  // Members are initialised in the order they are declared, so `tmp_` must stay before `root_`,
  // and `root_` before `projects_`.
  test::TempDir tmp_{"bc-projects"};
  fs::path root_ = tmp_.path();
  fs::path projects_ = root_ / "projects";
};

// One service with a domain and, optionally, an autostarting tunnel.
std::string project_text(const std::string& name, const std::string& host, bool tunnel = false) {
  // A host without a dot is enough here: the loader adds `.local`, so `alpha` is expected back as
  // `alpha.local`.
  std::string text = "name: " + name +
                     "\n"
                     "services:\n"
                     "  web:\n"
                     "    target: 3000\n"
                     "    endpoints:\n"
                     "      - url: " +
                     host + "\n";
  // The six spaces line the dash up with the `url` item, which makes the tunnel a second endpoint
  // of `web`. Other indentation would change the structure of the YAML or break it.
  if (tunnel) text += "      - provider: cloudflare\n        autostart: true\n";
  return text;
}

// Drops the directories, which differ with each temporary root, but keeps the order, so
// comparisons also check how the paths were sorted.
std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}

// Listing goes by the name alone, so a directory and a dangling link count as well as a regular
// file. The extension must be lower case and follow a stem: `b.YAML`, `c.YML` and the hidden
// `.yml` are left out.
TEST_F(LoadingTest, ProjectsFolderCountsYamlNamesOfEveryKind) {
  write(projects_ / "a.yml", project_text("alpha", "alpha"));
  write(projects_ / "b.YAML", project_text("beta", "beta"));
  write(projects_ / "c.YML", project_text("gamma", "gamma"));
  write(projects_ / "notes.txt", "x");
  write(projects_ / ".yml", project_text("hidden", "hidden"));
  write(projects_ / "e.yml.bak", "x");
  fs::create_directories(projects_ / "dir.yml");
  fs::create_symlink(root_ / "nowhere", projects_ / "dangling.yaml");

  EXPECT_EQ(names(projects_folder_files(projects_)),
            (std::vector<std::string>{"a.yml", "dangling.yaml", "dir.yml"}));

  // Without this the dangling link would add a read error of its own to the exact list of errors
  // below.
  fs::remove(projects_ / "dangling.yaml");
  LoadedProjects loaded = load_project_files(projects_, {});
  // The count covers files that were found, not only those that loaded: `a.yml` and the unreadable
  // `dir.yml` make 2, though only `a.yml` yields a domain.
  EXPECT_EQ(loaded.report.files, 2u);
  EXPECT_EQ(loaded.report.errors, std::vector<std::string>{"`projects/dir.yml`: Is a directory (os error 21)"});
  EXPECT_EQ(loaded.report.domains, 1u);
  ASSERT_EQ(loaded.domains.size(), 1u);
  EXPECT_EQ(loaded.domains[0].host, "alpha.local");
  EXPECT_EQ(loaded.domains[0].source, "projects/a.yml");
  EXPECT_EQ(loaded.domains[0].project, "alpha");
}

// A FIFO named like a project file is that file's read error; the load
// neither waits for a writer nor loses the other files.
TEST_F(LoadingTest, FifoNamedLikeAProjectFileIsItsReadError) {
  write(projects_ / "a.yml", project_text("alpha", "alpha"));
  // A plain blocking open of a FIFO for reading waits until a writer appears, and none ever does
  // here, so a loader that opened it that way would hang this test, not fail it.
  ASSERT_EQ(::mkfifo((projects_ / "b.yml").c_str(), 0600), 0);
  const fs::path linked = root_ / "site";
  fs::create_directories(linked);
  ASSERT_EQ(::mkfifo((linked / "bramblecot.yml").c_str(), 0600), 0);
  LoadedProjects loaded = load_project_files(projects_, {linked.string()});
  // One error comes from the folder and one from the linked directory; the folder's files are
  // loaded first.
  ASSERT_EQ(loaded.report.errors.size(), 2u);
  EXPECT_EQ(loaded.report.errors[0], "`projects/b.yml`: not a regular file");
  EXPECT_TRUE(loaded.report.errors[1].ends_with("bramblecot.yml`: not a regular file")) << loaded.report.errors[1];
  ASSERT_EQ(loaded.domains.size(), 1u);
  EXPECT_EQ(loaded.domains[0].host, "alpha.local");
}

TEST_F(LoadingTest, NothingToLoad) {
  // `projects_` was never created. A missing projects folder is no error and leaves the report at
  // its default, unlike a missing linked directory, which is reported.
  LoadedProjects loaded = load_project_files(projects_, {});
  EXPECT_EQ(loaded.report, ReloadReport{});
  EXPECT_TRUE(loaded.file_defaults.empty());

  // Installing the empty result clears every file-declared entry.
  AppConfig config;
  // `mine` has no source, so it counts as made in the app and must survive the install; `declared`
  // and `old_tunnel` carry one and must go, although nothing new replaces them.
  DomainConfig mine;
  mine.host = "mine.local";
  DomainConfig declared;
  declared.host = "old.local";
  declared.source = "projects/old.yml";
  TunnelConfig old_tunnel;
  old_tunnel.source = "projects/old.yml";
  config.domains = {mine, declared};
  config.tunnels = {old_tunnel};
  install_file_entries(config, loaded.domains, loaded.tunnels);
  EXPECT_EQ(config.domains, std::vector<DomainConfig>{mine});
  EXPECT_TRUE(config.tunnels.empty());
}

TEST_F(LoadingTest, ProjectsFolderNotAFolder) {
  // Here `projects_` itself becomes a regular file. It is treated like a missing folder: no files
  // and no error.
  write(projects_, "not a folder");
  EXPECT_TRUE(projects_folder_files(projects_).empty());
  EXPECT_EQ(load_project_files(projects_, {}).report, ReloadReport{});
}

TEST_F(LoadingTest, LinkedDirectories) {
  // With both spellings present only `bramblecot.yml` is used, so the `yaml` host must not show up
  // among the loaded domains.
  const fs::path both = root_ / "both";
  write(both / "bramblecot.yml", project_text("from-yml", "yml"));
  write(both / "bramblecot.yaml", project_text("from-yaml", "yaml"));
  const fs::path alt = root_ / "alt";
  write(alt / "bramblecot.yaml", "services:\n  web:\n    target: 4000\n    endpoints: [{url: alt}]\n");
  const fs::path empty = root_ / "empty";
  fs::create_directories(empty);
  const fs::path broken = root_ / "broken";
  write(broken / "bramblecot.yml", "services: [\n");
  const std::string missing = (root_ / "missing").string();

  EXPECT_EQ(linked_project_file(both.string()), both / "bramblecot.yml");
  EXPECT_EQ(linked_project_file(alt.string()), alt / "bramblecot.yaml");
  EXPECT_EQ(linked_project_file(empty.string()), std::nullopt);

  LoadedProjects loaded =
      load_project_files(projects_, {both.string(), empty.string(), alt.string(), broken.string(), missing});
  // `both`, `alt` and `broken` count because a file was found, even though the one in `broken`
  // does not parse. `empty` and `missing` have no file and add only an error.
  EXPECT_EQ(loaded.report.files, 3u);
  ASSERT_EQ(loaded.report.errors.size(), 3u);
  // Errors follow the order in which the directories were passed, not the alphabet: `empty`,
  // `broken`, `missing`.
  EXPECT_EQ(loaded.report.errors[0], "`" + empty.string() + "`: no bramblecot.yml");
  // Only the start is compared, because the parser's own wording follows. The label is shortened
  // to the directory and file name, whereas a domain's `source` below keeps the whole path.
  EXPECT_EQ(loaded.report.errors[1].rfind("`broken/bramblecot.yml`: ", 0), 0u) << loaded.report.errors[1];
  EXPECT_EQ(loaded.report.errors[2], "`" + missing + "`: no bramblecot.yml");

  ASSERT_EQ(loaded.domains.size(), 2u);
  EXPECT_EQ(loaded.domains[0].host, "yml.local");
  EXPECT_EQ(loaded.domains[0].source, (both / "bramblecot.yml").string());
  EXPECT_EQ(loaded.domains[0].project, "from-yml");
  EXPECT_EQ(loaded.domains[1].host, "alt.local");
  // No name in the file: the directory's name.
  EXPECT_EQ(loaded.domains[1].project, "alt");

  // Passed as `broken`, `alt`, `empty`, but listed by sorted path, so the `.yaml` of `alt` comes
  // first. A directory without a project file adds nothing to the list.
  EXPECT_EQ(names(list_project_files(projects_, {broken.string(), alt.string(), empty.string()})),
            (std::vector<std::string>{"bramblecot.yaml", "bramblecot.yml"}));
}

// The labels and folders that begin the messages are the user's names,
// quoted whole whatever backticks they hold.
TEST_F(LoadingTest, LabelsAndFoldersAreQuotedWhole) {
  fs::create_directories(projects_ / "we`b.yml");
  const fs::path linked = root_ / "``sh`op";
  write(linked / "bramblecot.yml", "services: ~\n");
  const std::string gone = (root_ / "`gone").string();
  LoadedProjects loaded = load_project_files(projects_, {linked.string(), gone});
  // The quotes are one backtick longer than the longest run inside. One backtick in `we b.yml`'s
  // label position gives two around it; the run of two that starts the linked label gives three,
  // with a space on each side because the label itself begins with a backtick. Column 11 is the
  // `~` after the ten characters of `services: `.
  EXPECT_EQ(loaded.report.errors,
            (std::vector<std::string>{
                "``projects/we`b.yml``: Is a directory (os error 21)",
                "``` ``sh`op/bramblecot.yml ```: `services`: invalid type: null, expected a map of services at line 1 "
                "column 11",
                "``" + gone + "``: no bramblecot.yml",
            }));
}

TEST_F(LoadingTest, ListSortsFolderAndLinksTogether) {
  write(projects_ / "z.yml", "");
  write(projects_ / "a.yaml", "");
  const fs::path linked = root_ / "aaa";
  write(linked / "bramblecot.yml", "");
  const fs::path later = root_ / "zzz";
  write(later / "bramblecot.yml", "");
  // The links are passed in reverse and their names fall on either side of `projects`, so this
  // order can come only from sorting all the paths together.
  EXPECT_EQ(list_project_files(projects_, {later.string(), linked.string()}),
            (std::vector<fs::path>{linked / "bramblecot.yml", projects_ / "a.yaml", projects_ / "z.yml",
                                   later / "bramblecot.yml"}));
}

TEST_F(LoadingTest, LaterDefaultsWinAndEmptyOnesAreLeftOut) {
  write(projects_ / "1.yml", "name: shop\ndefaults:\n  deny_ips: ['10.0.0.1']\n");
  write(projects_ / "2.yml", "name: shop\ndefaults:\n  deny_ips: ['10.0.0.2']\n");
  write(projects_ / "3.yml", "name: plain\n");
  // The linked file gives no name, so it takes that of its directory, `shop`, and competes for the
  // same defaults as `1.yml` and `2.yml`.
  const fs::path linked = root_ / "shop";
  write(linked / "bramblecot.yml", "defaults:\n  allow_ips: ['10.0.0.3']\n");
  LoadedProjects loaded = load_project_files(projects_, {linked.string()});
  EXPECT_TRUE(loaded.report.errors.empty());
  EXPECT_EQ(loaded.report.files, 4u);
  // `plain` declares no defaults and gets no entry, which leaves `shop` alone in the map.
  ASSERT_EQ(loaded.file_defaults.size(), 1u);
  EXPECT_EQ(loaded.file_defaults.at("shop").allow_ips, std::vector<std::string>{"10.0.0.3"});
  // The last file replaces the whole set of defaults instead of merging into it: the `deny_ips` of
  // the earlier files are gone, not kept beside the new `allow_ips`.
  EXPECT_TRUE(loaded.file_defaults.at("shop").deny_ips.empty());

  // Without the link, `2.yml` is the last to name `shop`, so its address wins over that of
  // `1.yml`.
  loaded = load_project_files(projects_, {});
  EXPECT_EQ(loaded.file_defaults.at("shop").deny_ips, std::vector<std::string>{"10.0.0.2"});
}

TEST_F(LoadingTest, ParserProblemsAndFailuresKeepTheirOrder) {
  // The file parses, but its second endpoint has neither a url nor a provider. That problem shares
  // one list with the outright failure of `b.yml`, in file order, and both files are counted.
  write(projects_ / "a.yml", "services:\n  web:\n    target: 3000\n    endpoints: [{url: a}, {port: 1}]\n");
  write(projects_ / "b.yml", "name: [\n");
  LoadedProjects loaded = load_project_files(projects_, {});
  ASSERT_EQ(loaded.report.errors.size(), 2u);
  EXPECT_EQ(loaded.report.errors[0].rfind("`projects/a.yml`: ", 0), 0u) << loaded.report.errors[0];
  EXPECT_EQ(loaded.report.errors[1].rfind("`projects/b.yml`: ", 0), 0u) << loaded.report.errors[1];
  EXPECT_EQ(loaded.report.files, 2u);
}

TEST_F(LoadingTest, TextThatIsNotUtf8IsAReadFailure) {
  // The byte 0xFF cannot occur in UTF-8. The text is refused with a message about the stream, not
  // one about YAML at some line and column.
  write(projects_ / "a.yml", "name: \xff\n");
  EXPECT_EQ(load_project_files(projects_, {}).report.errors,
            std::vector<std::string>{"`projects/a.yml`: stream did not contain valid UTF-8"});
}

TEST(ProjectSources, FolderFiles) {
  struct Case {
    std::string file;
    std::string label;
    std::string fallback;
  };
  // Once the extension is off, a further `.yml` goes too but a `.yaml` stays: `a.yml.yaml` gives
  // `a`, while `a.yaml.yml` gives `a.yaml`. The result may be empty, as for `.yml.yaml`. A name
  // that is not UTF-8 falls back to `project` in both the label and the name.
  const Case cases[] = {
      {"shop.yml", "projects/shop.yml", "shop"},
      {"shop.yaml", "projects/shop.yaml", "shop"},
      {"a.yml.yaml", "projects/a.yml.yaml", "a"},
      {"a.yaml.yml", "projects/a.yaml.yml", "a.yaml"},
      {"a.yml.yml", "projects/a.yml.yml", "a"},
      {"a.yaml.yaml.yml", "projects/a.yaml.yaml.yml", "a.yaml.yaml"},
      {"My Shop.yml", "projects/My Shop.yml", "My Shop"},
      {".yml.yaml", "projects/.yml.yaml", ""},
      {"bad\xff.yml", "projects/project", "project"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ProjectSource src = folder_file_source(fs::path("/data/projects") / c.file);
    EXPECT_EQ(src.source, c.label);
    EXPECT_EQ(src.fallback_name, c.fallback);
  }
  // The path keeps its readable part: the bad byte becomes EF BF BD, the UTF-8 form of the
  // replacement character U+FFFD.
  EXPECT_EQ(folder_file_source("/data/projects/bad\xff.yml").path, "/data/projects/bad\xEF\xBF\xBD.yml");
  EXPECT_EQ(folder_file_source("/data/projects/shop.yml").path, "/data/projects/shop.yml");
}

TEST(ProjectSources, LinkedFiles) {
  struct Case {
    std::string dir;
    std::string fallback;
  };
  // The name is the directory's last real component, with a trailing slash or `/.` ignored. The
  // root, an empty path, a final `..` and a name that is not UTF-8 offer none, so they become
  // `project`.
  const Case cases[] = {
      {"/home/u/shop", "shop"}, {"/home/u/shop/", "shop"}, {"/home/u/shop/.", "shop"}, {"shop", "shop"},
      {"/", "project"},         {"", "project"},           {"/home/u/..", "project"}, {"/home/\xff", "project"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const fs::path file = fs::path(c.dir) / "bramblecot.yml";
    ProjectSource src = linked_file_source(file, c.dir);
    EXPECT_EQ(src.fallback_name, c.fallback);
    EXPECT_EQ(src.source, src.path);
  }
  EXPECT_EQ(linked_file_source("/home/u/shop/bramblecot.yml", "/home/u/shop").source, "/home/u/shop/bramblecot.yml");
}

TEST(ProjectSources, ShortLabel) {
  // The label is the last two components joined by `/`. Both kinds of slash separate, empty
  // components are skipped, and a lone file name stays as it is.
  EXPECT_EQ(short_source("/home/u/shop/bramblecot.yml"), "shop/bramblecot.yml");
  EXPECT_EQ(short_source("C:\\Users\\u\\shop\\bramblecot.yml"), "shop/bramblecot.yml");
  EXPECT_EQ(short_source("shop//bramblecot.yml/"), "shop/bramblecot.yml");
  EXPECT_EQ(short_source("bramblecot.yml"), "bramblecot.yml");
}

TEST(YamlNames, Extensions) {
  struct Case {
    std::string name;
    bool counts;
  };
  // The whole extension after the last dot must match, so `a.jyml` fails though it ends in `yml`.
  // A dot that begins the name starts no extension, which rules out `.yml`, but in `..yml` the
  // first dot is the stem. A trailing slash leaves no file name at all.
  const Case cases[] = {
      {"a.yml", true},   {"a.yaml", true},  {"a.YML", false},    {"a.Yaml", false}, {".yml", false},
      {"..yml", true},   {"a.yml.", false}, {"yml", false},      {"a.yamll", false}, {"a.b.yaml", true},
      {"a.jyml", false}, {"..", false},     {"dir.yml/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(has_yaml_extension(c.name), c.counts);
  }
}

// ---- File entries into the configuration -----------------------------------

DomainConfig domain(const std::string& host, std::optional<std::string> source = std::nullopt) {
  DomainConfig d;
  // The id is random, so two calls with the same host differ; the tests keep a value and compare
  // against copies of it.
  d.id = Uuid::v4();
  d.host = host;
  d.source = std::move(source);
  return d;
}

TEST(InstallFileEntries, DuplicateHostsAreDroppedSilently) {
  AppConfig config;
  const DomainConfig app_made = domain("shop.local");
  config.domains = {domain("gone.local", "projects/old.yml"), app_made};
  TunnelConfig app_tunnel;
  app_tunnel.name = "mine";
  config.tunnels = {app_tunnel};

  const DomainConfig clash = domain("shop.local", "projects/a.yml");
  const DomainConfig first = domain("api.local", "projects/a.yml");
  const DomainConfig second = domain("api.local", "projects/b.yml");
  const DomainConfig upper = domain("API.local", "projects/b.yml");
  TunnelConfig file_tunnel;
  file_tunnel.name = "declared";
  file_tunnel.source = "projects/a.yml";

  // The old `gone.local` is removed first. Then `clash` loses to the app's `shop.local` and
  // `second` to `first`, which holds `api.local` already. `upper` stays, because hosts are
  // compared with their case.
  install_file_entries(config, {clash, first, second, upper}, {file_tunnel});
  EXPECT_EQ(config.domains, (std::vector<DomainConfig>{app_made, first, upper}));
  EXPECT_EQ(config.tunnels, (std::vector<TunnelConfig>{app_tunnel, file_tunnel}));
}

// Adds nothing to the fixture; it only gives these tests a suite name of their own.
class InstallFromFiles : public LoadingTest {};

TEST_F(InstallFromFiles, AppMadeDomainWinsButTheReportCountsIt) {
  write(projects_ / "shop.yml", project_text("shop", "shop", true));
  AppConfig config;
  const DomainConfig app_made = domain("shop.local");
  config.domains = {app_made};
  LoadedProjects loaded = load_project_files(projects_, {});
  install_file_entries(config, loaded.domains, loaded.tunnels);
  // The report is filled by the load, before the install drops the domain whose host is taken, so
  // it still says 1.
  EXPECT_EQ(loaded.report.domains, 1u);
  EXPECT_EQ(loaded.report.tunnels, 1u);
  EXPECT_TRUE(loaded.report.errors.empty());
  EXPECT_EQ(config.domains, std::vector<DomainConfig>{app_made});
  ASSERT_EQ(config.tunnels.size(), 1u);
  EXPECT_EQ(config.tunnels[0].source, "projects/shop.yml");
}

// ---- Reload plan ------------------------------------------------------------

TunnelConfig tunnel(int n, uint16_t port = 3000) {
  TunnelConfig t;
  std::array<uint8_t, 16> bytes{};
  // The id depends on `n` alone: calling this again with the same number yields the same tunnel
  // id, and ids sort as their numbers do. Only the low byte of `n` is used, so numbers must stay
  // within 0 to 255 to be distinct.
  bytes[15] = static_cast<uint8_t>(n);
  t.id = Uuid(bytes);
  t.name = "tunnel " + std::to_string(n);
  t.port = port;
  t.source = "projects/p.yml";
  return t;
}

std::vector<Uuid> ids(const std::vector<TunnelConfig>& list) {
  std::vector<Uuid> out;
  for (const auto& t : list) out.push_back(t.id);
  return out;
}

TEST(ReloadPlan, WhatCountsAsAChange) {
  struct Case {
    std::string what;
    std::function<void(TunnelConfig&)> edit;
    bool changed;
  };
  // Names and bookkeeping may change under a running tunnel; what it serves or how it is reached
  // may not. The rows that set `via_proxy` and `inspect` to false rely on both being true by
  // default, or the edit would change nothing.
  const std::vector<Case> cases = {
      {"nothing", [](TunnelConfig&) {}, false},
      {"name", [](TunnelConfig& t) { t.name = "renamed"; }, false},
      {"autostart", [](TunnelConfig& t) { t.autostart = true; }, false},
      {"project", [](TunnelConfig& t) { t.project = "other"; }, false},
      {"url id", [](TunnelConfig& t) { t.url_id = "u1"; }, false},
      {"source", [](TunnelConfig& t) { t.source = "projects/q.yml"; }, false},
      {"port", [](TunnelConfig& t) { t.port = 4000; }, true},
      {"via proxy", [](TunnelConfig& t) { t.via_proxy = false; }, true},
      {"kind", [](TunnelConfig& t) { t.kind = TunnelKind::named("tok", "a.example"); }, true},
      {"inspect", [](TunnelConfig& t) { t.access.inspect = false; }, true},
      {"headers", [](TunnelConfig& t) { t.access.headers.push_back({"X-A", "1", HeaderMode::Set}); }, true},
      {"secret link", [](TunnelConfig& t) { t.access.secret_link = "s"; }, true},
      {"offline", [](TunnelConfig& t) { t.access.offline = OfflinePage{"t", "m"}; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TunnelConfig before = tunnel(1);
    // The copy keeps the id, so the plan sees one tunnel edited and not one removed and another
    // added. That is also why switching `autostart` on here starts nothing.
    TunnelConfig after = before;
    c.edit(after);
    EXPECT_EQ(same_tunnel_run(before, after), !c.changed);
    TunnelReloadPlan plan = plan_tunnel_reload({before}, {after}, [](const Uuid&) { return true; });
    EXPECT_TRUE(plan.removed.empty());
    EXPECT_TRUE(plan.autostart.empty());
    EXPECT_EQ(plan.changed.size(), c.changed ? 1u : 0u);
  }
}

TEST(ReloadPlan, NamedKinds) {
  TunnelConfig before = tunnel(1);
  before.kind = TunnelKind::named("tok", "a.example");
  struct Case {
    TunnelKind kind;
    bool same;
  };
  // Token and hostname must both match, and a quick tunnel never equals a named one.
  const Case cases[] = {
      {TunnelKind::named("tok", "a.example"), true},
      {TunnelKind::named("tok2", "a.example"), false},
      {TunnelKind::named("tok", "b.example"), false},
      {TunnelKind::named("tok", ""), false},
      {TunnelKind::quick(), false},
  };
  for (const auto& c : cases) {
    TunnelConfig after = before;
    after.kind = c.kind;
    EXPECT_EQ(same_tunnel_run(before, after), c.same) << c.kind.token << " " << c.kind.hostname;
  }
}

TEST(ReloadPlan, PortChangeRestartsOnlyActiveTunnels) {
  const TunnelConfig running = tunnel(1);
  const TunnelConfig stopped = tunnel(2);
  TunnelConfig running_after = running;
  running_after.port = 4000;
  running_after.name = "new name";
  TunnelConfig stopped_after = stopped;
  stopped_after.port = 4001;
  std::vector<Uuid> asked;
  // The new list is in the opposite order, so tunnels must be paired by id, not by position. The
  // callback tells which are active, and that alone decides `restart`.
  TunnelReloadPlan plan = plan_tunnel_reload({running, stopped}, {stopped_after, running_after}, [&](const Uuid& id) {
    asked.push_back(id);
    return id == running.id;
  });
  ASSERT_EQ(plan.changed.size(), 2u);
  // Sorted so that the test does not depend on the order in which the plan lists its changes.
  std::sort(plan.changed.begin(), plan.changed.end(),
            [](const ChangedTunnel& a, const ChangedTunnel& b) { return a.id < b.id; });
  EXPECT_EQ(plan.changed[0].id, running.id);
  EXPECT_TRUE(plan.changed[0].restart);
  // The name is the one from before the reload, although the new configuration already says `new
  // name`.
  EXPECT_EQ(plan.changed[0].previous_name, "tunnel 1");
  EXPECT_EQ(plan.changed[1].id, stopped.id);
  EXPECT_FALSE(plan.changed[1].restart);
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_TRUE(plan.removed.empty());
  EXPECT_TRUE(plan.autostart.empty());
}

TEST(ReloadPlan, RemovedAndNewTunnels) {
  TunnelConfig kept = tunnel(1);
  kept.autostart = true;
  const TunnelConfig removed = tunnel(2);
  TunnelConfig fresh_auto = tunnel(3);
  fresh_auto.autostart = true;
  const TunnelConfig fresh_manual = tunnel(4);
  TunnelConfig fresh_auto2 = tunnel(5);
  fresh_auto2.autostart = true;

  std::set<Uuid> asked;
  TunnelReloadPlan plan =
      plan_tunnel_reload({kept, removed}, {fresh_auto2, kept, fresh_manual, fresh_auto}, [&](const Uuid& id) {
        asked.insert(id);
        return true;
      });
  EXPECT_EQ(ids(plan.removed), std::vector<Uuid>{removed.id});
  EXPECT_TRUE(plan.changed.empty());
  // Only tunnels the previous load did not have, in their new order; an
  // unchanged autostart tunnel is left as it is.
  EXPECT_EQ(ids(plan.autostart), (std::vector<Uuid>{fresh_auto2.id, fresh_auto.id}));
  // Whether a tunnel is active is asked only for changed ones; removed, new and unchanged tunnels
  // are planned without it.
  EXPECT_TRUE(asked.empty());

  // The next reload sees the same tunnels and starts nothing.
  const std::vector<TunnelConfig> now = {fresh_auto2, kept, fresh_manual, fresh_auto};
  plan = plan_tunnel_reload(now, now, [](const Uuid&) { return true; });
  EXPECT_TRUE(plan.removed.empty());
  EXPECT_TRUE(plan.changed.empty());
  EXPECT_TRUE(plan.autostart.empty());

  // Every tunnel gone.
  plan = plan_tunnel_reload(now, {}, [](const Uuid&) { return true; });
  EXPECT_EQ(plan.removed.size(), 4u);
}

TEST(ReloadPlan, FileDeclaredTunnelsInConfigurationOrder) {
  AppConfig config;
  TunnelConfig mine = tunnel(9);
  mine.source.reset();
  config.tunnels = {tunnel(3), mine, tunnel(1)};
  // `mine` has no source and is left out. The order 3, 1 is that of the configuration, not of the
  // ids.
  EXPECT_EQ(ids(file_declared_tunnels(config)), (std::vector<Uuid>{tunnel(3).id, tunnel(1).id}));
}

// ---- Watcher stamps ---------------------------------------------------------

void set_mtime(const fs::path& p, time_t sec, long nsec) {
  // The first entry is the access time, the second the modification time. Fixed values make the
  // stamps independent of the clock and of how fast the test runs.
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST_F(LoadingTest, StampsSeeATouchAndIgnoreContents) {
  const fs::path a = projects_ / "a.yml";
  const fs::path b = projects_ / "b.yml";
  write(a, "name: a\n");
  write(b, "name: b\n");
  set_mtime(a, 1'700'000'000, 0);
  set_mtime(b, 1'700'000'000, 0);
  const std::vector<fs::path> paths = {a, b};
  const auto first = project_file_stamps(paths);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_TRUE(first[0].meta);
  // `name: a` and its newline are 8 bytes; the time is 1,700,000,000 seconds times 1,000,000,000
  // nanoseconds.
  EXPECT_EQ(first[0].meta->size, 8u);
  EXPECT_EQ(first[0].meta->mtime_ns, 1'700'000'000'000'000'000);
  EXPECT_TRUE(same_stamps(first, project_file_stamps(paths)));

  // Same contents, new modification time.
  set_mtime(a, 1'700'000'001, 0);
  EXPECT_FALSE(same_stamps(first, project_file_stamps(paths)));

  // Other contents of the same size and time: the watcher cannot tell.
  set_mtime(a, 1'700'000'000, 0);
  write(b, "name: c\n");
  // Writing moved the modification time, so it is set back after each write; otherwise the time
  // would reveal a change meant to be hidden here, or to show by size alone below, where 9 bytes
  // meet 8.
  set_mtime(b, 1'700'000'000, 0);
  EXPECT_TRUE(same_stamps(first, project_file_stamps(paths)));

  // Size alone.
  write(b, "name: bb\n");
  set_mtime(b, 1'700'000'000, 0);
  EXPECT_FALSE(same_stamps(first, project_file_stamps(paths)));
}

TEST_F(LoadingTest, StampListsCompare) {
  const fs::path a = projects_ / "a.yml";
  write(a, "x");
  const fs::path gone = projects_ / "gone.yml";
  const auto with_a = project_file_stamps({a});
  // A file that is not there still gets a stamp, only without `meta`. Two such stamps are equal,
  // so a file that stays missing does not look like a change at every check.
  const auto missing = project_file_stamps({gone});
  ASSERT_FALSE(missing[0].meta);
  EXPECT_TRUE(same_stamps(missing, project_file_stamps({gone})));
  EXPECT_FALSE(same_stamps(with_a, missing));
  EXPECT_FALSE(same_stamps(with_a, project_file_stamps({a, a})));
  EXPECT_TRUE(same_stamps({}, {}));
  // Paths compare by component: a doubled separator is the same path.
  EXPECT_TRUE(same_stamps(with_a, project_file_stamps({fs::path(projects_.string() + "//a.yml")})));
  EXPECT_FALSE(same_stamps(with_a, project_file_stamps({projects_ / "b.yml"})));
}

TEST_F(LoadingTest, WatcherSeesAFileAddedToTheList) {
  write(projects_ / "a.yml", "");
  const auto before = project_file_stamps(list_project_files(projects_, {}));
  const fs::path linked = root_ / "shop";
  write(linked / "bramblecot.yml", "");
  // The linked file exists by now but is not in the list, so nothing seems changed. Linking its
  // directory makes the list longer, which differs even though `a.yml` is untouched; the list must
  // therefore be built anew for each comparison.
  EXPECT_TRUE(same_stamps(before, project_file_stamps(list_project_files(projects_, {}))));
  EXPECT_FALSE(same_stamps(before, project_file_stamps(list_project_files(projects_, {linked.string()}))));
}

}  // namespace
}  // namespace bc
