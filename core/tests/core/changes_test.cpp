/*
 * Runs a started core through the operations that change domains, tunnels, projects, linked
 * folders and settings, and compares each outcome with what is held in memory, written to
 * config.json, served from the route table and sent on the event channel. The operations are
 * coroutine tasks; run() starts one on the core's runtime and blocks until it ends, so steps take
 * effect in the order written. Many tests are tables whose rows share one core: a row that
 * succeeds leaves its change behind for the rows after it, so the order of rows matters.
 */
#include "core/core_fixture.hpp"

namespace bc::testing {
namespace {

class ChangesTest : public CoreFixture {
 protected:
  void SetUp() override {
    // The base creates the temporary directory and sets data_dir_, which start() needs.
    CoreFixture::SetUp();
    start();
  }
  Core& core() { return *core_; }

  // The message of the operation's error, or "" when it succeeded.
  template <typename T>
  std::string error_of(Task<T> task) {
    // Only Error becomes text. Any other exception leaves this function and fails the test, so it
    // cannot pass for an expected refusal.
    try {
      run(core(), std::move(task));
      return "";
    } catch (const Error& e) {
      return e.full();
    }
  }

  // Takes what is already queued and never waits, so a test can also prove that nothing was sent.
  // Each call leaves the queue empty, and the next one sees only newer events.
  std::vector<CoreEvent> drain(EventChannel::Receiver& rx) {
    std::vector<CoreEvent> out;
    // Lagged does not end the loop: events that are still queued behind it must be collected too.
    // Only results that hold a value are added.
    for (auto r = rx.try_recv(); r.status == RecvStatus::Value || r.status == RecvStatus::Lagged; r = rx.try_recv()) {
      if (r.value) out.push_back(*r.value);
    }
    return out;
  }
};

TEST_F(ChangesTest, AddDomainStoresNormalisedEntry) {
  // The short name is lower-cased and given the `.local` ending, and the port arrives as text. The
  // target host is not given, so it falls back to localhost.
  const DomainConfig d = run(core(), core().add_domain({"Shop", "3000"}));
  EXPECT_EQ(d.host, "shop.local");
  EXPECT_EQ(d.target_host, "localhost");
  EXPECT_EQ(d.port, 3000);
  EXPECT_FALSE(d.target_tls);
  EXPECT_TRUE(d.proxy);
  EXPECT_FALSE(d.wildcard);
  EXPECT_EQ(d.access, AccessOptions{});
  EXPECT_FALSE(d.source);
  EXPECT_FALSE(d.project);
  EXPECT_EQ(core().domain_views(), std::vector<DomainConfig>{d});
  // Saved, and served.
  EXPECT_EQ(load_config(config_path())->domains, std::vector<DomainConfig>{d});
  ASSERT_NE(core().routes()->lookup("shop.local"), nullptr);
  // `Shop` and `shop.local` are the same host once normalised, so the duplicate check has to
  // compare normalised names.
  EXPECT_EQ(error_of(core().add_domain({"shop.local", "4000"})), "`shop.local` is already configured");
}

TEST_F(ChangesTest, AddDomainValidatorsComeFirst) {
  EXPECT_NE(error_of(core().add_domain({"", "3000"})), "");
  EXPECT_NE(error_of(core().add_domain({"shop", "   "})), "");
  EXPECT_TRUE(core().domain_views().empty());
  // The core writes no configuration at start, so a missing file shows that both refusals came
  // before any save.
  EXPECT_FALSE(fs::exists(config_path()));
}

TEST_F(ChangesTest, UpdateDomainTable) {
  const DomainConfig a = run(core(), core().add_domain({"a", "3000"}));
  const DomainConfig b = run(core(), core().add_domain({"b", "3001"}));
  // Takes the domain by value, so each row edits its own copy of the entry as it was first added,
  // not the result of an earlier row.
  auto with = [](DomainConfig d, const std::function<void(DomainConfig&)>& f) {
    f(d);
    return d;
  };
  struct Case {
    const char* name;
    DomainConfig domain;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"port 0", with(a, [](auto& d) { d.port = 0; }), "port must be between 1 and 65535"},
      {"blank target", with(a, [](auto& d) { d.target_host = "  "; }), "target host is required"},
      {"unknown project", with(a, [](auto& d) { d.project = "nope"; }), "no project called `nope`"},
      {"file entry may name any project",
       with(a, [](auto& d) {
         // The same unknown project is refused one row above. Setting source is what lifts that
         // check, as an entry from a project file may name a project the configuration does not
         // store.
         d.project = "nope";
         d.source = "projects/x.yml";
       }),
       ""},
      {"host of another domain", with(a, [](auto& d) { d.host = "B"; }), "`b.local` is already configured"},
      {"unknown id",
       with(a, [](auto& d) {
         // A fresh id with an unused host passes the duplicate check, so the failure comes from
         // the search by id. The next row keeps host `a.local` under a fresh id and is stopped
         // earlier, as another entry's host.
         d.id = Uuid::v4();
         d.host = "c";
       }),
       "domain not found"},
      {"duplicate check comes before the search", with(a, [](auto& d) { d.id = Uuid::v4(); }),
       "`a.local` is already configured"},
      {"name too long for DNS", with(a, [](auto& d) { d.host = std::string(64, 'x'); }),
       "invalid domain `" + std::string(64, 'x') + ".local`: a label cannot be longer than 63 characters"},
      {"header value with a line break",
       with(a, [](auto& d) { d.access.headers = {{"X-A", "1\r\nX-Evil: 2", HeaderMode::Set}}; }),
       "the value of header `X-A` cannot hold a line break or a NUL character"},
      // The proxy would pass it over at every request.
      {"header rule naming the framing",
       with(a, [](auto& d) { d.access.headers = {{"X-A", "1", HeaderMode::Set}, {"Transfer-Encoding", "chunked", HeaderMode::Set}}; }),
       "header `Transfer-Encoding` frames the request, which the proxy does alone: a header rule cannot change it"},
      {"good change", with(b, [](auto& d) { d.port = 4000; }), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(core().update_domain(c.domain)), c.error) << c.name;
  // The rows with a bad header were refused as a whole: the route of `a.local` carries none of
  // their rules, not even the valid `X-A` that came before `Transfer-Encoding`.
  EXPECT_TRUE(core().routes()->lookup("a.local")->options.headers.empty());
  EXPECT_EQ(core().routes()->lookup("b.local")->port, 4000);
}

TEST_F(ChangesTest, UpdateOfUnknownIdFailsAfterSaving) {
  run(core(), core().add_domain({"a", "3000"}));
  // With the file gone, its return can only come from a save made by the failing update.
  fs::remove(config_path());
  DomainConfig ghost;
  ghost.id = Uuid::v4();
  ghost.host = "ghost.local";
  // Host and port are valid and unused, so the update gets past the checks and fails only when the
  // id is looked up.
  ghost.port = 1;
  EXPECT_EQ(error_of(core().update_domain(ghost)), "domain not found");
  EXPECT_TRUE(fs::exists(config_path()));  // saved in every case
}

TEST_F(ChangesTest, RemoveUnknownDomainSavesAndRebuilds) {
  auto rx = core().subscribe();
  // An unknown id is no error for a domain: run() would rethrow one. Removing an unknown tunnel
  // does fail, as TunnelEvents shows.
  run(core(), core().remove_domain(Uuid::v4()));
  EXPECT_TRUE(fs::exists(config_path()));
  const auto events = drain(rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], CoreEvent::domains_changed());
}

TEST_F(ChangesTest, FailedSaveKeepsChangeInMemoryAndSendsNothing) {
  struct Case {
    const char* name;
    fs::path in_the_way;
    std::string message_prefix;
  };
  const std::vector<Case> cases = {
      // The rename over config.json fails: "cannot write {config.json}".
      {"folder at config.json", data_dir_ / "config.json", "cannot write " + config_path().string() + ": "},
  };
  int n = 0;
  for (const auto& c : cases) {
    // config.json may be a plain file at this point, and a directory could not be created over it.
    fs::remove_all(config_path());
    fs::create_directories(c.in_the_way);
    auto rx = core().subscribe();
    // Each row needs a host of its own: the failed add stays in memory, so a repeated name would
    // be refused as a duplicate before reaching the save.
    const std::string host = "shop" + std::to_string(n++);
    const std::string error = error_of(core().add_domain({host, "3000"}));
    // rfind with position 0 tests for a prefix. What follows the colon is the reason for the
    // failure and is left open.
    EXPECT_EQ(error.rfind(c.message_prefix, 0), 0u) << c.name << ": " << error;
    EXPECT_TRUE(drain(rx).empty()) << c.name;  // no rebuild, no event
    const auto domains = core().domain_views();
    EXPECT_TRUE(std::any_of(domains.begin(), domains.end(), [&](const auto& d) { return d.host == host + ".local"; }))
        << c.name;
    // Memory and routes differ here: the entry is in the configuration, but the failed save ended
    // the operation before the table was rebuilt.
    EXPECT_EQ(core().routes()->lookup(host + ".local"), nullptr) << c.name;
    fs::remove_all(c.in_the_way);
  }
}

TEST_F(ChangesTest, AddTunnelTable) {
  struct Case {
    const char* name;
    NewTunnel request;
    std::string error;
  };
  // The first row breaks two rules, a blank name and port 0, and fixes which is reported first.
  // Only the last row is valid, so exactly one tunnel is expected afterwards.
  const std::vector<Case> cases = {
      {"blank name before port", {"  ", 0, false, TunnelKind::quick()}, "name is required"},
      {"port 0", {"web", 0, false, TunnelKind::quick()}, "port must be between 1 and 65535"},
      {"blank token", {"web", 3000, false, TunnelKind::named("   ", "x.example.com")},
       "a tunnel token is required for a named tunnel"},
      {"quick", {" web ", 3000, true, TunnelKind::quick()}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(core().add_tunnel(c.request)), c.error) << c.name;
  const auto tunnels = core().config_snapshot().tunnels;
  ASSERT_EQ(tunnels.size(), 1u);
  // Stored trimmed, from ` web `.
  EXPECT_EQ(tunnels[0].name, "web");
  EXPECT_TRUE(tunnels[0].autostart);
  // The request has no field for this; a new tunnel goes through the proxy by default.
  EXPECT_TRUE(tunnels[0].via_proxy);
}

TEST_F(ChangesTest, TunnelEvents) {
  auto rx = core().subscribe();
  const TunnelConfig t = run(core(), core().add_tunnel({"web", 3000, false, TunnelKind::quick()}));
  // The whole list is compared, so a second event or one of another kind fails the test as well.
  EXPECT_EQ(drain(rx), std::vector<CoreEvent>{CoreEvent::tunnel_changed(t.id)});
  TunnelConfig renamed = t;
  renamed.name = "site";
  run(core(), core().update_tunnel(renamed));
  EXPECT_EQ(drain(rx), std::vector<CoreEvent>{CoreEvent::tunnel_changed(t.id)});
  TunnelConfig broken = t;
  // The length is given because a string built from the bare literal would stop at the NUL and
  // hold just `a`, which is a valid value.
  broken.access.headers = {{"X-A", std::string("a\0b", 3), HeaderMode::Append}};
  EXPECT_EQ(error_of(core().update_tunnel(broken)),
            "the value of header `X-A` cannot hold a line break or a NUL character");
  // The rule on framing headers ignores case and covers removal too. The message repeats the name
  // as it was typed.
  broken.access.headers = {{"content-length", "", HeaderMode::Remove}};
  EXPECT_EQ(error_of(core().update_tunnel(broken)),
            "header `content-length` frames the request, which the proxy does alone: a header rule cannot change it");
  TunnelConfig ghost = t;
  ghost.id = Uuid::v4();
  EXPECT_EQ(error_of(core().update_tunnel(ghost)), "tunnel not found");
  // Covers all three refused updates since the last drain: none of them sent an event.
  EXPECT_TRUE(drain(rx).empty());
  run(core(), core().remove_tunnel(t.id));
  EXPECT_EQ(drain(rx), std::vector<CoreEvent>{CoreEvent::tunnel_changed(t.id)});
  EXPECT_EQ(error_of(core().remove_tunnel(t.id)), "tunnel not found");
}

TEST_F(ChangesTest, ProjectRules) {
  struct Step {
    const char* name;
    // A function rather than a task, so that each operation is created when its row is reached and
    // sees the state left by the rows before it.
    std::function<Task<void>()> op;
    std::string error;
  };
  Core& c = core();
  // The rows form one story: `Web` is created, a rename to `web` is refused because the comparison
  // ignores case and includes the project itself, and after the rename to `Site` the name `Web` is
  // unknown. Names in messages are quoted with a longer run of backticks than they contain: `We`b
  // has single ones, so it gets two on each side, plus a space because it begins with one.
  const std::vector<Step> steps = {
      {"create trims", [&] { return c.create_project("  Web  "); }, ""},
      {"blank name", [&] { return c.create_project("   "); }, "a project needs a name"},
      {"case-insensitive duplicate", [&] { return c.create_project("web"); }, "`web` already exists"},
      {"rename to a case change", [&] { return c.rename_project("Web", "web"); }, "`web` already exists"},
      {"rename unknown", [&] { return c.rename_project("Nope", "Other"); }, "no project called `Nope`"},
      {"rename", [&] { return c.rename_project("Web", "Site"); }, ""},
      {"delete unknown", [&] { return c.delete_project("Web"); }, "no project called `Web`"},
      {"a name with backticks", [&] { return c.delete_project("`We`b"); }, "no project called `` `We`b ``"},
      {"an empty name", [&] { return c.delete_project(""); }, "no project called \\`\\`"},
      {"defaults of unknown", [&] { return c.set_project_defaults("Web", {}); }, "no project called `Web`"},
      {"defaults with a header that cannot be sent",
       [&] {
         ProjectDefaults d;
         // `Site` exists by now, so the refusal comes from the header check. The message shows the
         // line break as a backslash and an n, which keeps it on one line.
         d.headers = {{"X-A\nX-B", "1", HeaderMode::Set}};
         return c.set_project_defaults("Site", d);
       },
       "header name `X-A\\nX-B` cannot hold a line break or a NUL character"},
      {"defaults with a header that frames the request",
       [&] {
         ProjectDefaults d;
         d.headers = {{"Connection", "close", HeaderMode::Append}};
         return c.set_project_defaults("Site", d);
       },
       "header `Connection` frames the request, which the proxy does alone: a header rule cannot change it"},
  };
  for (const auto& s : steps) EXPECT_EQ(error_of(s.op()), s.error) << s.name;
  const auto views = c.project_views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].name, "Site");
  EXPECT_TRUE(c.config_snapshot().projects[0].defaults.headers.empty());
}

TEST_F(ChangesTest, RenameAndDeleteCarryTheEntries) {
  Core& c = core();
  // The project must exist first: update_domain refuses an entry without a source that names an
  // unknown project.
  run(c, c.create_project("Web"));
  DomainConfig a = run(c, c.add_domain({"a", "3000"}));
  DomainConfig b = run(c, c.add_domain({"b", "3001"}));
  a.project = b.project = "Web";
  run(c, c.update_domain(a));
  run(c, c.update_domain(b));
  auto views = c.project_views();
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].domains, 2u);
  run(c, c.rename_project("Web", "Site"));
  // Entries refer to their project by name, so a rename has to rewrite that name in each of them.
  for (const auto& d : c.domain_views()) EXPECT_EQ(d.project, std::optional<std::string>("Site"));
  run(c, c.delete_project("Site"));
  const auto domains = c.domain_views();
  ASSERT_EQ(domains.size(), 2u);  // the entries stay, without a project
  for (const auto& d : domains) EXPECT_FALSE(d.project);
  // Project views also list names found only on entries, so an empty list confirms that no entry
  // still holds `Site`.
  EXPECT_TRUE(c.project_views().empty());
}

TEST_F(ChangesTest, ProjectDeclaredInAFileCannotBeChangedHere) {
  // Puts the entry in directly, without the checks of add_domain, since that request cannot carry
  // a source.
  CoreTestAccess::change_and_save(core(), [](AppConfig& cfg) {
    DomainConfig d;
    d.id = Uuid::v4();
    d.host = "f.local";
    d.port = 1;
    d.project = "Shop";
    d.source = "projects/shop.yml";
    cfg.domains.push_back(d);
  });
  EXPECT_EQ(error_of(core().rename_project("Shop", "Store")), "`Shop` is declared in `projects/shop.yml`; rename it there");
  EXPECT_EQ(error_of(core().delete_project("Shop")), "`Shop` is declared in `projects/shop.yml`; remove it there");
  EXPECT_EQ(error_of(core().set_project_defaults("Shop", {})), "`Shop` is declared in `projects/shop.yml`; set them there");
  // The file entry is never written to config.json.
  EXPECT_TRUE(load_config(config_path())->domains.empty());
}

TEST_F(ChangesTest, ProjectViewsListingAndOrder) {
  Core& c = core();
  run(c, c.create_project("beta"));
  run(c, c.create_project("Alpha"));
  CoreTestAccess::change_and_save(c, [](AppConfig& cfg) {
    TunnelConfig t;
    t.id = Uuid::v4();
    t.name = "t";
    t.port = 1;
    // Never created as a project: the name is known only from these tunnels, yet it gets a view.
    t.project = "gamma";
    cfg.tunnels.push_back(t);
    // The same tunnel twice, same id included: the view counts entries, hence the 2 below.
    cfg.tunnels.push_back(t);
  });
  const auto views = c.project_views();
  ASSERT_EQ(views.size(), 3u);
  // Sorted by name, not by creation: `beta` was created first.
  EXPECT_EQ(views[0].name, "Alpha");
  EXPECT_EQ(views[1].name, "beta");
  EXPECT_EQ(views[2].name, "gamma");
  EXPECT_EQ(views[2].tunnels, 2u);
  EXPECT_FALSE(views[2].source);
}

TEST_F(ChangesTest, SetDefaultsOnNameOnlyKnownFromEntries) {
  Core& c = core();
  CoreTestAccess::change_and_save(c, [](AppConfig& cfg) {
    DomainConfig d;
    d.id = Uuid::v4();
    d.host = "a.local";
    d.port = 1;
    d.project = "loose";
    cfg.domains.push_back(d);
  });
  ProjectDefaults defaults;
  defaults.basic_auth = {"u:p"};
  EXPECT_EQ(error_of(c.set_project_defaults("loose", defaults)), "");  // nothing stored to change
  // The call reports success but keeps nothing, so the route gets no password.
  EXPECT_TRUE(c.routes()->lookup("a.local")->options.basic_auth.empty());
}

TEST_F(ChangesTest, ProjectDefaultsReachTheRoutes) {
  Core& c = core();
  run(c, c.create_project("Web"));
  DomainConfig a = run(c, c.add_domain({"a", "3000"}));
  a.project = "Web";
  run(c, c.update_domain(a));
  ProjectDefaults defaults;
  defaults.basic_auth = {"u:p"};
  run(c, c.set_project_defaults("Web", defaults));
  // The domain has no access rules of its own; the route's password comes from the project.
  EXPECT_EQ(c.routes()->lookup("a.local")->options.basic_auth, std::vector<std::string>{"u:p"});
  EXPECT_EQ(load_config(config_path())->projects[0].defaults, defaults);
}

// A project's defaults reach every address of the project: they are held to
// the rules an address's own are, with the same words, and a refusal leaves
// the stored file, the configuration and the routes as they were.
TEST_F(ChangesTest, DefaultsTakeOnlyAccessRulesAnAddressWould) {
  Core& c = core();
  run(c, c.create_project("Web"));
  DomainConfig d = run(c, c.add_domain({"a", "3000"}));
  d.project = "Web";
  run(c, c.update_domain(d));
  const TunnelConfig t = run(c, c.add_tunnel({"t", 8000, false, TunnelKind::quick()}));
  ProjectDefaults kept;
  kept.deny_ips = {"192.0.2.1"};
  run(c, c.set_project_defaults("Web", kept));
  // Taken after the last accepted change, as the text that every refusal below must leave
  // untouched.
  const std::string stored = read_file(config_path());

  struct Case {
    const char* name;
    AccessSpec spec;
    std::string error;
  };
  // Stands for the refused password in the message. The mask has five bullets while `secret` has
  // six letters, so neither the text nor its length is shown.
  const std::string bullets = "\u2022\u2022\u2022\u2022\u2022";
  const std::vector<Case> cases = {
      {"IPv4 byte past 255", {{}, {"999.1.1.1"}, {}, {}}, "`999.1.1.1` is not an IP or a CIDR block"},
      {"IPv4 prefix past 32", {{}, {}, {"10.0.0.0/40"}, {}}, "`10.0.0.0/40` is not an IP or a CIDR block"},
      {"IPv6 prefix past 128", {{}, {"::1/129"}, {}, {}}, "`::1/129` is not an IP or a CIDR block"},
      {"not an IPv6 address", {{}, {}, {"10.0.0.1", "fe80::g"}, {}}, "`fe80::g` is not an IP or a CIDR block"},
      {"empty prefix", {{}, {"10.0.0.0/"}, {}, {}}, "`10.0.0.0/` is not an IP or a CIDR block"},
      {"short IPv4", {{}, {"10.1"}, {}, {}}, "`10.1` is not an IP or a CIDR block"},
      {"password without a colon", {{"u:p", "secret"}, {}, {}, {}}, "`" + bullets + "`: passwords are written `user:password`"},
      {"blank secret", {{}, {}, {}, std::string("   ")}, "the secret of a secret link cannot be empty"},
      {"empty secret", {{}, {}, {}, std::string()}, "the secret of a secret link cannot be empty"},
  };
  for (const auto& k : cases) {
    // Copies of accepted entries, so the access rules are the only thing that can be refused.
    DomainConfig domain = d;
    TunnelConfig tunnel = t;
    ProjectDefaults defaults;
    // One set of rules goes to a domain, a tunnel and the project defaults, and all three must
    // answer with the same words.
    domain.access.basic_auth = tunnel.access.basic_auth = defaults.basic_auth = k.spec.basic_auth;
    domain.access.allow_ips = tunnel.access.allow_ips = defaults.allow_ips = k.spec.allow_ips;
    domain.access.deny_ips = tunnel.access.deny_ips = defaults.deny_ips = k.spec.deny_ips;
    domain.access.secret_link = tunnel.access.secret_link = defaults.secret_link = k.spec.secret_link;
    EXPECT_EQ(error_of(c.update_domain(domain)), k.error) << k.name;
    EXPECT_EQ(error_of(c.update_tunnel(tunnel)), k.error) << k.name;
    EXPECT_EQ(error_of(c.set_project_defaults("Web", defaults)), k.error) << k.name;
  }
  EXPECT_EQ(read_file(config_path()), stored);
  EXPECT_EQ(c.config_snapshot().projects[0].defaults, kept);
  EXPECT_EQ(c.routes()->lookup("a.local")->options.deny_ips, kept.deny_ips);
  EXPECT_TRUE(c.routes()->lookup("a.local")->options.allow_ips.empty());
}

TEST_F(ChangesTest, LinkRules) {
  Core& c = core();
  const fs::path with_file = root_ / "site";
  const fs::path without_file = root_ / "empty";
  fs::create_directories(with_file);
  fs::create_directories(without_file);
  // The `.yaml` ending is accepted as well, although the messages name only `bramblecot.yml`.
  std::ofstream(with_file / "bramblecot.yaml") << "name: site\n";
  std::ofstream(root_ / "plain") << "x";
  // Links are stored and compared in this resolved form, so one folder reached by two paths counts
  // once.
  const std::string canonical = fs::canonical(with_file).string();

  // A missing path cannot be resolved, so the message quotes it as typed; the later refusals quote
  // the resolved path.
  EXPECT_EQ(error_of(c.link_dir((root_ / "missing").string())).rfind("cannot open `" + (root_ / "missing").string() + "`: ", 0), 0u);
  EXPECT_EQ(error_of(c.link_dir((root_ / "plain").string())), "`" + fs::canonical(root_ / "plain").string() + "` is not a directory");
  EXPECT_EQ(error_of(c.link_dir(without_file.string())), "`" + fs::canonical(without_file).string() + "` carries no bramblecot.yml");
  // The detour through `..` leads back to the same folder and is stored without it.
  EXPECT_EQ(error_of(c.link_dir((with_file / ".." / "site").string())), "");
  EXPECT_EQ(c.linked_dirs(), std::vector<std::string>{canonical});
  EXPECT_EQ(error_of(c.link_dir(with_file.string())), "`" + canonical + "` is already linked");
  EXPECT_EQ(run(c, c.links()), std::vector<std::string>{canonical});

  // A deleted directory is still unlinked by the text that was stored.
  fs::remove_all(with_file);
  // The folder no longer exists and cannot be resolved, so the match has to work on the stored
  // text.
  EXPECT_EQ(error_of(c.unlink_dir(canonical)), "");
  EXPECT_TRUE(c.linked_dirs().empty());
  EXPECT_EQ(error_of(c.unlink_dir(canonical)), "`" + canonical + "` is not linked");

  // A folder named with backticks is quoted whole.
  const fs::path odd = root_ / "``sh`op";
  fs::create_directories(odd);
  EXPECT_EQ(error_of(c.link_dir(odd.string())), "```" + fs::canonical(odd).string() + "``` carries no bramblecot.yml");
  EXPECT_EQ(error_of(c.unlink_dir(odd.string())), "```" + odd.string() + "``` is not linked");
}

TEST_F(ChangesTest, UpdateSettingsWithoutProxyChangeRestartsNothing) {
  Core& c = core();
  auto rx = c.subscribe();
  Settings s = c.settings();
  s.onboarded = true;
  s.cloudflared_path = "/opt/cloudflared";
  run(c, c.update_settings(s));
  EXPECT_TRUE(drain(rx).empty());  // no proxy restart, no rebuild
  EXPECT_EQ(c.settings(), s);
  // The new path reaches the running tunnel manager at once, without a restart.
  EXPECT_EQ(c.tunnel_manager()->override_path(), std::optional<fs::path>("/opt/cloudflared"));
  EXPECT_FALSE(run(c, c.proxy_status()).running);
}

TEST_F(ChangesTest, UpdateSettingsWithPortChangeRestartsTheProxy) {
  Core& c = core();
  Settings s = c.settings();
  // Differs from the configured port, and that difference is what makes update_settings bring up
  // the proxy, which was not running. The system picks the port, so the test needs no fixed one to
  // be free.
  s.http_port = 0;  // any free port
  s.https_port = 0;
  run(c, c.update_settings(s));
  const ProxyStatus st = run(c, c.proxy_status());
  EXPECT_TRUE(st.running);
  EXPECT_TRUE(st.http_port.has_value());
  s.proxy_enabled = false;
  run(c, c.update_settings(s));
  // Turning the proxy off takes effect within the same call.
  EXPECT_FALSE(run(c, c.proxy_status()).running);
}

using ChangesDeathTest = ChangesTest;

TEST_F(ChangesDeathTest, BrokenConfigLockIsFatalAndNamed) {
  // The core already has worker threads, and a plain fork would copy only the calling one. This
  // style runs the test again from the start in a new process, which gets a complete core of its
  // own.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        try {
          // The callback throws while change_and_save holds the configuration lock. The exception
          // is caught here so that the process lives on to the next use of the lock,
          // config_snapshot(), which must end it with a message naming `config lock`. All this
          // happens in the child process; the parent's core stays usable for TearDown.
          CoreTestAccess::change_and_save(core(), [](AppConfig&) { throw std::runtime_error("holder failed"); });
        } catch (const std::runtime_error&) {
        }
        core().config_snapshot();
      },
      "config lock");
}

}  // namespace
}  // namespace bc::testing
