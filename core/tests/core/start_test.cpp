/*
 * Starts a core on a prepared data folder and checks what it loads, refuses, cleans up and
 * reports. A test first writes the files it needs, because the start is what reads them, then
 * compares the core's accessors, the results of operations passed to run, and what is left on
 * disk. Where the options must differ or the start must fail, Core::start is called directly with
 * options() in place of the start() helper. A refused start surfaces as an Error whose message
 * names the path and whose chain holds the cause.
 */
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <stdexcept>

#include "core/core_fixture.hpp"

namespace bc::testing {
namespace {

class StartTest : public CoreFixture {};

TEST_F(StartTest, EmptyFolderStartsWithDefaults) {
  Core& core = start();
  EXPECT_TRUE(fs::is_directory(data_dir_ / "ca"));
  // Defaults live in memory alone: a start with nothing stored does not write a config file.
  EXPECT_FALSE(fs::exists(config_path()));
  EXPECT_EQ(core.config_snapshot(), AppConfig{});
  struct stat st {};
  ASSERT_EQ(::stat(data_dir_.c_str(), &st), 0);
  // st_mode also holds the file type bits, so the mask leaves the permissions: 0700 gives the
  // owner full access and group and others none.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(core.mdns_available());
  EXPECT_FALSE(core.daemon_info());
  EXPECT_EQ(core.routes()->exact.size(), 0u);
}

// A handler that fails on one of the core's event loops ends alone: the
// failure is logged and the loop runs on.
TEST_F(StartTest, AHandlerThatFailsEndsAloneAndItsLoopRunsOn) {
  Core& core = start();
  std::future_status after = std::future_status::timeout;
  // The wait sits inside the captured call, so the capture stays open until the second handler has
  // run or ten seconds have passed. That handler is posted after the throwing one, and its promise
  // shows that posted work is still carried out.
  const std::string log = capture_log([&] {
    boost::asio::post(core.io_context(), [] { throw std::runtime_error("no room for this exchange"); });
    std::promise<void> ran;
    boost::asio::post(core.io_context(), [&ran] { ran.set_value(); });
    after = ran.get_future().wait_for(std::chrono::seconds(10));
  });
  EXPECT_EQ(after, std::future_status::ready);
  EXPECT_NE(log.find("a handler of an event loop failed: no room for this exchange\n"), std::string::npos) << log;
}

// Each case leaves something unusable at the config path and expects the start to throw. The
// message is the prefix followed by that path: unreadable content gives "invalid config ", a path
// that cannot be read as a file gives "cannot read ".
TEST_F(StartTest, FailureTable) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& config)> prepare;
    std::string expected_prefix;
  };
  const std::vector<Case> cases = {
      {"empty config.json", [](const fs::path& p) { std::ofstream(p) << ""; }, "invalid config "},
      {"a folder where config.json should be", [](const fs::path& p) { fs::create_directories(p); }, "cannot read "},
      {"not an AppConfig", [](const fs::path& p) { std::ofstream(p) << R"({"domains": 3})"; }, "invalid config "},
  };
  for (const auto& c : cases) {
    // The wipe keeps the cases apart: the second one makes a folder at the config path, and the
    // third could not write its file there if that folder stayed.
    fs::remove_all(data_dir_);
    fs::create_directories(data_dir_);
    c.prepare(config_path());
    try {
      Core::start(data_dir_, std::nullopt, options());
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": start-up succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.expected_prefix + config_path().string()) << c.name;
      EXPECT_GE(e.chain().size(), 2u) << c.name;  // the cause follows
    }
  }
}

TEST_F(StartTest, DataDirThatCannotBeCreated) {
  // A regular file as the parent makes creating the folder fail whatever the user's permissions
  // are, even for root.
  std::ofstream(root_ / "file") << "x";
  try {
    Core::start(root_ / "file" / "data", std::nullopt, options());
    FAIL() << "start-up succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "cannot create data dir " + (root_ / "file" / "data").string());
  }
}

// Unlike a broken config.json, a broken account file does not stop the start. The account reads as
// signed out, and the bytes on disk must stay as they were, so nothing may write a fresh account
// over them.
TEST_F(StartTest, BrokenAccountFileStartsSignedOutAndStaysUntouched) {
  fs::create_directories(data_dir_);
  std::ofstream(data_dir_ / "account.json") << "{broken";
  Core& core = start();
  const auto state = run(core, core.account());
  EXPECT_FALSE(state.signed_in);
  EXPECT_EQ(read_file(data_dir_ / "account.json"), "{broken");
}

// Saves killed half-way leave their temporary files in every folder where
// the core replaces files; a start that holds the folder's claim removes
// exactly those, and one without the claim (another core may be saving)
// removes nothing.
TEST_F(StartTest, TemporaryFilesOfInterruptedSavesGoAtAClaimedStart) {
  const std::string mark(32, 'a');
  // The shape is a dot, the final file's name, a dot, six letters or digits, and .tmp. The list
  // has eight entries, the number the log line below must report.
  const std::vector<fs::path> leftovers = {
      ".config.json.a1B2c3.tmp",          ".config.json.ZZZZZZ.tmp", ".account.json.000000.tmp",
      ".daemon.json.q1w2e3.tmp",          ".hosts.new.AbCdEf.tmp",   "ca/.bramblecot-ca.key.k3y000.tmp",
      "ca/.bramblecot-ca.crt.c3rt00.tmp", "tunnel-clients/." + mark + ".r3c0rd.tmp",
  };
  // Near misses of that shape: .config.json.a1B2c.tmp has five characters where six are expected,
  // and .bramblecot-ca.key.a1B2c3.tmp has a fitting name but lies outside ca.
  const std::vector<fs::path> kept = {
      // A user's own copies and other programs' files.
      ".config.json.bak", "config.json.bak", ".config.json.tmp", ".config.json.a1B2c.tmp",
      ".notes.txt.a1B2c3.tmp", "projects/.shop.yml.a1B2c3.tmp",
      // Not a name the writer gives a file of that folder.
      "ca/.config.json.a1B2c3.tmp", ".bramblecot-ca.key.a1B2c3.tmp", "tunnel-clients/.notes.a1B2c3.tmp",
  };
  for (const auto& names : {leftovers, kept}) {
    for (const auto& n : names) {
      fs::create_directories((data_dir_ / n).parent_path());
      std::ofstream(data_dir_ / n) << "{\"half";
    }
  }
  // Beside the hosts file, which is not the program's folder.
  const fs::path beside_hosts = root_ / ".hosts.a1B2c3.tmp";
  std::ofstream(beside_hosts) << "x";
  // A real config beside the leftovers, with a port other than the default, shows that the claimed
  // start still loads the stored settings while it cleans up.
  std::ofstream(config_path()) << R"({"settings": {"http_port": 8081}})";

  core_ = Core::start(data_dir_, std::nullopt, options());
  for (const auto& names : {leftovers, kept})
    for (const auto& n : names) EXPECT_TRUE(fs::exists(data_dir_ / n)) << "unclaimed start removed " << n;
  // The first core must go before the next start: the assignment below would otherwise release it
  // only after the second core had started on the same folder.
  core_.reset();

  auto claimed = options();
  claimed.data_dir_claimed = true;
  std::string log = capture_log([&] { core_ = Core::start(data_dir_, std::nullopt, claimed); });
  for (const auto& n : leftovers) EXPECT_FALSE(fs::exists(data_dir_ / n)) << n;
  for (const auto& n : kept) EXPECT_TRUE(fs::exists(data_dir_ / n)) << n;
  EXPECT_TRUE(fs::exists(beside_hosts));
  EXPECT_EQ(core_->settings().http_port, 8081);
  EXPECT_TRUE(has_line(log, " INFO", "removed 8 temporary files of interrupted saves from " + data_dir_.string()))
      << log;
}

TEST_F(StartTest, StoredConfigurationIsLoaded) {
  fs::create_directories(data_dir_);
  // The file gives two values and omits the rest. https_port is absent, so it keeps its default of
  // 443 while http_port becomes 8081.
  std::ofstream(config_path()) << R"({"settings": {"http_port": 8081}, "links": ["/x"]})";
  Core& core = start();
  EXPECT_EQ(core.settings().http_port, 8081);
  EXPECT_EQ(core.settings().https_port, 443);
  EXPECT_EQ(core.linked_dirs(), std::vector<std::string>{"/x"});
}

TEST_F(StartTest, MdnsUnavailableStillStarts) {
  auto opts = options();
  // The responder factory throws during the start. The core must take that as mDNS being
  // unavailable and carry on, with both mDNS flags false in the system info.
  opts.start_mdns = []() -> std::unique_ptr<MdnsResponder> { throw Error("no daemon"); };
  core_ = Core::start(data_dir_, std::nullopt, opts);
  EXPECT_FALSE(core_->mdns_available());
  const SystemInfo info = core_->collect_system_info();
  EXPECT_FALSE(info.mdns_available);
  EXPECT_FALSE(info.mdns_resolves_locally);
  EXPECT_EQ(info.platform, "linux");
  EXPECT_EQ(info.data_dir, data_dir_.string());
  EXPECT_EQ(info.config_path, config_path().string());
  EXPECT_EQ(info.hosts_path, (root_ / "hosts").string());
  core_->rebuild_routes();  // nothing to announce with, and no failure
}

TEST(ApiBaseFromEnv, Table) {
  struct Case {
    const char* value;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {nullptr, std::nullopt},
      {"", std::nullopt},
      {"  https://x/// ", "https://x"},
      {"  ///  ", std::nullopt},
      {"https://api.example.com/v1", "https://api.example.com/v1"},
      {"\xff\xfe", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_base_from_env(c.value), c.expected) << (c.value ? c.value : "(unset)");
  }
}

TEST_F(StartTest, EnvironmentBaseAddress) {
  ::setenv("BRAMBLECOT_API", "  https://x/// ", 1);
  // The variable is removed right after the start, so the checks below see the value the core
  // kept, and later tests in this process do not inherit it.
  Core& core = start();
  ::unsetenv("BRAMBLECOT_API");
  EXPECT_EQ(core.env_api_base(), std::optional<std::string>("https://x"));
  EXPECT_EQ(core.api_base(), "https://x");
  EXPECT_EQ(run(core, core.account()).api_base, "https://x");
}

TEST_F(StartTest, DaemonRecordAndStrongSelf) {
  Core& core = start();
  DaemonInfo info;
  info.port = 4321;
  info.token = std::string(64, 'a');
  info.host = "app";
  core.set_daemon_info(info);
  // The record must read the same from the accessor and from the state snapshot, and setting
  // nullopt clears it again.
  EXPECT_EQ(core.daemon_info(), info);
  EXPECT_EQ(run(core, core.state()).daemon, info);
  core.set_daemon_info(std::nullopt);
  EXPECT_FALSE(core.daemon_info());
  EXPECT_EQ(core.strong_self().get(), &core);
}

TEST_F(StartTest, StateAndUnchangedOperations) {
  Core& core = start();
  const StateSnapshot s = run(core, core.state());
  EXPECT_EQ(s.version, "0.1.1");
  EXPECT_TRUE(s.tunnels.empty());
  EXPECT_FALSE(s.proxy.running);
  EXPECT_FALSE(s.ca.installed);
  EXPECT_EQ(s.ca.subject, "Bramblecot Local CA");
  EXPECT_FALSE(s.hosts_in_sync);  // no hosts file yet
  // An id with no recorded request gives an empty result, not an error.
  EXPECT_FALSE(run(core, core.get_request(7)));
  run(core, core.stop_tunnel(Uuid::v4()));  // an unknown id is fine
  try {
    run(core, core.enable_ports());
    FAIL() << "enable_ports succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.full(), "nothing to enable on Linux; free ports 80 and 443 from other programs if needed");
  }
}

TEST_F(StartTest, HostsInSyncAfterSync) {
  std::ofstream(root_ / "hosts") << "127.0.0.1 localhost\n";
  Core& core = start();
  run(core, core.add_domain({"shop", "3000"}));
  // Adding a domain does not touch the hosts file; the two differ until sync_hosts writes the
  // entry.
  EXPECT_FALSE(run(core, core.hosts_in_sync()));
  run(core, core.sync_hosts());
  EXPECT_TRUE(run(core, core.hosts_in_sync()));
  EXPECT_NE(read_file(root_ / "hosts").find("shop.local"), std::string::npos);
}

TEST_F(StartTest, PortsStatusClearsStoredRedirection) {
  fs::create_directories(data_dir_);
  std::ofstream(config_path()) << R"({"settings": {"ports_redirected": true}})";
  Core& core = start();
  // Subscribed before the call, so that the events sent while the flag is cleared are queued for
  // the loop below.
  auto rx = core.subscribe();
  const PortsStatus ps = run(core, core.ports_status());
  EXPECT_FALSE(ps.redirected);
  EXPECT_TRUE(ps.enabled);
  EXPECT_EQ(ps.method, "native");
  EXPECT_FALSE(core.settings().ports_redirected);
  bool proxy_changed = false, domains_changed = false;
  // Drains what is queued without waiting and stops at the first result that is not a value. get
  // returns null for another event type, so the flags add up whatever the order of the events or
  // others among them.
  for (auto r = rx.try_recv(); r.status == RecvStatus::Value; r = rx.try_recv()) {
    proxy_changed |= r.value->get<event::ProxyChanged>() != nullptr;
    domains_changed |= r.value->get<event::DomainsChanged>() != nullptr;
  }
  EXPECT_TRUE(proxy_changed);
  EXPECT_TRUE(domains_changed);
  // The cleared flag must reach the file as well, or the next start would load the old redirection
  // again.
  EXPECT_NE(read_file(config_path()).find("\"ports_redirected\": false"), std::string::npos);
}

// A tunnel that was added but never started has no run behind it, yet the list must still give it
// a status: its own id, stopped, no restarts and no logs.
TEST_F(StartTest, TunnelNeverRunIsListedStopped) {
  Core& core = start();
  const TunnelConfig t = run(core, core.add_tunnel({"web", 3000, false, TunnelKind::quick()}));
  const auto views = run(core, core.list_tunnels());
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].config, t);
  EXPECT_EQ(views[0].status.id, t.id);
  EXPECT_EQ(views[0].status.state, TunnelState::stopped());
  EXPECT_EQ(views[0].status.restarts, 0u);
  EXPECT_TRUE(views[0].status.logs.empty());
}

}  // namespace
}  // namespace bc::testing
