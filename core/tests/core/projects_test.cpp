// Project files in the running core: loading at start, reloads and what they
// do to running tunnels, the watcher, linked directories, and the hosts-file
// block built from the configured domains.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <chrono>
#include <fmt/format.h>
#include <mutex>
#include <set>
#include <thread>

#include "core/core_fixture.hpp"
#include "support/fake_cloudflared.hpp"

namespace bc::testing {
namespace {

using namespace std::chrono_literals;

// A tunnel endpoint of the "web" service.
struct TunnelSpec {
  std::string name;
  bool autostart = false;
};

// One project with a service "web" on `port`: a local name `host` (none
// when empty) and the given tunnels after it.
std::string project_text(const std::string& host, uint16_t port, const std::vector<TunnelSpec>& tunnels = {}) {
  std::string text = fmt::format("services:\n  web:\n    target: {}\n    endpoints:\n", port);
  if (!host.empty()) text += fmt::format("      - url: {}\n", host);
  for (const auto& t : tunnels) {
    text += fmt::format("      - provider: cloudflare\n        name: {}\n        autostart: {}\n", t.name,
                        t.autostart ? "true" : "false");
  }
  if (host.empty() && tunnels.empty()) text = "name: empty\n";
  return text;
}

// Writes the whole file at once (a rename), so a concurrent reader sees
// either the old or the new text.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  const fs::path tmp = path.string() + ".tmp";
  std::ofstream(tmp, std::ios::binary) << text;
  fs::rename(tmp, path);
}

class ProjectsTest : public CoreFixture {
 protected:
  // The fake tunnel client is the core's sidecar.
  Core& start() {
    core_ = Core::start(data_dir_, fake_.program(), options());
    return *core_;
  }

  fs::path project_file(const std::string& name) const { return data_dir_ / "projects" / name; }

  // The origins of the clients started so far, oldest first.
  std::vector<std::string> started() {
    std::vector<std::string> out;
    for (const auto& run : fake_.runs()) out.push_back(run.args.at(3));
    return out;
  }

  // Waits until the tunnel's record is in `state`.
  void wait_for_state(const Uuid& id, TunnelState::Type state) {
    EXPECT_TRUE(bc::test::wait_until([&] {
      const auto s = status_of(id);
      return s && s->state.type == state;
    })) << "tunnel never reached state " << static_cast<int>(state);
  }

  std::optional<TunnelStatus> status_of(const Uuid& id) {
    const auto all = core_->tunnel_manager()->statuses();
    const auto it = all.find(id);
    if (it == all.end()) return std::nullopt;
    return it->second;
  }

  // The file-declared tunnel named so.
  TunnelConfig file_tunnel(const std::string& name) {
    for (const auto& t : core_->config_snapshot().tunnels) {
      if (t.source && t.name == name) return t;
    }
    ADD_FAILURE() << "no file tunnel " << name;
    return {};
  }

  static std::vector<CoreEvent> drain(EventChannel::Receiver& rx) {
    std::vector<CoreEvent> out;
    for (auto r = rx.try_recv(); r.status == RecvStatus::Value || r.status == RecvStatus::Lagged; r = rx.try_recv()) {
      if (r.value) out.push_back(*r.value);
    }
    return out;
  }

  bc::test::FakeCloudflared fake_;
};

TEST_F(ProjectsTest, StartLoadsTheProjectsFolderAndLogsEachProblem) {
  write_file(project_file("shop.yml"), project_text("shop", 3000, {{"public"}}));
  write_file(project_file("broken.yaml"), "services: [\n");
  write_file(project_file("ignored.YML"), project_text("ignored", 3001));
  fs::create_directories(data_dir_);
  std::ofstream(config_path()) << R"({"links": [")" << (root_ / "gone").string() << R"("]})";

  const std::string log = capture_log([&] { start(); });

  const auto domains = core_->domain_views();
  ASSERT_EQ(domains.size(), 1u);
  EXPECT_EQ(domains[0].host, "shop.local");
  EXPECT_EQ(domains[0].source, std::optional<std::string>("projects/shop.yml"));
  EXPECT_EQ(domains[0].project, std::optional<std::string>("shop"));
  const auto tunnels = core_->tunnel_views();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].config.name, "public");
  EXPECT_EQ(tunnels[0].config.port, 3000);
  EXPECT_EQ(tunnels[0].status.state, TunnelState::stopped());

  // One WARN line per problem, in processing order.
  const auto broken = log.find("WARN bramblecot_core: projects: `projects/broken.yaml`: ");
  const auto gone = log.find("WARN bramblecot_core: projects: `" + (root_ / "gone").string() + "`: no bramblecot.yml\n");
  EXPECT_NE(broken, std::string::npos) << log;
  EXPECT_NE(gone, std::string::npos) << log;
  EXPECT_LT(broken, gone);

  // File-declared entries live in memory only.
  run(*core_, core_->add_domain({"mine", "4000"}));
  const auto saved = load_config(config_path());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->domains.size(), 1u);
  EXPECT_EQ(saved->domains[0].host, "mine.local");
  EXPECT_TRUE(saved->tunnels.empty());
}

TEST_F(ProjectsTest, ReloadReplacesEntriesRebuildsRoutesAndAnnouncesTunnels) {
  write_file(project_file("shop.yml"), project_text("shop", 3000, {{"one"}, {"two"}}));
  start();
  EXPECT_EQ(core_->routes()->lookup("shop.local"), nullptr);  // start-up builds no routes

  auto rx = core_->subscribe();
  const ReloadReport report = run(*core_, core_->reload_projects());
  EXPECT_EQ(report, (ReloadReport{1, 1, 2, {}}));
  EXPECT_NE(core_->routes()->lookup("shop.local"), nullptr);
  const Uuid one = file_tunnel("one").id, two = file_tunnel("two").id;
  EXPECT_EQ(drain(rx), (std::vector<CoreEvent>{CoreEvent::domains_changed(), CoreEvent::tunnel_changed(one),
                                               CoreEvent::tunnel_changed(two)}));

  // Files gone: every file-declared entry goes, the routes are rebuilt, and
  // with no file tunnel left no tunnel_changed is sent.
  fs::remove(project_file("shop.yml"));
  EXPECT_EQ(run(*core_, core_->reload_projects()), ReloadReport{});
  EXPECT_TRUE(core_->domain_views().empty());
  EXPECT_TRUE(core_->tunnel_views().empty());
  EXPECT_EQ(core_->routes()->lookup("shop.local"), nullptr);
  EXPECT_EQ(drain(rx), std::vector<CoreEvent>{CoreEvent::domains_changed()});
}

TEST_F(ProjectsTest, ReloadStopsRestartsAndStartsOnlyWhatChanged) {
  const fs::path file = project_file("shop.yml");
  write_file(file, project_text("", 3000, {{"one"}}));
  start();
  const Uuid id = file_tunnel("one").id;
  run(*core_, core_->start_tunnel(id));
  ASSERT_EQ(fake_.wait_for_runs(1).size(), 1u);
  wait_for_state(id, TunnelState::Type::Running);

  struct Step {
    const char* what;
    std::string text;
    bool stop_first;           // stop the tunnel before the reload
    size_t launches;           // total launches after the reload
    std::optional<TunnelState::Type> state;  // none: no run-time entry
  };
  const std::vector<Step> steps = {
      {"only the name changes", project_text("", 3000, {{"uno"}}), false, 1, TunnelState::Type::Running},
      {"the port changes while running", project_text("", 3001, {{"uno"}}), false, 2, TunnelState::Type::Running},
      {"nothing changes", project_text("", 3001, {{"uno"}}), false, 2, TunnelState::Type::Running},
      {"the port changes while stopped", project_text("", 3002, {{"uno"}}), true, 2, TunnelState::Type::Stopped},
      {"the tunnel disappears", project_text("", 3002), false, 2, std::nullopt},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.stop_first) {
      run(*core_, core_->stop_tunnel(id));
      wait_for_state(id, TunnelState::Type::Stopped);
    }
    write_file(file, step.text);
    run(*core_, core_->reload_projects());
    EXPECT_EQ(fake_.wait_for_runs(step.launches).size(), step.launches);
    if (step.state) {
      wait_for_state(id, *step.state);
    } else {
      EXPECT_FALSE(status_of(id).has_value());
    }
  }
  // The restart used the new definition, and only the newest client of the
  // tunnel ever ran at a time.
  EXPECT_EQ(started().back(), "http://localhost:3001");
  for (const auto& r : fake_.runs()) EXPECT_TRUE(bc::test::wait_until([&] { return bc::test::process_gone(r.pid); }));
}

TEST_F(ProjectsTest, AutostartOnlyAtTheReloadThatFirstSeesTheTunnel) {
  const fs::path file = project_file("shop.yml");
  write_file(file, project_text("shop", 3000));
  start();
  write_file(file, project_text("shop", 3000, {{"auto", true}}));
  run(*core_, core_->reload_projects());
  ASSERT_EQ(fake_.wait_for_runs(1).size(), 1u);
  const Uuid id = file_tunnel("auto").id;
  ASSERT_TRUE(status_of(id).has_value());

  // Later reloads leave it alone, also once stopped by the user.
  run(*core_, core_->reload_projects());
  run(*core_, core_->stop_tunnel(id));
  wait_for_state(id, TunnelState::Type::Stopped);
  write_file(file, project_text("shop.app", 3000, {{"auto", true}}));
  run(*core_, core_->reload_projects());
  EXPECT_EQ(started().size(), 1u);
}

TEST_F(ProjectsTest, FailedStartsAreLoggedAndTheReloadGoesOn) {
  const fs::path file = project_file("shop.yml");
  write_file(file, project_text("", 3000, {{"one"}}));
  start();
  const Uuid one = file_tunnel("one").id;
  run(*core_, core_->start_tunnel(one));
  wait_for_state(one, TunnelState::Type::Running);
  // From now on no client can be found.
  Settings settings = core_->settings();
  settings.cloudflared_path = (root_ / "gone" / "cloudflared").string();
  run(*core_, core_->update_settings(settings));
  const std::string not_found = "cloudflared not found at `" + *settings.cloudflared_path + "`";

  auto rx = core_->subscribe();
  ReloadReport report;
  const std::string log = capture_log([&] {
    write_file(file, project_text("", 3001, {{"uno"}, {"fresh", true}}));
    report = run(*core_, core_->reload_projects());
  });
  EXPECT_TRUE(has_line(log, " WARN", "reload: restart of one failed: " + not_found)) << log;
  EXPECT_TRUE(has_line(log, " WARN", "reload: autostart of fresh failed: " + not_found)) << log;
  // Only the load's own messages reach the report; routes and events follow
  // (besides what the stopped client's own tasks send about it).
  EXPECT_TRUE(report.errors.empty());
  // Each tunnel whose launch failed says why in its state, and announced
  // that once; the stopped client's supervisor adds one tunnel_changed of
  // its own, at a moment of its own.
  const Uuid fresh = file_tunnel("fresh").id;
  const auto statuses = core_->tunnel_manager()->statuses();
  for (const Uuid& id : {one, fresh}) {
    ASSERT_EQ(statuses.count(id), 1u);
    EXPECT_EQ(statuses.at(id).state, TunnelState::error(not_found));
  }
  std::vector<CoreEvent> events;
  for (const auto& e : drain(rx)) {
    if (!e.get<event::TunnelLog>()) events.push_back(e);
  }
  const auto count = [&](const CoreEvent& e) { return std::count(events.begin(), events.end(), e); };
  EXPECT_EQ(count(CoreEvent::domains_changed()), 1);
  EXPECT_EQ(count(CoreEvent::tunnel_changed(fresh)), 2);
  EXPECT_GE(count(CoreEvent::tunnel_changed(one)), 2);
  EXPECT_LE(count(CoreEvent::tunnel_changed(one)), 3);
  EXPECT_EQ(events.size(), static_cast<size_t>(3 + count(CoreEvent::tunnel_changed(one))));
  const auto routes = std::find(events.begin(), events.end(), CoreEvent::domains_changed());
  const auto announced_one = std::find(routes, events.end(), CoreEvent::tunnel_changed(one));
  const auto announced_fresh = std::find(announced_one, events.end(), CoreEvent::tunnel_changed(fresh));
  EXPECT_NE(announced_fresh, events.end());
}

TEST_F(ProjectsTest, WatcherPassReloadsOnlyWhenStampsChange) {
  const fs::path file = project_file("shop.yml");
  write_file(file, project_text("shop", 3000));
  start();
  std::vector<ProjectFileStamp> kept = core_->project_file_stamps_now();
  auto rx = core_->subscribe();
  EXPECT_FALSE(core_->check_project_files(kept));
  EXPECT_TRUE(drain(rx).empty());

  // Same contents, new modification time.
  fs::last_write_time(file, fs::last_write_time(file) - 10s);
  std::string log = capture_log([&] { EXPECT_TRUE(core_->check_project_files(kept)); });
  EXPECT_TRUE(has_line(log, " INFO", "project files changed: 1 file(s), 1 domain(s), 0 public URL(s)")) << log;
  const auto events = drain(rx);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), CoreEvent::projects_reloaded(1, {}));
  EXPECT_FALSE(core_->check_project_files(kept));

  // A new file counts like a change, and its problem is logged and sent.
  write_file(project_file("bad.yml"), "services: [\n");
  log = capture_log([&] { EXPECT_TRUE(core_->check_project_files(kept)); });
  EXPECT_TRUE(has_line(log, " INFO", "project files changed: 2 file(s), 1 domain(s), 0 public URL(s)")) << log;
  EXPECT_NE(log.find(" WARN bramblecot_core: reload: `projects/bad.yml`: "), std::string::npos) << log;
  const auto after = drain(rx);
  ASSERT_FALSE(after.empty());
  const auto* reloaded = after.back().get<event::ProjectsReloaded>();
  ASSERT_NE(reloaded, nullptr);
  EXPECT_EQ(reloaded->files, 2u);
  ASSERT_EQ(reloaded->errors.size(), 1u);
  EXPECT_EQ(reloaded->errors[0].rfind("`projects/bad.yml`: ", 0), 0u);
}

TEST_F(ProjectsTest, WatcherTaskNoticesATouchedFileAndEndsWithTheCore) {
  const fs::path file = project_file("shop.yml");
  write_file(file, project_text("shop", 3000));
  start();
  auto rx = core_->subscribe();
  core_->spawn_project_watcher(20ms);

  // Each touch is seen by the next pass; the file is touched again until a
  // reload is reported.
  std::optional<event::ProjectsReloaded> reloaded;
  auto stamp = fs::last_write_time(file);
  for (int attempt = 0; attempt < 100 && !reloaded; ++attempt) {
    stamp -= 1s;
    fs::last_write_time(file, stamp);
    for (auto r = rx.recv_for(200ms); r.status != RecvStatus::Timeout && !reloaded; r = rx.recv_for(200ms)) {
      if (r.value) {
        if (const auto* e = r.value->get<event::ProjectsReloaded>()) reloaded = *e;
      }
    }
  }
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(*reloaded, (event::ProjectsReloaded{1, {}}));

  // The watcher holds the core only during a pass: dropping the last other
  // reference lets the core go.
  std::weak_ptr<Core> weak = core_;
  core_.reset();
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());
}

// The watcher starts after the start's load, on a loaded machine a good
// while after it: a file changed in between is still reloaded by its first
// pass, not taken as the state the watcher begins from.
TEST_F(ProjectsTest, WatcherFollowsAChangeMadeBeforeItsFirstPass) {
  const fs::path file = project_file("shop.yml");
  write_file(file, project_text("shop", 3000));
  start();
  write_file(file, project_text("store", 3000));
  auto rx = core_->subscribe();
  core_->spawn_project_watcher(20ms);

  std::optional<event::ProjectsReloaded> reloaded;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!reloaded && std::chrono::steady_clock::now() < deadline) {
    const auto r = rx.recv_for(200ms);
    if (r.closed()) break;
    if (r.value) {
      if (const auto* e = r.value->get<event::ProjectsReloaded>()) reloaded = *e;
    }
  }
  ASSERT_TRUE(reloaded.has_value()) << "the change made before the watcher's first pass was never reloaded";
  EXPECT_EQ(*reloaded, (event::ProjectsReloaded{1, {}}));
  ASSERT_EQ(core_->domain_views().size(), 1u);
  EXPECT_EQ(core_->domain_views()[0].host, "store.local");
  EXPECT_NE(core_->routes()->lookup("store.local"), nullptr);
}

TEST_F(ProjectsTest, LinkAndUnlinkReloadAtOnce) {
  const fs::path dir = root_ / "site";
  write_file(dir / "bramblecot.yml", project_text("site", 5000));
  start();
  std::vector<ProjectFileStamp> kept = core_->project_file_stamps_now();

  const ReloadReport linked = run(*core_, core_->link_dir(dir.string()));
  EXPECT_EQ(linked, (ReloadReport{1, 1, 0, {}}));
  const auto domains = core_->domain_views();
  ASSERT_EQ(domains.size(), 1u);
  EXPECT_EQ(domains[0].source, std::optional<std::string>((dir / "bramblecot.yml").string()));
  EXPECT_NE(core_->routes()->lookup("site.local"), nullptr);
  // The watcher's next pass sees the longer list of files.
  capture_log([&] { EXPECT_TRUE(core_->check_project_files(kept)); });

  EXPECT_EQ(run(*core_, core_->unlink_dir(dir.string())), ReloadReport{});
  EXPECT_TRUE(core_->domain_views().empty());
  EXPECT_EQ(core_->routes()->lookup("site.local"), nullptr);
}

// A FIFO named like a project file, there at start or appearing later, is
// reported as that file's read error; neither the start nor a reload, a
// link or an unlink waits for a writer, and the other files still load.
TEST_F(ProjectsTest, FifoInThePlaceOfAProjectFileNeverBlocks) {
  write_file(project_file("a.yml"), project_text("alpha", 5000));
  fs::create_directories(project_file(""));
  ASSERT_EQ(::mkfifo(project_file("pipe.yml").c_str(), 0600), 0);
  // Runs `step` with a deadline; a blocked step is released by opening
  // the FIFOs for writing, so the test fails instead of hanging.
  std::vector<fs::path> fifos{project_file("pipe.yml")};
  auto bounded = [&](const char* what, auto step) {
    auto done = std::async(std::launch::async, step);
    if (done.wait_for(20s) != std::future_status::ready) {
      for (const auto& f : fifos) ::close(::open(f.c_str(), O_WRONLY | O_NONBLOCK));
      ADD_FAILURE() << what << " blocked on a FIFO";
    }
    return done.get();
  };
  const std::string log = capture_log([&] { bounded("start", [&] { start(); }); });
  EXPECT_NE(log.find("`projects/pipe.yml`: not a regular file"), std::string::npos) << log;
  ASSERT_EQ(core_->domain_views().size(), 1u);
  EXPECT_EQ(core_->domain_views()[0].host, "alpha.local");

  const fs::path dir = root_ / "site";
  fs::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "bramblecot.yml").c_str(), 0600), 0);
  fifos.push_back(dir / "bramblecot.yml");
  const ReloadReport reloaded = bounded("reload", [&] { return run(*core_, core_->reload_projects()); });
  EXPECT_EQ(reloaded.errors, std::vector<std::string>{"`projects/pipe.yml`: not a regular file"});
  const ReloadReport linked = bounded("link", [&] { return run(*core_, core_->link_dir(dir.string())); });
  EXPECT_EQ(linked.files, 3u);
  ASSERT_EQ(linked.errors.size(), 2u);
  EXPECT_TRUE(linked.errors[1].ends_with("bramblecot.yml`: not a regular file")) << linked.errors[1];
  const ReloadReport unlinked = bounded("unlink", [&] { return run(*core_, core_->unlink_dir(dir.string())); });
  EXPECT_EQ(unlinked.errors, std::vector<std::string>{"`projects/pipe.yml`: not a regular file"});
  EXPECT_NE(core_->routes()->lookup("alpha.local"), nullptr);
}

TEST_F(ProjectsTest, ConcurrentReloadsNeverInstallAnOlderLoad) {
  // Other files make each load take a while, so loads overlap.
  for (int i = 0; i < 40; ++i) write_file(project_file(fmt::format("other{}.yml", i)), project_text("", 3000 + i));
  const fs::path file = project_file("a-race.yml");  // read first, before the others;
  write_file(file, project_text("h0", 3000));
  start();
  auto installed = [&] {
    for (const auto& d : core_->domain_views()) {
      if (d.host.starts_with("h")) return std::stoi(d.host.substr(1));
    }
    return -1;
  };
  std::mutex write_mu;
  int last = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 15; ++k) {
        int mine = 0;
        {
          std::lock_guard lk(write_mu);
          mine = ++last;
          write_file(file, project_text(fmt::format("h{}", mine), 3000));
        }
        core_->reload();
        // The load this reload ran, or a later one, is in place: never one
        // that read the files before this thread's write.
        EXPECT_GE(installed(), mine);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(installed(), last);
}

TEST_F(ProjectsTest, HostsSyncWritesEveryConfiguredHostIntoTheBlock) {
  const fs::path hosts = root_ / "hosts";
  std::ofstream(hosts, std::ios::binary) << "127.0.0.1 localhost\r\n::1 localhost\r\n";
  write_file(project_file("shop.yml"), project_text("shop", 3000));
  start();
  run(*core_, core_->add_domain({"mine", "4000"}));
  EXPECT_FALSE(run(*core_, core_->hosts_in_sync()));

  EXPECT_EQ(run(*core_, core_->sync_hosts()), hosts.string() + " updated (2 entries)");
  EXPECT_EQ(read_file(hosts),
            "127.0.0.1 localhost\n"
            "::1 localhost\n"
            "# >>> bramblecot (managed, do not edit) >>>\n"
            "127.0.0.1 shop.local\n"
            "::1 shop.local\n"
            "127.0.0.1 mine.local\n"
            "::1 mine.local\n"
            "# <<< bramblecot <<<\n");
  EXPECT_TRUE(run(*core_, core_->hosts_in_sync()));
  EXPECT_EQ(run(*core_, core_->sync_hosts()), hosts.string() + " already up to date");
  EXPECT_FALSE(fs::exists(data_dir_ / "hosts.new"));

  // A project file removed and reloaded: the file's host leaves the block.
  fs::remove(project_file("shop.yml"));
  run(*core_, core_->reload_projects());
  EXPECT_FALSE(run(*core_, core_->hosts_in_sync()));
  EXPECT_EQ(run(*core_, core_->sync_hosts()), hosts.string() + " updated (1 entries)");
  EXPECT_EQ(read_file(hosts).find("shop.local"), std::string::npos);

  fs::remove(hosts);
  EXPECT_FALSE(run(*core_, core_->hosts_in_sync()));
}

}  // namespace
}  // namespace bc::testing
