// The client's contract as pure rules: output lines, the address pattern,
// restart pauses, origins and command lines, the executable search, the
// version text and the resolver's answers.
#include "bramblecot/tunnels/cloudflared.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "bramblecot/tunnels/tunnel_manager.hpp"
#include "support/temp_dir.hpp"

namespace bc::tunnels {
namespace {

namespace fs = std::filesystem;

// Each line goes through the three classifiers, so the rows also pin how their answers combine:
// the "ERR Provided Tunnel Token Is Not Valid." line must be both an error and fatal, while
// "failed to PARSE token" is fatal without being an error. The fatal phrases are expected to match
// in mixed letter case, unlike ERR and the registration text.
TEST(CloudflaredLines, ErrorRegistrationAndFatalLines) {
  struct Case {
    std::string line;
    // The rows below fill these flags by position, so reordering them would silently change what
    // each row expects.
    bool error, registration, fatal;
  };
  const Case cases[] = {
      {"ERR", true, false, false},  // the three letters alone
      {"ERR failed to dial", true, false, false},
      {"2024-05-01T10:00:00Z ERR Failed to serve", true, false, false},
      {"xERR something", false, false, false},  // glued to a letter before it
      {"2024 xERR y", false, false, false},
      {"a ERRb", false, false, false},
      {"err lower case", false, false, false},
      {" ERR", false, false, false},  // no space after it
      {"INF Registered tunnel connection connIndex=0", false, true, false},
      {"INF registered tunnel connection", false, false, false},  // case-sensitive
      {"ERR Provided Tunnel Token Is Not Valid.", true, false, true},
      {"failed to PARSE token", false, false, true},
      {"Tunnel Not Found", false, false, true},
      {"error=\"Unauthorized: Failed to get tunnel\"", false, false, true},
      {"Cannot determine default origin certificate path", false, false, true},
      {"tunnel token is valid", false, false, false},
      {"unauthorized", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_error_line(c.line), c.error) << c.line;
    EXPECT_EQ(is_registration_line(c.line), c.registration) << c.line;
    EXPECT_EQ(is_fatal_cloudflared_line(c.line), c.fatal) << c.line;
  }
}

// The pause is two to the power of the attempt, held at 30 seconds: attempt 4 gives 16, and
// attempt 5 would give 32 but is cut to 30.
TEST(CloudflaredLines, RestartPausesGrowToThirtySeconds) {
  const uint32_t expected[] = {2, 4, 8, 16, 30, 30, 30, 30};
  for (uint32_t n = 1; n <= 8; ++n) EXPECT_EQ(restart_pause_seconds(n), expected[n - 1]) << n;
  // Two to the power of 40 does not fit in 32 bits, so this checks that the limit still holds
  // where plain doubling would overflow.
  EXPECT_EQ(restart_pause_seconds(40), 30u);
}

// The pattern must return just the address, without the text around it, and the first match when a
// line holds several.
TEST(CloudflaredLines, QuickAddressPattern) {
  const QuickUrlPattern pattern("trycloudflare.com");
  struct Case {
    std::string line;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"INF |  https://calm-river-42.trycloudflare.com  |", "https://calm-river-42.trycloudflare.com"},
      {"https://a.trycloudflare.com", "https://a.trycloudflare.com"},
      {"https://a.trycloudflare.com.example/x", "https://a.trycloudflare.com"},
      {"first https://one.trycloudflare.com then https://two.trycloudflare.com", "https://one.trycloudflare.com"},
      {"https://a.b.trycloudflare.com then https://c.trycloudflare.com", "https://c.trycloudflare.com"},
      {"https://Upper.trycloudflare.com", std::nullopt},  // case-sensitive
      {"https://.trycloudflare.com", std::nullopt},
      {"http://plain.trycloudflare.com", std::nullopt},
      {"https://under_score.trycloudflare.com", std::nullopt},
      {"https://x.trycloudflareXcom", std::nullopt},  // the dots are dots
      {"https://x.trycloudflare.co", std::nullopt},
      {"no address here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pattern.find(c.line), c.found) << c.line;

  // Another service domain; and a huge line is no problem.
  EXPECT_EQ(QuickUrlPattern("tunnels.test").find("at https://q-1.tunnels.test/"), "https://q-1.tunnels.test");
  // The letter x stands where the domain has its dot, so a configured domain must be matched
  // literally too, not read as a pattern.
  EXPECT_EQ(QuickUrlPattern("tunnels.test").find("https://q-1.tunnelsxtest"), std::nullopt);
  // The label is 1,048,576 letters long and the address fills the whole line, so the expected
  // result is the input itself. A matcher that recursed for each character could exhaust the stack
  // here.
  const std::string huge = "https://" + std::string(1 << 20, 'a') + ".trycloudflare.com";
  EXPECT_EQ(pattern.find(huge), huge);
}

// Builds the tunnel the command tests start from. It leaves the kind at its default, and tests
// that need a named tunnel replace it afterwards.
TunnelConfig quick(uint16_t port, bool via_proxy = true) {
  TunnelConfig t;
  // The id is fixed rather than random because the proxy case expects it, spelled out, in the host
  // header.
  t.id = Uuid::parse("0123456789abcdef0123456789abcdef");
  t.name = "web";
  t.port = port;
  t.via_proxy = via_proxy;
  return t;
}

TEST(CloudflaredCommand, OriginAndHostHeader) {
  // Takes the tunnel by value and returns the changed copy, so a table row can add header rules
  // within its initialiser.
  auto with_rules = [](TunnelConfig t, std::vector<HeaderRule> rules, bool preserve = false) {
    t.access.headers = std::move(rules);
    t.access.preserve_host = preserve;
    return t;
  };
  // via_proxy stays true here, and the row for this tunnel also passes proxy port 8080. The
  // expected origin is still localhost:5000, which shows that a named tunnel is not sent through
  // the proxy.
  TunnelConfig named = quick(5000);
  named.kind = TunnelKind::named("tok", "shop.example.com");
  struct Case {
    const char* what;
    TunnelConfig tunnel;
    std::optional<uint16_t> proxy_port;
    TunnelOrigin expected;
  };
  // Rules are tried in order and the header name is compared without regard to case. A template
  // value stops the search and gives the default host, so "later.test" is not used in that row,
  // whereas after a removing rule it is. With preserve_host and no rule there is no host header at
  // all, which differs from an empty one.
  const Case cases[] = {
      {"quick through the proxy", quick(3000), 8080,
       {"http://127.0.0.1:8080", "0123456789abcdef0123456789abcdef.tunnel.bramblecot"}},
      {"quick through a proxy without a port", quick(3000), std::nullopt, {"http://localhost:3000", "localhost:3000"}},
      {"direct", quick(3000, false), 8080, {"http://localhost:3000", "localhost:3000"}},
      {"a host rule", with_rules(quick(3000, false), {{"Host", "app.test", HeaderMode::Set}}), 8080,
       {"http://localhost:3000", "app.test"}},
      {"a template ends the search",
       with_rules(quick(3000, false),
                  {{"host", "{{original_host}}", HeaderMode::Set}, {"HOST", "later.test", HeaderMode::Set}}),
       8080, {"http://localhost:3000", "localhost:3000"}},
      {"a removing rule is passed over",
       with_rules(quick(3000, false), {{"host", "", HeaderMode::Remove}, {"HOST", "later.test", HeaderMode::Set}}),
       8080, {"http://localhost:3000", "later.test"}},
      {"an appending rule counts", with_rules(quick(3000, false), {{"host", "a.test", HeaderMode::Append}}), 8080,
       {"http://localhost:3000", "a.test"}},
      {"other rules do not count", with_rules(quick(3000, false), {{"x-host", "a.test", HeaderMode::Set}}), 8080,
       {"http://localhost:3000", "localhost:3000"}},
      {"preserve_host without a rule", with_rules(quick(3000, false), {}, true), 8080,
       {"http://localhost:3000", std::nullopt}},
      {"preserve_host with a rule", with_rules(quick(3000, false), {{"host", "a.test", HeaderMode::Set}}, true), 8080,
       {"http://localhost:3000", "a.test"}},
      {"named, through the proxy or not", named, 8080, {"http://localhost:5000", "localhost:5000"}},
  };
  for (const auto& c : cases) {
    const TunnelOrigin o = tunnel_origin(c.tunnel, c.proxy_port);
    EXPECT_EQ(o.origin, c.expected.origin) << c.what;
    EXPECT_EQ(o.host_header, c.expected.host_header) << c.what;
  }
}

TEST(CloudflaredCommand, ArgumentsAndTheTokenInTheEnvironment) {
  using Args = std::vector<std::string>;
  // The origin passed in decides the address: the tunnel's own port is 3000, yet the arguments
  // must carry 8080.
  const auto with_host = cloudflared_command(quick(3000), {"http://127.0.0.1:8080", "x.tunnel.bramblecot"});
  EXPECT_EQ(with_host.args, (Args{"tunnel", "--no-autoupdate", "--url", "http://127.0.0.1:8080", "--http-host-header",
                                  "x.tunnel.bramblecot"}));
  EXPECT_TRUE(with_host.env.empty());
  const auto without_host = cloudflared_command(quick(3000), {"http://localhost:3000", std::nullopt});
  EXPECT_EQ(without_host.args, (Args{"tunnel", "--no-autoupdate", "--url", "http://localhost:3000"}));

  // For a named tunnel neither the origin nor the host header may appear among the arguments. The
  // token goes into the environment because a command line can be read by other users of the
  // machine, through /proc for example.
  TunnelConfig named = quick(3000);
  named.kind = TunnelKind::named("secret-token", "shop.example.com");
  const auto run = cloudflared_command(named, {"http://localhost:3000", "localhost:3000"});
  EXPECT_EQ(run.args, (Args{"tunnel", "--no-autoupdate", "run"}));
  EXPECT_EQ(run.env, (std::vector<std::pair<std::string, std::string>>{{"TUNNEL_TOKEN", "secret-token"}}));
}

// A named tunnel's address follows from its hostname before the client has printed anything; a
// quick tunnel has none until its client reports one.
TEST(CloudflaredCommand, KnownPublicAddress) {
  auto named = [](std::string hostname) {
    TunnelConfig t = quick(3000);
    t.kind = TunnelKind::named("tok", std::move(hostname));
    return t;
  };
  EXPECT_EQ(known_public_url(named("shop.example.com")), "https://shop.example.com");
  // Blanks and trailing slashes are both dropped, while the next case shows that letter case is
  // kept.
  EXPECT_EQ(known_public_url(named("  shop.example.com//  ")), "https://shop.example.com");
  EXPECT_EQ(known_public_url(named("Shop.Example.com")), "https://Shop.Example.com");
  EXPECT_EQ(known_public_url(named("   ")), std::nullopt);
  EXPECT_EQ(known_public_url(named("")), std::nullopt);
  EXPECT_EQ(known_public_url(named("/")), "https://");  // a host that is empty: no wait follows
  EXPECT_EQ(known_public_url(quick(3000)), std::nullopt);
}

// ---- The executable search ---------------------------------------------------

class FindCloudflared : public ::testing::Test {
 protected:
  // PATH and HOME belong to the whole process, so their values are kept here for TearDown to put
  // back after each test that overwrites them.
  void SetUp() override {
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    old_home_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    // "bin" and "home/tools" serve as PATH entries, "own" as the folder beside our own executable,
    // and "folder" as a path that exists but is not a file.
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "home" / "tools");
    fs::create_directories(dir_ / "own");
    fs::create_directories(dir_ / "folder");
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    ::setenv("HOME", old_home_.c_str(), 1);
  }
  // The mode is set after writing because a newly created stream file has no execute permission.
  // Passing 0644 gives a file that exists but cannot be run.
  fs::path program(const fs::path& p, mode_t mode = 0755) {
    test::write_file(p, "#!/bin/sh\n");
    ::chmod(p.c_str(), mode);
    return p;
  }
  // Turns both outcomes into text, so one comparison covers a find and a failure. The "found "
  // prefix keeps a returned path from being mistaken for an error message.
  std::string message_of(const CloudflaredPlaces& places) {
    try {
      return "found " + find_cloudflared_in(places).string();
    } catch (const Error& e) {
      return e.full();
    }
  }

  test::TempDir tmp_{"bc-find"};
  // Members are initialised in the order they are declared, so tmp_ must stay above this line.
  fs::path dir_ = tmp_.path();
  std::string old_path_, old_home_;
};

TEST_F(FindCloudflared, OverrideNeverFallsThrough) {
  const fs::path on_path = program(dir_ / "bin" / "cloudflared");
  ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  // A folder, or nothing, at the set path is an error even with a client on PATH.
  EXPECT_EQ(message_of({dir_ / "folder", std::nullopt, std::nullopt}),
            "cloudflared not found at `" + (dir_ / "folder").string() + "`");
  // This time the sidecar place also holds a usable client, and the missing override must still
  // win over it with an error.
  EXPECT_EQ(message_of({dir_ / "missing", on_path, std::nullopt}),
            "cloudflared not found at `" + (dir_ / "missing").string() + "`");
  // Any existing file is taken as it is; starting it is the launch's business.
  const fs::path plain = program(dir_ / "plain", 0644);
  EXPECT_EQ(message_of({plain, std::nullopt, std::nullopt}), "found " + plain.string());
}

TEST_F(FindCloudflared, SidecarThenOwnFolderThenPath) {
  const fs::path on_path = program(dir_ / "bin" / "cloudflared");
  const fs::path sidecar = program(dir_ / "sidecar-cloudflared");
  ::setenv("PATH", (dir_ / "bin").c_str(), 1);
  // The "own" folder is still empty here, so this compares the sidecar with PATH alone.
  EXPECT_EQ(message_of({std::nullopt, sidecar, dir_ / "own"}), "found " + sidecar.string());
  // A sidecar that is not there counts for nothing.
  EXPECT_EQ(message_of({std::nullopt, dir_ / "gone", dir_ / "own"}), "found " + on_path.string());
  const fs::path beside = program(dir_ / "own" / "cloudflared");
  // Now both "own" and PATH hold a runnable client, which shows that the own folder comes first.
  EXPECT_EQ(message_of({std::nullopt, dir_ / "gone", dir_ / "own"}), "found " + beside.string());
  // Beside us it must be a program we may run.
  ::chmod(beside.c_str(), 0644);
  EXPECT_EQ(message_of({std::nullopt, std::nullopt, dir_ / "own"}), "found " + on_path.string());
}

TEST_F(FindCloudflared, PathRules) {
  program(dir_ / "bin" / "cloudflared", 0644);  // not executable: passed over
  const fs::path in_home = program(dir_ / "home" / "tools" / "cloudflared");
  fs::create_directories(dir_ / "bin" / "sub" / "cloudflared");  // a folder: passed over
  ::chdir(dir_.c_str());
  ::setenv("HOME", (dir_ / "home").c_str(), 1);
  ::setenv("PATH", ("bin:home/tools:" + (dir_ / "bin").string() + ":" + (dir_ / "bin" / "sub").string() + ":~/tools").c_str(), 1);
  // No place is given, so PATH alone decides. The relative "home/tools" entry points at the same
  // program as "~/tools" once the working directory has changed, and the absolute path expected
  // here tells the two apart.
  EXPECT_EQ(message_of({}), "found " + in_home.string());
  // Without HOME a "~" entry is relative, and so passed over.
  ::unsetenv("HOME");
  EXPECT_EQ(message_of({}),
            "cloudflared not found. Bundle it as a sidecar, install it (sudo apt install cloudflared / brew install "
            "cloudflared) or set its path in settings");
  ::chdir("/");
}

// ---- Version and the resolver's answer ----------------------------------------

TEST(CloudflaredVersion, TrimmedTextOrNoVersionOutput) {
  EXPECT_EQ(version_from_output("  cloudflared version 2024.5.0 (built 2024-05-01)\n"),
            "cloudflared version 2024.5.0 (built 2024-05-01)");
  // The byte 0xFF can never occur in UTF-8, so it must come back as the replacement character
  // U+FFFD, which is EF BF BD in bytes.
  EXPECT_EQ(version_from_output("v1\xff\n"), "v1\xEF\xBF\xBD");
  for (const char* empty : {"", " \n\t "}) {
    try {
      version_from_output(empty);
      // Reached when nothing was thrown; without it a missing error would let the test pass.
      ADD_FAILURE() << "no error for '" << empty << "'";
    } catch (const Error& e) {
      EXPECT_EQ(e.full(), "no version output");
    }
  }
}

TEST(DnsAnswer, FoundOnlyWithANonEmptyAnswerArray) {
  struct Case {
    std::string body;
    bool found;
  };
  // The body must be valid JSON as a whole, with an object at the top and "Answer" a non-empty
  // array. Hence the array around an object, the object as answer and the trailing text all count
  // as not found.
  const Case cases[] = {
      {R"({"Status":0,"Answer":[{"name":"a.example","type":1,"data":"192.0.2.1"}]})", true},
      {R"({"Status":3,"Answer":[1]})", true},  // whatever else the answer says
      {R"({"Status":0,"Answer":[]})", false},
      {R"({"Status":0})", false},
      {R"({"Answer":{}})", false},
      {R"({"Answer":null})", false},
      {R"([{"Answer":[1]}])", false},
      {"not json", false},
      {"", false},
      {R"({"Answer":[1]} trailing)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(dns_answer_found(c.body), c.found) << c.body;
  EXPECT_EQ(dns_query_url("https://dns.test/dns-query", "calm-42.trycloudflare.com"),
            "https://dns.test/dns-query?name=calm-42.trycloudflare.com&type=A");
}

// The variables are process-wide, so both are unset by the end to keep them from reaching later
// tests.
TEST(TunnelSettingsTest, EnvironmentOverridesTheDomainAndTheResolver) {
  ::setenv("BRAMBLECOT_QUICK_TUNNEL_DOMAIN", " tunnels.test ", 1);
  ::setenv("BRAMBLECOT_DOH_URL", "https://127.0.0.1:8443/dns-query", 1);
  TunnelSettings s = TunnelSettings::from_env();
  EXPECT_EQ(s.quick_domain, "tunnels.test");
  EXPECT_EQ(s.doh_endpoint, "https://127.0.0.1:8443/dns-query");
  // No variable is set for the timings, so these are the defaults.
  EXPECT_EQ(s.dns_interval, std::chrono::seconds(2));
  EXPECT_EQ(s.dns_deadline, std::chrono::seconds(90));
  ::setenv("BRAMBLECOT_QUICK_TUNNEL_DOMAIN", "  ", 1);
  ::unsetenv("BRAMBLECOT_DOH_URL");
  s = TunnelSettings::from_env();
  // A domain of blanks is trimmed to nothing and must count as not set, just like the resolver
  // variable that was removed.
  EXPECT_EQ(s.quick_domain, "trycloudflare.com");
  EXPECT_EQ(s.doh_endpoint, "https://cloudflare-dns.com/dns-query");
  ::unsetenv("BRAMBLECOT_QUICK_TUNNEL_DOMAIN");
}

// Of 500 lines the first 300 must be dropped from the front, leaving 301 to 500 in their original
// order.
TEST(TunnelRuntimeTest, LogKeepsTheNewest200Lines) {
  TunnelRuntime r;
  for (int i = 1; i <= 500; ++i) r.push_log("line " + std::to_string(i));
  ASSERT_EQ(r.logs.size(), 200u);
  EXPECT_EQ(r.logs.front(), "line 301");
  EXPECT_EQ(r.logs.back(), "line 500");
  // A random id will do, since the checks look only at the log lines carried into the status.
  const TunnelStatus s = r.status(Uuid::v4());
  EXPECT_EQ(s.logs.size(), 200u);
  EXPECT_EQ(s.logs.front(), "line 301");
}

}  // namespace
}  // namespace bc::tunnels
